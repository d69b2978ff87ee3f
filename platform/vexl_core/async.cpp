/*
 * Tells Asio cancellation apart from other failures by rethrowing the exception and matching
 * operation_aborted.
 */
#include "vexl_core/async.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vexl_core {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancellation() {
  // Only meaningful inside a catch block: outside one the current exception is null and nothing is
  // thrown.
  if (auto current = std::current_exception(); is_cancellation(current)) std::rethrow_exception(current);
}

}  // namespace vexl_core
