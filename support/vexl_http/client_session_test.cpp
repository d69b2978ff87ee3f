/*
 * Checks ClientSession against an in-process HTTP server that records each request and counts its
 * connections; most tests use the shared plain server after reset(), TLS tests start their own.
 * Requests are driven through vexl_testing::run or run_fn, which hand a coroutine's result back to
 * the plain test body; tests that need concurrency spawn requests with co_spawn and poll their
 * futures with short timer sleeps so the executor the requests run on is never blocked. Assertions
 * look at what went over the wire (method, target, headers, SNI), at reuse through
 * server.connection_count() and session.connections_opened(), and at which error class each
 * failure maps to. failure_of and text_of turn a request into an exception_ptr and its message so
 * table-driven cases share one loop.
 */
#include "vexl_http/client_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_testing/errors.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexl_core::awaitable;
using vexl_testing::holds;
using vexl_testing::HttpServer;
using vexl_testing::Reply;

// One total deadline for every request, 500 ms unless given, short so that cases expected to fail
// end quickly.
ClientSessionOptions quick(std::chrono::milliseconds total = 500ms) { return {.timeout = {.total = total}}; }

std::string text_of(const std::exception_ptr& error) {
  try {
    // Rethrowing is the only way to reach the message; only std::exception types are caught here.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Runs one request and reads the reply as JSON; returns what failed, if anything.
std::exception_ptr failure_of(ClientSession& session, const std::string& url) {
  try {
    // Calls raise_for_status and then json(), so a status error is reported before a content-type
    // or parse error, and nullptr means the whole chain succeeded.
    auto response = vexl_testing::run(session.post(url, {{"query", "q"}}));
    response.raise_for_status();
    (void)response.json();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  // Waits on a timer of the current executor, so other coroutines on the same context keep running
  // during the pause.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ClientSessionTest, PostsJsonWithHeadersAndReadsTheReply) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  nlohmann::ordered_json payload = {{"model", "m"}, {"query", "q"}, {"documents", {"a", "b"}}};
  auto response =
      vexl_testing::run(session.post(server.url("/echo?trace=1"), payload, {.headers = {{"X-Request-Id", "42"}}}));

  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.content_type(), "application/json");
  EXPECT_EQ(response.json(), payload);
  EXPECT_EQ(response.text(), payload.dump());
  EXPECT_EQ(response.url(), server.url("/echo"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The server still receives the query in its target, while the reply's url() drops it.
  EXPECT_EQ(requests[0].target, "/echo?trace=1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Request-Id"), "42");
  // Host carries the URL's authority, including the non-default port.
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].body, payload.dump());
}

TEST(ClientSessionTest, ReusesOneConnectionForSequentialRequests) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  const nlohmann::ordered_json expected = {{"ok", true}};
  // All three posts run in one run_fn, on one context, so the connection kept after each reply can
  // serve the next; the counts of 1 on both the server and client side confirm the reuse.
  vexl_testing::run_fn([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      nlohmann::ordered_json payload = {{"i", i}};
      auto response = co_await session.post(server.url("/json"), payload);
      EXPECT_EQ(response.json(), expected);
    }
  });
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(session.connections_opened(), 1u);
}

TEST(ClientSessionTest, OutlivesTheIoContextItWasUsedOn) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  for (int i = 0; i < 2; ++i) {
    // Both runs return 200, so a kept connection whose context is gone is replaced rather than
    // failing the request.
    EXPECT_EQ(vexl_testing::run(session.get(server.url("/json"))).status(), 200);
  }
  // The kept connection belonged to the first context and went with it.
  EXPECT_EQ(session.connections_opened(), 2u);
}

TEST(ClientSessionTest, PostsOnceAfterTheServerClosedAKeptConnection) {
  HttpServer& server = HttpServer::shared().reset();
  Reply reply = Reply::json({{"ok", true}});
  // The server closes the connection after each reply; the 10 ms pause below gives that close time
  // to arrive, so the session finds the kept connection closed before the second POST.
  reply.failure = Reply::Failure::close_after_reply;
  server.on("/closing", reply);
  ClientSession session(quick());
  vexl_testing::run_fn([&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      nlohmann::ordered_json payload = {{"i", i}};
      auto response = co_await session.post(server.url("/closing"), payload);
      EXPECT_EQ(response.status(), 200);
      co_await sleep_for(10ms);
    }
  });
  // Two requests over two connections: the second POST was sent once, on a new connection, and
  // never written to the closed one as well.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientSessionTest, NeverTakesAnUnaskedReplyForTheNextRequest) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  vexl_testing::run_fn([&]() -> awaitable<void> {
    auto first = co_await session.get(server.url("/stray-reply"));
    EXPECT_EQ(first.json(), (nlohmann::ordered_json{{"ok", true}}));
    // The pause lets anything the server writes after the first reply reach the kept connection;
    // the echoed payload and two connections show the second request used a fresh connection and
    // read its own reply.
    co_await sleep_for(50ms);
    nlohmann::ordered_json payload = {{"second", true}};
    auto second = co_await session.post(server.url("/echo"), payload);
    EXPECT_EQ(second.json(), payload);
  });
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientSessionTest, ResendsOnlyWhatCannotBeAppliedTwice) {
  struct Case {
    std::string method;
    std::size_t seen;
  };
  // `seen` is how often the server must see the failing path: once for POST and PATCH, twice for
  // the methods that may be resent.
  const std::vector<Case> cases = {{"POST", 1}, {"PATCH", 1}, {"GET", 2}, {"PUT", 2}, {"DELETE", 2}};
  HttpServer& server = HttpServer::shared().reset();
  for (const auto& c : cases) {
    server.clear_requests();
    // A new session per case starts with no kept connection, so the GET below is what makes the
    // failing request run on a reused one, the only situation in which a resend is considered.
    ClientSession session(quick());
    std::exception_ptr failure;
    vexl_testing::run_fn([&]() -> awaitable<void> {
      (void)co_await session.get(server.url("/json"));  // a kept connection
      try {
        (void)co_await session.request(c.method, server.url("/close-without-reply"), "{}");
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // The caller gets ServerDisconnectedError whether or not the request was resent.
    EXPECT_TRUE(holds<ServerDisconnectedError>(failure)) << c.method;
    auto requests = server.requests();
    // Counts only the failing path, since the preparatory GET /json is recorded too.
    auto seen = std::count_if(requests.begin(), requests.end(),
                              [](const auto& request) { return request.path == "/close-without-reply"; });
    EXPECT_EQ(static_cast<std::size_t>(seen), c.seen) << c.method;
  }
}

TEST(ClientSessionTest, SkipsInterimRepliesBeforeTheFinalOne) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  vexl_testing::run_fn([&]() -> awaitable<void> {
    for (std::string path : {"/interim/100", "/interim/103", "/interim-pause/30"}) {
      auto response = co_await session.get(server.url(path));
      EXPECT_EQ(response.status(), 200) << path;
      EXPECT_EQ(response.json(), (nlohmann::ordered_json{{"ok", true}})) << path;
      // The next request on the connection gets its own reply.
      nlohmann::ordered_json payload = {{"after", path}};
      // A POST on the same connection right after each interim sequence must get its own echo,
      // which fails if any interim bytes were left unread.
      auto next = co_await session.post(server.url("/echo"), payload);
      EXPECT_EQ(next.json(), payload) << path;
    }
  });
  // One connection for all six requests: skipping interim replies never costs the connection.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ClientSessionTest, InterimRepliesCountAgainstTheDeadline) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick(100ms));
  // The 100 ms deadline is not restarted by an interim reply.
  EXPECT_THROW(vexl_testing::run(session.get(server.url("/interim-pause/80"))), TimeoutError);
}

TEST(ClientSessionTest, RefusesSwitchingProtocolsAndDropsTheConnection) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  EXPECT_THROW(vexl_testing::run(session.get(server.url("/interim/101"))), ClientPayloadError);
  EXPECT_EQ(vexl_testing::run(session.get(server.url("/json"))).status(), 200);
  // The second connection shows that the connection that answered 101 was closed, not kept.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientSessionTest, ReadsHeaderBlocksUpToTheLimit) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  auto response = vexl_testing::run(session.get(server.url("/large-headers/12288")));
  EXPECT_EQ(response.status(), 200);
  // The last padding field arrives whole, so a block below the default limit of 64 * 1024 bytes is
  // read completely.
  EXPECT_EQ(response.header("X-Padding-12"), std::string(288, 'h'));
  try {
    vexl_testing::run(session.get(server.url("/large-headers/1000000")));
    FAIL() << "a 1 MB header block was read";
  } catch (const ClientPayloadError& e) {
    // The text names the headers as the part over the limit, which tells it apart from an
    // oversized body.
    EXPECT_NE(std::string(e.what()).find("headers"), std::string::npos) << e.what();
  }
}

TEST(ClientSessionTest, OpensNoMoreConnectionsThanItsLimit) {
  HttpServer& server = HttpServer::shared().reset();
  // With max_connections 2, five concurrent GETs all succeed over exactly two server connections,
  // so three of them waited and then reused a kept connection; the 2000 ms deadline leaves room
  // for that wait.
  ClientSession session({.timeout = {.total = 2000ms}, .max_connections = 2});
  auto statuses = vexl_testing::run_fn([&]() -> awaitable<std::vector<int>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<ClientResponse>> replies;
    for (int i = 0; i < 5; ++i) {
      // use_future starts each request at once; the loop below polls with wait_for(0ms) and 5 ms
      // sleeps because a blocking get() would stall the executor those requests run on.
      replies.push_back(asio::co_spawn(executor, session.get(server.url("/delay/50")), asio::use_future));
    }
    std::vector<int> seen;
    for (auto& reply : replies) {
      while (reply.wait_for(0ms) != std::future_status::ready) co_await sleep_for(5ms);
      seen.push_back(reply.get().status());
    }
    co_return seen;
  });
  EXPECT_EQ(statuses, std::vector<int>(5, 200));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientSessionTest, WaitsForAFreeConnectionWithinTheDeadline) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session({.timeout = {.total = 150ms}, .max_connections = 1});
  vexl_testing::run_fn([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // This request gets 2000 ms, overriding the session's 150 ms, so it holds the only connection
    // longer than the other request can wait.
    RequestOptions slow{.timeout = ClientTimeout{.total = 2000ms}};
    auto busy = asio::co_spawn(executor, session.get(server.url("/delay/500"), slow), asio::use_future);
    // The pause lets `busy` take the single connection first.
    co_await sleep_for(20ms);
    std::exception_ptr waited;
    try {
      (void)co_await session.get(server.url("/json"));
    } catch (...) {
      waited = std::current_exception();
    }
    // Waiting for a connection counts against the deadline: the /json request times out without
    // ever being sent.
    EXPECT_TRUE(holds<TimeoutError>(waited)) << (waited ? text_of(waited) : "no error");
    while (busy.wait_for(0ms) != std::future_status::ready) co_await sleep_for(5ms);
    EXPECT_EQ(busy.get().status(), 200);
    // A kept connection to another host is closed to make room.
    auto other = co_await session.get("http://localhost:" + std::to_string(server.port()) + "/json", slow);
    EXPECT_EQ(other.status(), 200);
  });
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ClientSessionTest, EveryNamedFailureMapsToItsError) {
  struct Case {
    std::string path;
    std::function<bool(const std::exception_ptr&)> expected;
  };
  // Several predicates also check the class hierarchy, e.g. TimeoutError is a ClientError and
  // JSONDecodeError a vexl_core::ValueError; /retry-after/7 must fail in raise_for_status, not in
  // the content-type check.
  const std::vector<Case> cases = {
      {"/delay/3000", [](auto e) { return holds<TimeoutError>(e) && holds<ClientError>(e); }},
      {"/slow-body/3000", [](auto e) { return holds<TimeoutError>(e); }},
      {"/slow-body/20", [](auto e) { return e == nullptr; }},
      {"/wrong-content-type",
       [](auto e) {
         return holds<ContentTypeError>(e) && holds<ClientResponseError>(e) && holds<ClientError>(e) &&
                text_of(e).find("unexpected mimetype: text/html") != std::string::npos;
       }},
      {"/bad-json", [](auto e) { return holds<JSONDecodeError>(e) && holds<vexl_core::ValueError>(e); }},
      {"/reset-mid-body", [](auto e) { return holds<ClientPayloadError>(e) && holds<ClientError>(e); }},
      {"/close-without-reply",
       [](auto e) { return holds<ServerDisconnectedError>(e) && holds<ClientConnectionError>(e); }},
      {"/retry-after/7", [](auto e) { return holds<ClientResponseError>(e) && !holds<ContentTypeError>(e); }},
      {"/large-body/100000", [](auto e) { return holds<ClientPayloadError>(e); }},
      {"/status/404", [](auto e) { return holds<ClientResponseError>(e); }},
  };
  HttpServer& server = HttpServer::shared().reset();
  // The 300 ms deadline and 10000-byte max_body_size are what make the slow and large cases fail.
  ClientSession session({.timeout = {.total = 300ms}, .max_body_size = 10000});
  for (const auto& c : cases) {
    // One session serves every case, so each failure must leave its pool usable, which the final
    // /json request confirms.
    auto error = failure_of(session, server.url(c.path));
    EXPECT_TRUE(c.expected(error)) << c.path << ": " << (error ? text_of(error) : "no error");
  }
  // The session is still usable after all of them.
  EXPECT_EQ(failure_of(session, server.url("/json")), nullptr);
}

TEST(ClientSessionTest, StatusErrorCarriesStatusAndExcerptButNoRequestDetails) {
  HttpServer& server = HttpServer::shared().reset();
  // A 2000-character detail makes the body longer than the excerpt, so the excerpt must be cut.
  server.on("/refused", Reply::json({{"detail", std::string(2000, 'e')}}, 401));
  ClientSession session(quick());
  auto response = vexl_testing::run(
      session.post(server.url("/refused?api_key=query-secret"), {}, {.auth = BearerAuth{Secret("tok-123")}}));
  ASSERT_EQ(response.status(), 401);
  EXPECT_EQ(response.header("retry-after"), std::nullopt);
  try {
    response.raise_for_status();
    FAIL() << "no error";
  } catch (const ClientResponseError& e) {
    EXPECT_EQ(e.status(), 401);
    // The excerpt begins with the body unchanged, checked over its first 100 characters.
    EXPECT_TRUE(response.text().starts_with(e.body_excerpt().substr(0, 100)));
    // The excerpt may exceed max_excerpt by at most three characters.
    EXPECT_LE(e.body_excerpt().size(), ClientResponseError::max_excerpt + 3);
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("401, message='{\"detail\"")) << text;
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    EXPECT_EQ(text.find("query-secret"), std::string::npos);
  }
}

TEST(ClientSessionTest, RetryAfterReachesTheCaller) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  // A 503 comes back as a response; post() never raises for a status.
  auto response = vexl_testing::run(session.post(server.url("/retry-after/7"), {}));
  EXPECT_EQ(response.status(), 503);
  EXPECT_EQ(response.header("Retry-After"), "7");
}

TEST(ClientSessionTest, RefusedConnectionIsAClientOSError) {
  std::uint16_t port = 0;
  {
    asio::io_context context;
    // Binding to port 0 picks a free port; leaving the scope closes the acceptor, so nothing
    // listens there and the connection is refused.
    asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  ClientSession session(quick());
  auto error = failure_of(session, "http://127.0.0.1:" + std::to_string(port) + "/json");
  EXPECT_TRUE(holds<ClientOSError>(error) && holds<ClientConnectionError>(error)) << text_of(error);
  // The message names the host and port that could not be reached.
  EXPECT_NE(text_of(error).find("Cannot connect to host 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(ClientSessionTest, RefusesControlCharactersBeforeSendingAnything) {
  struct Case {
    std::string name;
    RequestOptions options;
  };
  // Each case hides "sk-abc" in a header name, a header value or a bearer key next to a refused
  // character; a colon in a name is refused as well.
  const std::vector<Case> cases = {
      {"CR LF in a bearer key", {.auth = BearerAuth{Secret("sk-abc\r\nX-Injected: 1")}}},
      {"LF in a header value", {.headers = {{"X-Key", "sk-abc\nX-Injected: 1"}}}},
      {"NUL in a header value", {.headers = {{"X-Key", std::string("sk-abc\0", 7)}}}},
      {"DEL in a header value", {.headers = {{"X-Key", "sk-abc\x7f"}}}},
      {"colon in a header name", {.headers = {{"X-Key: sk-abc", "1"}}}},
      {"CR LF in a header name", {.headers = {{"X-A\r\nX-Key", "sk-abc"}}}},
  };
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  for (const auto& c : cases) {
    try {
      vexl_testing::run(session.post(server.url("/json"), {}, c.options));
      // ADD_FAILURE rather than FAIL, so one wrongly sent case does not stop the loop from
      // checking the others.
      ADD_FAILURE() << c.name << ": sent";
    } catch (const InvalidHeader& e) {
      EXPECT_EQ(std::string(e.what()).find("sk-abc"), std::string::npos) << c.name;
    }
  }
  // No case reached the server: every check happens before anything is written.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientSessionTest, SendsBasicOrBearerAuthentication) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  const std::vector<RequestOptions> cases = {
      {.auth = BasicAuth{"user", Secret("pass")}},
      {.auth = BasicAuth{"", Secret("pass")}},
      {.auth = BearerAuth{Secret(" key ")}},
  };
  for (const auto& options : cases) vexl_testing::run(session.post(server.url("/json"), {}, options));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(requests[1].header("Authorization"), "Basic OnBhc3M=");
  // Trailing blanks of a field value are not part of it in HTTP; leading ones survive.
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer  key");
}

TEST(ClientSessionTest, RefusesAmbiguousAuthentication) {
  const std::vector<RequestOptions> cases = {
      {.headers = {{"authorization", "Bearer key"}}, .auth = BasicAuth{"user", Secret("pass")}},
      {.auth = BasicAuth{"us:er", Secret("pass")}},
  };
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  for (const auto& options : cases) {
    EXPECT_THROW(vexl_testing::run(session.post(server.url("/json"), {}, options)), vexl_core::ValueError);
  }
  // Both refusals happen before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientSessionTest, SecretNeverAppearsInErrorsOrLogs) {
  const std::string key = "sk-live-5ecret";
  HttpServer& server = HttpServer::shared().reset();
  // The capture collects every log record written during the test, so logs are searched for the
  // key as well as error texts.
  vexl_core::LogCapture capture;
  ClientSession session({.timeout = {.total = 150ms}});
  std::vector<std::string> texts;
  for (std::string path : {"/delay/3000", "/status/401", "/close-without-reply", "/wrong-content-type"}) {
    try {
      auto response = vexl_testing::run(session.post(server.url(path), {}, {.auth = BearerAuth{Secret(key)}}));
      response.raise_for_status();
      (void)response.json();
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  }
  try {
    vexl_testing::run(session.post(server.url("/json"), {}, {.auth = BearerAuth{Secret(key + "\r\n")}}));
  } catch (const std::exception& e) {
    texts.push_back(e.what());
  }
  // Five texts prove each of the four paths and the CR LF key actually failed, so there was a
  // message to search.
  EXPECT_EQ(texts.size(), 5u);
  for (const auto& record : capture.records()) texts.push_back(record.message + record.fields.dump());
  for (const auto& text : texts) EXPECT_EQ(text.find(key), std::string::npos) << text;
}

TEST(ClientSessionTest, CloseEndsRunningRequestsAndRefusesNewOnes) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick(1000ms));
  std::exception_ptr running_failure;
  vexl_testing::run_fn([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The completion handler records how the spawned request ended, so it can be checked after
    // run_fn returns.
    asio::co_spawn(executor, session.get(server.url("/delay/3000")),
                   [&](std::exception_ptr e, ClientResponse) { running_failure = e; });
    co_await sleep_for(30ms);
    co_await session.close();
    // A second close() on a closed session must return without error.
    co_await session.close();
  });
  EXPECT_TRUE(session.closed());
  EXPECT_TRUE(holds<ClientConnectionError>(running_failure)) << text_of(running_failure);
  // A request ended by close() fails as a connection error, not as a cancellation.
  EXPECT_FALSE(vexl_core::is_cancellation(running_failure));
  // Refused locally: a closed session starts no new request.
  EXPECT_THROW(vexl_testing::run(session.get(server.url("/json"))), vexl_core::RuntimeError);
}

TEST(ClientSessionTest, CancellingTheCallerIsNotAClientError) {
  HttpServer& server = HttpServer::shared().reset();
  // A plain GET cancelled as a terminal operation, and a POST cancelled the
  // way a reranker's caller does (every cancellation type at once).
  for (const auto type : {asio::cancellation_type::terminal, asio::cancellation_type::all}) {
    ClientSession session(quick(1000ms));
    std::exception_ptr failure;
    vexl_testing::run_fn([&]() -> awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      auto call = type == asio::cancellation_type::terminal
                      ? session.get(server.url("/delay/3000"))
                      : session.post(server.url("/delay/3000"), {{"query", "q"}});
      // The request is bound to the signal's slot, so emit() cancels it as a caller's cancellation
      // would.
      asio::co_spawn(executor, std::move(call),
                     asio::bind_cancellation_slot(signal.slot(),
                                                  [&](std::exception_ptr e, ClientResponse) { failure = e; }));
      co_await sleep_for(30ms);
      signal.emit(type);
      co_await sleep_for(10ms);
      // The session must serve a new request after a cancelled one.
      auto response = co_await session.get(server.url("/json"));
      EXPECT_EQ(response.status(), 200);
    });
    EXPECT_TRUE(vexl_core::is_cancellation(failure)) << (failure ? text_of(failure) : "no error");
    // Cancellation is reported as such and never wrapped as a ClientError.
    EXPECT_FALSE(holds<ClientError>(failure));
  }
}

TEST(ClientSessionTest, ReadsJsonOnlyWhenDeclared) {
  struct Case {
    std::string content_type;
    std::string body;
    bool parses;
  };
  // The media type is compared without case and without parameters, and a "+json" suffix counts;
  // "application/jsonp" is refused because only the exact type or that suffix is accepted.
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", "[1]", true},
      {"Application/JSON", "[1]", true},
      {"application/problem+json", "[1]", true},
      {"text/plain", "[1]", false},
      {"application/jsonp", "[1]", false},
  };
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  for (const auto& c : cases) {
    server.on("/typed", Reply::text(c.body, 200, c.content_type));
    auto response = vexl_testing::run(session.get(server.url("/typed")));
    if (c.parses) {
      EXPECT_EQ(response.json(), nlohmann::ordered_json::array({1})) << c.content_type;
    } else {
      EXPECT_THROW((void)response.json(), ContentTypeError) << c.content_type;
    }
  }
  server.on("/empty", Reply::text("", 200, "application/json"));
  // An empty body declared as JSON parses to null instead of failing.
  EXPECT_TRUE(vexl_testing::run(session.get(server.url("/empty"))).json().is_null());
}

TEST(ClientSessionTest, HeadReplyHasNoBodyToWaitFor) {
  HttpServer& server = HttpServer::shared().reset();
  ClientSession session(quick());
  vexl_testing::run_fn([&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      // A HEAD reply's framing headers describe a body that never comes; waiting for it would hang
      // or take the next reply's bytes.
      auto response = co_await session.request("HEAD", server.url("/json"), "");
      EXPECT_EQ(response.status(), 200);
      EXPECT_EQ(response.text(), "");
    }
  });
  // One connection for both HEADs shows the connection stayed in step after a reply without a
  // body.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ClientSessionTest, AnswersLikeATextEmbeddingsInferenceServer) {
  HttpServer& server = HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank([](const std::string&, const std::string& text) {
              // Scores are text lengths, so "bb", "a", "ccc" score 2, 1, 3 and ranking by falling
              // score gives indexes 2, 0, 1.
              return static_cast<double>(text.size());
            }));
  ClientSession session(quick());
  auto ranked = vexl_testing::run(session.post(server.url("/rerank"), {{"query", "q"}, {"texts", {"bb", "a", "ccc"}}}));
  ASSERT_EQ(ranked.status(), 200);
  std::vector<int> order;
  for (const auto& rank : ranked.json()) order.push_back(rank["index"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));

  auto too_many = vexl_testing::run(
      session.post(server.url("/rerank"), {{"query", "q"}, {"texts", std::vector<std::string>(33, "t")}}));
  // Too many texts and an empty list come back as ordinary error replies with their error_type;
  // post() raises for neither.
  EXPECT_EQ(too_many.status(), 422);
  EXPECT_EQ(too_many.json()["error_type"], "Validation");
  auto empty = vexl_testing::run(
      session.post(server.url("/rerank"), {{"query", "q"}, {"texts", nlohmann::ordered_json::array()}}));
  EXPECT_EQ(empty.status(), 400);
  EXPECT_EQ(empty.json()["error_type"], "Empty");
}

// ---------------------------------------------------------------- TLS

class ClientSessionTlsTest : public testing::Test {
 protected:
  // A server per TLS test, each with its own authority, handed to the session through ca_pem.
  HttpServer server{{.tls = true}};
};

TEST_F(ClientSessionTlsTest, VerifiesTheServerAndReusesTheConnection) {
  ClientSession session({.timeout = {.total = 500ms}, .ca_pem = server.ca_pem()});
  vexl_testing::run_fn([&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      nlohmann::ordered_json payload = {{"i", i}};
      auto response = co_await session.post(server.url("/json"), payload);
      EXPECT_EQ(response.status(), 200);
    }
  });
  // A verified TLS connection is kept and reused like a plain one.
  EXPECT_EQ(server.connection_count(), 1u);
  // An address is checked against the certificate but never sent as SNI.
  EXPECT_EQ(server.requests().at(0).server_name, "");
}

TEST_F(ClientSessionTlsTest, SendsTheHostNameForSni) {
  // A name goes through the system resolver, slow on a loaded machine.
  ClientSession session({.timeout = {.total = 2000ms}, .ca_pem = server.ca_pem()});
  auto url = "https://localhost:" + std::to_string(server.port()) + "/json";
  EXPECT_EQ(vexl_testing::run(session.get(url)).status(), 200);
  EXPECT_EQ(server.requests().at(0).server_name, "localhost");
}

TEST_F(ClientSessionTlsTest, RefusesACertificateFromAnUnknownAuthority) {
  ClientSession session(quick(2000ms));  // the system store does not know the test authority
  auto error = failure_of(session, server.url("/json"));
  EXPECT_TRUE(holds<ClientSSLError>(error) && holds<ClientConnectionError>(error)) << text_of(error);
  EXPECT_NE(text_of(error).find("certificate verify failed"), std::string::npos) << text_of(error);
  // The handshake fails before any request is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientSessionTlsHostTest, RefusesACertificateForAnotherHost) {
  // The chain is trusted via ca_pem, but the certificate names another host, so only the host-name
  // check can refuse it.
  HttpServer server({.tls = true, .certificate_hosts = {"vexl-test.invalid"}});
  ClientSession session({.timeout = {.total = 500ms}, .ca_pem = server.ca_pem()});
  auto error = failure_of(session, server.url("/json"));
  EXPECT_TRUE(holds<ClientSSLError>(error)) << text_of(error);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientSessionTlsHostTest, ConnectsElsewhereButKeepsTheNameForHostSniAndCertificate) {
  HttpServer server({.tls = true, .certificate_hosts = {"service.vexl-test.invalid"}});
  ClientSession session({.timeout = {.total = 2000ms},
                         .ca_pem = server.ca_pem(),
                         .connect_to = {{.host = "service.vexl-test.invalid",
                                         .port = 443,
                                         .address = "127.0.0.1",
                                         .to_port = server.port()}}});
  EXPECT_EQ(vexl_testing::run(session.get("https://service.vexl-test.invalid/json")).status(), 200);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Host"), "service.vexl-test.invalid");
  EXPECT_EQ(request.server_name, "service.vexl-test.invalid");
}

TEST(ClientSessionOptionsTest, RefusesUnreadableAuthorities) {
  // Both unparseable text and an empty string fail in the constructor, before any request.
  EXPECT_THROW(ClientSession({.ca_pem = "not a certificate"}), vexl_core::ValueError);
  EXPECT_THROW(ClientSession({.ca_pem = ""}), vexl_core::ValueError);
}

}  // namespace
}  // namespace vexl_http
