#pragma once
// A credential (API key, password, token) that never shows its value.
//
// Printing, formatting or logging a `Secret` gives "**********"; the value
// is only reached through `reveal()`, at the one place that sends it. The
// held bytes are wiped when the value is replaced or destroyed.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vexl_core {

class Secret {
 public:
  static constexpr std::string_view mask = "**********";

  Secret() = default;
  explicit Secret(std::string value) noexcept : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  const std::string& reveal() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  void wipe() noexcept;

  std::string value_;
};

std::ostream& operator<<(std::ostream& out, const Secret& secret);

// `text` with every occurrence of each secret's value replaced by the mask:
// the one redaction of text that may hold a credential (an error's message,
// a service's reply).
std::string redact(std::string text, std::span<const Secret> secrets);

}  // namespace vexl_core

template <>
struct fmt::formatter<vexl_core::Secret> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vexl_core::Secret&, Context& context) const {
    return fmt::formatter<std::string_view>::format(vexl_core::Secret::mask, context);
  }
};
