#pragma once
// Error base of every vexl library and the built-in error kinds.
//
// `Error` holds what every error carries (message, cause, debug info). The
// maker's `BaseError` and the kinds (`ValueError`, `TypeError`, ...) derive
// from it virtually, so a class may join one family and one kind and still be
// caught by either, by its kind and by `std::exception`, and by no other kind.
// Because the bases are virtual, the most derived class initialises `Error`.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vexl_core {

// Internal detail kept beside an error's message; never shown to end users.
struct DebugInfo {
  std::string class_name = {};
  std::string error_type = {};
  std::string original_message = {};
  // Where a failed remote call went: scheme, host, port and path.
  std::string address = {};
};

class Error : public virtual std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr,
                 std::optional<DebugInfo> debug_info = std::nullopt)
      : message_(std::move(message)), cause_(std::move(cause)), debug_info_(std::move(debug_info)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The lower error this one was raised from, if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::optional<DebugInfo>& debug_info() const noexcept { return debug_info_; }

 protected:
  Error() = default;  // only reached when a most derived class forgets; keeps virtual bases simple

 private:
  std::string message_;
  std::exception_ptr cause_;
  std::optional<DebugInfo> debug_info_;
};

// The maker's error base. Concrete subclasses carry `code` and
// `default_message` as `static constexpr std::string_view`.
class BaseError : public virtual Error {
 protected:
  BaseError() = default;
};

#define VEXL_CORE_ERROR_KIND(Name, Base)                                                   \
  class Name : public virtual Base {                                                       \
   public:                                                                                 \
    explicit Name(std::string message, std::exception_ptr cause = nullptr,                 \
                  std::optional<DebugInfo> debug_info = std::nullopt)                      \
        : Error(std::move(message), std::move(cause), std::move(debug_info)) {}            \
                                                                                           \
   protected:                                                                              \
    Name() = default;                                                                      \
  };

VEXL_CORE_ERROR_KIND(RuntimeError, Error)
VEXL_CORE_ERROR_KIND(NotImplementedError, RuntimeError)
VEXL_CORE_ERROR_KIND(TypeError, Error)
VEXL_CORE_ERROR_KIND(ValueError, Error)
VEXL_CORE_ERROR_KIND(KeyError, Error)
VEXL_CORE_ERROR_KIND(IndexError, Error)
VEXL_CORE_ERROR_KIND(ImportError, Error)
#undef VEXL_CORE_ERROR_KIND

// Defines a concrete error of a family (`Family`, derived from `BaseError`)
// that is also a built-in kind (`Kind`), with its stable code and default
// message. It is raised bare, with a message, or with a message and a cause.
#define VEXL_DEFINE_ERROR(Name, Family, Kind, Code, DefaultMessage)                        \
  class Name : public Family, public virtual Kind {                                        \
   public:                                                                                 \
    static constexpr std::string_view code = Code;                                         \
    static constexpr std::string_view default_message = DefaultMessage;                    \
    Name() : ::vexl_core::Error(std::string(default_message)) {}                           \
    explicit Name(std::string message, std::exception_ptr cause = nullptr,                 \
                  std::optional<::vexl_core::DebugInfo> debug_info = std::nullopt)         \
        : ::vexl_core::Error(std::move(message), std::move(cause), std::move(debug_info)) {} \
  };

}  // namespace vexl_core
