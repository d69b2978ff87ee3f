/*
 * Checks GraphitiGraphRAGRetriever against a recording Graphiti store. The store's `queries` and
 * `client.searches` log each fact query and episode search, and its `facts`, `client.episodes` and
 * failure slots decide the answers. Each test fills the store, builds a fresh retriever per call
 * through `retrieve`, and checks what was asked, what came back in each return form, the metadata
 * of each chunk, and which inputs are refused before any search. One store serves every call of a
 * test, so loops clear its logs or contents before each case.
 */
#include "vexl_retrieval/retriever/graph_retriever/graphiti_graph_rag_retriever.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/graph_data_store/recording_graph_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace {

using namespace vexl_retrieval::retriever::graph_retriever;
using namespace vexl_datastore::graph_data_store;
using json = nlohmann::ordered_json;
using vexl_retrieval::RetrievalTypeError;
using vexl_retrieval::RetrievalValueError;

// Fact `n` gets uuid "f<n>" and node uuids "s<n>" and "t<n>", so a chunk's id and metadata show
// which stored fact it came from.
EntityEdge fact(const std::string& text, int n) {
  return EntityEdge{.uuid = "f" + std::to_string(n),
                    .name = "RELATES_TO",
                    .fact = text,
                    .source_node_uuid = "s" + std::to_string(n),
                    .target_node_uuid = "t" + std::to_string(n)};
}

// Episode `n` gets uuid "e<n>" and name "episode <n>"; its content is the text a chunk or string
// carries.
EpisodicNode episode(const std::string& content, int n) {
  return EpisodicNode{.uuid = "e" + std::to_string(n), .name = "episode " + std::to_string(n), .content = content};
}

class GraphitiRetrieverTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingGraphitiDataStore> store = std::make_shared<RecordingGraphitiDataStore>();

  // Adds facts and episodes numbered from 0 on top of what the store already holds, so a test that
  // calls it twice gets repeated uuids.
  void give(std::size_t facts, std::size_t episodes) {
    for (std::size_t i = 0; i < facts; ++i) store->facts.push_back(fact("fact " + std::to_string(i), int(i)));
    for (std::size_t i = 0; i < episodes; ++i) {
      store->client.episodes.push_back(episode("episode " + std::to_string(i), int(i)));
    }
  }

  // A new retriever per call lets retriever options differ between calls while the store and its
  // logs persist.
  GraphRetrieveResult retrieve(GraphitiGraphRAGRetrieverOptions retriever_options, GraphRetrieveOptions options) {
    GraphitiGraphRAGRetriever retriever(store, retriever_options);
    return vexl_testing::run(retriever.retrieve("who knows whom", std::move(options)));
  }
};

// One store holds 8 facts and 8 episodes, and each case shows how the counts resolve. Example:
// num_results 3 with num_facts 7 asks for 7 facts and keeps 7, while episodes fall back to
// num_results, giving a search limit of 3 and 3 episodes. With num_results 100 the store is asked
// for 100 and the limit is 100, but only the 8 held of each come back.
TEST_F(GraphitiRetrieverTest, CountsDecideWhatIsAskedAndKept) {
  struct Case {
    json params;
    std::size_t asked;     // facts asked of the store
    std::size_t facts;     // facts kept
    std::size_t episodes;  // episodes kept
    std::size_t limit;     // the episode search's limit
  };
  // A null parameter object behaves as an empty one, and a "return_type" key inside the parameters
  // is ignored rather than read as the return form.
  const std::vector<Case> cases = {
      {nullptr, 5, 5, 5, 5},
      {json::object(), 5, 5, 5, 5},
      {{{"num_results", 3}, {"num_facts", 7}}, 7, 7, 3, 3},
      {{{"num_results", 2}}, 2, 2, 2, 2},
      {{{"num_episodes", 1}}, 5, 5, 1, 1},
      {{{"num_facts", 0}, {"num_episodes", 0}}, 0, 0, 0, 0},
      {{{"num_results", 100}}, 100, 8, 8, 100},  // the store and the search may give fewer
      {{{"return_type", "dict"}, {"num_facts", 1}}, 1, 1, 5, 5},  // "return_type" is no parameter
  };
  give(8, 8);
  for (const auto& c : cases) {
    // Cleared per case so that the single query and single search checked below belong to this
    // case.
    store->queries.clear();
    store->client.searches.clear();
    const auto result = retrieve({.include_episodes = true}, {.retrieval_params = c.params});
    const auto& chunks = std::get<std::vector<vexl_core::Chunk>>(result);
    ASSERT_EQ(store->queries.size(), 1u);
    EXPECT_EQ(store->queries[0].num_results, c.asked) << c.params.dump();
    EXPECT_EQ(store->queries[0].query, "who knows whom");
    ASSERT_EQ(store->client.searches.size(), 1u);
    EXPECT_EQ(store->client.searches[0].config.limit, c.limit) << c.params.dump();
    EXPECT_EQ(chunks.size(), c.facts + c.episodes) << c.params.dump();
  }
}

// Every count key refuses negatives, fractions, whole-valued floats like 2.0, numeric strings,
// booleans, an explicit null and arrays, each with a RetrievalValueError naming the key in quotes.
TEST_F(GraphitiRetrieverTest, RefusesCountsThatAreNotWholeAndNonNegativeBeforeSearching) {
  for (const std::string key : {"num_results", "num_facts", "num_episodes"}) {
    for (const json& value : {json(-1), json(2.5), json(2.0), json("3"), json(true), json(nullptr), json::array({1})}) {
      try {
        retrieve({.include_episodes = true}, {.retrieval_params = {{key, value}}});
        ADD_FAILURE() << key << " " << value.dump();
      } catch (const RetrievalValueError& error) {
        EXPECT_NE(error.message().find("'" + key + "'"), std::string::npos) << error.message();
      }
    }
  }
  // Checked after all 21 refusals: none of them queried facts or searched episodes.
  EXPECT_TRUE(store->queries.empty());
  EXPECT_TRUE(store->client.searches.empty());
}

// The STRING form heads each non-empty kind with its marker and joins items with a blank line,
// with a blank line between the two sections. An empty kind drops its heading, and nothing at all
// gives "". STRINGS and CHUNKS list facts first, then episodes.
TEST_F(GraphitiRetrieverTest, ReturnFormsOfFactsAndEpisodes) {
  struct Case {
    std::vector<std::string> facts, episodes;
    std::string one_string;
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, {"C"}, "-----Facts(KG)-----\nA\n\nB\n\n-----Episodes-----\nC"},
      {{}, {"C", "D"}, "-----Episodes-----\nC\n\nD"},
      {{"A"}, {}, "-----Facts(KG)-----\nA"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    store->facts.clear();
    store->client.episodes.clear();
    for (std::size_t i = 0; i < c.facts.size(); ++i) store->facts.push_back(fact(c.facts[i], int(i)));
    for (std::size_t i = 0; i < c.episodes.size(); ++i) store->client.episodes.push_back(episode(c.episodes[i], int(i)));

    // Expected texts in retrieval order: all facts, then all episodes.
    std::vector<std::string> texts = c.facts;
    texts.insert(texts.end(), c.episodes.begin(), c.episodes.end());
    EXPECT_EQ(std::get<std::string>(retrieve({.include_episodes = true}, {.return_type = ReturnType::STRING})),
              c.one_string);
    EXPECT_EQ(std::get<std::vector<std::string>>(
                  retrieve({.include_episodes = true}, {.return_type = ReturnType::STRINGS})),
              texts);
    const auto chunks = std::get<std::vector<vexl_core::Chunk>>(retrieve({.include_episodes = true}, {}));
    ASSERT_EQ(chunks.size(), texts.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].content, texts[i]);
      // Chunk ids are the source uuids: fact i has "f<i>", and episode j, numbered from 0 among
      // the episodes, has "e<j>".
      EXPECT_EQ(chunks[i].id, (i < c.facts.size() ? "f" + std::to_string(i) : "e" + std::to_string(i - c.facts.size())));
      // Graphiti results carry no score.
      EXPECT_EQ(chunks[i].score, std::nullopt);
    }
    // The default form of the retriever applies when a call names none.
    EXPECT_EQ(std::get<std::string>(retrieve({.include_episodes = true, .default_return_type = ReturnType::STRING}, {})),
              c.one_string);
  }
}

// Metadata keys keep a fixed order. Fact dates appear only when set, while an episode always lists
// source, source_description and group_id (null when unset) and lists valid_at only when set.
// Dates print in ISO 8601 style: a zero UTC offset adds "+00:00", a missing offset adds nothing,
// and a microsecond adds six digits.
TEST_F(GraphitiRetrieverTest, MetadataKeysInOrderWithAndWithoutDates) {
  EntityEdge dated = fact("A", 1);
  dated.valid_at = DateTime{.year = 2024, .month = 5, .day = 1, .hour = 10, .utc_offset = std::chrono::minutes(0)};
  dated.invalid_at = DateTime{.year = 2025, .month = 1, .day = 2, .microsecond = 5};
  EntityEdge only_invalid = fact("B", 2);
  only_invalid.invalid_at = DateTime{.year = 2025, .month = 1, .day = 2};
  // Facts come back in store order (f1, f3, f2), which is why chunk 2 is the one with only
  // invalid_at.
  store->facts = {dated, fact("C", 3), only_invalid};
  EpisodicNode full = episode("D", 1);
  full.source = "message";
  full.source_description = "chat";
  full.group_id = "g";
  full.valid_at = DateTime{.year = 2023, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59};
  store->client.episodes = {full, episode("E", 2)};

  const auto chunks = std::get<std::vector<vexl_core::Chunk>>(retrieve({.include_episodes = true}, {}));
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].metadata.dump(),
            R"({"type":"fact","uuid":"f1","name":"RELATES_TO","source_node_uuid":"s1","target_node_uuid":"t1",)"
            R"("valid_at":"2024-05-01T10:00:00+00:00","invalid_at":"2025-01-02T00:00:00.000005"})");
  EXPECT_EQ(chunks[1].metadata.dump(),
            R"({"type":"fact","uuid":"f3","name":"RELATES_TO","source_node_uuid":"s3","target_node_uuid":"t3"})");
  EXPECT_EQ(chunks[2].metadata.dump(),
            R"({"type":"fact","uuid":"f2","name":"RELATES_TO","source_node_uuid":"s2","target_node_uuid":"t2",)"
            R"("invalid_at":"2025-01-02T00:00:00"})");
  EXPECT_EQ(chunks[3].metadata.dump(),
            R"({"type":"episode","uuid":"e1","name":"episode 1","source":"message","source_description":"chat",)"
            R"("group_id":"g","valid_at":"2023-12-31T23:59:59"})");
  EXPECT_EQ(chunks[4].metadata.dump(),
            R"({"type":"episode","uuid":"e2","name":"episode 2","source":null,"source_description":null,)"
            R"("group_id":null})");
}

// The store's index becomes the one group of the episode search, and an empty or absent index
// searches with no group filter. The search uses BM25 alone, with its limit taken from
// num_episodes.
TEST_F(GraphitiRetrieverTest, EpisodeSearchByKeywordWithinTheStoresGroup) {
  give(1, 1);
  struct Case {
    std::optional<std::string> index;
    std::optional<std::vector<std::string>> group_ids;
  };
  for (const auto& c : std::vector<Case>{{"tenant-a", std::vector<std::string>{"tenant-a"}},
                                         {"", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    store->index = c.index;
    store->client.searches.clear();
    retrieve({.include_episodes = true}, {.retrieval_params = {{"num_episodes", 4}}});
    ASSERT_EQ(store->client.searches.size(), 1u);
    const auto& search = store->client.searches[0];
    EXPECT_EQ(search.query, "who knows whom");
    EXPECT_EQ(search.group_ids, c.group_ids);
    ASSERT_TRUE(search.config.episode_config);
    EXPECT_EQ(search.config.episode_config->search_methods, std::vector{EpisodeSearchMethod::bm25});
    EXPECT_EQ(search.config.limit, 4u);
  }
}

// With include_episodes left false the client is never searched, and the STRING form holds only
// the facts section.
TEST_F(GraphitiRetrieverTest, EpisodesOffNeverCallsTheClient) {
  give(2, 2);
  const auto chunks = std::get<std::vector<vexl_core::Chunk>>(retrieve({}, {}));
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(store->client.searches.empty());
  EXPECT_EQ(std::get<std::string>(retrieve({}, {.return_type = ReturnType::STRING})),
            "-----Facts(KG)-----\nfact 0\n\nfact 1");
}

// DICT is refused per call, before any query or search, and also as the retriever's default at
// construction; a null store is a type error instead.
TEST_F(GraphitiRetrieverTest, RefusesTheDictionaryFormBeforeAnySearch) {
  give(1, 1);
  try {
    retrieve({.include_episodes = true}, {.return_type = ReturnType::DICT});
    ADD_FAILURE() << "no error";
  } catch (const RetrievalValueError& error) {
    EXPECT_EQ(error.message(), "Invalid return type: dict. Use a supported return type and retry.");
  }
  EXPECT_TRUE(store->queries.empty());
  EXPECT_TRUE(store->client.searches.empty());
  EXPECT_THROW(GraphitiGraphRAGRetriever(store, {.default_return_type = ReturnType::DICT}), RetrievalValueError);
  try {
    GraphitiGraphRAGRetriever retriever(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const RetrievalTypeError& error) {
    EXPECT_EQ(error.message(), "The data store is invalid. Pass a valid data store and retry.");
  }
}

// Facts are fetched before episodes. A search failure arrives after the fact query was made, and a
// store failure stops the call before the search, so the search log keeps only the entry from the
// first call.
TEST_F(GraphitiRetrieverTest, FailuresReachTheCallerUnchanged) {
  give(1, 1);
  store->client.failure = std::make_exception_ptr(std::runtime_error("search down"));
  EXPECT_THROW(retrieve({.include_episodes = true}, {}), std::runtime_error);
  EXPECT_EQ(store->queries.size(), 1u);  // the facts were found first, then lost
  store->failure = std::make_exception_ptr(std::runtime_error("store down"));
  EXPECT_THROW(retrieve({.include_episodes = true}, {}), std::runtime_error);
  EXPECT_EQ(store->client.searches.size(), 1u);
}

// A non-empty "filters" entry logs exactly one warning from the retriever's logger that names the
// key but none of its values, and the caller's parameters stay unchanged. Null, empty-object,
// empty-array and empty-string filters log nothing.
TEST_F(GraphitiRetrieverTest, NonEmptyFiltersWarnOnceByNameAndTheParametersStayAsGiven) {
  give(1, 0);
  vexl_core::LogCapture capture;
  const json params = {{"filters", {{"secret_key", "secret value"}}}, {"num_results", 1}};
  GraphRetrieveOptions options{.retrieval_params = params};
  retrieve({}, options);
  EXPECT_EQ(options.retrieval_params, params);
  const auto warnings = capture.records(vexl_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("'filters'"), std::string::npos);
  EXPECT_EQ(warnings[0].message.find("secret"), std::string::npos);
  EXPECT_EQ(warnings[0].logger, "GraphitiGraphRAGRetriever");

  capture.clear();
  for (const json& empty : {json(nullptr), json::object(), json::array(), json("")}) {
    retrieve({}, {.retrieval_params = {{"filters", empty}}});
  }
  EXPECT_TRUE(capture.records(vexl_core::LogLevel::warning).empty());
}

}  // namespace
