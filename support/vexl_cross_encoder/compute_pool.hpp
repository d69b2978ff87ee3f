#pragma once
// The cross-encoder's own threads: a forward pass splits its matrix products
// and its attention over them. The only threads the library starts; they
// wait (briefly spinning, then asleep) between passes and are joined when
// the pool is destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vexl_cross_encoder {

class ComputePool {
 public:
  // `threads` computing threads, the caller's included (at least 1): one
  // runs everything on the caller's thread and starts none.
  explicit ComputePool(std::size_t threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  std::size_t size() const noexcept { return workers_.size() + 1; }

  // Calls task(i, thread) for each i in [0, count), spread over the caller
  // (thread 0) and the pool's threads (1 .. size() - 1), and returns when
  // every call has returned. Once a task throws, no further one starts, and
  // the first exception is rethrown here. Callers on several threads take
  // turns.
  using Task = std::function<void(std::size_t index, std::size_t thread)>;
  void run(std::size_t count, const Task& task);

  // The processor's cores this process may run on.
  static std::size_t available_cores();

 private:
  void stop();
  void work(std::size_t thread);
  void serve(std::size_t thread);

  std::mutex turn_;
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint32_t> round_{0};
  std::atomic<std::uint32_t> busy_{0};
  bool stopping_ = false;  // written before the round that wakes the workers to it
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

}  // namespace vexl_cross_encoder
