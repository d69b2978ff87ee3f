/*
 * Tests that captures see every level with fields, that caller text is never treated as a pattern,
 * that a disabled level skips formatting, and that two threads can log to one capture.
 */
#include "vexl_core/logging.hpp"

#include <gtest/gtest.h>

#include <thread>

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const Counted& counted, Context& context) const {
    // Each format call bumps the counter, so the count shows whether the logger formatted at all.
    ++*counted.formats;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace vexl_core {
namespace {

TEST(Logging, CaptureSeesEveryLevelWithFields) {
  LogCapture capture;
  auto logger = LoggerManager().get_logger("CaptureProbe");
  // Debug is recorded although the sink's default level would drop it, because a capture is live.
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
  // The caller's braces and percent sign come back unchanged.
  LoggerManager().get_logger("CaptureProbe").error("{}", std::string("{} {0} %s"));
  ASSERT_EQ(capture.records().size(), 1U);
  EXPECT_EQ(capture.records()[0].message, "{} {0} %s");
}

TEST(Logging, ADisabledLevelFormatsNothing) {
  // Debug is below the default level; with no capture it goes nowhere.
  auto logger = LoggerManager().get_logger("DisabledProbe");
  int formats = 0;
  logger.debug("{}", Counted{&formats});
  logger.debug(LogFields{{{"k", 1}}}, "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_FALSE(logger.enabled(LogLevel::debug));
  // Once a capture exists debug is enabled, so the next call formats once.
  LogCapture capture;
  logger.debug("{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(capture.records().size(), 1U);
}

TEST(Logging, TwoThreadsShareOneLogger) {
  LogCapture capture;
  auto write = [] {
    auto logger = LoggerManager().get_logger("ThreadProbe");
    for (int i = 0; i < 200; ++i) logger.debug("line {}", i);
  };
  std::thread a(write);
  std::thread b(write);
  a.join();
  b.join();
  // Two threads of 200 lines each give 400 records, none lost.
  EXPECT_EQ(capture.records().size(), 400U);
}

}  // namespace
}  // namespace vexl_core
