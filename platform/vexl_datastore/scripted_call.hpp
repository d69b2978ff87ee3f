#pragma once
// What the scripted test stores share: a call counted as in flight until it
// ends (answered, failed or cancelled), and a wait on an Asio timer so tests
// can see calls overlap or cancel them.

#include <chrono>
#include <cstddef>

#include "vexl_core/async.hpp"

namespace vexl_datastore {

class CallInFlight {
 public:
  CallInFlight(std::size_t& in_flight, std::size_t& max_in_flight, std::size_t& finished);
  ~CallInFlight();
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  std::size_t& in_flight_;
  std::size_t& finished_;
};

// Waits `wait` on a timer of the caller's executor; returns at once for zero.
vexl_core::awaitable<void> scripted_wait(std::chrono::milliseconds wait);

}  // namespace vexl_datastore
