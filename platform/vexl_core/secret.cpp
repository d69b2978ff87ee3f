#include "vexl_core/secret.hpp"

#include <ostream>

#include <openssl/crypto.h>

namespace vexl_core {

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept {
  // OPENSSL_cleanse is not optimised away like a plain fill before free.
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
}

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << Secret::mask; }

std::string redact(std::string text, std::span<const Secret> secrets) {
  for (const Secret& secret : secrets) {
    const std::string& value = secret.reveal();
    if (value.empty()) continue;
    // Past the mask, which may itself hold the value ("*").
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + Secret::mask.size())) {
      text.replace(at, value.size(), Secret::mask);
    }
  }
  return text;
}

}  // namespace vexl_core
