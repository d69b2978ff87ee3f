#pragma once
// Runs a function on a thread with a stack of a given size, to show that deep
// input stays within a small stack. An overflow still ends the process: call
// it inside EXPECT_EXIT, so the test reports the crash instead of dying.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

namespace vexl_testing {

// Waits for `body` and rethrows what it threw.
inline void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr failure;
  } call{&body, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attributes,
        [](void* arg) -> void* {
          auto* c = static_cast<Call*>(arg);
          try {
            (*c->body)();
          } catch (...) {
            c->failure = std::current_exception();
          }
          return nullptr;
        },
        &call);
  }
  pthread_attr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a thread with that stack");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace vexl_testing
