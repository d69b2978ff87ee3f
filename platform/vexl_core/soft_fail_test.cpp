/*
 * Tests soft_fail through guarded, which wraps a body with the fallback Items{"empty"} and a
 * canary secret: a result passes unlogged, an error becomes one redacted error line and the
 * fallback, and cancellation reaches the caller unlogged.
 */
#include "vexl_core/soft_fail.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_testing/run.hpp"

namespace vexl_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Items = std::vector<std::string>;

// A value that must never appear in a log record.
constexpr const char* kCanary = "sk-canary-7f3a";

awaitable<Items> guarded(const Logger& logger, awaitable<Items> (*body)()) {
  // The empty Secret checks that redaction skips secrets with no value.
  const Secret secrets[] = {Secret(kCanary), Secret()};
  // Named variables, as soft_fail's header asks for its co_await arguments.
  auto work = [body] { return body(); };
  Items empty{"empty"};
  SoftFailOptions options{.secrets = secrets};
  co_return co_await soft_fail(logger, "Error probing: ", std::move(empty), work, options);
}

TEST(SoftFail, PassesAResultThrough) {
  LogCapture logs;
  auto logger = LoggerManager().get_logger("SoftFailProbe");
  auto result = vexl_testing::run(guarded(logger, []() -> awaitable<Items> { co_return Items{"a", "b"}; }));
  EXPECT_EQ(result, (Items{"a", "b"}));
  EXPECT_TRUE(logs.records().empty());
}

TEST(SoftFail, TurnsAnErrorIntoOneRedactedLineAndTheEmptyValue) {
  LogCapture logs;
  auto logger = LoggerManager().get_logger("SoftFailProbe");
  auto result = vexl_testing::run(guarded(logger, []() -> awaitable<Items> {
    // The canary twice: redact replaces every occurrence, not only the first.
    throw std::runtime_error(std::string("denied for ") + kCanary + " and " + kCanary);
    co_return Items{};
  }));
  EXPECT_EQ(result, Items{"empty"});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].logger, "SoftFailProbe");
  EXPECT_EQ(records[0].message, "Error probing: denied for ********** and **********");
  EXPECT_EQ(records[0].message.find(kCanary), std::string::npos);
}

TEST(SoftFail, AnErrorWithoutTextIsNamed) {
  LogCapture logs;
  auto logger = LoggerManager().get_logger("SoftFailProbe");
  vexl_testing::run(guarded(logger, []() -> awaitable<Items> {
    // Not a std::exception, so the line ends in "unknown error".
    throw 42;
    co_return Items{};
  }));
  ASSERT_EQ(logs.records().size(), 1U);
  EXPECT_EQ(logs.records()[0].message, "Error probing: unknown error");
}

TEST(SoftFail, LetsCancellationThrough) {
  LogCapture logs;
  auto logger = LoggerManager().get_logger("SoftFailProbe");
  auto late = []() -> awaitable<Items> {
    // Ten seconds, well past the 5ms cancellation, so it can only end by being cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Items{"late"};
  };
  const auto failure = vexl_testing::cancel_after(guarded(logger, late), 5ms, asio::cancellation_type::terminal);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(is_cancellation(failure));
  EXPECT_TRUE(logs.records().empty());
}

TEST(SoftFail, RedactSkipsEmptySecrets) {
  const Secret secrets[] = {Secret(), Secret("ab")};
  // Both occurrences of "ab" become the mask; the empty secret before it changes nothing.
  EXPECT_EQ(redact("abcab", secrets), "**********c**********");
  const Secret star[] = {Secret("*")};
  // A secret found inside the mask: the search resumes past each inserted mask, so the stars it
  // adds are not replaced again.
  EXPECT_EQ(redact("a*b", star), "a**********b");
  EXPECT_EQ(redact("text", {}), "text");
}

}  // namespace
}  // namespace vexl_core
