/*
 * Finds the wait an error asks for and works out the pause between attempts of retry.
 * next_retry_delay translates the error, rethrows it when it is not to be retried, doubles the
 * base delay up to the cap with optional jitter, lets a Retry-After hint replace that, and logs
 * one debug line. sleep_for then waits that long on the coroutine's executor.
 */
#include "vexl_core/retry.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/logging.hpp"

namespace vexl_core {

std::optional<std::chrono::duration<double>> retry_after_of(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  // Causes form a chain; a bound keeps a cycle made by mistake from hanging.
  for (int depth = 0; current && depth < 16; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const RetryAfterHint& hint) {
      // A hint with no wait of its own hands the search on to its cause, when it is also an Error.
      if (auto asked = hint.retry_after()) return asked;
      const auto* error_with_cause = dynamic_cast<const Error*>(&hint);
      current = error_with_cause ? error_with_cause->cause() : nullptr;
    } catch (const Error& e) {
      current = e.cause();
    } catch (...) {
      current = nullptr;
    }
  }
  return std::nullopt;
}

}  // namespace vexl_core

namespace vexl_core::detail {

namespace {

bool any_match(const std::vector<ErrorMatcher>& matchers, const std::exception_ptr& error) {
  // Empty matchers are skipped, and an empty list matches nothing, so an empty retry_on_exceptions
  // means no retries.
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const ErrorMatcher& matches) { return matches && matches(error); });
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

double uniform(double low, double high) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(low, high)(engine);
}

}  // namespace

std::chrono::duration<double> next_retry_delay(std::exception_ptr& error, const RetryConfig& config,
                                               int retries_done) {
  for (const auto& translate : config.error_translators) {
    if (!translate) continue;
    if (auto translated = translate(error)) error = std::move(translated);
  }
  if (retries_done >= config.max_retries || !any_match(config.retry_on_exceptions, error) ||
      any_match(config.non_retryable_exceptions, error)) {
    std::rethrow_exception(error);
  }
  // 2^retries_done overflows nothing that matters: the cap applies first.
  const double base = std::max(config.base_delay.count(), 0.0);
  const double cap = std::max(config.max_delay.count(), 0.0);
  // With base 1 s and cap 60 s, retries_done 3 gives 8 s and 7 gives 128, cut to 60; the exponent
  // limit keeps exp2 finite, so a zero base stays 0.
  double seconds = std::min(cap, base * std::exp2(std::min(retries_done, 1023)));
  // Jitter turns 8 s into a draw from 4 to 8 s.
  if (config.jitter && seconds > 0) seconds = uniform(seconds / 2, seconds);
  if (config.use_retry_after) {
    // Trying sooner than the sender asked would only be refused again.
    if (auto asked = retry_after_of(error)) {
      // A hint beyond the cap ends the retries; a smaller one replaces the computed wait, jitter
      // included.
      if (asked->count() > cap) std::rethrow_exception(error);
      seconds = std::max(asked->count(), 0.0);
    }
  }
  LoggerManager().get_logger("vexl_core.retry").debug(
      "Attempt {} of {} failed: {}. Retrying in {:.3f} s.", retries_done + 1, config.max_retries + 1,
      describe(error), seconds);
  return std::chrono::duration<double>(seconds);
}

awaitable<void> sleep_for(std::chrono::duration<double> delay) {
  // Written as a negation so that zero, negative and NaN delays all return at once.
  if (!(delay > delay.zero())) co_return;
  // A wait beyond a year is surely a configuration mistake; it must not overflow the clock.
  const auto wait = std::chrono::duration_cast<boost::asio::steady_timer::duration>(
      std::min<std::chrono::duration<double>>(delay, std::chrono::hours(24 * 365)));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vexl_core::detail
