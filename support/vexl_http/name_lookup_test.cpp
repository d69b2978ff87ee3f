// What a request does while its name lookup is slow or fails. The lookups go
// to the stand-in of vexl_testing/name_lookup.hpp: no traffic leaves the
// machine, and a slow lookup ends only when the test releases it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vexl_http/client_session.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_testing/errors.hpp"
#include "vexl_testing/name_lookup.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexl_testing::holds;

std::string lookup_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct Outcome {
  std::exception_ptr error;
  // Slow lookups still running when the request ended.
  int lookups_running = 0;
};

// Starts a request to a host whose lookup hangs, does `interrupt` 50 ms
// later, and lets the lookup end only once the request has ended.
Outcome request_with_hung_lookup(ClientSession& session, std::function<void(asio::io_context&, asio::cancellation_signal&)> interrupt) {
  vexl_testing::hold_slow_lookups();
  asio::io_context context;
  asio::cancellation_signal signal;
  Outcome outcome;
  asio::co_spawn(context, session.get("http://models.slow.lookup.test:8080/v1"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, ClientResponse) {
                   outcome.error = error;
                   outcome.lookups_running = vexl_testing::slow_lookups_waiting();
                   vexl_testing::release_slow_lookups();
                 }));
  asio::steady_timer timer(context, 50ms);
  timer.async_wait([&](auto) { interrupt(context, signal); });
  // Returns once the released lookup has ended too: a running lookup keeps
  // the context busy, and destroying it waits for the lookup.
  context.run();
  vexl_testing::release_slow_lookups();
  return outcome;
}

TEST(NameLookupTest, ARequestEndsAtItsDeadlineAndLeavesAHungLookupBehind) {
  ClientSession session({.timeout = {.total = 300ms}});
  const auto outcome = request_with_hung_lookup(session, [](auto&, auto&) {});
  EXPECT_TRUE(holds<TimeoutError>(outcome.error)) << lookup_failure_text(outcome.error);
  EXPECT_EQ(outcome.lookups_running, 1);
}

TEST(NameLookupTest, CancellingOrClosingEndsARequestWhoseLookupHangs) {
  ClientSession cancelled_session({.timeout = {.total = 30s}});
  const auto cancelled = request_with_hung_lookup(
      cancelled_session, [](auto&, asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(vexl_core::is_cancellation(cancelled.error)) << lookup_failure_text(cancelled.error);
  EXPECT_EQ(cancelled.lookups_running, 1);

  ClientSession closed_session({.timeout = {.total = 30s}});
  const auto closed = request_with_hung_lookup(closed_session, [&](asio::io_context& context, auto&) {
    asio::co_spawn(context, closed_session.close(), asio::detached);
  });
  EXPECT_TRUE(holds<SessionClosedError>(closed.error)) << lookup_failure_text(closed.error);
  EXPECT_EQ(closed.lookups_running, 1);
}

TEST(NameLookupTest, ANameThatDoesNotResolveIsNotARefusedConnection) {
  std::uint16_t port = 0;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  ClientSession session({.timeout = {.total = 2s}});
  std::exception_ptr unresolved, refused;
  try {
    vexl_testing::run(session.get("http://models.none.lookup.test:8080/v1"));
  } catch (...) {
    unresolved = std::current_exception();
  }
  try {
    vexl_testing::run(session.get("http://127.0.0.1:" + std::to_string(port) + "/v1"));
  } catch (...) {
    refused = std::current_exception();
  }
  EXPECT_TRUE(holds<NameResolutionError>(unresolved) && !holds<ConnectionRefusedError>(unresolved))
      << lookup_failure_text(unresolved);
  EXPECT_NE(lookup_failure_text(unresolved).find("Cannot resolve the name of host models.none.lookup.test:8080"),
            std::string::npos)
      << lookup_failure_text(unresolved);
  EXPECT_TRUE(holds<ConnectionRefusedError>(refused) && !holds<NameResolutionError>(refused)) << lookup_failure_text(refused);
  EXPECT_NE(lookup_failure_text(refused).find("Cannot connect to host 127.0.0.1"), std::string::npos) << lookup_failure_text(refused);
}

}  // namespace
}  // namespace vexl_http
