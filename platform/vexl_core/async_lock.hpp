#pragma once
// A mutual-exclusion lock for coroutines on one executor: waiters are served
// in arrival order and a cancelled waiter leaves the queue.

#include <deque>
#include <memory>

#include "vexl_core/async.hpp"

namespace vexl_core {

class AsyncLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  awaitable<void> lock();
  void unlock();
  // `auto guard = co_await lock.scoped();`
  awaitable<Guard> scoped();
  bool locked() const noexcept { return locked_; }

 private:
  struct Waiter;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vexl_core
