#pragma once
// Errors of the text helpers. Both are value-error kinds: the caller passed
// text (or a pattern) that cannot be used.

#include <string>

#include "vexl_core/exceptions.hpp"

namespace vexl_text {

// Text that is not valid UTF-8, or a code point that cannot be encoded.
class UnicodeError : public virtual vexl_core::ValueError {
 public:
  explicit UnicodeError(std::string message, std::exception_ptr cause = nullptr)
      : vexl_core::Error(std::move(message), std::move(cause)) {}
};

// A regular expression that does not compile, or a bad group reference.
class RegexError : public virtual vexl_core::ValueError {
 public:
  explicit RegexError(std::string message, std::exception_ptr cause = nullptr)
      : vexl_core::Error(std::move(message), std::move(cause)) {}
};

}  // namespace vexl_text
