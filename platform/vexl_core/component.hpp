#pragma once
// The base of every component and the marker of its main operation.

#include "vexl_core/async.hpp"

namespace vexl_core {

class Component {
 public:
  virtual ~Component() = default;

 protected:
  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;
};

// Marks a component's main entry operation. It leaves the operation's
// arguments, result and errors exactly as they are.
template <class T>
awaitable<T> main(awaitable<T> operation) {
  return operation;
}

}  // namespace vexl_core
