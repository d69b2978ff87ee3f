#pragma once
// Retrying an asynchronous operation.
//
// `retry(func, config)` awaits `func()` and returns its result. When an
// attempt fails, the error first goes through every translator of the config
// in order; the translated error is retried when one matcher of
// `retry_on_exceptions` and none of `non_retryable_exceptions` accepts it, at
// most `max_retries` times after the first attempt. Any other error, and the
// last one once the retries are spent, is raised as translated.
//
// Waits start at `base_delay` and double per retry up to `max_delay`; with
// `jitter` each wait is drawn uniformly from its upper half. With
// `use_retry_after`, an error that carries the wait its sender asked for (a
// `RetryAfterHint`: an HTTP reply's Retry-After, on the error or on one of
// its causes) waits that long instead; one that asks for more than
// `max_delay` is not retried but raised at once, as it tells how long the
// sender wants the caller to wait. Cancellation is never translated or
// retried: it ends the attempt or the wait at once.
//
// The operation is called once per attempt, so it must make a fresh
// awaitable each time. Inside a coroutine, name the config and the callable
// before `co_await retry(...)` (the g++ 12 temporaries rule).

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexl_core/async.hpp"

namespace vexl_core {

// Decides whether an error belongs to a class (see `match`).
using ErrorMatcher = std::function<bool(const std::exception_ptr&)>;
// Returns the error to use in place of the one given (or that same one).
using ErrorTranslator = std::function<std::exception_ptr(std::exception_ptr)>;

// Accepts an error that is an `E` (or derived from it).
template <class E>
ErrorMatcher match() {
  return [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  };
}

// Mixed into an error that says how long to wait before trying again.
class RetryAfterHint {
 public:
  virtual ~RetryAfterHint() = default;
  virtual std::optional<std::chrono::duration<double>> retry_after() const noexcept = 0;

 protected:
  RetryAfterHint() = default;
  RetryAfterHint(const RetryAfterHint&) = default;
  RetryAfterHint& operator=(const RetryAfterHint&) = default;
};

// The wait that `error`, or the first of its causes that names one, asks for.
std::optional<std::chrono::duration<double>> retry_after_of(const std::exception_ptr& error);

struct RetryConfig {
  // Retries after the first attempt.
  int max_retries = 3;
  std::chrono::duration<double> base_delay = std::chrono::seconds(1);
  std::chrono::duration<double> max_delay = std::chrono::seconds(60);
  bool jitter = true;
  // By default every error is retried.
  std::vector<ErrorMatcher> retry_on_exceptions = {match<std::exception>()};
  std::vector<ErrorMatcher> non_retryable_exceptions = {};
  std::vector<ErrorTranslator> error_translators = {};
  // Wait as long as a `RetryAfterHint` of the error asks instead of the
  // doubling; stop when it asks for more than `max_delay`.
  bool use_retry_after = false;
};

namespace detail {

// Translates a failed attempt's error (never a cancellation) and rethrows it
// unless it is to be retried after `retries_done` retries; then returns the
// wait before the next attempt and logs one debug line.
std::chrono::duration<double> next_retry_delay(std::exception_ptr& error, const RetryConfig& config,
                                               int retries_done);
awaitable<void> sleep_for(std::chrono::duration<double> delay);

template <class A>
struct awaitable_value;
template <class T>
struct awaitable_value<awaitable<T>> {
  using type = T;
};

}  // namespace detail

// Awaits `func()` under `config`; see the top of this header.
template <class F>
auto retry(F func, RetryConfig config) -> awaitable<typename detail::awaitable_value<std::invoke_result_t<F&>>::type> {
  using T = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
  for (int retries_done = 0;; ++retries_done) {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await func();
        co_return;
      } else {
        co_return co_await func();
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (is_cancellation(error)) std::rethrow_exception(error);
    const auto delay = detail::next_retry_delay(error, config, retries_done);
    co_await detail::sleep_for(delay);
  }
}

}  // namespace vexl_core
