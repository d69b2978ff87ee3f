/*
 * Builds a component's logger lazily from its dynamic type, and rebuilds it when that type
 * changes, using double-checked locking.
 */
#include "vexl_core/component.hpp"

#include <typeinfo>

#include "vexl_core/type_name.hpp"

namespace vexl_core {

Logger logger_for(const Component& self) { return LoggerManager().get_logger(bare_class_name(typeid(self))); }

const Logger& Component::_logger() const {
  const std::type_info* type = &typeid(*this);
  if (logger_type_.load(std::memory_order_acquire) != type) {
    std::lock_guard lock(logger_mutex_);
    if (logger_type_.load(std::memory_order_relaxed) != type) {
      // Replaces any logger that was built while a base constructor ran.
      logger_.emplace(logger_for(*this));
      logger_type_.store(type, std::memory_order_release);
    }
  }
  return *logger_;
}

}  // namespace vexl_core
