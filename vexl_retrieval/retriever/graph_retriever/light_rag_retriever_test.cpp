/*
 * Tests LightRAGRetriever against a recording store that logs each query with its QueryParam and
 * returns `answer`. The first group drives `retrieve` and checks the context flag, the settings
 * passed on, the return forms and the refusals made before any query. The second group calls the
 * section converters directly on hand-built context strings, through a subclass that makes them
 * public, and checks counts and logged warnings. `context` builds context strings in the fenced
 * layout, using the section markers below.
 */
#include "vexl_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/graph_data_store/recording_graph_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace {

using namespace vexl_retrieval::retriever::graph_retriever;
using vexl_datastore::graph_data_store::QueryParam;
using vexl_datastore::graph_data_store::RecordingLightRAGDataStore;
using json = nlohmann::ordered_json;
using vexl_core::LogCapture;
using vexl_core::LogLevel;
using vexl_retrieval::RetrievalTypeError;

// The section markers exactly as the retriever looks for them; letter case and dash count both
// matter.
const std::string kEntities = "-----Entities(KG)-----";
const std::string kRelationships = "-----Relationships(KG)-----";
const std::string kChunks = "-----Document Chunks(DC)-----";

// A context string as LightRAG writes it: each section a fenced JSON array.
std::string context(const std::string& entities, const std::string& relationships, const std::string& chunks) {
  // Sections come in entity, relationship, chunk order, each inside a json code fence that the
  // reader gets past.
  return kEntities + "\n\n```json\n" + entities + "\n```\n\n" + kRelationships + "\n\n```json\n" + relationships +
         "\n```\n\n" + kChunks + "\n\n```json\n" + chunks + "\n```\n";
}

// Bob's null description checks that a null survives into the node.
const std::string kNodes =
    R"([{"id": 1, "entity": "Alice", "type": "person", "description": "An engineer", "created_at": "2024-05-01", "file_path": "a.txt"},
        {"id": 2, "entity": "Bob", "type": "person", "description": null, "created_at": "2024-05-02", "file_path": "b.txt"}])";
// Uses the record keys entity1 and entity2, which the edge converter renames.
const std::string kEdges =
    R"([{"id": 1, "entity1": "Alice", "entity2": "Bob", "description": "works with", "created_at": "2024-05-03", "file_path": "a.txt"}])";
// The second chunk has a numeric id and no file_path, to exercise the id's text form and the
// file_path default.
const std::string kChunkRecords =
    R"([{"id": "c1", "content": "Alice works with Bob.", "file_path": "a.txt"}, {"id": 7, "content": "Bob builds graphs."}])";

// Opens the converters to the tests.
class OpenLightRAGRetriever : public LightRAGRetriever {
 public:
  using LightRAGRetriever::_convert_to_chunks;
  using LightRAGRetriever::_convert_to_edges;
  using LightRAGRetriever::_convert_to_nodes;
  using LightRAGRetriever::_postprocess_result;
  using LightRAGRetriever::LightRAGRetriever;
};

// gtest builds a fresh fixture for each test, so each test gets its own store and retriever.
class LightRAGRetrieverTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLightRAGDataStore> store = std::make_shared<RecordingLightRAGDataStore>();
  OpenLightRAGRetriever retriever{store};

  GraphRetrieveResult retrieve(GraphRetrieveOptions options) {
    return vexl_testing::run(retriever.retrieve("how do Alice and Bob relate", std::move(options)));
  }
};

// Cases trace the flag precedence: the call's option beats the parameter entry (true over false in
// the fifth case), a null entry sends nullopt, and nothing at all sends true. The settings are the
// parameters without only_need_context and filters.
TEST_F(LightRAGRetrieverTest, DecidesTheContextFlagAndPassesTheOtherSettings) {
  struct Case {
    std::optional<bool> argument;
    json params;
    std::optional<bool> flag;
    json settings;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, true, json::object()},
      {std::nullopt, json::object(), true, json::object()},
      {std::nullopt, {{"only_need_context", false}}, false, json::object()},
      {std::nullopt, {{"only_need_context", nullptr}}, std::nullopt, json::object()},
      {true, {{"only_need_context", false}}, true, json::object()},
      {false, {{"only_need_context", true}}, false, json::object()},
      {false, nullptr, false, json::object()},
      {std::nullopt, {{"mode", "hybrid"}, {"top_k", 20}, {"filters", {{"k", 1}}}}, true, {{"mode", "hybrid"}, {"top_k", 20}}},
  };
  // A plain answer with no markers, so reading the context yields empty results and the test looks
  // only at what was sent.
  store->answer = "the answer";
  for (const auto& c : cases) {
    store->queries.clear();
    GraphRetrieveOptions options{.retrieval_params = c.params, .only_need_context = c.argument};
    retrieve(options);
    ASSERT_EQ(store->queries.size(), 1u);
    EXPECT_EQ(store->queries[0].query, "how do Alice and Bob relate");
    EXPECT_EQ(store->queries[0].param, (QueryParam{.only_need_context = c.flag, .settings = c.settings}))
        << c.params.dump();
    EXPECT_EQ(options.retrieval_params, c.params);  // the caller's parameters stay as given
  }
}

// With the flag false or null, the answer returns untouched for every return type: a string as a
// string, an object as JSON.
TEST_F(LightRAGRetrieverTest, WithoutTheContextFlagTheAnswerComesBackUnchanged) {
  store->answer = context(kNodes, kEdges, kChunkRecords);
  for (const auto& params : {json{{"only_need_context", false}}, json{{"only_need_context", nullptr}}}) {
    for (auto type : {ReturnType::CHUNKS, ReturnType::DICT, ReturnType::STRINGS, ReturnType::STRING}) {
      const auto result = retrieve({.retrieval_params = params, .return_type = type});
      EXPECT_EQ(std::get<std::string>(result), store->answer.get<std::string>());
    }
  }
  store->answer = {{"response", "structured"}};
  EXPECT_EQ(std::get<json>(retrieve({.only_need_context = false})), store->answer);
}

TEST_F(LightRAGRetrieverTest, ReturnFormsOfTheContext) {
  store->answer = context(kNodes, kEdges, kChunkRecords);

  // The default form is CHUNKS: the numeric id 7 becomes "7", and the missing file_path becomes
  // "".
  const auto chunks = std::get<std::vector<vexl_core::Chunk>>(retrieve({}));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (vexl_core::Chunk{.id = "c1",
                                         .content = "Alice works with Bob.",
                                         .metadata = {{"file_path", "a.txt"}, {"source", "lightrag"}}}));
  EXPECT_EQ(chunks[1].id, "7");
  EXPECT_EQ(chunks[1].metadata, (json{{"file_path", ""}, {"source", "lightrag"}}));

  EXPECT_EQ(std::get<std::vector<std::string>>(retrieve({.return_type = ReturnType::STRINGS})),
            (std::vector<std::string>{"Alice works with Bob.", "Bob builds graphs."}));
  // STRING gives back the whole context string, not just the chunk section.
  EXPECT_EQ(std::get<std::string>(retrieve({.return_type = ReturnType::STRING})), store->answer.get<std::string>());

  // DICT dumps chunks with a null score, nodes with Bob's null description, and the edge under its
  // renamed source and target keys.
  const json dict = std::get<json>(retrieve({.return_type = ReturnType::DICT}));
  EXPECT_EQ(dict.dump(),
            R"({"chunks":[{"id":"c1","content":"Alice works with Bob.","metadata":{"file_path":"a.txt","source":"lightrag"},"score":null},)"
            R"({"id":"7","content":"Bob builds graphs.","metadata":{"file_path":"","source":"lightrag"},"score":null}],)"
            R"("nodes":[{"id":1,"entity":"Alice","type":"person","description":"An engineer","created_at":"2024-05-01","file_path":"a.txt"},)"
            R"({"id":2,"entity":"Bob","type":"person","description":null,"created_at":"2024-05-02","file_path":"b.txt"}],)"
            R"("edges":[{"id":1,"entity_source":"Alice","entity_target":"Bob","description":"works with","created_at":"2024-05-03","file_path":"a.txt"}]})");

  // A context with no markers gives empty sections and raises no error.
  store->answer = "no sections at all";
  EXPECT_EQ(std::get<json>(retrieve({.return_type = ReturnType::DICT})).dump(),
            R"({"chunks":[],"nodes":[],"edges":[]})");
}

// Each refusal is a RetrievalTypeError with a fixed message, raised before the store is queried; a
// string flag value appears quoted in its message.
TEST_F(LightRAGRetrieverTest, RefusesWhatItCannotPassOnBeforeTheStore) {
  struct Case {
    GraphRetrieveOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{.extra = {{"mode", "local"}}},
       "LightRAGRetriever.retrieve() got an unexpected keyword argument 'mode'. Remove it and retry."},
      {{.retrieval_params = json::array()},
       "The retrieval parameters must be a JSON object, not array. Pass an object of parameters and retry."},
      {{.retrieval_params = {{"only_need_context", "yes"}}},
       "The retrieval parameter 'only_need_context' must be a boolean or null, got 'yes'. Pass true, false or null "
       "and retry."},
  };
  for (const auto& c : cases) {
    try {
      retrieve(c.options);
      ADD_FAILURE() << c.message;
    } catch (const RetrievalTypeError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  EXPECT_TRUE(store->queries.empty());
  try {
    LightRAGRetriever no_store(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const RetrievalTypeError& error) {
    EXPECT_EQ(error.message(), "The data store is invalid. Pass a valid data store and retry.");
  }
}

// The warning's logger is the concrete class name, and the filter values stay out of the message.
TEST_F(LightRAGRetrieverTest, NonEmptyFiltersWarnOnceByName) {
  LogCapture capture;
  retrieve({.retrieval_params = {{"filters", {{"name", "Alice"}}}}});
  const auto warnings = capture.records(LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].logger, "OpenLightRAGRetriever");  // the concrete class
  EXPECT_NE(warnings[0].message.find("'filters'"), std::string::npos);
  EXPECT_EQ(warnings[0].message.find("Alice"), std::string::npos);
}

// The sections of a context string, each read on its own.
class LightRAGContextTest : public LightRAGRetrieverTest {
 protected:
  // Capture starts when the fixture is built, so warnings() holds every warning of the test until
  // it is cleared.
  LogCapture capture;

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : capture.records(LogLevel::warning)) out.push_back(record.message);
    return out;
  }
};

// Cases trace how blocks are cut. A marker need not start a line, and sections may come in any
// order since each end marker is only looked for after the start marker. A repeated marker ends
// the first block, so the second entity list is dropped, and markers with other case or dash count
// are not found. Trailing text after a section's array, as in "entities then chunks", does not
// stop its records from being read, and none of these cases logs a warning.
TEST_F(LightRAGContextTest, EachConverterReadsItsOwnSection) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t nodes, edges, chunks;
  };
  const std::vector<Case> cases = {
      {"all three", context(kNodes, kEdges, kChunkRecords), 2, 1, 2},
      {"no markers", "plain text", 0, 0, 0},
      {"empty", "", 0, 0, 0},
      {"entities then chunks", kEntities + kNodes + "\n" + kChunks + kChunkRecords, 2, 0, 2},
      {"markers out of order", kChunks + kChunkRecords + kRelationships + kEdges + kEntities + kNodes, 2, 1, 2},
      {"a marker twice ends its block", kEntities + kNodes + kEntities + "[{\"id\": 9}]", 2, 0, 0},
      {"unprefixed markers", "-----entities(KG)-----" + kNodes + "----Relationships(KG)----" + kEdges, 0, 0, 0},
      {"marker inside a line", "context: " + kRelationships + kEdges, 0, 1, 0},
  };
  for (const auto& c : cases) {
    const json text = c.text;
    EXPECT_EQ(retriever._convert_to_nodes(text).size(), c.nodes) << c.name;
    EXPECT_EQ(retriever._convert_to_edges(text).size(), c.edges) << c.name;
    EXPECT_EQ(retriever._convert_to_chunks(text).size(), c.chunks) << c.name;
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << c.name;
  }
}

// The block after the chunk marker decides the outcome. An array of objects gives its items, and
// whitespace, [], {} and "" give none quietly. Any other value, a non-object item or a non-string
// content fails the whole section with one warning. Loose JSON with single quotes, a bare key, a
// trailing comma and no closing bracket still reads one chunk.
TEST_F(LightRAGContextTest, TheBlocksValueDecidesTheOutcome) {
  struct Case {
    std::string block;
    std::size_t chunks;
    std::string warning;  // empty for none
  };
  const std::vector<Case> cases = {
      {R"([{"content": "a"}, {"content": "b"}])", 2, ""},
      {"[]", 0, ""},
      {"  \n ", 0, ""},
      {"{}", 0, ""},
      {R"("")", 0, ""},
      {R"([{"content": "a"}, 3])", 0, "Error parsing chunks: expected an object at item 1, got number. Return empty list."},
      {R"({"content": "a"})", 0, "Error parsing chunks: expected an array of objects, got object. Return empty list."},
      {R"("text")", 0, "Error parsing chunks: expected an array of objects, got string. Return empty list."},
      {"42", 0, "Error parsing chunks: expected an array of objects, got number. Return empty list."},
      {"true", 0, "Error parsing chunks: expected an array of objects, got boolean. Return empty list."},
      {"null", 0, "Error parsing chunks: expected an array of objects, got null. Return empty list."},
      {"no records were found", 0, "Error parsing chunks: No JSON value in the text. Return empty list."},
      {R"([{"content": 5}])", 0, "Error parsing chunks: the chunk content is number, not a string. Return empty list."},
      {"[{'content': 'loose', id: 3,}", 1, ""},
  };
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(retriever._convert_to_chunks(json(kChunks + c.block)).size(), c.chunks) << c.block;
    EXPECT_EQ(warnings(), (c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}))
        << c.block;
  }
  // A context that is not a string also fails the section, and the warning names the section being
  // read.
  capture.clear();
  EXPECT_TRUE(retriever._convert_to_nodes(json(42)).empty());
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"Error parsing nodes: the context is number, not a string. Return empty list."});
}

// Before validation a missing key takes 0 or "", while an explicit null is kept, so description
// stays nullopt.
TEST_F(LightRAGContextTest, MissingKeysTakeTheirDefaultsAndNullsStay) {
  const auto nodes = retriever._convert_to_nodes(json(kEntities + R"([{"entity": "A", "description": null}])"));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], (LightRAGNode{.id = 0, .entity = "A", .description = std::nullopt}));

  const auto edges = retriever._convert_to_edges(json(kRelationships + R"([{"entity1": "A", "entity2": "B"}])"));
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], (LightRAGEdge{.id = 0, .entity_source = "A", .entity_target = "B"}));

  struct IdCase {
    std::string id_json;  // empty: the key is missing
    std::string id;
  };
  // Chunk ids: a missing id gives "", and numbers, null and booleans become text as `py_str`
  // writes them ("None", "True", "False").
  for (const auto& c : std::vector<IdCase>{{"", ""},
                                           {R"("abc")", "abc"},
                                           {"7", "7"},
                                           {"-3", "-3"},
                                           {"null", "None"},
                                           {"true", "True"},
                                           {"false", "False"}}) {
    const std::string record = c.id_json.empty() ? R"({"content": "x"})" : R"({"content": "x", "id": )" + c.id_json + "}";
    const auto chunks = retriever._convert_to_chunks(json(kChunks + "[" + record + "]"));
    ASSERT_EQ(chunks.size(), 1u) << record;
    EXPECT_EQ(chunks[0].id, c.id) << record;
    EXPECT_EQ(chunks[0].score, std::nullopt);
  }
  // An empty record still makes a chunk, with an empty id and empty content.
  const auto no_content = retriever._convert_to_chunks(json(kChunks + "[{}]"));
  ASSERT_EQ(no_content.size(), 1u);
  EXPECT_EQ(no_content[0], (vexl_core::Chunk{.id = "", .content = "", .metadata = {{"file_path", ""}, {"source", "lightrag"}}}));
}

// A null id in one node rejects the whole entity section, yet edges and chunks parse as usual and
// only one warning is logged.
TEST_F(LightRAGContextTest, ABadSectionLeavesTheOthersIntact) {
  const json text = context(R"([{"id": 1, "entity": "A"}, {"id": null, "entity": "B"}])", kEdges, kChunkRecords);
  const auto result = retriever._postprocess_result(text);
  EXPECT_TRUE(result.nodes.empty());
  EXPECT_EQ(result.edges.size(), 1u);
  EXPECT_EQ(result.chunks.size(), 2u);
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Error parsing nodes: ", 0), 0u) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(". Return empty list.")) << logged[0];

  capture.clear();
  EXPECT_TRUE(retriever._convert_to_nodes(json(kEntities + R"([{"entity": "A"}, 5])")).empty());
  EXPECT_EQ(warnings().size(), 1u);
}

// The id follows the spec's lax number rules, so "12" and 3.0 pass. A non-numeric string, a
// fraction, an array, an object and a number beyond the signed 64-bit range each empty the edge
// section with one warning.
TEST_F(LightRAGContextTest, IdsReadByTheLaxNumberRules) {
  const auto nodes = retriever._convert_to_nodes(json(kEntities + R"([{"id": "12"}, {"id": 3.0}])"));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 12);
  EXPECT_EQ(nodes[1].id, 3);
  for (const std::string bad : {R"("x")", "2.5", "[1]", "{}", "18446744073709551615"}) {
    capture.clear();
    EXPECT_TRUE(retriever._convert_to_edges(json(kRelationships + R"([{"id": )" + bad + "}]")).empty()) << bad;
    EXPECT_EQ(warnings().size(), 1u) << bad;
  }
}

}  // namespace
