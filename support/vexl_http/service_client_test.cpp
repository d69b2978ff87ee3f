/*
 * Drives ServiceClient end to end against a local test HTTP server. The tests cover joining paths
 * to base paths and queries, auth headers, the environment-key fallback, per-attempt timeouts,
 * translation and retry, Retry-After, reuse after close, refusal of non-UTF-8 bodies, request
 * signers, expected status, service messages and credential masking. Most tests reset the shared
 * server and then inspect the requests it recorded. call runs one call_json to completion and
 * rethrows its failure. ServiceDown and to_service_error play the part of a caller's own error
 * family and translator.
 */
#include "vexl_http/service_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_testing/errors.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_http {
namespace {

using namespace std::chrono_literals;
using vexl_core::awaitable;
using vexl_testing::HttpServer;
using vexl_testing::Reply;

// A caller's own error family, as a remote component would define it.
class ServiceDown : public virtual vexl_core::BaseError, public virtual vexl_core::RuntimeError {
 public:
  // Error is a virtual base, so the most derived class must initialise it directly, even though it
  // is not listed as a direct base.
  ServiceDown(std::string message, std::exception_ptr cause) : vexl_core::Error(std::move(message), cause) {}
};

// 5xx becomes `ServiceDown` with the HTTP error as its cause; the rest passes.
std::exception_ptr to_service_error(std::exception_ptr error) {
  try {
    // Rethrowing is how the exception_ptr is inspected by type. Anything other than a 5xx
    // ClientResponseError falls through and is returned unchanged.
    std::rethrow_exception(error);
  } catch (const ClientResponseError& e) {
    // The original exception_ptr becomes the cause, so the HTTP status stays reachable from
    // ServiceDown.
    if (e.status() >= 500) return std::make_exception_ptr(ServiceDown("service down", error));
  } catch (...) {
  }
  return error;
}

ServiceConfig config_for(const HttpServer& server, std::string path = "") {
  return {.url = parse_url(server.url(path)), .timeout = 1000ms};
}

nlohmann::ordered_json call(ServiceClient& client, std::string method, std::string path,
                            nlohmann::ordered_json body = {{"query", "q"}}) {
  // Blocks until the awaitable finishes, so failures surface as ordinary exceptions for
  // EXPECT_THROW.
  return vexl_testing::run(client.call_json(std::move(method), std::move(path), std::move(body)));
}

TEST(ServiceClientTest, PostsJsonBelowTheBasePathAndReturnsTheParsedReply) {
  HttpServer& server = HttpServer::shared().reset();
  server.on("/v1/rerank", Reply::json({{"results", {1, 2}}}));
  // With or without a trailing slash, the base must join to the same target.
  const std::vector<std::string> bases = {"/v1", "/v1/"};
  for (const auto& base : bases) {
    ServiceClient client(config_for(server, base));
    EXPECT_EQ(call(client, "POST", "/rerank"), (nlohmann::ordered_json{{"results", {1, 2}}})) << base;
    // A path without a leading slash joins the same way.
    EXPECT_EQ(call(client, "POST", "rerank")["results"].size(), 2u) << base;
  }
  ServiceClient client(config_for(server, "/v1?version=2"));
  (void)call(client, "GET", "/rerank", nullptr);

  auto requests = server.requests();
  // Two calls for each of the two bases, plus the GET, make five requests.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/rerank");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].json(), (nlohmann::ordered_json{{"query", "q"}}));
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[4].target, "/v1/rerank?version=2");
  EXPECT_EQ(requests[4].body, "");
  // With no body there is no Content-Type header.
  EXPECT_EQ(requests[4].header("Content-Type"), std::nullopt);
}

TEST(ServiceClientTest, SendsTheAuthenticationItIsGiven) {
  struct Case {
    Auth auth;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {NoAuth{}, std::nullopt},
      {BasicAuth{"user", Secret("pass")}, "Basic dXNlcjpwYXNz"},
      {BearerAuth{Secret("sk-1")}, "Bearer sk-1"},
  };
  HttpServer& server = HttpServer::shared().reset();
  for (const auto& c : cases) {
    ServiceConfig config = config_for(server, "/json");
    config.auth = c.auth;
    // Configured headers go out alongside whatever the auth adds.
    config.headers = {{"X-Client", "vexl"}};
    ServiceClient client(std::move(config));
    (void)call(client, "POST", "");
    auto sent = server.requests().back();
    EXPECT_EQ(sent.header("Authorization"), c.header);
    EXPECT_EQ(sent.header("X-Client"), "vexl");
  }
}

TEST(ServiceClientTest, KeyFallsBackToTheEnvironmentReadOnce) {
  constexpr const char* name = "VEXL_HTTP_SERVICE_TEST_KEY";
  ::setenv(name, "sk-from-env", 1);
  HttpServer& server = HttpServer::shared().reset();
  ServiceConfig config = config_for(server, "/json");
  // key_or_env reads the variable when called here, so changing the variable before the request
  // has no effect.
  config.auth = BearerAuth{key_or_env(Secret(), name)};
  ServiceClient from_env(config);
  // A given key wins over the environment.
  ServiceClient given({.url = config.url, .auth = BearerAuth{key_or_env(Secret("sk-given"), name)}});
  ::setenv(name, "sk-changed", 1);
  (void)call(from_env, "POST", "");
  (void)call(given, "POST", "");
  ::unsetenv(name);
  // Once the variable is unset and no key is given, the result is empty.
  EXPECT_TRUE(key_or_env(Secret(), name).empty());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-from-env");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-given");
}

TEST(ServiceClientTest, EachAttemptIsBoundedByTheTimeout) {
  HttpServer& server = HttpServer::shared().reset();
  ServiceConfig config = config_for(server);
  config.timeout = 100ms;
  ServiceClient client(std::move(config));
  // The endpoint does not answer within the 100 ms bound, so the attempt fails with TimeoutError.
  EXPECT_THROW(call(client, "POST", "/delay/3000"), TimeoutError);
}

TEST(ServiceClientTest, StatusReachesTheTranslatorAndStaysTheCause) {
  HttpServer& server = HttpServer::shared().reset();
  ServiceConfig config = config_for(server);
  config.translate_error = to_service_error;
  ServiceClient client(std::move(config));
  try {
    call(client, "POST", "/status/503");
    FAIL() << "no error";
  } catch (const ServiceDown& e) {
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const ClientResponseError& cause) {
      EXPECT_EQ(cause.status(), 503);
      // The excerpt keeps the body that the server sent for the bare status.
      EXPECT_EQ(cause.body_excerpt(), "status 503");
    }
  }
  // What the translator leaves alone keeps its type: a refused status, a
  // reply that is not JSON, a broken connection.
  EXPECT_THROW(call(client, "POST", "/status/404"), ClientResponseError);
  // The reply is not declared as JSON, so it raises ContentTypeError, which the translator leaves
  // alone.
  EXPECT_THROW(call(client, "POST", "/wrong-content-type"), ContentTypeError);
  EXPECT_THROW(call(client, "POST", "/close-without-reply"), ServerDisconnectedError);
}

TEST(ServiceClientTest, RetriesTranslatedErrorsUnderItsPolicy) {
  HttpServer& server = HttpServer::shared().reset();
  // Two 5xx replies, then success: both failures become ServiceDown, which the policy retries.
  server.script("/flaky", {Reply::text("busy", 503), Reply::text("busy", 502), Reply::json({{"ok", true}})});
  ServiceConfig config = config_for(server);
  config.translate_error = to_service_error;
  // max_retries 2 allows three attempts in all, and fixed 1 ms delays without jitter keep the test
  // fast.
  config.retry = vexl_core::RetryConfig{.max_retries = 2,
                                        .base_delay = 1ms,
                                        .max_delay = 1ms,
                                        .jitter = false,
                                        .retry_on_exceptions = {vexl_core::match<ServiceDown>()}};
  ServiceClient client(std::move(config));
  EXPECT_EQ(call(client, "POST", "/flaky"), (nlohmann::ordered_json{{"ok", true}}));
  EXPECT_EQ(server.requests().size(), 3u);

  server.clear_requests();
  // 401 is not translated and ClientResponseError is not in retry_on_exceptions, so only one
  // request is made.
  EXPECT_THROW(call(client, "POST", "/status/401"), ClientResponseError);
  EXPECT_EQ(server.requests().size(), 1u);
  server.clear_requests();
  // 500 becomes ServiceDown and uses all three attempts before the last failure is thrown.
  EXPECT_THROW(call(client, "POST", "/status/500"), ServiceDown);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ServiceClientTest, RetryAfterOfARefusedReplyStaysReadable) {
  HttpServer server;
  ServiceClient client(config_for(server));
  try {
    call(client, "POST", "/retry-after/7");
    FAIL() << "no error";
  } catch (const ClientResponseError& e) {
    EXPECT_EQ(e.status(), 503);
    // A Retry-After given in seconds is exposed as a duration of that many seconds.
    EXPECT_EQ(e.retry_after(), std::chrono::duration<double>(7));
  }
  try {
    call(client, "POST", "/status/503");
    FAIL() << "no error";
  } catch (const ClientResponseError& e) {
    // Without the header, retry_after is empty.
    EXPECT_FALSE(e.retry_after());
  }
}

TEST(ParseRetryAfter, ReadsSecondsAndDates) {
  EXPECT_EQ(parse_retry_after("120"), std::chrono::duration<double>(120));
  EXPECT_EQ(parse_retry_after(" 0 "), std::chrono::duration<double>(0));
  // A date in the past yields zero rather than a negative delay.
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT"), std::chrono::duration<double>(0));
  const auto future = parse_retry_after("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(future);
  // A far-future date yields a large positive delay, over 1e9 seconds.
  EXPECT_GT(future->count(), 1e9);
  // Empty, negative, fractional, unit-suffixed and non-GMT values are all rejected.
  for (const char* bad : {"", "-1", "1.5", "soon", "Sun, 06 Nov 1994 08:49:37 UTC", "12 s"}) {
    EXPECT_FALSE(parse_retry_after(bad)) << bad;
  }
}

TEST(ServiceClientTest, StaysUsableAfterClose) {
  HttpServer& server = HttpServer::shared().reset();
  ServiceClient client(config_for(server, "/json"));
  (void)call(client, "POST", "");
  vexl_testing::run(client.close());
  EXPECT_EQ(call(client, "POST", ""), (nlohmann::ordered_json{{"ok", true}}));
  // Two connections show that close dropped the first and the next call opened a fresh session.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(ServiceClientTest, RefusesABodyThatIsNotUtf8BeforeSending) {
  HttpServer& server = HttpServer::shared().reset();
  ServiceClient client(config_for(server, "/json"));
  // The lone 0xFF byte is not valid UTF-8. Serialising it fails with InvalidBody, a ValueError,
  // before any request reaches the server.
  EXPECT_THROW(call(client, "POST", "", {{"text", std::string("\xff")}}), vexl_core::ValueError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServiceClientTest, ASignerSeesEachAttemptAsSentAndAddsItsHeaders) {
  HttpServer& server = HttpServer::shared().reset();
  server.script("/v1/sign", {Reply::text("busy", 503), Reply::json({{"ok", true}})});
  struct Seen {
    std::string method, target, body;
    Headers headers;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  ServiceConfig config = config_for(server, "/v1?k=1");
  config.headers = {{"Accept", "application/json"}};
  // The signer records what it was given and adds a numbered signature, which shows that each
  // attempt is signed afresh as it is sent.
  config.auth = RequestSigner{.sign = [seen](SignableRequest& request) {
    seen->push_back({std::string(request.method), request.url.target, std::string(request.body), request.headers});
    request.headers.emplace_back("X-Signature", "sig-" + std::to_string(seen->size()));
  }};
  config.retry = vexl_core::RetryConfig{.max_retries = 1, .base_delay = 1ms, .max_delay = 1ms, .jitter = false};
  ServiceClient client(std::move(config));
  EXPECT_EQ(call(client, "POST", "/sign"), (nlohmann::ordered_json{{"ok", true}}));

  ASSERT_EQ(seen->size(), 2u);
  const Headers expected = {{"Host", server.url().substr(7)},
                            {"Accept", "application/json"},
                            {"Content-Type", "application/json"}};
  for (const auto& attempt : *seen) {
    EXPECT_EQ(attempt.method, "POST");
    EXPECT_EQ(attempt.target, "/v1/sign?k=1");
    EXPECT_EQ(attempt.body, R"({"query":"q"})");
    EXPECT_EQ(attempt.headers, expected);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Signature"), "sig-1");
  EXPECT_EQ(requests[1].header("X-Signature"), "sig-2");
  // A signer replaces the Authorization header; none is sent.
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ServiceClientTest, ExpectedStatusRefusesEveryOther) {
  HttpServer& server = HttpServer::shared().reset();
  server.on("/created", Reply::json({{"ok", true}}, 201));
  ServiceClient any_2xx(config_for(server));
  EXPECT_EQ(call(any_2xx, "POST", "/created"), (nlohmann::ordered_json{{"ok", true}}));
  ServiceConfig config = config_for(server);
  // Only exactly 200 is accepted, so the 201 that the default would take is refused.
  config.expected_status = 200;
  ServiceClient only_200(std::move(config));
  try {
    call(only_200, "POST", "/created");
    FAIL() << "201 accepted";
  } catch (const ClientResponseError& e) {
    EXPECT_EQ(e.status(), 201);
  }
}

TEST(ServiceClientTest, RefusedRepliesCarryTheServicesOwnWords) {
  struct Case {
    Reply reply;
    std::string message;
    std::string type;
  };
  const std::vector<Case> cases = {
      {Reply::json({{"error", {{"message", "Invalid value for 'messages'."}, {"type", "invalid_request"}}}}, 400),
       "Invalid value for 'messages'.", ""},
      {Reply::json({{"error", "Batch is empty"}, {"error_type", "Empty"}}, 400), "Batch is empty", ""},
      {Reply::json({{"message", "Too many requests"}}, 429), "Too many requests", ""},
      {Reply::json({{"Message", "denied"}}, 403), "denied", ""},
      {Reply::json({{"detail", "Not Found"}}, 404), "Not Found", ""},
      {Reply::json({{"detail", {{"loc", "body"}}}}, 422), "", ""},
      {Reply::text("<html>busy</html>", 503, "text/html"), "", ""},
      {{.status = 400,
        .body = R"({"message":"Malformed input request"})",
        .headers = {{"x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/"}}},
       "Malformed input request", "ValidationException"},
  };
  HttpServer& server = HttpServer::shared().reset();
  for (const auto& c : cases) {
    server.on("/refused", c.reply);
    ServiceClient client(config_for(server));
    try {
      call(client, "POST", "/refused");
      ADD_FAILURE() << c.reply.body << ": no error";
    } catch (const ClientResponseError& e) {
      EXPECT_EQ(e.service_message(), c.message) << c.reply.body;
      EXPECT_EQ(e.error_type(), c.type) << c.reply.body;
      // The error carries the URL that was called.
      EXPECT_EQ(e.url(), server.url("/refused"));
    }
  }
}

TEST(ServiceClientTest, MasksTheKeyInTheWholeReplyBeforeAnyOfItIsCutOrLogged) {
  const Secret key("sk-THISISTHEKEY-0123456789");
  // The key starts just before the excerpt's cut, so a cut before masking
  // would leave its first characters.
  const std::string before(ClientResponseError::max_excerpt - 6, 'x');
  HttpServer& server = HttpServer::shared().reset();
  server.on("/echo-key", [before](const vexl_testing::RecordedRequest& request) {
    const auto bearer = request.header("Authorization").value_or("");
    const auto said = before + " key " + bearer.substr(bearer.find(' ') + 1) + " is unknown";
    return Reply::json({{"error", {{"message", said}}}}, 503);
  });
  ServiceConfig config = config_for(server);
  config.auth = BearerAuth{key};
  // One retry means two requests to each endpoint, four in all, as checked below.
  config.retry = vexl_core::RetryConfig{.max_retries = 1, .base_delay = 0ms, .max_delay = 0ms, .jitter = false};
  ServiceClient client(std::move(config));
  // Captures the log records written during the calls, so retry logging is searched for the key
  // too.
  vexl_core::LogCapture capture;
  std::string shown;
  try {
    call(client, "POST", "/echo-key");
    ADD_FAILURE() << "no error";
  } catch (const ClientResponseError& e) {
    shown = e.message() + e.body_excerpt() + e.service_message();
    // The mask appears inside the service's own message, so masking happened before the message
    // was extracted.
    EXPECT_NE(e.service_message().find("key ********** is unknown"), std::string::npos) << e.service_message();
  }
  // A reply that breaks off inside the echoed key: the parser's error
  // would quote the piece of it where it stopped.
  server.on("/cut-json", [](const vexl_testing::RecordedRequest& request) {
    const auto bearer = request.header("Authorization").value_or("");
    // The reply is JSON that breaks off after the first eight characters of the token.
    return Reply::text("{\"token\": \"" + bearer.substr(bearer.find(' ') + 1, 8), 200, "application/json");
  });
  try {
    call(client, "POST", "/cut-json");
    ADD_FAILURE() << "no error";
  } catch (const JSONDecodeError& e) {
    shown += e.message();
  }
  // Every message and field of the captured log records is added to what must not show the key.
  for (const auto& record : capture.records()) shown += record.message + record.fields.dump();
  EXPECT_EQ(server.requests().size(), 4u);
  // Neither the key's prefix nor its middle may appear in any error text or log record.
  EXPECT_EQ(shown.find("sk-"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("THISISTHEKEY"), std::string::npos) << shown;
}

TEST(ServiceClientTest, CloseEndsARetryingCallOnceAndReopensNothing) {
  HttpServer& server = HttpServer::shared().reset();
  ServiceConfig config = config_for(server);
  // A 5 s timeout keeps the first attempt pending until close runs at 100 ms.
  config.timeout = 5000ms;
  // Every failure retried, as the invokers' and Jina's policies retry
  // connection errors.
  config.retry = vexl_core::RetryConfig{.max_retries = 3, .base_delay = 0ms, .max_delay = 0ms, .jitter = false};
  config.translate_error = to_service_error;
  ServiceClient client(std::move(config));
  std::exception_ptr failure;
  // The call is spawned, then close() runs after 100 ms while the first attempt is still waiting.
  vexl_testing::run_fn([&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, client.call_json("POST", "/delay/3000", {{"query", "q"}}),
                          [&](std::exception_ptr e, nlohmann::ordered_json) { failure = e; });
    boost::asio::steady_timer pause(executor, 100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_await client.close();
  });
  // The call ends with SessionClosedError, not translated to ServiceDown, after a single request,
  // so no retry reopened a session.
  EXPECT_TRUE(vexl_testing::holds<SessionClosedError>(failure));
  EXPECT_FALSE(vexl_testing::holds<ServiceDown>(failure));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(client.closed());
  // The caller's next call opens the client again.
  EXPECT_EQ(call(client, "POST", "/json")["ok"], true);
}

}  // namespace
}  // namespace vexl_http
