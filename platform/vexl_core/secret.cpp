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

}  // namespace vexl_core
