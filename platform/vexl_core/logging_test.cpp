#include "vexl_core/logging.hpp"

#include <gtest/gtest.h>

namespace vexl_core {
namespace {

TEST(Logging, CaptureSeesEveryLevelWithFields) {
  LogCapture capture;
  auto logger = LoggerManager().get_logger("CaptureProbe");
  logger.debug("quiet {}", 1);
  logger.warning(LogFields{{{"entity", "x"}}}, "loud {}", "two");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].logger, "CaptureProbe");
  EXPECT_EQ(records[0].level, LogLevel::debug);
  EXPECT_EQ(records[0].message, "quiet 1");
  EXPECT_EQ(records[1].message, "loud two");
  EXPECT_EQ(records[1].fields["entity"], "x");
  EXPECT_EQ(capture.records(LogLevel::warning).size(), 1U);
}

TEST(Logging, CallerTextIsNeverAPattern) {
  LogCapture capture;
  LoggerManager().get_logger("CaptureProbe").error("{}", std::string("{} {0} %s"));
  ASSERT_EQ(capture.records().size(), 1U);
  EXPECT_EQ(capture.records()[0].message, "{} {0} %s");
}

}  // namespace
}  // namespace vexl_core
