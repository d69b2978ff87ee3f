#pragma once
// The guard of every operation that falls back softly: any error but
// cancellation (or only those it `catches`) becomes one log line, with the
// component's secrets redacted, and the fallback result: empty, or the input
// unchanged.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/retry.hpp"
#include "vexl_core/secret.hpp"

namespace vexl_core {

// Inside a catch block: the text of the error being handled ("unknown error"
// for an exception that carries none).
std::string current_error_text();
// Inside a catch block: the class name of the error being handled, without
// namespaces ("RetrievalTypeError"; "unknown error" for one that is no
// std::exception).
std::string current_error_type();

struct SoftFailOptions {
  LogLevel level = LogLevel::error;
  // What the line shows of the error between the prefix and `suffix`.
  enum class Shows { text, type, nothing };
  Shows shows = Shows::text;
  std::string_view suffix = {};
  // Fields of the record; with `error_fields`, "error_type" and "error" are
  // added.
  LogFields fields = {};
  bool error_fields = false;
  // The errors that fall back; empty: every error. Others pass unchanged.
  std::vector<ErrorMatcher> catches = {};
  // Redacted from every text of the line.
  std::span<const Secret> secrets = {};
};

namespace detail {
// Inside a catch block: whether the error falls back; if so, logs its line.
bool soft_fail_logged(const Logger& logger, std::string_view prefix, const SoftFailOptions& options);
}  // namespace detail

// Awaits `work()`; a failure becomes the line `prefix` + the error's text
// (as `options` say) and the result `fallback`. Cancellation always reaches
// the caller.
//
// `prefix` and `suffix` must outlive the call (literals). Pass `fallback`,
// `work` and `options` as named variables: g++ 12 destroys a temporary
// written inside a co_await expression (a braced value, a lambda) twice.
//   auto work = [&]() -> awaitable<Chunks> { ... };
//   Chunks empty;
//   co_return co_await soft_fail(logger, "Error fetching: ", std::move(empty), work);
template <class T, class Work>
awaitable<T> soft_fail(const Logger& logger, std::string_view prefix, T fallback, Work work, SoftFailOptions options) {
  try {
    co_return co_await work();
  } catch (...) {
    rethrow_if_cancellation();
    if (!detail::soft_fail_logged(logger, prefix, options)) throw;
  }
  co_return fallback;
}

template <class T, class Work>
awaitable<T> soft_fail(const Logger& logger, std::string_view prefix, T fallback, Work work) {
  return soft_fail(logger, prefix, std::move(fallback), std::move(work), SoftFailOptions());
}

}  // namespace vexl_core
