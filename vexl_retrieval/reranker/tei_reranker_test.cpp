/*
 * Tests TEIReranker against the shared in-process HTTP server. Each test resets the server,
 * scripts its routes, then inspects the recorded requests and connection counts. The local rerank
 * helper runs one coroutine call to completion, so each test reads like plain calls. Cases cover
 * how the endpoint address is normalized, the request body and ordering by the reply, and the
 * authentication headers and their refusal. They also cover the warning for credentials over plain
 * http, each transport and reply failure with and without fallback, batch splitting when the
 * server names a limit, connection reuse across close, and cancellation.
 */
#include "vexl_retrieval/reranker/tei_reranker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using vexl_core::Chunk;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using vexl_core::Secret;

// Every rerank failure carries `failed` as its outer message. `status_failed` is the inner message
// used when the server answered with a status it does not accept, as status_cause checks one level
// down.
const std::string failed =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";
const std::string status_failed =
    "The reranker service returned an error. Check the service configuration and connection, then retry.";

// Scores a text by its length, so longer texts come first.
double by_length(const std::string&, const std::string& text) { return static_cast<double>(text.size()); }

// Runs the rerank coroutine to completion and returns its chunks. The default query "q" is for
// tests where the query plays no part in the outcome.
std::vector<Chunk> rerank(TEIReranker& reranker, std::vector<Chunk> chunks, std::string query = "q") {
  return vexl_testing::run(reranker.rerank(std::move(chunks), std::move(query)));
}

// The stored url ends in exactly one /rerank path segment. Trailing slashes are dropped, a path
// already ending in /rerank is kept, any other path gets /rerank appended, and a query string
// stays after the path, so /api?x=1 becomes /api/rerank?x=1.
TEST(TEIReranker, AddressRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "http://h:1/rerank"},
      {"http://h:1/", "http://h:1/rerank"},
      {"http://h:1///", "http://h:1/rerank"},
      {"http://h:1/rerank", "http://h:1/rerank"},
      {"http://h:1/rerank/", "http://h:1/rerank"},
      {"http://h:1/api/", "http://h:1/api/rerank"},
      {"http://h:1/api?x=1", "http://h:1/api/rerank?x=1"},
      {"http://h:1/rerank/?x=1", "http://h:1/rerank?x=1"},
  };
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(TEIReranker(given).url, stored) << given;
  }
}

// With by_length scoring, lengths 1, 3 and 2 give the order c1 (ccc), c2 (bb), c0 (a). The body
// keeps the input order of the texts, and with default options no Authorization header is sent.
TEST(TEIReranker, SendsQueryAndTextsAndOrdersByTheReply) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank(by_length));
  TEIReranker reranker(server.url());
  const auto result = rerank(reranker, chunks_of({"a", "ccc", "bb"}), "the query");
  EXPECT_EQ(ids(result), (std::vector<std::string>{"c1", "c2", "c0"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"query":"the query","texts":["a","ccc","bb"]})");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST(TEIReranker, PartialRepeatedAndEmptyRepliesAreTakenAsTheyCome) {
  // Each case pairs the server's (index, score) list with the expected ids. The reply is taken as
  // it is: a missing index drops that chunk, a repeated index repeats it, and an empty list yields
  // no chunks.
  const std::vector<std::pair<std::vector<std::pair<std::size_t, double>>, std::vector<std::string>>> cases = {
      {{{2, 0.9}, {0, 0.5}}, {"c2", "c0"}},
      {{{1, 0.9}, {1, 0.5}}, {"c1", "c1"}},
      {{}, {}},
  };
  for (const auto& [ranked, expected] : cases) {
    vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
    server.on("/rerank", vexl_testing::tei::ranks(ranked));
    TEIReranker reranker(server.url());
    EXPECT_EQ(ids(rerank(reranker, chunks_of({"a", "b", "c"}))), expected);
  }
}

// Zero or one chunk has only one possible order, so the input comes back without any request, and
// a connection count of zero shows no connection was even opened.
TEST(TEIReranker, AtMostOneChunkNeverReachesTheServer) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  TEIReranker reranker(server.url());
  EXPECT_TRUE(rerank(reranker, {}).empty());
  EXPECT_EQ(ids(rerank(reranker, chunks_of({"a"}))), std::vector<std::string>{"c0"});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connection_count(), 0u);
}

// One authentication case: the options given and the Authorization header expected, or nullopt
// when none should be sent.
struct AuthCase {
  std::string name;
  TEIRerankerOptions options;
  std::optional<std::string> header;
};

TEST(TEIReranker, Authentication) {
  // A username, a password or both give a Basic header, and an api_key alone gives a Bearer header
  // carrying the key as it is. The expected values are compared verbatim.
  const std::vector<AuthCase> cases = {
      {"none", {}, std::nullopt},
      {"basic", {.username = Secret("u"), .password = Secret("p")}, "Basic dTpw"},
      {"user only", {.username = Secret("u")}, "Basic dTo="},
      {"password only", {.password = Secret("p")}, "Basic OnA="},
      {"key", {.api_key = Secret("k1")}, "Bearer k1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
    server.on("/rerank", vexl_testing::tei::rerank(by_length));
    TEIReranker reranker(server.url(), c.options);
    rerank(reranker, chunks_of({"a", "b"}));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), c.header);
  }
}

TEST(TEIReranker, RefusesCredentialsThatCannotFormOneHeader) {
  // Each case either sets Basic and Bearer credentials together, which cannot share one header, or
  // puts a character that would break the header into a secret: a colon in the user, a newline or
  // a control byte. The constructor must throw RetrievalValueError, and its message must not echo
  // the secret, which the canary text makes easy to spot.
  const std::vector<std::pair<std::string, TEIRerankerOptions>> cases = {
      {"basic and key", {.username = Secret("u"), .password = Secret("p"), .api_key = Secret("k")}},
      {"colon in user", {.username = Secret("a:b"), .password = Secret("p")}},
      {"newline in key", {.api_key = Secret("canary-key\n")}},
      {"control in password", {.username = Secret("u"), .password = Secret(std::string("p\x01"))}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    try {
      TEIReranker reranker("http://127.0.0.1:1", options);
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("canary"), std::string::npos);
    }
  }
}

TEST(TEIReranker, WarnsOnceAboutCredentialsOverPlainHttpToAnotherHost) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"http://10.0.0.1:80", 1}, {"https://10.0.0.1", 0}, {"http://127.0.0.1:8080", 0}, {"http://localhost", 0}};
  for (const auto& [url, warnings] : cases) {
    vexl_core::LogCapture capture;
    TEIReranker reranker(url, {.api_key = Secret("canary-key")});
    EXPECT_EQ(capture.records(vexl_core::LogLevel::warning).size(), warnings) << url;
    for (const auto& record : capture.records()) EXPECT_EQ(record.message.find("canary"), std::string::npos);
  }
  // The same plain-http remote address without credentials gives no warning, so the warning
  // depends on credentials being present.
  vexl_core::LogCapture capture;
  TEIReranker reranker("http://10.0.0.1:80");
  EXPECT_TRUE(capture.records(vexl_core::LogLevel::warning).empty());
}

// A reranker whose every call fails at `path`; checks both fallback modes.
void expect_failure(const std::string& path, const vexl_testing::HttpServer& server,
                    const std::function<void(const std::exception_ptr&)>& check_cause,
                    std::chrono::milliseconds timeout = 10s) {
  SCOPED_TRACE(path);
  {
    // Without fallback, the call must throw RetrievalRuntimeError with the generic message, debug
    // info naming the resolved address, and a cause that the caller's check accepts.
    TEIReranker reranker(server.url(path), {.timeout = timeout});
    try {
      rerank(reranker, chunks_of({"a", "b", "c"}));
      ADD_FAILURE() << path << ": no error";
    } catch (const RetrievalRuntimeError& e) {
      EXPECT_EQ(e.message(), failed) << path;
      ASSERT_TRUE(e.debug_info());
      // Paths given without the suffix, such as /bad-json, are expected to resolve to path plus
      // /rerank, by the address rule tested above.
      EXPECT_EQ(e.debug_info()->address, server.url(path.ends_with("/rerank") ? path : path + "/rerank"));
      check_cause(e.cause());
    }
  }
  vexl_core::LogCapture capture;
  // With fallback_to_original, the same failure returns the input order c0, c1, c2 and logs
  // exactly one warning with a fixed text.
  TEIReranker reranker(server.url(path), {.timeout = timeout, .fallback_to_original = true});
  EXPECT_EQ(ids(rerank(reranker, chunks_of({"a", "b", "c"}))), (std::vector<std::string>{"c0", "c1", "c2"})) << path;
  const auto warnings = capture.records(vexl_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u) << path;
  EXPECT_EQ(warnings[0].message, "Failed to rerank chunks, falling back to original chunks.");
}

// Builds a cause check that passes only when the rethrown cause is an E. Any other exception is
// reported with its type name and text, so a mismatch is readable in the test output.
template <class E>
std::function<void(const std::exception_ptr&)> caused_by() {
  return [](const std::exception_ptr& cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const E&) {
    } catch (const std::exception& other) {
      ADD_FAILURE() << "other cause: " << typeid(other).name() << ": " << other.what();
    } catch (...) {
      ADD_FAILURE() << "other cause";
    }
  };
}

// For status failures, the cause is itself a RetrievalRuntimeError with status_failed, and its own
// cause is the ClientResponseError carrying the status. So a 201 fails just as a 500 does.
std::function<void(const std::exception_ptr&)> status_cause(int status) {
  return [status](const std::exception_ptr& cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const RetrievalRuntimeError& inner) {
      EXPECT_EQ(inner.message(), status_failed);
      try {
        std::rethrow_exception(inner.cause());
      } catch (const vexl_http::ClientResponseError& response) {
        EXPECT_EQ(response.status(), status);
      }
    } catch (...) {
      ADD_FAILURE() << "other cause";
    }
  };
}

TEST(TEIReranker, TransportAndReplyFailures) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // Each route scripts one failure: a bad status; a reply that is not a list (TypeError); an entry
  // without an index (KeyError); an index that is negative, past the three chunks, or fractional
  // (IndexError); malformed JSON; a wrong content type; a dropped connection; and a reply slower
  // than the timeout.
  for (const auto& [path, reply] : std::vector<std::pair<std::string, vexl_testing::Reply>>{
           {"/r500/rerank", vexl_testing::tei::error(500, "boom", "Backend")},
           {"/r201/rerank", vexl_testing::Reply::json(nlohmann::ordered_json::array(), 201)},
           {"/nolist/rerank", vexl_testing::Reply::json({{"results", nlohmann::ordered_json::array()}})},
           {"/noindex/rerank", vexl_testing::Reply::json({{{"score", 1.0}}})},
           {"/negative/rerank", vexl_testing::Reply::json({{{"index", -1}}})},
           {"/past/rerank", vexl_testing::Reply::json({{{"index", 3}}})},
           {"/fraction/rerank", vexl_testing::Reply::json({{{"index", 1.5}}})},
           // The reranker appends "/rerank", so the server's named failure
           // routes are scripted again under that suffix.
           {"/bad-json/rerank", vexl_testing::Reply::text("[{\"index\": 0,", 200, "application/json")},
           {"/wrong-content-type/rerank", vexl_testing::Reply::text("<html></html>", 200, "text/html")},
           {"/reset-mid-body/rerank", {.failure = vexl_testing::Reply::Failure::reset_mid_body}},
           {"/close-without-reply/rerank", {.failure = vexl_testing::Reply::Failure::close_without_reply}},
           {"/delay/rerank", {.delay = 2s}},
       }) {
    server.on(path, reply);
  }
  expect_failure("/r500/rerank", server, status_cause(500));
  expect_failure("/r201/rerank", server, status_cause(201));
  expect_failure("/nolist/rerank", server, caused_by<vexl_core::TypeError>());
  expect_failure("/noindex/rerank", server, caused_by<vexl_core::KeyError>());
  expect_failure("/negative/rerank", server, caused_by<vexl_core::IndexError>());
  expect_failure("/past/rerank", server, caused_by<vexl_core::IndexError>());
  expect_failure("/fraction/rerank", server, caused_by<vexl_core::IndexError>());
  expect_failure("/bad-json", server, caused_by<vexl_http::JSONDecodeError>());
  expect_failure("/wrong-content-type", server, caused_by<vexl_http::ContentTypeError>());
  expect_failure("/reset-mid-body", server, caused_by<vexl_http::ClientError>());
  expect_failure("/close-without-reply", server, caused_by<vexl_http::ClientError>());
  // The 2 s delay only fails because this case passes a 100 ms timeout instead of the default 10
  // s.
  expect_failure("/delay", server, caused_by<vexl_http::TimeoutError>(), 100ms);
}

std::vector<std::string> texts_of_lengths(std::size_t n) {
  // Lengths 1..n in a scrambled order, so a merge by score has work to do.
  std::vector<std::string> texts;
  // (i * 7) % n visits each of 0..n-1 once when 7 and n share no factor, as for 32, 50 and 100, so
  // each length appears exactly once. For n = 50 the first lengths are 1, 8 and 15.
  for (std::size_t i = 0; i < n; ++i) texts.emplace_back((i * 7) % n + 1, 'x');
  return texts;
}

std::vector<std::string> ids_by_length(const std::vector<std::string>& texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  // Builds the order by_length should produce: indexes sorted by descending length. stable_sort
  // would keep input order for equal lengths, though texts_of_lengths never produces any.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return texts[a].size() > texts[b].size(); });
  std::vector<std::string> out;
  for (auto i : order) out.push_back("c" + std::to_string(i));
  return out;
}

TEST(TEIReranker, SplitsWhatTheServerRefusesForItsBatchSizeAndMergesByScore) {
  // The scripted route refuses batches of more than 32 texts and names that limit, so the first
  // 50-text request is refused and then split in half.
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank(by_length));
  TEIReranker reranker(server.url());
  const auto texts = texts_of_lengths(50);
  EXPECT_EQ(ids(rerank(reranker, chunks_of(texts))), ids_by_length(texts));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // refused, then two batches within 32
  std::vector<std::size_t> sizes;
  for (const auto& request : requests) sizes.push_back(request.json()["texts"].size());
  // The first request is the refused batch of 50. Its two halves may arrive in either order, so
  // only they are sorted.
  std::sort(sizes.begin() + 1, sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 25, 25}));

  // The limit is kept: the next call goes in batches at once; a call within
  // it is one request, exactly as before.
  server.clear_requests();
  EXPECT_EQ(ids(rerank(reranker, chunks_of(texts))), ids_by_length(texts));
  // Two requests with no refused attempt first, because the limit of 32 learned earlier now splits
  // the batch before sending.
  EXPECT_EQ(server.requests().size(), 2u);
  server.clear_requests();
  rerank(reranker, chunks_of(texts_of_lengths(32)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].json()["texts"].size(), 32u);
}

TEST(TEIReranker, MaxBatchSizeSplitsBeforeAnyRefusal) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank(by_length));
  // A max_batch_size of 10 splits 50 texts into five batches of 10 before sending, so no request
  // is refused. A max_batch_size of 0 is rejected at construction.
  TEIReranker reranker(server.url(), {.max_batch_size = 10});
  const auto texts = texts_of_lengths(50);
  EXPECT_EQ(ids(rerank(reranker, chunks_of(texts))), ids_by_length(texts));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.json()["texts"].size(), 10u);
  EXPECT_THROW(TEIReranker(server.url(), {.max_batch_size = 0}), RetrievalValueError);
}

TEST(TEIReranker, TheSmallerLimitWinsAndARefusedBatchIsSplitOnceMore) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank(by_length));
  // Above the server's 32: two batches of 50, each refused and split again.
  TEIReranker reranker(server.url(), {.max_batch_size = 64});
  const auto texts = texts_of_lengths(100);
  EXPECT_EQ(ids(rerank(reranker, chunks_of(texts))), ids_by_length(texts));
  std::vector<std::size_t> sizes;
  for (const auto& request : server.requests()) sizes.push_back(request.json()["texts"].size());
  std::sort(sizes.begin(), sizes.end());
  // Six requests in all: each of the two 50-text batches is refused, then sent again as two
  // batches of 25.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 25, 25, 25, 50, 50}));

  // The limit the server named is below max_batch_size: it is used from now on.
  server.clear_requests();
  EXPECT_EQ(ids(rerank(reranker, chunks_of(texts))), ids_by_length(texts));
  // With the learned limit of 32, 100 texts go as four even batches of 25.
  ASSERT_EQ(server.requests().size(), 4u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.json()["texts"].size(), 25u);
}

TEST(TEIReranker, BatchesBeyondTheConnectionsWaitTheirTurnNotTheirTimeout) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  auto answer = vexl_testing::tei::rerank(by_length);
  // Each reply takes 600 ms of a 1 s timeout: a batch that queued for a
  // connection behind the first 100 would run out of time.
  server.on("/rerank", [answer](const vexl_testing::RecordedRequest& request) {
    auto reply = answer(request);
    reply.delay = 600ms;
    return reply;
  });
  // 5000 texts at 32 per batch make ceil(5000 / 32) = 157 requests over at most 100 connections.
  // Each request's 1 s timeout must only start once it holds a connection, since waiting behind
  // 600 ms replies would use up that time.
  TEIReranker reranker(server.url(), {.timeout = 1000ms, .max_batch_size = 32});
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 5000; ++i) texts.push_back(std::to_string(i));
  EXPECT_EQ(rerank(reranker, chunks_of(texts)).size(), 5000u);
  EXPECT_EQ(server.requests().size(), 157u);
  EXPECT_LE(server.connection_count(), 100u);
}

TEST(TEIReranker, TheFirstFailingBatchEndsTheCall) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  auto answer = vexl_testing::tei::rerank(by_length);
  server.on("/rerank", [answer](const vexl_testing::RecordedRequest& request) {
    if (request.json()["texts"][0] == "fail") return vexl_testing::tei::error(500, "boom", "Backend");
    auto reply = answer(request);
    reply.delay = 20s;
    return reply;
  });
  // A max_batch_size of 2 splits six texts into three batches. The batch starting with "fail" gets
  // a 500 at once while the others would take 20 s, so a quick throw shows the call does not wait
  // for them.
  TEIReranker reranker(server.url(), {.timeout = 30s, .max_batch_size = 2});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(rerank(reranker, chunks_of({"a", "b", "fail", "c", "d", "e"})), RetrievalRuntimeError);
  // Ended by the failure, not after the other batches' 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(TEIReranker, ABatchRefusalWithoutALimitOrAFailingBatchFailsTheCall) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // 413 without a limit named: nothing to split by.
  server.on("/plain/rerank", vexl_testing::Reply::text("Payload Too Large", 413));
  // A plain-text 413 names no limit, so there is nothing to split by and it counts as a status
  // failure.
  expect_failure("/plain/rerank", server, status_cause(413));
  // The first batch is answered, the second refused.
  server.script("/second/rerank", {vexl_testing::tei::error(422, "batch size 4 > maximum allowed batch size 2",
                                                            "Validation"),
                                   vexl_testing::tei::ranks({{0, 0.5}, {1, 0.4}}),
                                   vexl_testing::tei::error(500, "boom", "Backend")});
  // The scripted replies come in order: the four-text request is refused with a named limit of 2,
  // one half is answered, and the other half gets a 500 that fails the whole call.
  TEIReranker reranker(server.url("/second"));
  EXPECT_THROW(rerank(reranker, chunks_of({"a", "b", "c", "d"})), RetrievalRuntimeError);
}

TEST(TEIReranker, ReusesItsSessionAndWorksAfterClose) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/rerank", vexl_testing::tei::rerank(by_length));
  TEIReranker reranker(server.url());
  // Closing before any call must have no effect on later calls. The three calls inside one run_fn
  // share one event loop and so reuse one connection.
  vexl_testing::run(reranker.close());
  // Connections are kept per event loop: three calls on one loop.
  vexl_testing::run_fn([&]() -> vexl_core::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto chunks = chunks_of({"a", "bb"});
      std::optional<std::string> query = "q";
      co_await reranker.rerank(std::move(chunks), std::move(query));
    }
  });
  EXPECT_EQ(server.connection_count(), 1u);
  // Closing twice is allowed.
  vexl_testing::run(reranker.close());
  vexl_testing::run(reranker.close());
  // A call after close opens a fresh connection, giving four requests over two connections in
  // total.
  EXPECT_EQ(ids(rerank(reranker, chunks_of({"a", "bb"}))), (std::vector<std::string>{"c1", "c0"}));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connection_count(), 2u);
}

// Renders a failure and its chain of BaseError causes as "type: message" links joined by "<-". It
// is used only as the assertion message when a cancellation check fails.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vexl_core::BaseError& e) {
    std::string text = std::string(typeid(e).name()) + ": " + e.what();
    if (e.cause()) text += " <- " + describe(e.cause());
    return text;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "?";
  }
}

TEST(TEIReranker, CancellationIsNeitherFallbackNorRuntimeError) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/slow/rerank", vexl_testing::Reply{.delay = 5s});
  for (const bool fallback : {false, true}) {
    TEIReranker reranker(server.url("/slow"), {.fallback_to_original = fallback});
    // cancel_after cancels the rerank after 100 ms while the server waits 5 s. In both fallback
    // modes the result must be a cancellation, neither the input order from fallback nor a
    // RetrievalRuntimeError.
    const auto failure = vexl_testing::cancel_after(reranker.rerank(chunks_of({"a", "b"}), "q"), 100ms);
    ASSERT_TRUE(failure) << "fallback " << fallback;
    EXPECT_TRUE(vexl_core::is_cancellation(failure)) << describe(failure);
  }
}

}  // namespace
}  // namespace vexl_retrieval::reranker
