#pragma once
// A stand-in for the system's name lookup, for tests of what a client does
// while a lookup is slow or fails. Include it in exactly one source of a test
// binary: it defines `getaddrinfo`, which then answers every lookup of that
// binary. Names under "slow.lookup.test" wait until `release_slow_lookups()`
// (or 30 s); names under "none.lookup.test" do not resolve; both answer
// without any traffic. Every other name goes to the system's lookup.

#include <netdb.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace vexl_testing {

struct SlowLookups {
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  int waiting = 0;

  static SlowLookups& instance() {
    static SlowLookups lookups;
    return lookups;
  }
};

// Lookups of slow names from now on wait until released.
inline void hold_slow_lookups() {
  auto& lookups = SlowLookups::instance();
  std::lock_guard lock(lookups.mutex);
  lookups.released = false;
}

// Ends the waits of slow lookups; they answer that the name does not resolve.
inline void release_slow_lookups() {
  auto& lookups = SlowLookups::instance();
  {
    std::lock_guard lock(lookups.mutex);
    lookups.released = true;
  }
  lookups.released_signal.notify_all();
}

// Slow lookups still waiting.
inline int slow_lookups_waiting() {
  auto& lookups = SlowLookups::instance();
  std::lock_guard lock(lookups.mutex);
  return lookups.waiting;
}

}  // namespace vexl_testing

extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result) {
  const std::string_view host = name ? name : "";
  if (host.ends_with("slow.lookup.test")) {
    auto& lookups = vexl_testing::SlowLookups::instance();
    std::unique_lock lock(lookups.mutex);
    ++lookups.waiting;
    lookups.released_signal.wait_for(lock, std::chrono::seconds(30), [&] { return lookups.released; });
    --lookups.waiting;
    return EAI_NONAME;
  }
  if (host.ends_with("none.lookup.test")) return EAI_NONAME;
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(name, service, hints, result);
}
