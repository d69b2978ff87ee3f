/*
 * Runs `JinaReranker` against a local fake HTTP server. It covers key handling, request shape and
 * `top_n`, the failure matrix with and without fallback, logging of query and key, session reuse
 * over TLS, cancellation and the logger name of a subclass. `make` wires a reranker to a server
 * path, and `rerank` drives one call to completion.
 */
#include "vexl_retrieval/reranker/jina_reranker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/errors.hpp"
#include "vexl_testing/http_jina.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using namespace std::chrono_literals;
using vexl_core::Chunk;
using vexl_testing::holds;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using vexl_core::Secret;
using vexl_testing::Reply;

// A distinctive key; several tests assert it never shows in log records or error text.
const std::string key = "canary-key-5f1e";
const std::string key_message =
    "The API key is missing or empty. Provide api_key or set the JINA_API_KEY environment variable, and retry.";
const std::string failed =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";
const std::string unexpected =
    "The reranker service returned an unexpected response. Check the service configuration and retry.";

// Scores a document by its length; the tests expect the longest text to come first.
double by_length(const std::string&, const std::string& text) { return static_cast<double>(text.size()); }

JinaReranker make(const vexl_testing::HttpServer& server, const std::string& path, JinaRerankerOptions options = {}) {
  options.api_key = Secret(key);
  options.api_url = server.url(path);
  // Roots are passed only for a server that has them, such as the TLS one.
  if (!server.ca_pem().empty()) options.ca_pem = server.ca_pem();
  return JinaReranker(std::move(options));
}

// Runs the coroutine until it is done.
std::vector<Chunk> rerank(JinaReranker& reranker, std::vector<Chunk> chunks, std::string query = "q") {
  return vexl_testing::run(reranker.rerank(std::move(chunks), std::move(query)));
}

// Sets JINA_API_KEY (or unsets it) for one scope.
class EnvKey {
 public:
  explicit EnvKey(const char* value) {
    if (value) {
      ::setenv("JINA_API_KEY", value, 1);
    } else {
      ::unsetenv("JINA_API_KEY");
    }
  }
  ~EnvKey() { ::unsetenv("JINA_API_KEY"); }
};

TEST(JinaReranker, KeyRules) {
  struct Case {
    std::string name;
    std::string given;
    const char* env;
    std::optional<std::string> sent;  // nullopt: refused
  };
  // A given key wins over the environment, even a blank one, which is refused. Spaces around a key
  // are kept. A newline in either source is refused with a different message.
  const std::vector<Case> cases = {
      {"given", "k1", nullptr, "k1"},
      {"from env", "", "k2", "k2"},
      {"given wins", "k1", "k2", "k1"},
      {"spaces kept", " k1", nullptr, " k1"},
      {"blank given", "   ", "k2", std::nullopt},
      {"none", "", nullptr, std::nullopt},
      {"blank env", "", "  ", std::nullopt},
      {"newline", "k1\n", nullptr, std::nullopt},
      {"newline in env", "", "k2\n", std::nullopt},
  };
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // An empty results list is enough, because the test only reads the Authorization header of the
  // first request.
  server.on("/v1/rerank", Reply::json({{"results", nlohmann::ordered_json::array()}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvKey env(c.env);
    // Cleared per case, so `at(0)` is this case's request.
    server.clear_requests();
    try {
      JinaReranker reranker({.api_key = Secret(c.given), .api_url = server.url("/v1/rerank")});
      // Reached only if construction succeeded, so a refused case fails here.
      ASSERT_TRUE(c.sent) << "accepted";
      rerank(reranker, chunks_of({"a", "b"}));
      EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + *c.sent);
    } catch (const RetrievalValueError& e) {
      EXPECT_FALSE(c.sent) << e.what();
      // Newline cases raise the control-character message instead.
      if (c.name != "newline" && c.name != "newline in env") {
        EXPECT_EQ(e.message(), key_message);
      }
    }
  }
}

TEST(JinaReranker, RequestShapeAndTopN) {
  // Each case is `top_n`, the chunk count and the `top_n` expected in the body. 20 over 5 chunks
  // is capped to 5, and 0 is sent and yields no results.
  const std::vector<std::tuple<std::optional<int>, std::size_t, std::optional<int>>> cases = {
      {std::nullopt, 3, std::nullopt}, {3, 10, 3}, {20, 5, 5}, {0, 4, 0}};
  for (const auto& [top_n, count, sent] : cases) {
    vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
    server.on("/v1/rerank", vexl_testing::jina::rerank(by_length, key));
    auto reranker = make(server, "/v1/rerank", {.model = "m1", .top_n = top_n});
    std::vector<std::string> texts;
    // Text i has i+1 characters, so the last chunk is the longest and should come first.
    for (std::size_t i = 0; i < count; ++i) texts.push_back(std::string(i + 1, 'x'));
    const auto result = rerank(reranker, chunks_of(texts), "the query");
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/v1/rerank");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = request.json();
    std::vector<std::string> members;
    // Member order is compared, not just the set of members.
    for (const auto& [name, value] : body.items()) members.push_back(name);
    std::vector<std::string> expected_members = {"model", "query", "documents", "return_documents"};
    if (sent) expected_members.push_back("top_n");
    EXPECT_EQ(members, expected_members);
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["query"], "the query");
    EXPECT_EQ(body["documents"], nlohmann::ordered_json(texts));
    EXPECT_EQ(body["return_documents"], false);
    if (sent) {
      EXPECT_EQ(body["top_n"], *sent);
    }
    // The result length follows the `top_n` sent, or the chunk count when none is sent.
    EXPECT_EQ(result.size(), sent ? static_cast<std::size_t>(*sent) : count);
    if (!result.empty()) {
      EXPECT_EQ(result[0].id, "c" + std::to_string(count - 1));
    }
  }
}

TEST(JinaReranker, AtMostOneChunkNeverReachesTheService) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  auto reranker = make(server, "/v1/rerank");
  EXPECT_TRUE(rerank(reranker, {}).empty());
  EXPECT_EQ(ids(rerank(reranker, chunks_of({"a"}))), std::vector<std::string>{"c0"});
  EXPECT_TRUE(server.requests().empty());
}

// `attempts` is the request count the server must see; `raised` is applied to whatever escapes.
// `falls_back` says whether fallback swallows the error, and `timeout` bounds each attempt.
struct FailureCase {
  std::string name;
  std::string path;
  std::size_t attempts;
  std::function<bool(const std::exception_ptr&)> raised;  // with fallback off
  bool falls_back = true;
  std::chrono::milliseconds timeout = 30s;
};

TEST(JinaReranker, FailuresWithAndWithoutFallback) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // A 200 reply with no "results" member.
  server.on("/no-results", Reply::json({{"model", "m"}}));
  // Results with no index, a negative index, one index past the three chunks, and a fractional
  // index.
  server.on("/no-index", Reply::json({{"results", {{{"relevance_score", 1.0}}}}}));
  server.on("/minus", Reply::json({{"results", {{{"index", -1}}}}}));
  server.on("/past", Reply::json({{"results", {{{"index", 3}}}}}));
  server.on("/fraction", Reply::json({{"results", {{{"index", 1.5}}}}}));
  // Accepts a `RetrievalRuntimeError` with the generic failure message whose cause passes `check`.
  const auto runtime_from = [](auto check) {
    return [check](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const RetrievalRuntimeError& error) {
        return error.message() == failed && check(error.cause());
      } catch (...) {
        return false;
      }
    };
  };
  // 401 is tried once, while 503, timeout, reset, close and wrong content type are tried three
  // times. A 100 ms bound against a 3 s delay times out every attempt. Bad JSON and a reply
  // without results are neither retried nor swallowed by fallback. Missing or bad indexes are not
  // retried but do fall back.
  const std::vector<FailureCase> cases = {
      {"401", "/status/401", 1,
       [](const auto& e) { return holds<JinaClientError>(e) && holds<vexl_inference::BaseInvokerError>(e); }},
      {"503", "/status/503", 3, [](const auto& e) { return holds<JinaServerError>(e); }},
      {"retry-after", "/retry-after/100", 3, [](const auto& e) { return holds<JinaServerError>(e); }},
      {"timeout", "/delay/3000", 3, [](const auto& e) { return holds<vexl_http::TimeoutError>(e); }, true, 100ms},
      {"reset", "/reset-mid-body", 3, [](const auto& e) { return holds<vexl_http::ClientError>(e); }},
      {"closed", "/close-without-reply", 3, [](const auto& e) { return holds<vexl_http::ClientError>(e); }},
      {"content type", "/wrong-content-type", 3, [](const auto& e) { return holds<vexl_http::ContentTypeError>(e); }},
      {"bad json", "/bad-json", 1, [](const auto& e) { return holds<vexl_http::JSONDecodeError>(e); }, false},
      {"no results", "/no-results", 1,
       [](const auto& e) {
         try {
           std::rethrow_exception(e);
         } catch (const RetrievalRuntimeError& error) {
           return error.message() == unexpected;
         } catch (...) {
           return false;
         }
       },
       false},
      {"no index", "/no-index", 1, runtime_from(holds<vexl_core::KeyError>)},
      {"index -1", "/minus", 1, runtime_from(holds<vexl_core::IndexError>)},
      {"index past end", "/past", 1, runtime_from(holds<vexl_core::IndexError>)},
      {"index 1.5", "/fraction", 1, runtime_from(holds<vexl_core::IndexError>)},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      SCOPED_TRACE(c.name + (fallback ? " with fallback" : ""));
      server.clear_requests();
      vexl_core::LogCapture capture;
      // A new reranker per run, so each run starts without a session.
      auto reranker = make(server, c.path, {.timeout = c.timeout, .fallback_to_original = fallback});
      const auto started = std::chrono::steady_clock::now();
      try {
        const auto result = rerank(reranker, chunks_of({"a", "b", "c"}));
        // Success is allowed only when fallback swallows the case; the original order and exactly
        // one warning are then required.
        EXPECT_TRUE(fallback && c.falls_back) << "no error";
        EXPECT_EQ(ids(result), (std::vector<std::string>{"c0", "c1", "c2"}));
        const auto warnings = capture.records(vexl_core::LogLevel::warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].message.starts_with("Failed to rerank chunks with Jina API: "));
        EXPECT_TRUE(warnings[0].message.ends_with(", falling back to original chunks"));
      } catch (...) {
        EXPECT_FALSE(fallback && c.falls_back) << "raised";
        // With fallback on, cases that do not fall back must raise the same error as with it off.
        EXPECT_TRUE(c.raised(std::current_exception()));
      }
      // Fallback does not change the number of attempts.
      EXPECT_EQ(server.requests().size(), c.attempts);
      // Two retries wait 1 s and 2 s; a Retry-After of 100 s is not read.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      // No record, at any level, may contain the key.
      for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(key), std::string::npos);
    }
  }
}

TEST(JinaReranker, TheQueryIsLoggedAtDebugOnly) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on("/v1/rerank", vexl_testing::jina::rerank(by_length, key));
  vexl_core::LogCapture capture;
  auto reranker = make(server, "/v1/rerank", {.model = "m1"});
  rerank(reranker, chunks_of({"a", "bb"}), "secret question");
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(key), std::string::npos);
    // Only the two info lines are expected above debug, and neither holds the query.
    if (record.level != vexl_core::LogLevel::debug) {
      EXPECT_EQ(record.message.find("secret question"), std::string::npos);
      lines.push_back(record.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Successfully initialized JinaReranker with model m1",
                                             "Successfully reranked 2 chunks, returning 2 results"}));
  // The query does appear in a debug record.
  const auto debug = capture.records(vexl_core::LogLevel::debug);
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const auto& r) {
    return r.message == "Reranking 2 chunks using query: 'secret question' with model m1";
  }));
}

TEST(JinaReranker, ErrorsNeverShowTheKey) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // The fake service expects another key, so the request is refused; the test expects that as
  // `JinaClientError`.
  server.on("/v1/rerank", vexl_testing::jina::rerank(by_length, "another key"));
  auto reranker = make(server, "/v1/rerank");
  try {
    rerank(reranker, chunks_of({"a", "b"}));
    ADD_FAILURE() << "accepted";
  } catch (const JinaClientError& e) {
    EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
    const auto* error = dynamic_cast<const vexl_core::Error*>(&e);
    ASSERT_NE(error, nullptr);
    // The key must also be absent from the original message in the debug info, when there is one.
    if (error->debug_info()) {
      EXPECT_EQ(error->debug_info()->original_message.find(key), std::string::npos);
    }
  }
}

TEST(JinaReranker, AKeyEchoedByTheServiceIsMaskedInTheErrorAndItsDetail) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // The key crosses the point where the reply is cut for the error.
  const std::string before(vexl_http::ClientResponseError::max_excerpt - 8, 'x');
  server.on("/v1/rerank", [before](const vexl_testing::RecordedRequest& request) {
    return vexl_testing::Reply::json({{"detail", before + " " + request.header("Authorization").value_or("")}}, 401);
  });
  auto reranker = make(server, "/v1/rerank");
  vexl_core::LogCapture capture;
  try {
    rerank(reranker, chunks_of({"a", "b"}));
    ADD_FAILURE() << "accepted";
  } catch (const JinaClientError& e) {
    std::string shown = e.what();
    if (const auto* invoker_error = dynamic_cast<const vexl_inference::BaseInvokerError*>(&e)) {
      // The debug info, which holds the reply excerpt under `response_detail`, must be masked too.
      shown += invoker_error->debug_info().dump();
      EXPECT_TRUE(invoker_error->debug_info().contains("response_detail"));
    }
    for (const auto& record : capture.records()) shown += record.message + record.fields.dump();
    // Only the first four characters of the key are searched, so a partly cut key still counts as
    // shown.
    EXPECT_EQ(shown.find(key.substr(0, 4)), std::string::npos) << shown;
  }
}

TEST(JinaReranker, ReusesItsSessionWorksAfterCloseAndSpeaksTls) {
  vexl_testing::HttpServer server({.tls = true});
  server.on("/v1/rerank", vexl_testing::jina::rerank(by_length, key));
  auto reranker = make(server, "/v1/rerank");
  // Closing before any session exists does nothing.
  vexl_testing::run(reranker.close());
  // Connections are kept per event loop: three calls on one loop.
  vexl_testing::run_fn([&]() -> vexl_core::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto chunks = chunks_of({"a", "bb"});
      std::optional<std::string> query = "q";
      const auto result = co_await reranker.rerank(std::move(chunks), std::move(query));
      EXPECT_EQ(ids(result), (std::vector<std::string>{"c1", "c0"}));
    }
  });
  EXPECT_EQ(server.connection_count(), 1u);
  // Closing twice is allowed; the next call opens a new client and thus a second connection.
  vexl_testing::run(reranker.close());
  vexl_testing::run(reranker.close());
  rerank(reranker, chunks_of({"a", "bb"}));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(JinaReranker, CancellationIsNeitherFallbackNorRuntimeError) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  for (const bool fallback : {false, true}) {
    auto reranker = make(server, "/delay/5000", {.fallback_to_original = fallback});
    const auto failure = vexl_testing::cancel_after(reranker.rerank(chunks_of({"a", "b"}), "q"), 100ms);
    ASSERT_TRUE(failure) << "fallback " << fallback;
    // The cancel comes while the fake server still delays its reply. `is_cancellation` must then
    // hold in both modes, which rules out a fallback result and a wrapped `RetrievalRuntimeError`.
    EXPECT_TRUE(vexl_core::is_cancellation(failure));
  }
}

// Inherits the constructors unchanged; only its dynamic name differs.
class HouseJinaReranker : public JinaReranker {
 public:
  using JinaReranker::JinaReranker;
};

TEST(JinaReranker, ASubclassLogsUnderItsOwnName) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  vexl_core::LogCapture capture;
  // "/status/401" gives a client error, which fallback turns into one warning logged under the
  // subclass's name.
  HouseJinaReranker reranker({.api_key = Secret(key), .fallback_to_original = true, .api_url = server.url("/status/401")});
  rerank(reranker, chunks_of({"a", "b"}));
  const auto warnings = capture.records(vexl_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].logger, "HouseJinaReranker");
}

}  // namespace
}  // namespace vexl_retrieval::reranker
