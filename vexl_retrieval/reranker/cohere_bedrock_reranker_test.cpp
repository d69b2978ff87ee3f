/*
 * Tests the Bedrock Cohere reranker against a local HTTP server that serves Bedrock-shaped
 * replies. It covers credential resolution and refusal, region checks, the early return for at
 * most one chunk and reordering by reply indexes. It also checks the fallback and rethrow paths,
 * and that the query appears only at debug level while the keys appear nowhere. EnvVar scopes
 * environment changes to one case, make points a reranker at the server with fixed keys, and
 * results builds reply bodies from index lists.
 */
#include "vexl_retrieval/reranker/cohere_bedrock_reranker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vexl_bedrock/bedrock_client.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/http_bedrock.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using vexl_core::Chunk;
using vexl_core::LogLevel;
using vexl_core::Secret;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using vexl_testing::Reply;

const std::string model = "cohere.rerank-v3-5:0";
// The colon of the model id is percent-encoded in the request path, so handlers must be registered
// under this form.
const std::string model_path = "/model/cohere.rerank-v3-5%3A0/invoke";
// Distinctive values, so a search of every error text and log line for them shows any leak.
const std::string key_id = "AKIDCANARY0000";
const std::string secret = "canary-secret-7d1f";
const std::string credentials_message =
    "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";

// Sets (or unsets) one environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The destructor always unsets, even when the variable existed before the scope, so every test
  // leaves these two variables unset.
  ~EnvVar() { ::unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

// The endpoint override sends every request to the test server, while the region stays us-east-1.
CohereBedrockReranker make(const vexl_testing::HttpServer& server, bool fallback = true) {
  return CohereBedrockReranker(model, {.access_key_id = Secret(key_id),
                                       .secret_access_key = Secret(secret),
                                       .fallback_to_original = fallback,
                                       .endpoint_url = server.url()});
}

std::vector<Chunk> rerank(CohereBedrockReranker& reranker, std::vector<Chunk> chunks, std::string query = "q") {
  return vexl_testing::run(reranker.rerank(std::move(chunks), std::move(query)));
}

// Scores a document by its length, so the Bedrock-like handler ranks the longest content first.
double by_length(const std::string&, const std::string& text) { return static_cast<double>(text.size()); }

// A null entry leaves out the index field, giving a result with no index. Every result gets the
// same score, which the reranker does not copy into chunks.
Reply results(const std::vector<nlohmann::ordered_json>& indexes) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& index : indexes) {
    nlohmann::ordered_json result = {{"relevance_score", 0.5}};
    if (!index.is_null()) result["index"] = index;
    out.push_back(result);
  }
  return Reply::json({{"id", "x"}, {"results", out}});
}

TEST(CohereBedrockReranker, CredentialsFromArgumentsOrEnvironment) {
  struct Case {
    std::string name;
    std::string key_id;
    std::string secret;
    const char* env_key_id;
    const char* env_secret;
    std::optional<std::string> used_key_id;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"arguments", "AKID1", "s1", nullptr, nullptr, "AKID1"},
      {"arguments win over the environment", "AKID1", "s1", "AKIDENV", "senv", "AKID1"},
      {"empty arguments read the environment", "", "", "AKIDENV", "senv", "AKIDENV"},
      {"secret of spaces only", "AKID1", "   ", nullptr, nullptr, std::nullopt},
      {"key id of white space only", " \t", "s1", nullptr, nullptr, std::nullopt},
      {"nothing anywhere", "", "", nullptr, nullptr, std::nullopt},
      {"environment secret blank", "", "", "AKIDENV", "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env_key("AWS_ACCESS_KEY_ID", c.env_key_id);
    EnvVar env_secret("AWS_SECRET_ACCESS_KEY", c.env_secret);
    // A capture per case, so the info and error counts refer only to that construction.
    vexl_core::LogCapture capture;
    const CohereBedrockRerankerOptions options{.access_key_id = Secret(c.key_id),
                                               .secret_access_key = Secret(c.secret)};
    if (c.used_key_id) {
      CohereBedrockReranker reranker(model, options);
      EXPECT_EQ(reranker.access_key_id.reveal(), *c.used_key_id);
      // A successful construction logs exactly one info line.
      ASSERT_EQ(capture.records(LogLevel::info).size(), 1u);
      EXPECT_EQ(capture.records(LogLevel::info)[0].message,
                "Successfully initialized CohereBedrockReranker with model cohere.rerank-v3-5:0 in region us-east-1");
      continue;
    }
    try {
      CohereBedrockReranker reranker(model, options);
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), credentials_message);
    }
    // The refusal logs one error line with the exception's own text. It is checked after the catch
    // because the line is written before the throw.
    const auto errors = capture.records(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, credentials_message);
  }
}

TEST(CohereBedrockReranker, RefusesARegionThatIsNotOne) {
  const CohereBedrockRerankerOptions base{.access_key_id = Secret(key_id), .secret_access_key = Secret(secret)};
  auto with_region = [&](std::string region) {
    auto options = base;
    options.region_name = std::move(region);
    return options;
  };
  CohereBedrockReranker valid(model, with_region("eu-west-3"));
  EXPECT_EQ(valid.client->endpoint_url(), "https://bedrock-runtime.eu-west-3.amazonaws.com");
  // Path traversal, a fragment, the empty string and upper case are all refused, and the error
  // text must quote the region in single quotes.
  for (const std::string region : {"us-east-1/../x", "evil.com#", "", "US-EAST-1"}) {
    try {
      CohereBedrockReranker reranker(model, with_region(region));
      ADD_FAILURE() << region << ": accepted";
    } catch (const vexl_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + region + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(CohereBedrockReranker, AtMostOneChunkNeverReachesTheService) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  auto reranker = make(server);
  vexl_core::LogCapture capture;
  EXPECT_TRUE(rerank(reranker, {}).empty());
  const auto one = chunks_of({"only"});
  EXPECT_EQ(rerank(reranker, one), one);
  const auto infos = capture.records(LogLevel::info);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].message, "No chunks provided for reranking, returning empty list");
  EXPECT_EQ(infos[1].message, "Only 1 chunk provided, skipping reranking");
  // No request at all reached the server, so neither call touched the network.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CohereBedrockReranker, ReturnsTheSameChunksInTheReplyOrder) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  auto reranker = make(server);
  auto input = chunks_of({"a", "b", "c"});
  // A score set on the first chunk must survive, showing the reply's scores are not written into
  // chunks.
  input[0].score = 0.25;
  struct Case {
    std::vector<nlohmann::ordered_json> reply;
    std::vector<std::string> expected;
  };
  // The repeated index of the third case yields the same chunk twice: indexes are followed as
  // given, without removing duplicates. The log then counts 3 chunks in and 2 results out.
  for (const auto& c : std::vector<Case>{{{2, 0, 1}, {"c2", "c0", "c1"}}, {{1, 0}, {"c1", "c0"}}, {{1, 1}, {"c1", "c1"}}}) {
    server.on(model_path, results(c.reply));
    vexl_core::LogCapture capture;
    const auto reranked = rerank(reranker, input);
    EXPECT_EQ(ids(reranked), c.expected);
    // Ids are c followed by the input position, so stripping the c finds the original chunk to
    // compare with.
    for (const auto& chunk : reranked) EXPECT_EQ(chunk, input[std::stoul(chunk.id.substr(1))]);  // unchanged
    const auto infos = capture.records(LogLevel::info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].message, "Successfully reranked 3 chunks, returning " + std::to_string(c.expected.size()) +
                                    " results");
  }
  // Against the Bedrock-like handler: the contents go out, the longest first back.
  server.on(model_path, vexl_testing::bedrock::invoke_model(by_length, key_id));
  // Lengths 1, 3 and 2 give the order c1, c2, c0, and the query is sent with its spaces kept.
  EXPECT_EQ(ids(rerank(reranker, chunks_of({"x", "xxx", "xx"}), " with spaces ")),
            (std::vector<std::string>{"c1", "c2", "c0"}));
  const auto sent = server.requests().back().json();
  EXPECT_EQ(sent["query"], " with spaces ");
  EXPECT_EQ(sent["documents"], nlohmann::ordered_json({"x", "xxx", "xx"}));
}

TEST(CohereBedrockReranker, FailuresFallBackByDefaultOrRaiseTheSameError) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  struct Case {
    std::string name;
    Reply reply;
    std::string what;  // the error's text, as logged
  };
  // The index cases have no fixed text. what is whatever the raised error says, and the log lines
  // are checked against that.
  const std::vector<Case> cases = {
      {"index past the end", results({3}), ""},
      {"index -1", results({-1}), ""},
      {"index missing", results({nullptr}), ""},
      {"throttled", vexl_testing::bedrock::error(429, "ThrottlingException", "Too many requests"),
       "Bedrock at " + vexl_testing::HttpServer::shared().url(model_path) +
           " returned 429 ThrottlingException: Too many requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(model_path, c.reply);
    const auto input = chunks_of({"a", "b", "c"});
    // Filled in the rethrow block, then reused to check that the fallback warning carries the same
    // text.
    std::string what;
    {
      auto reranker = make(server, false);
      vexl_core::LogCapture capture;
      try {
        rerank(reranker, input);
        ADD_FAILURE() << "no error";
      } catch (const RetrievalRuntimeError&) {
        ADD_FAILURE() << "wrapped";
      } catch (const std::exception& e) {
        what = e.what();
      }
      if (!c.what.empty()) {
        EXPECT_EQ(what, c.what);
      }
      const auto errors = capture.records(LogLevel::error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, "Failed to rerank chunks with Cohere Bedrock: " + what);
      EXPECT_TRUE(capture.records(LogLevel::warning).empty());
    }
    // The same reply with the default fallback must return the input unchanged, with one warning
    // and no error line.
    auto reranker = make(server);
    vexl_core::LogCapture capture;
    EXPECT_EQ(rerank(reranker, input), input);
    const auto warnings = capture.records(LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "Failed to rerank chunks with Cohere Bedrock: " + what + ", falling back to original chunks");
    EXPECT_TRUE(capture.records(LogLevel::error).empty());
  }
}

TEST(CohereBedrockReranker, TheQueryIsLoggedAtDebugOnlyAndTheKeysNowhere) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  vexl_core::LogCapture capture;
  std::vector<std::string> texts;
  // A 403 error reply and a 200 reply with truncated JSON each raise an error whose text and debug
  // details must hold neither key.
  for (const auto& reply : {vexl_testing::bedrock::error(403, "AccessDeniedException", "denied"),
                            Reply{.status = 200, .body = "{", .content_type = "application/json"}}) {
    server.on(model_path, reply);
    auto reranker = make(server, false);
    try {
      rerank(reranker, chunks_of({"a", "b"}), "secret question");
    } catch (const vexl_core::Error& e) {
      texts.push_back(e.what());
      if (e.debug_info()) texts.push_back(e.debug_info()->original_message + e.debug_info()->error_type);
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& record : capture.records()) {
    texts.push_back(record.message);
    if (record.message.find("secret question") != std::string::npos) {
      EXPECT_EQ(record.level, LogLevel::debug);
    }
  }
  // One query line per call, and two calls were made.
  ASSERT_EQ(capture.records(LogLevel::debug).size(), 2u);
  EXPECT_EQ(capture.records(LogLevel::debug)[0].message,
            "Reranking 2 chunks using query: 'secret question' with model cohere.rerank-v3-5:0");
  // Every error text and log message gathered above is searched for both keys.
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(key_id), std::string::npos) << text;
  }
}

// Inherits the constructors unchanged, to show that the logger name follows the dynamic class.
class HouseCohereReranker : public CohereBedrockReranker {
 public:
  using CohereBedrockReranker::CohereBedrockReranker;
};

TEST(CohereBedrockReranker, ASubclassLogsUnderItsOwnName) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on(model_path, vexl_testing::bedrock::error(403, "AccessDeniedException", "denied"));
  vexl_core::LogCapture capture;
  HouseCohereReranker reranker(model, {.access_key_id = Secret(key_id),
                                       .secret_access_key = Secret(secret),
                                       .endpoint_url = server.url()});
  // No exception despite the 403, since the fallback is on by default.
  rerank(reranker, chunks_of({"a", "b"}));
  const auto warnings = capture.records(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning is logged under the derived class's name, not CohereBedrockReranker.
  EXPECT_EQ(warnings[0].logger, "HouseCohereReranker");
}

}  // namespace
}  // namespace vexl_retrieval::reranker
