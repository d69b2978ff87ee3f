#include "vexl_core/component.hpp"

#include <typeinfo>

#include "vexl_core/type_name.hpp"

namespace vexl_core {

Logger logger_for(const Component& self) { return LoggerManager().get_logger(bare_class_name(typeid(self))); }

const Logger& Component::_logger() const {
  std::call_once(logger_once_, [this] { logger_.emplace(logger_for(*this)); });
  return *logger_;
}

}  // namespace vexl_core
