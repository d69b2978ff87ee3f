#pragma once
// Asks what an error is, for tests that check the class of a failure.

#include <exception>

#include "vexl_core/retry.hpp"

namespace vexl_testing {

// Whether `error` is an `E` (or derived from it).
template <class E>
bool holds(const std::exception_ptr& error) {
  return vexl_core::match<E>()(error);
}

}  // namespace vexl_testing
