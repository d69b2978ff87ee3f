#pragma once
// Asks what an error is, for tests that check the class of a failure.

#include <exception>

namespace vexl_testing {

// Whether `error` is an `E` (or derived from it).
template <class E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vexl_testing
