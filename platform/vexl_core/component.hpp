#pragma once
// The base of every component and the marker of its main operation.

#include <atomic>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "vexl_core/async.hpp"
#include "vexl_core/logging.hpp"

namespace vexl_core {

class Component;

// The logger of a component: named after its concrete class (see `Logger`).
Logger logger_for(const Component& self);

class Component {
 public:
  virtual ~Component() = default;

 protected:
  Component() = default;
  // A copy resolves its own logger: it may be of another class.
  Component(const Component&) noexcept {}
  Component& operator=(const Component&) noexcept { return *this; }

  // The component's logger, named after the most-derived class. A base
  // constructor that logs sees only its own class, so the logger follows the
  // object's class as it changes: a subclass's lines, once it is built, go
  // under its own name. Safe from any thread.
  const Logger& _logger() const;

 private:
  mutable std::mutex logger_mutex_;
  mutable std::atomic<const std::type_info*> logger_type_ = nullptr;
  mutable std::optional<Logger> logger_;
};

// Marks a component's main entry operation. It leaves the operation's
// arguments, result and errors exactly as they are.
template <class T>
awaitable<T> main(awaitable<T> operation) {
  return operation;
}

}  // namespace vexl_core
