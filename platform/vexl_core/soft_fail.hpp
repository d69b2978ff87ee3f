#pragma once
// The guard of operations that fail softly: any error but cancellation
// becomes one error line and an empty result.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vexl_core/async.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/secret.hpp"

namespace vexl_core {

// Inside a catch block: the text of the error being handled ("unknown error"
// for an exception that carries none).
std::string current_error_text();
// Inside a catch block: the class name of the error being handled, without
// namespaces ("RetrievalTypeError"; "unknown error" for one that is no
// std::exception).
std::string current_error_type();

// `text` with every occurrence of each secret's value replaced by "[redacted]".
std::string redact(std::string text, std::span<const Secret> secrets);

// Awaits `work()`. Cancellation reaches the caller; any other error becomes
// the error line `prefix` + its text (every secret's value redacted) and the
// result `empty_value`.
//
// `prefix` must outlive the call (a literal). Pass `empty_value` and `work` as
// named variables: g++ 12 destroys a temporary written inside a co_await
// expression (a braced value, a lambda) twice.
//   auto work = [&]() -> awaitable<Chunks> { ... };
//   Chunks empty;
//   co_return co_await soft_fail(logger, "Error fetching: ", std::move(empty), work);
template <class T, class Work>
awaitable<T> soft_fail(const Logger& logger, std::string_view prefix, T empty_value, Work work,
                       std::span<const Secret> secrets = {}) {
  try {
    co_return co_await work();
  } catch (...) {
    rethrow_if_cancellation();
    logger.error("{}{}", prefix, redact(current_error_text(), secrets));
  }
  co_return empty_value;
}

}  // namespace vexl_core
