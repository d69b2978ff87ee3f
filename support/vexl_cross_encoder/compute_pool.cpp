/*
 * Runs a batch of indexed tasks over the caller plus a fixed set of worker threads. run publishes
 * the task, count and index counter, then bumps round_ to wake the workers. It works as thread 0
 * itself and waits until busy_, set to the worker count, has been counted down to zero. Workers in
 * serve wait for round_ to change, claim indices from next_ until count_ is passed, then decrement
 * busy_. stop wakes them with stopping_ set and joins them.
 */
#include "vexl_cross_encoder/compute_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vexl_cross_encoder {

namespace {

// The steps of a forward pass follow each other within microseconds: a
// thread that spins that long before it sleeps wakes without a system call.
// Not much longer: on a busy machine spinning costs the thread its turns.
template <class T>
void wait_while(const std::atomic<T>& value, T old) {
  // The clock is read only every 64th spin (spins % 64 == 63), so spinning stays cheap until the
  // 50 µs budget is gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (unsigned spins = 0; value.load(std::memory_order_acquire) == old; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) {
      while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
      return;
    }
  }
}

}  // namespace

ComputePool::ComputePool(std::size_t threads) {
  workers_.reserve(threads > 1 ? threads - 1 : 0);
  // A constructor that throws runs no destructor, so threads already started must be stopped and
  // joined here before rethrowing.
  try {
    for (std::size_t t = 1; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
  } catch (...) {
    stop();
    throw;
  }
}

ComputePool::~ComputePool() { stop(); }

void ComputePool::stop() {
  if (workers_.empty()) return;
  // The release increment of round_ publishes stopping_; workers read it only after an acquire
  // load of round_.
  stopping_ = true;
  round_.fetch_add(1, std::memory_order_release);
  round_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

std::size_t ComputePool::available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void ComputePool::run(std::size_t count, const Task& task) {
  // task_, count_, next_ and busy_ are single shared slots, so only one run may use them at a
  // time.
  const std::lock_guard turn(turn_);
  // Without workers, or with one task, everything runs inline as thread 0. A throwing task then
  // propagates at once and later indices never start.
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  if (count == 0) return;
  task_ = &task;
  count_ = count;
  error_ = nullptr;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<std::uint32_t>(workers_.size()), std::memory_order_relaxed);
  round_.fetch_add(1, std::memory_order_release);
  round_.notify_all();
  // The caller joins in as thread 0 instead of idling.
  work(0);
  // Waiting until every worker has checked out ensures none still uses the task, which lives only
  // until run returns.
  for (auto busy = busy_.load(std::memory_order_acquire); busy != 0; busy = busy_.load(std::memory_order_acquire)) {
    wait_while(busy_, busy);
  }
  // exchange clears error_, so the next run starts with no stale failure.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ComputePool::work(std::size_t thread) {
  for (auto i = next_.fetch_add(1, std::memory_order_relaxed); i < count_; i = next_.fetch_add(1, std::memory_order_relaxed)) {
    try {
      (*task_)(i, thread);
    } catch (...) {
      const std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
      // Moving next_ to count_ stops any further index from being claimed; tasks already running
      // finish.
      next_.store(count_, std::memory_order_relaxed);
    }
  }
}

void ComputePool::serve(std::size_t thread) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_while(round_, seen);
    seen = round_.load(std::memory_order_acquire);
    if (stopping_) return;
    work(thread);
    // Only the last worker to finish notifies, waking the caller waiting on busy_.
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
  }
}

}  // namespace vexl_cross_encoder
