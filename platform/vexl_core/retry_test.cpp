/*
 * Tests retry() against scripted failing operations: which errors are retried and which are
 * raised, how error translators and retry-after hints change that decision, how long it waits
 * between attempts, and that cancellation ends it at once. Each test builds a RetryConfig, wraps a
 * callable that returns an awaitable, and runs the coroutine to its end with vexl_testing::run or
 * cancel_after. Script counts the calls, so each test can check the number of attempts as well as
 * the result or the error that reached the caller.
 */
#include "vexl_core/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Listed as retryable by zero_delay; Permanent and AskedToWait derive from it, so they match it
// too.
class Transient : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Derives from Transient, so the tests can show that a non-retryable match wins over a retryable
// one for the same error.
class Permanent : public Transient {
 public:
  using Transient::Transient;
};
// Matches neither list of zero_delay; only a translator makes it retryable or not.
class Translated : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Zero delays and no jitter keep the tests fast and their waits predictable; Transient is retried
// and Permanent never, though it is also a Transient.
RetryConfig zero_delay(int max_retries) {
  return {.max_retries = max_retries, .base_delay = 0s, .max_delay = 0s, .jitter = false,
          .retry_on_exceptions = {match<Transient>()}, .non_retryable_exceptions = {match<Permanent>()}};
}

// Fails with the scripted errors in turn, then returns the number of calls.
struct Script {
  std::vector<std::exception_ptr> failures;
  int calls = 0;

  awaitable<int> operator()() {
    ++calls;
    // calls is already incremented, so call k rethrows failures[k-1]; once the list is spent the
    // call succeeds with its count, e.g. two failures give 3.
    if (static_cast<std::size_t>(calls) <= failures.size()) std::rethrow_exception(failures[calls - 1]);
    co_return calls;
  }
};

template <class E>
std::exception_ptr error(std::string message) {
  return std::make_exception_ptr(E(std::move(message)));
}

// Rethrows to read the message the translators compare on; an error not derived from
// std::exception is not caught here.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(Retry, RetriesTheRetryableAndStopsAtTheRest) {
  struct Case {
    std::string name;
    std::vector<std::exception_ptr> failures;
    int max_retries;
    int expected_calls;
    std::string expected_error;  // empty: succeeds
  };
  // max_retries counts attempts after the first: "transient until spent" fails three times with 2
  // retries, making 3 calls and raising the last error t3, while "no retries" stops after one
  // call.
  const std::vector<Case> cases = {
      {"success at once", {}, 2, 1, ""},
      {"one transient", {error<Transient>("t1")}, 2, 2, ""},
      {"transient until spent", {error<Transient>("t1"), error<Transient>("t2"), error<Transient>("t3")}, 2, 3, "t3"},
      {"non-retryable wins over retry_on", {error<Permanent>("p")}, 2, 1, "p"},
      {"not listed", {error<std::logic_error>("l")}, 2, 1, "l"},
      {"no retries", {error<Transient>("t1")}, 0, 1, "t1"},
      {"transient then permanent", {error<Transient>("t1"), error<Permanent>("p")}, 5, 2, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.failures};
    auto run = [&]() -> awaitable<int> {
      auto config = zero_delay(c.max_retries);
      auto call = [&] { return script(); };
      co_return co_await retry(call, config);
    };
    if (c.expected_error.empty()) {
      EXPECT_EQ(vexl_testing::run(run()), c.expected_calls);
    } else {
      try {
        vexl_testing::run(run());
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.expected_error);
      }
    }
    // Checked on both paths, so an error case also proves no attempt followed the deciding
    // failure.
    EXPECT_EQ(script.calls, c.expected_calls);
  }
}

TEST(Retry, DecidesOnTheTranslatedErrorAndRaisesItAsTranslated) {
  // Translators run in order: Translated -> Transient (retried) for the first
  // failure; the last failure becomes Permanent and is raised as such.
  Script script{{error<Translated>("first"), error<Translated>("last")}};
  std::vector<std::string> seen;
  auto config = zero_delay(3);
  config.error_translators = {
      [&](std::exception_ptr e) {
        // Runs first and sees each raw failure, so seen holds the messages before the second
        // translator replaces them.
        seen.push_back(message_of(e));
        return e;
      },
      [&](std::exception_ptr e) -> std::exception_ptr {
        const auto text = message_of(e);
        if (text == "first") return error<Transient>("translated first");
        if (text == "last") return error<Permanent>("translated last");
        return nullptr;  // keeps the error as it is
      },
  };
  auto run = [&]() -> awaitable<int> {
    auto call = [&] { return script(); };
    co_return co_await retry(call, config);
  };
  try {
    vexl_testing::run(run());
    ADD_FAILURE() << "no error";
  } catch (const Permanent& e) {
    EXPECT_STREQ(e.what(), "translated last");
  }
  // Two calls: the only retry follows "first", as the Permanent from "last" stops it with retries
  // to spare.
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "last"}));
}

TEST(Retry, AnErrorOfATranslatorReachesTheCaller) {
  Script script{{error<Transient>("t")}};
  auto config = zero_delay(3);
  // A translator that throws: its exception takes the place of the retry decision and reaches the
  // caller after the first call.
  config.error_translators = {[](std::exception_ptr) -> std::exception_ptr { throw Translated("broken"); }};
  auto run = [&]() -> awaitable<int> {
    auto call = [&] { return script(); };
    co_return co_await retry(call, config);
  };
  EXPECT_THROW(vexl_testing::run(run()), Translated);
  EXPECT_EQ(script.calls, 1);
}

TEST(Retry, WorksForVoidOperations) {
  int calls = 0;
  auto run = [&]() -> awaitable<void> {
    auto config = zero_delay(1);
    auto call = [&]() -> awaitable<void> {
      // Only the first call fails, so one retry is enough and calls ends at 2.
      if (++calls == 1) throw Transient("t");
      co_return;
    };
    co_await retry(call, config);
  };
  vexl_testing::run(run());
  EXPECT_EQ(calls, 2);
}

TEST(Retry, LogsOneDebugLinePerRetry) {
  LogCapture capture;
  Script script{{error<Transient>("t1"), error<Transient>("t2")}};
  auto run = [&]() -> awaitable<int> {
    auto config = zero_delay(3);
    auto call = [&] { return script(); };
    co_return co_await retry(call, config);
  };
  EXPECT_EQ(vexl_testing::run(run()), 3);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // Two retries give exactly two records, all at debug level, the first naming the error that
  // caused it.
  for (const auto& record : records) EXPECT_EQ(record.level, LogLevel::debug);
  EXPECT_NE(records[0].message.find("t1"), std::string::npos);
}

TEST(Retry, WaitsDoubleUpToTheLargestDelay) {
  Script script{{error<Transient>("1"), error<Transient>("2"), error<Transient>("3")}};
  auto config = zero_delay(3);
  config.base_delay = 10ms;
  config.max_delay = 25ms;
  auto run = [&]() -> awaitable<int> {
    auto call = [&] { return script(); };
    co_return co_await retry(call, config);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vexl_testing::run(run()), 4);
  // 10 + 20 + 25 (capped); a lower bound only, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
}

// Retryable through Transient, and carries the wait the error asks for through RetryAfterHint.
class AskedToWait : public Transient, public RetryAfterHint {
 public:
  AskedToWait(std::string message, std::optional<std::chrono::duration<double>> wait)
      : Transient(std::move(message)), wait_(wait) {}
  std::optional<std::chrono::duration<double>> retry_after() const noexcept override { return wait_; }

 private:
  std::optional<std::chrono::duration<double>> wait_;
};

TEST(Retry, FindsTheAskedWaitOnTheErrorOrItsCauses) {
  const auto asked = std::make_exception_ptr(AskedToWait("busy", 2s));
  EXPECT_EQ(retry_after_of(asked), std::chrono::duration<double>(2));
  // The hint is also found on a cause: the outer RuntimeError holds asked as its cause.
  EXPECT_EQ(retry_after_of(std::make_exception_ptr(RuntimeError("outer", asked))), std::chrono::duration<double>(2));
  // An error of the hint type but with no wait counts as no hint.
  EXPECT_FALSE(retry_after_of(std::make_exception_ptr(AskedToWait("busy", std::nullopt))));
  EXPECT_FALSE(retry_after_of(error<Transient>("plain")));
  EXPECT_FALSE(retry_after_of(nullptr));
}

TEST(Retry, WaitsAsAskedOnlyWhenTheConfigSaysSo) {
  struct Case {
    std::string name;
    bool use_retry_after;
    std::chrono::milliseconds max_delay;
    std::chrono::duration<double> asked;
    std::chrono::milliseconds at_least;
    bool retried;
  };
  // Each case allows one retry; base_delay is 0 from zero_delay, so only an asked wait takes time:
  // at_least is 40ms where the asked 40ms is used, even when equal to the cap, and 0 otherwise.
  const std::vector<Case> cases = {
      {"asked wait used", true, 1s, 40ms, 40ms, true},
      {"asked wait at the cap", true, 40ms, 40ms, 40ms, true},
      // Retrying sooner would be refused again: the error is raised at once.
      {"asked wait past the cap stops", true, 20ms, 3600s, 0ms, false},
      {"flag off: the doubling from zero", false, 1s, 3600s, 0ms, true},
  };
  for (const auto& c : cases) {
    Script script{{std::make_exception_ptr(AskedToWait("busy", c.asked))}};
    auto config = zero_delay(1);
    config.max_delay = c.max_delay;
    config.use_retry_after = c.use_retry_after;
    auto run = [&]() -> awaitable<int> {
      auto call = [&] { return script(); };
      co_return co_await retry(call, config);
    };
    const auto start = std::chrono::steady_clock::now();
    if (c.retried) {
      EXPECT_EQ(vexl_testing::run(run()), 2) << c.name;
    } else {
      EXPECT_THROW(vexl_testing::run(run()), AskedToWait) << c.name;
      EXPECT_EQ(script.calls, 1) << c.name;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.at_least) << c.name;
    // The hour asked for is never waited.
    EXPECT_LT(waited, 30s) << c.name;
  }
}

TEST(Retry, CancellingDuringAWaitEndsAtOnceWithoutAnotherAttempt) {
  Script script{{error<Transient>("t")}};
  auto run = [&]() -> awaitable<int> {
    auto config = zero_delay(3);
    // A 10s wait after the first failure, which cancellation at 20ms must cut short.
    config.base_delay = 10s;
    config.max_delay = 10s;
    auto call = [&] { return script(); };
    co_return co_await retry(call, config);
  };
  const auto start = std::chrono::steady_clock::now();
  // Yields the failure the run ended with, if any; the test needs one that is_cancellation
  // recognises.
  const auto outcome = vexl_testing::cancel_after(run(), 20ms, asio::cancellation_type::terminal);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_EQ(script.calls, 1);
}

TEST(Retry, CancellationOfAnAttemptIsNeitherTranslatedNorRetried) {
  int translated = 0;
  int calls = 0;
  auto run = [&]() -> awaitable<int> {
    RetryConfig config{.max_retries = 3, .base_delay = 0s, .jitter = false,
                       .error_translators = {[&](std::exception_ptr e) {
                         ++translated;
                         return e;
                       }}};
    auto call = [&]() -> awaitable<int> {
      ++calls;
      // operation_aborted counts as cancellation: it is raised as is, with no translator call and
      // no retry, though max_retries is 3.
      throw boost::system::system_error(asio::error::operation_aborted);
      // Never reached; it makes the lambda a coroutine, so the throw happens inside the awaited
      // operation.
      co_return 0;
    };
    co_return co_await retry(call, config);
  };
  try {
    vexl_testing::run(run());
    ADD_FAILURE() << "no error";
  } catch (...) {
    EXPECT_TRUE(is_cancellation(std::current_exception()));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(translated, 0);
}

TEST(Retry, MatchAcceptsDerivedClassesOnly) {
  // match<T>() tests an exception_ptr for T or a class derived from it: a Permanent is a
  // Transient, not the reverse.
  EXPECT_TRUE(match<Transient>()(error<Permanent>("p")));
  EXPECT_FALSE(match<Permanent>()(error<Transient>("t")));
  EXPECT_TRUE(match<RuntimeError>()(std::make_exception_ptr(NotImplementedError("n"))));
  EXPECT_FALSE(match<ValueError>()(std::make_exception_ptr(RuntimeError("r"))));
}

}  // namespace
}  // namespace vexl_core
