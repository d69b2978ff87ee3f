/*
 * Tests QuestraWebRetriever against FakeWebSearchClient, which records each operation, each
 * request and each login token, and answers with the replies or failures a test queues on it.
 * Every retriever is built through the fixture's factory, which keeps the client it makes in
 * `fake`. A test queues replies and failures on that client, runs coroutines to completion with
 * `run`, and then checks the recorded calls and the log lines captured by `LogCapture`. The
 * fixture unsets QUESTRA_BASE_URL and QUESTRA_TOKEN for each test, and tests that need values nest
 * their own guards. The cases cover address and token resolution, the single login and its retry,
 * keyword translation, chunk conversion, the page operations, soft failures, cancellation and
 * token redaction.
 */
#include "vexl_retrieval/retriever/questra_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "questra_sdk/fake_client.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using questra_sdk::web::FakeWebSearchClient;
using questra_sdk::web::Operation;
using vexl_core::awaitable;
using vexl_core::Chunk;
using vexl_core::LogLevel;
using vexl_testing::run;
using Chunks = std::vector<Chunk>;
using namespace std::chrono_literals;

// Most tests pass this address and kToken by argument. The token text is also searched for in log
// lines and error messages to check that it is redacted.
constexpr const char* kBaseUrl = "https://questra.test";
constexpr const char* kToken = "tok-3f9a-secret";

// Builds a new Secret from kToken on each call, because the options take a Secret rather than a
// plain string.
vexl_core::Secret token() { return vexl_core::Secret(kToken); }

// Sets or unsets one environment variable for the life of the guard.
class EnvVar {
 public:
  // Saves any previous value before changing the variable, so the destructor can put it back. An
  // empty `value` unsets the variable, and the 1 passed to setenv overwrites an existing value.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts the saved value back, or unsets the variable if it was not set when the guard was made.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that two guards never restore the same variable, which would let the
  // second restore undo the first.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Holds the caller's pointer rather than a copy, so the name must outlive the guard. Every use
  // here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Makes two protected members public, so tests can read the login state and call the conversion
// directly. It inherits the constructors so that both the factory path and
// create<TestableRetriever> can build it.
class TestableRetriever : public QuestraWebRetriever {
 public:
  using QuestraWebRetriever::_authenticated;
  using QuestraWebRetriever::_convert_to_chunks;
  using QuestraWebRetriever::QuestraWebRetriever;
};

// A type of its own, so that EXPECT_THROW can tell a login failure that reaches the caller apart
// from the retriever's own error types.
class DeniedError : public std::runtime_error {
 public:
  DeniedError() : std::runtime_error("login denied") {}
};

// Keeps only the message text of the records at one level, so tests can compare exact lines with a
// vector of strings.
std::vector<std::string> messages(const vexl_core::LogCapture& logs, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& record : logs.records(level)) out.push_back(record.message);
  return out;
}

using vexl_testing::ids;

// The hash part of a generated id "<head><index>_<hash>".
std::string hash_part(const std::string& id) { return id.substr(id.rfind('_') + 1); }

// Each test gets a fresh fixture: new environment guards, a null `fake` and an empty log capture.
class QuestraWebRetrieverTest : public ::testing::Test {
 protected:
  // Each call of the returned factory makes a new fake client for the given address and stores it
  // in `fake`, replacing the previous one. The retriever keeps its own shared_ptr to the same
  // object. Because the lambda captures `this`, the fixture must outlive any retriever that holds
  // the factory.
  questra_sdk::web::WebSearchClientFactory factory() {
    return [this](const std::string& base_url) {
      fake = std::make_shared<FakeWebSearchClient>(base_url);
      return fake;
    };
  }

  // Passes both the address and the token, so construction does not depend on the environment.
  // Nothing is sent until the first operation runs.
  std::unique_ptr<TestableRetriever> make() {
    return std::make_unique<TestableRetriever>(factory(), QuestraWebRetrieverOptions{kBaseUrl, token()});
  }

  // A retriever already logged in, with the log cleared.
  std::unique_ptr<TestableRetriever> logged_in() {
    // Every operation logs in first, so a single fetch_page performs the login. Clearing the log
    // afterwards means later checks see only the lines of the test itself.
    auto retriever = make();
    run(retriever->fetch_page("https://warm.up"));
    logs.clear();
    return retriever;
  }

  // The tests must not see the environment of the machine they run on.
  EnvVar base_url_env_{"QUESTRA_BASE_URL", std::nullopt};
  // Both variables are unset while the fixture lives. A test that needs a value nests its own
  // guard, which returns the variable to unset when it leaves scope.
  EnvVar token_env_{"QUESTRA_TOKEN", std::nullopt};
  // The client made most recently. It stays null until the factory runs, which is how the
  // resolution test tells whether the constructor reached the factory.
  std::shared_ptr<FakeWebSearchClient> fake;
  vexl_core::LogCapture logs;
};

// --- construction ---------------------------------------------------------

TEST_F(QuestraWebRetrieverTest, ResolvesAddressAndTokenFromArgumentsOrEnvironment) {
  // These are the exact texts the constructor must produce. They name the option and the variable,
  // and neither contains a token.
  const std::string base_message =
      "The base URL is missing. Provide base_url or set the QUESTRA_BASE_URL environment variable, and retry.";
  const std::string token_message =
      "The token is missing. Provide token or set the QUESTRA_TOKEN environment variable, and retry.";
  // A case sets the arguments and the environment. A non-empty expected_error means construction
  // must throw and the other expected fields are not used.
  struct Case {
    const char* name;
    std::optional<std::string> base_url_arg, token_arg, base_url_env, token_env;
    std::string expected_base_url, expected_token, expected_error;
  };
  const std::vector<Case> cases = {
      {"arguments", "https://arg", "arg-token", std::nullopt, std::nullopt, "https://arg", "arg-token", ""},
      {"arguments win over environment", "https://arg", "arg-token", "https://env", "env-token", "https://arg",
       "arg-token", ""},
      {"empty arguments read environment", "", "", "https://env", "env-token", "https://env", "env-token", ""},
      {"absent arguments read environment", std::nullopt, std::nullopt, "https://env", "env-token", "https://env",
       "env-token", ""},
      {"empty base URL, variable unset", "", "arg-token", std::nullopt, std::nullopt, "", "", base_message},
      {"empty base URL, variable empty", "", "arg-token", "", std::nullopt, "", "", base_message},
      {"both missing: address reported first", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "",
       base_message},
      {"token missing", "https://arg", std::nullopt, std::nullopt, "", "", "", token_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar base_url_env("QUESTRA_BASE_URL", c.base_url_env);
    EnvVar token_env("QUESTRA_TOKEN", c.token_env);
    // Reset before each case, so a null `fake` after a failed construction proves the factory was
    // never called.
    fake.reset();
    // The token starts out absent and is wrapped in a Secret only when the case gives one.
    QuestraWebRetrieverOptions options{c.base_url_arg, std::nullopt};
    if (c.token_arg) options.token = vexl_core::Secret(*c.token_arg);
    // In an error case the constructor must throw RetrievalValueError with the exact message,
    // before it makes any client.
    if (!c.expected_error.empty()) {
      try {
        TestableRetriever retriever(factory(), options);
        ADD_FAILURE() << "no error";
      } catch (const RetrievalValueError& error) {
        EXPECT_EQ(error.message(), c.expected_error);
      }
      EXPECT_EQ(fake, nullptr) << "no client is made";
      continue;
    }
    TestableRetriever retriever(factory(), options);
    EXPECT_EQ(retriever.base_url(), c.expected_base_url);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->base_url(), c.expected_base_url);
    EXPECT_EQ(&retriever.client(), fake.get());
    EXPECT_FALSE(retriever._authenticated());
    EXPECT_TRUE(fake->calls.empty()) << "the constructor sends nothing";
    // The first operation is what logs in. `fake->tokens` shows the token that was actually sent,
    // so this confirms the resolved token as well as the address.
    run(retriever.get_page_keypoints("q", "https://page"));
    EXPECT_EQ(fake->tokens, std::vector<std::string>{c.expected_token});
  }
}

TEST_F(QuestraWebRetrieverTest, RefusesAMissingFactoryOrClient) {
  // Construction rejects both a null factory and a factory that returns a null client.
  EXPECT_THROW(QuestraWebRetriever(nullptr, {kBaseUrl, token()}), RetrievalValueError);
  EXPECT_THROW(QuestraWebRetriever([](const std::string&) { return nullptr; }, {kBaseUrl, token()}),
               RetrievalValueError);
}

TEST_F(QuestraWebRetrieverTest, CreateReturnsALoggedInInstanceOrTheLoginError) {
  // create<TestableRetriever> builds the subclass and awaits the login. Afterwards the login is
  // the only call the client has seen, and it carried kToken.
  auto retriever = run(QuestraWebRetriever::create<TestableRetriever>(factory(), {kBaseUrl, token()}));
  EXPECT_TRUE(retriever->_authenticated());
  EXPECT_EQ(fake->calls, std::vector<Operation>{Operation::authenticate});
  EXPECT_EQ(fake->tokens, std::vector<std::string>{kToken});

  // The fake does not exist until the factory runs. This factory therefore builds it through
  // factory(), which sets `fake`, and then queues one login failure before returning the client.
  auto failing = [this](const std::string& base_url) {
    auto client = factory()(base_url);
    fake->authenticate_failures.push_back(std::make_exception_ptr(DeniedError()));
    return client;
  };
  // create lets the login error escape instead of softening it. This call uses the default Self.
  EXPECT_THROW(run(QuestraWebRetriever::create(failing, {kBaseUrl, token()})), DeniedError);
}

// --- login ----------------------------------------------------------------

TEST_F(QuestraWebRetrieverTest, ConcurrentFirstCallsLogInOnce) {
  auto retriever = make();
  // The three queries run concurrently. The login lock makes them share one login, which must be
  // the first recorded call, and each query still makes its own search_web request.
  auto results = run(retriever->retrieve(std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(results.size(), 3U);
  EXPECT_EQ(fake->count(Operation::authenticate), 1U);
  EXPECT_EQ(fake->count(Operation::search_web), 3U);
  EXPECT_EQ(fake->calls.front(), Operation::authenticate);
  EXPECT_TRUE(retriever->_authenticated());
}

TEST_F(QuestraWebRetrieverTest, FailedLoginReachesTheCallerAndTheNextCallRetries) {
  auto retriever = make();
  fake->authenticate_failures.push_back(std::make_exception_ptr(DeniedError()));
  // The login failure reaches the caller unchanged. No search is sent and no line is logged.
  EXPECT_THROW(run(retriever->retrieve("q")), DeniedError);
  EXPECT_FALSE(retriever->_authenticated());
  EXPECT_EQ(fake->count(Operation::search_web), 0U);
  EXPECT_TRUE(logs.records().empty()) << "a failed login is not logged";

  // Only one failure was queued, so this call logs in. Nothing is queued for search_web, and the
  // result is empty without an error line; the check below finds exactly one line, from the next
  // call.
  EXPECT_THAT(run(retriever->retrieve("q")), testing::IsEmpty());
  EXPECT_EQ(fake->count(Operation::authenticate), 2U);
  EXPECT_TRUE(retriever->_authenticated());

  // Once logged in, a failing search does not lead to another login.
  fake->failures[Operation::search_web] = std::make_exception_ptr(DeniedError());
  // After login, a failing search is softened into an empty result and one fixed error line. The
  // line carries no error text and the client is not logged into again.
  EXPECT_THAT(run(retriever->retrieve("q")), testing::IsEmpty());
  EXPECT_EQ(messages(logs, LogLevel::error), std::vector<std::string>{"Error retrieving web search results"});
  EXPECT_EQ(fake->count(Operation::authenticate), 2U);
}

TEST_F(QuestraWebRetrieverTest, WaitersOnAFailedLoginEachTryAgain) {
  auto retriever = make();
  fake->authenticate_failures.push_back(std::make_exception_ptr(DeniedError()));
  // Both queries wait on the first login, which fails, and that error propagates out of retrieve.
  // The other waiter then finds the retriever still logged out and logs in itself, which succeeds.
  // That makes two logins and one search.
  EXPECT_THROW(run(retriever->retrieve(std::vector<std::string>{"a", "b"})), DeniedError);
  EXPECT_EQ(fake->count(Operation::authenticate), 2U);
  EXPECT_TRUE(retriever->_authenticated()) << "the second attempt succeeded";
  EXPECT_EQ(fake->count(Operation::search_web), 1U);
}

// --- web search -----------------------------------------------------------

TEST_F(QuestraWebRetrieverTest, EmptyOrMissingQueryWarnsWithoutLoggingIn) {
  auto retriever = make();
  // Both an empty query and no query return nothing with a warning each, and never touch the
  // client, not even to log in.
  EXPECT_THAT(run(retriever->retrieve("")), testing::IsEmpty());
  EXPECT_THAT(run(retriever->retrieve()), testing::IsEmpty());
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(messages(logs, LogLevel::warning),
            (std::vector<std::string>{"Empty query provided to QuestraWebRetriever",
                                      "Empty query provided to QuestraWebRetriever"}));

  logs.clear();
  // The queued reply answers every search. In a list, each query is handled on its own: the empty
  // one gives an empty list in its position and one warning.
  fake->replies[Operation::search_web] = {{"data", {{{"id", "r1"}, {"content", "c"}}}}};
  auto results = run(retriever->retrieve(std::vector<std::string>{"q", ""}));
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(ids(results[0]), std::vector<std::string>{"r1"});
  EXPECT_THAT(results[1], testing::IsEmpty());
  EXPECT_EQ(logs.records(LogLevel::warning).size(), 1U);
}

TEST_F(QuestraWebRetrieverTest, SendsTheSearchKeywordsWithTheirDefaults) {
  using Request = questra_sdk::web::GetWebSearchResultsRequest;
  auto retriever = make();
  // Calls through the base reference pass plain RetrieveOptions, so the web keywords must be read
  // back out of `extra`.
  BaseRetriever<Chunks>& as_base = *retriever;
  struct Case {
    const char* name;
    std::function<awaitable<Chunks>()> call;
    Request expected;
  };
  // Each expected request lists query, result type, size, site and engine. By default the result
  // type is "snippets", the size is 5, and there is no site and no engine. Site accepts either a
  // list of domains or a single one.
  const std::vector<Case> cases = {
      {"defaults", [&] { return retriever->retrieve("q"); }, {"q", "snippets", 5, std::nullopt, std::nullopt}},
      {"named keywords",
       [&] {
         return retriever->retrieve(
             "q", QuestraRetrieveOptions{.top_k = 2, .result_type = "summary",
                                         .site = std::vector<std::string>{"a.org", "b.org"}, .engine = "bing"});
       },
       {"q", "summary", 2, std::vector<std::string>{"a.org", "b.org"}, "bing"}},
      {"filter and other keywords play no part",
       [&] {
         return retriever->retrieve("q", QuestraRetrieveOptions{.query_filter = vexl_datastore::Filter{},
                                                                .extra = {{"threshold", 0.9}, {"other", 1}}});
       },
       {"q", "snippets", 5, std::nullopt, std::nullopt}},
      {"through the retriever contract",
       [&] {
         // top_k becomes the request size and threshold is ignored, while result_type and site are
         // taken from `extra`.
         return as_base.retrieve(
             "q", {.top_k = 7, .threshold = 0.5, .extra = {{"result_type", "keypoints"}, {"site", "c.org"}}});
       },
       {"q", "keypoints", 7, std::string("c.org"), std::nullopt}},
      {"contract defaults", [&] { return as_base.retrieve("q"); }, {"q", "snippets", 5, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so exactly one request is recorded per call.
    fake->search_web_requests.clear();
    run(c.call());
    ASSERT_EQ(fake->search_web_requests.size(), 1U);
    // Comparing the serialised JSON checks every request field at once.
    EXPECT_EQ(json(fake->search_web_requests[0]), json(c.expected));
  }
}

TEST_F(QuestraWebRetrieverTest, RefusesAKeywordGivenTwice) {
  auto retriever = make();
  // Each of these names, placed in `extra`, collides with a named keyword, query and query_filter
  // included. The same error is expected for a single query and for a list.
  for (const char* name : {"top_k", "result_type", "site", "engine", "query_filter", "query"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(run(retriever->retrieve("q", QuestraRetrieveOptions{.extra = {{name, "x"}}})), RetrievalTypeError);
    EXPECT_THROW(
        run(retriever->retrieve(std::vector<std::string>{"q"}, QuestraRetrieveOptions{.extra = {{name, "x"}}})),
        RetrievalTypeError);
  }
  // The keyword check fails before any client call, so not even the login happens.
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(QuestraWebRetrieverTest, ReturnsEveryResultInTheServicesOrder) {
  auto retriever = make();
  fake->replies[Operation::search_web] = {
      {"results", {{{"id", "c"}}, {{"id", "a"}, {"score", 0.1}}, {{"id", "b"}, {"score", 0.9}}}}};
  // top_k is sent only as the request size. The retriever neither truncates the three items to one
  // nor reorders them by score.
  auto chunks = run(retriever->retrieve("q", {.top_k = 1}));
  EXPECT_EQ(ids(chunks), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(QuestraWebRetrieverTest, ConvertsResultItemsToChunks) {
  auto retriever = make();
  const json full_item = {
      {"id", "r-1"},
      {"content", "text"},
      {"url", "https://url"},
      {"confidence_score", 0.8},
      {"score", 0.1},
      {"title", "item title"},
      {"metadata",
       {{"source", "https://meta"},
        {"title", "meta title"},
        {"source_type", "web"},
        {"file_id", nullptr},
        {"created_at", "2024-01-01"},
        {"updated_at", "2024-02-01"},
        {"ignored", 1}}},
      {"published_date", "2023-12-31"},
      {"author", "Ann"},
  };
  // The score comes from confidence_score and falls back to score. A confidence_score that is
  // present but null gives no score at all rather than a fallback. The source comes from the
  // metadata, then url, then "", and the title follows the same pattern.
  struct Case {
    const char* name;
    json item;
    std::optional<double> score;
    json metadata;  // without "query" and "rank"
  };
  // Only id, source_type, created_at, updated_at, published_date and author are copied, and null
  // values are dropped: file_id and a null source_type do not appear. The "ignored" key is never
  // copied.
  const std::vector<Case> cases = {
      {"every key",
       full_item,
       0.8,
       {{"source", "https://meta"},
        {"title", "meta title"},
        {"id", "r-1"},
        {"source_type", "web"},
        {"created_at", "2024-01-01"},
        {"updated_at", "2024-02-01"},
        {"published_date", "2023-12-31"},
        {"author", "Ann"}}},
      {"score falls back to score", {{"id", "r"}, {"score", 0.7}}, 0.7, {{"source", ""}, {"title", ""}, {"id", "r"}}},
      {"a null confidence score wins",
       {{"id", "r"}, {"confidence_score", nullptr}, {"score", 0.7}},
       std::nullopt,
       {{"source", ""}, {"title", ""}, {"id", "r"}}},
      {"url and item title fill in",
       {{"id", "r"}, {"url", "https://url"}, {"title", "t"}, {"metadata", {{"source_type", nullptr}}}},
       std::nullopt,
       {{"source", "https://url"}, {"title", "t"}, {"id", "r"}}},
      {"a null source stays", {{"id", "r"}, {"metadata", {{"source", nullptr}}}}, std::nullopt,
       {{"source", nullptr}, {"title", ""}, {"id", "r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The item is wrapped under "data", one of the two keys the conversion reads items from.
    auto chunks = retriever->_convert_to_chunks({{"data", {c.item}}}, "the query");
    ASSERT_EQ(chunks.size(), 1U);
    EXPECT_EQ(chunks[0].score, c.score);
    // Expected key order: source, title, query, rank, then the copied keys. Comparing dump()
    // output makes the order part of the check, since ordered_json keeps insertion order.
    json expected = {{"source", c.metadata["source"]},
                     {"title", c.metadata["title"]},
                     {"query", "the query"},
                     {"rank", 1}};
    for (const auto& [key, value] : c.metadata.items()) {
      if (key != "source" && key != "title") expected[key] = value;
    }
    EXPECT_EQ(chunks[0].metadata.dump(), expected.dump());
    // A missing content gives an empty string.
    EXPECT_EQ(chunks[0].content, c.item.value("content", ""));
  }
}

TEST_F(QuestraWebRetrieverTest, GeneratesIdsFromPositionAndSourceWhenTheServiceGivesNone) {
  auto retriever = make();
  auto chunks = retriever->_convert_to_chunks(
      {{"results",
        {{{"url", "https://same"}}, {{"metadata", {{"source", "https://same"}}}}, {{"url", "https://other"}}}}},
      "q");
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_TRUE(std::regex_match(chunks[0].id, std::regex("web_search_0_-?[0-9]+"))) << chunks[0].id;
  EXPECT_EQ(chunks[1].id, "web_search_1_" + hash_part(chunks[0].id));
  EXPECT_NE(hash_part(chunks[2].id), hash_part(chunks[0].id));
  // The index in a generated id counts from zero, but rank counts from one. The metadata id stays
  // "", not the generated id.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].metadata["id"], "") << "the generated id stays out of the metadata";
    EXPECT_EQ(chunks[i].metadata["rank"], i + 1);
  }
  // Stable within the process.
  EXPECT_EQ(retriever->_convert_to_chunks({{"data", {{{"url", "https://same"}}}}}, "q")[0].id, chunks[0].id);
}

TEST_F(QuestraWebRetrieverTest, ChoosesItemsByKey) {
  auto retriever = make();
  const json item = {{"id", "r"}};
  struct Case {
    const char* name;
    json result;
    std::size_t count;
  };
  // "data" wins whenever the key exists, even when its value is empty, null or "". "results" is
  // read only when there is no "data". A reply with neither key gives no chunks and raises no
  // error.
  const std::vector<Case> cases = {
      {"null result", nullptr, 0},
      {"empty result", json::object(), 0},
      {"no list", {{"other", {item}}}, 0},
      {"results only", {{"results", {item, item}}}, 2},
      {"empty data wins over results", {{"data", json::array()}, {"results", {item}}}, 0},
      {"null data wins over results", {{"data", nullptr}, {"results", {item}}}, 0},
      {"empty text data wins over results", {{"data", ""}, {"results", {item}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retriever->_convert_to_chunks(c.result, "q").size(), c.count);
  }
}

TEST_F(QuestraWebRetrieverTest, AMalformedReplyGivesNoChunksAndOneErrorLine) {
  auto retriever = logged_in();
  // Builds five valid items and replaces the third. Each case then shows that one bad item
  // discards the whole reply, not just that item.
  auto items = [](json bad) {
    json list = json::array();
    for (int i = 0; i < 5; ++i) list.push_back({{"id", std::to_string(i)}});
    list[2] = std::move(bad);
    return json{{"data", list}};
  };
  struct Case {
    const char* name;
    json reply;
  };
  // Unlike an empty "data", a non-empty string there counts as malformed. A list in the url field
  // fails when the source is hashed for a generated id.
  const std::vector<Case> cases = {
      {"reply not a mapping", json::array({1})},
      {"items not a list", {{"data", "text"}}},
      {"third item not a mapping", items("text")},
      {"third item's metadata null", items({{"id", "2"}, {"metadata", nullptr}})},
      {"third item's content not text", items({{"id", "2"}, {"content", 3}})},
      {"third item's id not text", items({{"id", 2}})},
      {"third item's score not a number", items({{"id", "2"}, {"score", "high"}})},
      {"third item's source unhashable", items({{"url", json::array()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    fake->replies[Operation::search_web] = c.reply;
    EXPECT_THAT(run(retriever->retrieve("q")), testing::IsEmpty());
    // Every malformed reply gives the same fixed line, without the error text.
    EXPECT_EQ(messages(logs, LogLevel::error), std::vector<std::string>{"Error retrieving web search results"});
  }
}

// --- page operations ------------------------------------------------------

TEST_F(QuestraWebRetrieverTest, PageOperationsSendTheirRequestFields) {
  auto retriever = make();
  const json schema = {{"type", "object"}};

  // The defaults are sent as size 5 for URL search, 20 for the site map and 3 for snippets and
  // keypoints, with paragraph style, no schema and no HTML. top_k always goes out as "size".
  run(retriever->search_urls("q"));
  run(retriever->search_urls("q", {.top_k = 9, .site = std::string("a.org"), .engine = "ddg"}));
  EXPECT_EQ(json(fake->search_web_urls_requests),
            json::parse(R"([{"query":"q","size":5,"site":null,"engine":null},
                            {"query":"q","size":9,"site":"a.org","engine":"ddg"}])"));

  run(retriever->map_website("https://site"));
  run(retriever->map_website("https://site", {.top_k = 4, .include_subdomains = true, .query = "docs"}));
  EXPECT_EQ(json(fake->search_web_map_requests),
            json::parse(R"([{"base_url":"https://site","size":20,"include_subdomains":false,"query":null},
                            {"base_url":"https://site","size":4,"include_subdomains":true,"query":"docs"}])"));

  run(retriever->fetch_page("https://page"));
  run(retriever->fetch_page("https://page", {.return_html = true, .json_schema = schema}));
  EXPECT_EQ(json(fake->fetch_web_page_requests),
            json::parse(R"([{"source":"https://page","return_html":false,"json_schema":null},
                            {"source":"https://page","return_html":true,"json_schema":{"type":"object"}}])"));

  run(retriever->get_page_snippets("q", "https://page"));
  // Values are forwarded unchecked: a size of 0 and the unknown style "odd" reach the request as
  // given.
  run(retriever->get_page_snippets("q", "https://page", {.top_k = 0, .snippet_style = "odd", .json_schema = schema}));
  EXPECT_EQ(json(fake->get_web_page_snippets_requests), json::parse(R"([
      {"query":"q","source":"https://page","size":3,"snippet_style":"paragraph","json_schema":null},
      {"query":"q","source":"https://page","size":0,"snippet_style":"odd","json_schema":{"type":"object"}}])"));

  run(retriever->get_page_keypoints("q", "https://page"));
  run(retriever->get_page_keypoints("q", "https://page", {.top_k = 8, .json_schema = schema}));
  EXPECT_EQ(json(fake->get_web_page_keypoints_requests), json::parse(R"([
      {"query":"q","source":"https://page","size":3,"json_schema":null},
      {"query":"q","source":"https://page","size":8,"json_schema":{"type":"object"}}])"));

  // All ten calls share one login. Replies that are missing or have no list cause no log line.
  EXPECT_EQ(fake->count(Operation::authenticate), 1U);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(QuestraWebRetrieverTest, UrlOperationsReturnTheReplysUrls) {
  auto retriever = logged_in();
  // A reply without a "urls" key gives an empty list, silently.
  EXPECT_THAT(run(retriever->search_urls("q")), testing::IsEmpty()) << "no \"urls\" key";
  EXPECT_THAT(run(retriever->map_website("https://site")), testing::IsEmpty());
  EXPECT_TRUE(logs.records().empty());

  fake->replies[Operation::search_web_urls] = {{"urls", {"https://a", "https://b", "https://c"}}};
  fake->replies[Operation::search_web_map] = {{"urls", {"https://site/x"}}};
  // Every URL in the reply is returned, however small top_k is.
  EXPECT_EQ(run(retriever->search_urls("q", {.top_k = 1})),
            (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(run(retriever->map_website("https://site")), std::vector<std::string>{"https://site/x"});

  // A single non-text entry fails the whole call softly, with the error line prefix followed by
  // the error text.
  fake->replies[Operation::search_web_urls] = {{"urls", {"https://a", 3}}};
  EXPECT_THAT(run(retriever->search_urls("q")), testing::IsEmpty());
  ASSERT_EQ(logs.records(LogLevel::error).size(), 1U);
  EXPECT_THAT(logs.records(LogLevel::error)[0].message, testing::StartsWith("Error retrieving web URLs: "));
}

TEST_F(QuestraWebRetrieverTest, FetchPageReturnsTheReply) {
  auto retriever = logged_in();
  const json reply = {{"content", "page text"}, {"title", "T"}, {"extra", {1, 2}}};
  fake->replies[Operation::fetch_web_page] = reply;
  // The reply comes back unchanged, keys the retriever does not use included.
  EXPECT_EQ(run(retriever->fetch_page("https://page")), reply);
}

TEST_F(QuestraWebRetrieverTest, SnippetsAndKeypointsBecomeChunks) {
  auto retriever = logged_in();
  // The first item has an extra key, which is ignored. The second has no content and a null score,
  // which give "" and no score. The third has content only.
  const json items = {{{"content", "one"}, {"score", 0.9}, {"ignored", true}}, {{"score", nullptr}}, {{"content", "three"}}};
  fake->replies[Operation::get_web_page_snippets] = {{"snippets", items}};
  fake->replies[Operation::get_web_page_keypoints] = {{"keypoints", items}};

  // top_k is sent as the request size only; all three items come back.
  auto snippets = run(retriever->get_page_snippets("topic", "https://page", {.top_k = 1, .snippet_style = "sentence"}));
  auto keypoints = run(retriever->get_page_keypoints("topic", "https://page"));
  // Ids are "snippet_<i>_<hash>" and "keypoint_<i>_<hash>", where the hash depends on the source
  // alone. Metadata is source, query and rank, followed by snippet_style for snippets or type
  // "keypoint" for keypoints.
  ASSERT_EQ(snippets.size(), 3U);
  ASSERT_EQ(keypoints.size(), 3U);
  const std::string hash = hash_part(snippets[0].id);
  EXPECT_TRUE(std::regex_match(hash, std::regex("-?[0-9]+"))) << hash;
  const std::vector<std::optional<double>> scores = {0.9, std::nullopt, std::nullopt};
  const std::vector<std::string> contents = {"one", "", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snippets[i].id, "snippet_" + std::to_string(i) + "_" + hash);
    EXPECT_EQ(keypoints[i].id, "keypoint_" + std::to_string(i) + "_" + hash);
    EXPECT_EQ(snippets[i].content, contents[i]);
    EXPECT_EQ(snippets[i].score, scores[i]);
    EXPECT_EQ(keypoints[i].content, contents[i]);
    EXPECT_EQ(snippets[i].metadata.dump(),
              json({{"source", "https://page"}, {"query", "topic"}, {"rank", i + 1}, {"snippet_style", "sentence"}})
                  .dump());
    EXPECT_EQ(keypoints[i].metadata.dump(),
              json({{"source", "https://page"}, {"query", "topic"}, {"rank", i + 1}, {"type", "keypoint"}}).dump());
  }
  // A different query on the same page gives the same id, while a different page changes the hash.
  EXPECT_EQ(run(retriever->get_page_snippets("other", "https://page"))[1].id, snippets[1].id);
  EXPECT_NE(hash_part(run(retriever->get_page_snippets("topic", "https://elsewhere"))[0].id), hash);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(QuestraWebRetrieverTest, MalformedPageRepliesGiveNoChunks) {
  auto retriever = logged_in();
  struct Case {
    const char* name;
    json reply;
    bool logged;
  };
  // A reply with no snippet list is empty without a log line. A null list, a reply that is not a
  // mapping, an item that is not a mapping, or content that is not text each give empty chunks and
  // one prefixed error line.
  const std::vector<Case> cases = {
      {"no list", json::object(), false},
      {"null list", {{"snippets", nullptr}}, true},
      {"reply not a mapping", json::array(), true},
      {"item not a mapping in the middle", {{"snippets", {{{"content", "a"}}, 3, {{"content", "c"}}}}}, true},
      {"content not text", {{"snippets", {{{"content", 1}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    fake->replies[Operation::get_web_page_snippets] = c.reply;
    EXPECT_THAT(run(retriever->get_page_snippets("q", "https://page")), testing::IsEmpty());
    auto errors = messages(logs, LogLevel::error);
    ASSERT_EQ(errors.size(), c.logged ? 1U : 0U);
    if (c.logged) {
      EXPECT_THAT(errors[0], testing::StartsWith("Error extracting page snippets: "));
    }
  }
}

// Each page operation, reduced to "did it return an empty result".
struct PageOperation {
  const char* prefix;
  Operation operation;
  std::function<awaitable<bool>(QuestraWebRetriever&)> returns_empty;
};

// Arguments and results are named locals: g++ 12 mishandles temporaries
// inside a co_await expression.
const std::vector<PageOperation>& page_operations() {
  // Built once and shared by the three tests below. Each lambda takes the retriever by reference.
  static const std::vector<PageOperation> operations = {
      {"Error retrieving web URLs: ", Operation::search_web_urls,
       [](QuestraWebRetriever& r) -> awaitable<bool> {
         std::string query = "q";
         auto urls = co_await r.search_urls(query);
         co_return urls.empty();
       }},
      {"Error mapping website: ", Operation::search_web_map,
       [](QuestraWebRetriever& r) -> awaitable<bool> {
         std::string site = "https://s";
         auto urls = co_await r.map_website(site);
         co_return urls.empty();
       }},
      {"Error fetching web page: ", Operation::fetch_web_page,
       [](QuestraWebRetriever& r) -> awaitable<bool> {
         std::string source = "https://p";
         auto page = co_await r.fetch_page(source);
         // The soft empty result of fetch_page is an empty JSON object. Checking is_object as well
         // rules out null, which also counts as empty().
         co_return page.is_object() && page.empty();
       }},
      {"Error extracting page snippets: ", Operation::get_web_page_snippets,
       [](QuestraWebRetriever& r) -> awaitable<bool> {
         std::string query = "q", source = "https://p";
         auto chunks = co_await r.get_page_snippets(query, source);
         co_return chunks.empty();
       }},
      {"Error extracting page keypoints: ", Operation::get_web_page_keypoints,
       [](QuestraWebRetriever& r) -> awaitable<bool> {
         std::string query = "q", source = "https://p";
         auto chunks = co_await r.get_page_keypoints(query, source);
         co_return chunks.empty();
       }},
  };
  return operations;
}

TEST_F(QuestraWebRetrieverTest, PageOperationFailuresLogTheirPrefixAndTheErrorText) {
  auto retriever = logged_in();
  for (const auto& op : page_operations()) {
    SCOPED_TRACE(op.prefix);
    // With plain text, the line is the prefix plus the text. With empty text it is the bare
    // prefix, trailing space kept. Text containing the token has the token replaced by asterisks.
    for (const auto& [text, line] : std::vector<std::pair<std::string, std::string>>{
             {"service down", std::string(op.prefix) + "service down"},
             {"", op.prefix},
             {std::string("bad token ") + kToken + "!", std::string(op.prefix) + "bad token **********!"}}) {
      logs.clear();
      fake->failures[op.operation] = std::make_exception_ptr(RetrievalRuntimeError(text));
      EXPECT_TRUE(run(op.returns_empty(*retriever)));
      EXPECT_EQ(messages(logs, LogLevel::error), std::vector<std::string>{line});
    }
    fake->failures.erase(op.operation);
  }
  // Softened failures never undo the login made by logged_in.
  EXPECT_EQ(fake->count(Operation::authenticate), 1U);
}

TEST_F(QuestraWebRetrieverTest, PageOperationsLetAFailedLoginThrough) {
  auto retriever = make();
  for (const auto& op : page_operations()) {
    SCOPED_TRACE(op.prefix);
    // One login failure is queued per operation. Because every attempt fails, the retriever stays
    // logged out and each iteration tries to log in again.
    fake->authenticate_failures.push_back(std::make_exception_ptr(DeniedError()));
    // The login error escapes unsoftened, and the operation's own service call is never made.
    EXPECT_THROW(run(op.returns_empty(*retriever)), DeniedError);
    EXPECT_EQ(fake->count(op.operation), 0U);
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(retriever->_authenticated());
}

// --- cancellation and secrets ---------------------------------------------

TEST_F(QuestraWebRetrieverTest, CancellationPassesThroughTheSoftGuards) {
  auto retriever = logged_in();
  fake->delay = 1h;  // never reached: the call is cancelled first
  // The retrieve call is added to the five page operations, so that every soft guard is covered.
  std::vector<std::function<awaitable<bool>(QuestraWebRetriever&)>> calls = {
      [](QuestraWebRetriever& r) -> awaitable<bool> {
        std::optional<std::string> query = "q";
        auto chunks = co_await r.retrieve(query);
        co_return chunks.empty();
      }};
  for (const auto& op : page_operations()) calls.push_back(op.returns_empty);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh io_context for each call, so run() returns once that coroutine has finished.
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool done = false;
    // The cancellation slot is bound to the completion handler, so the signal reaches the
    // coroutine. The handler records the exception it ends with.
    asio::co_spawn(context, calls[i](*retriever),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, bool) {
                     failure = error;
                     done = true;
                   }));
    // Posted after co_spawn, so the cancellation arrives while the coroutine waits on the delayed
    // service call.
    asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
    context.run();
    EXPECT_TRUE(done);
    // The coroutine must end with a cancellation, not with a soft empty result. The check below
    // confirms that no error line was logged either.
    EXPECT_TRUE(vexl_core::is_cancellation(failure));
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(QuestraWebRetrieverTest, TheTokenNeverReachesALogLineOrAnError) {
  auto retriever = make();
  // Covers a failed login, softened search and fetch errors whose whole text is the token, and the
  // constructor's missing-address error.
  fake->authenticate_failures.push_back(std::make_exception_ptr(DeniedError()));
  EXPECT_THROW(run(retriever->retrieve("q")), DeniedError);
  fake->failures[Operation::search_web] = std::make_exception_ptr(RetrievalRuntimeError(kToken));
  fake->failures[Operation::fetch_web_page] = std::make_exception_ptr(RetrievalRuntimeError(kToken));
  run(retriever->retrieve("q"));
  run(retriever->fetch_page("https://p"));
  // Requires at least one log line, so that the loop below checks something.
  ASSERT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) EXPECT_THAT(record.message, testing::Not(testing::HasSubstr(kToken)));
  try {
    // Only the token is given, and the address variable is unset by the fixture, so the
    // constructor reports the missing address.
    QuestraWebRetriever missing_address(factory(), {.token = token()});
  } catch (const vexl_core::Error& error) {
    EXPECT_THAT(error.message(), testing::Not(testing::HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace vexl_retrieval::retriever
