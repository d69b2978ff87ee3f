#pragma once
// The emitter of a component's progress events. Components accept one where
// their callers may pass it; none emits anything yet.

namespace vexl_core {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
};

}  // namespace vexl_core
