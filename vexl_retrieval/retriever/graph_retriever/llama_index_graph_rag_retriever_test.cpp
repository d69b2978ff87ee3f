/*
 * Tests the graph retriever against recording fakes of the store, backend, index and composite
 * retriever, which keep every backend call with its arguments and keywords. The set-up tests check
 * several things: which sub-retrievers the store's flag, the index's vector store and the models
 * lead to; the deprecation warnings; and the order of refusals, along with what was already built
 * when each one fires. The retrieval tests check the conversion to chunks or texts, the dropping
 * of "filters", the refusal of other forms, the soft-fail result and that cancellation still ends
 * the call.
 */
#include "vexl_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "vexl_core/logging.hpp"
#include "vexl_datastore/graph_data_store/recording_llama_index_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

namespace asio = boost::asio;
namespace gds = vexl_datastore::graph_data_store;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using vexl_core::LogCapture;
using vexl_core::LogLevel;

// Collects the messages of one level in capture order, so tests compare whole lists of log lines,
// count included.
std::vector<std::string> messages(const LogCapture& capture, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& record : capture.records(level)) out.push_back(record.message);
  return out;
}

struct Fixture {
  // In each of these two declarations only the option model has an initializer; the store model
  // stays null unless the constructor asks for it.
  std::shared_ptr<gds::LLM> store_llm, option_llm = std::make_shared<gds::LLM>();
  std::shared_ptr<gds::EmbedModel> store_embed, option_embed = std::make_shared<gds::EmbedModel>();
  std::shared_ptr<gds::RecordingPropertyGraphStore> store;
  std::shared_ptr<gds::RecordingPropertyGraphBackend> backend = std::make_shared<gds::RecordingPropertyGraphBackend>();

  // The defaults give a store with a language model, no embedding model and no vector queries,
  // which yields only the text-to-Cypher and synonym sub-retrievers.
  explicit Fixture(bool llm = true, bool embed = false, bool vector_queries = false) {
    if (llm) store_llm = std::make_shared<gds::LLM>();
    if (embed) store_embed = std::make_shared<gds::EmbedModel>();
    store = std::make_shared<gds::RecordingPropertyGraphStore>(store_llm, store_embed);
    store->vector_queries = vector_queries;
  }

  // Every call builds a new retriever over the same store and backend, so the backend's records
  // keep growing across calls within one test.
  LlamaIndexGraphRAGRetriever make(LlamaIndexGraphRAGRetrieverOptions options = {}) {
    return LlamaIndexGraphRAGRetriever(store, backend, std::move(options));
  }
};

const std::string kVectorLine = "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.";
const std::string kModelLine =
    "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.";

TEST(LlamaIndexRetrieverSetup, SubRetrieversFollowTheStoreAndItsModels) {
  struct Case {
    std::string name;
    bool llm;
    bool vector_queries;
    bool index_vector_store;
    std::vector<std::string> kinds;
    std::vector<std::string> lines;
  };
  // Each case lists the expected sub-retriever kinds in composite order and the info lines logged;
  // no case lacks both sources, since that throws.
  const std::vector<Case> cases = {
      {"model only", true, false, false, {"text_to_cypher", "llm_synonym"}, {kModelLine}},
      {"store runs vector queries", false, true, false, {"vector_context"}, {kVectorLine}},
      {"index has a vector store", false, false, true, {"vector_context"}, {kVectorLine}},
      {"everything", true, true, false, {"vector_context", "text_to_cypher", "llm_synonym"}, {kVectorLine, kModelLine}},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    Fixture f(c.llm, false, c.vector_queries);
    // Gives the fake index a vector store without setting the store's flag, to show the index
    // alone is enough.
    if (c.index_vector_store) f.backend->index->vector_store_ = std::make_shared<gds::VectorStore>();
    f.make();
    EXPECT_EQ(f.backend->composite_kinds(), c.kinds) << c.name;
    EXPECT_EQ(messages(capture, LogLevel::info), c.lines) << c.name;
    // The flag of the store is read only when the index has no vector store.
    EXPECT_EQ(f.store->vector_query_reads, c.index_vector_store ? 0U : 1U) << c.name;
    std::vector<std::string> calls;
    for (const auto& call : f.backend->calls) calls.push_back(call.name);
    // The backend calls follow the constructor: the path extractor first, from_existing second and
    // the composite last, whatever sub-retrievers come between.
    EXPECT_EQ(calls.front(), "implicit_path_extractor") << c.name;
    EXPECT_EQ(calls[1], "from_existing") << c.name;
    EXPECT_EQ(calls.back(), "pg_retriever") << c.name;
  }
}

TEST(LlamaIndexRetrieverSetup, BuildersGetTheStoreModelsAndDefaultValidator) {
  Fixture f(true, true);
  auto vector_store = std::make_shared<gds::VectorStore>();
  // The same vector store goes to the options and to the fake index, so the index arguments and
  // the vector sub-retriever are checked against one pointer.
  f.backend->index->vector_store_ = vector_store;
  f.make({.vector_store = vector_store});
  const auto& index = f.backend->from_existing_args.at(0);
  EXPECT_EQ(index.llm, f.store_llm);
  EXPECT_EQ(index.embed_model, f.store_embed);
  EXPECT_TRUE(index.embed_kg_nodes);
  EXPECT_EQ(index.property_graph_store, f.store);
  EXPECT_EQ(index.vector_store, vector_store);
  EXPECT_EQ(index.kg_extractors.size(), 1U);
  // calls[1] is from_existing; with no extra and no default return type its keywords are empty.
  EXPECT_EQ(f.backend->calls[1].kwargs, json::object());

  const auto& vector = f.backend->vector_context_args.at(0);
  EXPECT_EQ(vector.graph_store, f.store);
  EXPECT_EQ(vector.vector_store, vector_store);
  EXPECT_EQ(vector.embed_model, f.store_embed);
  const auto& cypher = f.backend->text_to_cypher_args.at(0);
  EXPECT_EQ(cypher.llm, f.store_llm);
  ASSERT_TRUE(cypher.cypher_validator);
  // The default validator is expected to normalize a harmless read query and throw on a write.
  EXPECT_EQ(cypher.cypher_validator("match (n)\nreturn n"), "MATCH (n) RETURN n");
  EXPECT_THROW(cypher.cypher_validator("MATCH (n) DETACH DELETE n"), RetrievalValueError);
  EXPECT_EQ(f.backend->llm_synonym_args.at(0).llm, f.store_llm);
  for (const auto& call : f.backend->calls) EXPECT_EQ(call.kwargs, json::object()) << call.name;
}

TEST(LlamaIndexRetrieverSetup, EmbedKgNodesOnlyWithAnEmbeddingModel) {
  for (const bool from_store : {false, true}) {
    for (const bool from_option : {false, true}) {
      // Four combinations of a store model and an option model; only the case with neither leaves
      // embed_kg_nodes false, and the store model wins when both exist.
      Fixture f(true, from_store);
      f.make({.embed_model = from_option ? f.option_embed : nullptr});
      const auto& args = f.backend->from_existing_args.at(0);
      EXPECT_EQ(args.embed_kg_nodes, from_store || from_option);
      EXPECT_EQ(args.embed_model, from_store ? f.store_embed : from_option ? f.option_embed : nullptr);
    }
  }
}

TEST(LlamaIndexRetrieverSetup, DeprecatedModelOptionsWarn) {
  const std::string prefix = " parameter is deprecated and will be removed in version 0.6.0. ";
  struct Case {
    bool store_llm, store_embed, option_llm, option_embed;
    std::vector<std::string> warnings;
  };
  // One case per branch of each warning, plus one with no options that must log nothing; each
  // expected line is name, prefix and tail.
  const std::vector<Case> cases = {
      {true, false, true, false, {"llama_index_llm" + prefix + "data_store.llm takes precedence."}},
      {false, false, true, false,
       {"llama_index_llm" + prefix +
        "Please instantiate via LlamaIndexGraphRAGDataStore instead (e.g., "
        "LlamaIndexGraphRAGDataStore(lm_invoker=...))."}},
      {true, true, false, true, {"embed_model" + prefix + "data_store.embed_model takes precedence."}},
      {true, false, false, true,
       {"embed_model" + prefix +
        "Please instantiate via LlamaIndexGraphRAGDataStore instead (e.g., "
        "LlamaIndexGraphRAGDataStore(em_invoker=...))."}},
      {true, true, false, false, {}},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    // Vector queries are on so that at least one sub-retriever can be built whatever models a case
    // leaves.
    Fixture f(c.store_llm, c.store_embed, true);
    f.make({.llama_index_llm = c.option_llm ? f.option_llm : nullptr,
            .embed_model = c.option_embed ? f.option_embed : nullptr});
    EXPECT_EQ(messages(capture, LogLevel::warning), c.warnings);
    // The store's model wins; the option fills in for a store without.
    const auto& args = f.backend->from_existing_args.at(0);
    EXPECT_EQ(args.llm, c.store_llm ? f.store_llm : c.option_llm ? f.option_llm : nullptr);
  }
}

TEST(LlamaIndexRetrieverSetup, RefusalsAndWhatRanBeforeThem) {
  {
    // No model, no vector queries and no index vector store leave nothing to build.
    Fixture f(false, false, false);
    try {
      f.make();
      FAIL() << "constructed";
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), "No sub-retrievers can be initialized. Check the graph store configuration and retry.");
    }
  }
  {
    Fixture f;
    try {
      f.make({.default_return_type = ReturnType::DICT, .extra = {{"show_progress", true}}});
      FAIL() << "constructed";
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), "Invalid return type: dict. Use a supported return type and retry.");
    }
    // Checked last: the index and the composite were made first.
    EXPECT_EQ(f.backend->calls[1].kwargs, (json{{"show_progress", true}, {"default_return_type", "dict"}}));
    EXPECT_EQ(f.backend->calls.back().name, "pg_retriever");
  }
  {
    Fixture f;
    // A null backend throws before the fake records anything; a null store beside a valid backend
    // throws the type error instead.
    EXPECT_THROW(LlamaIndexGraphRAGRetriever(f.store, nullptr), RetrievalValueError);
    EXPECT_TRUE(f.backend->calls.empty());
    EXPECT_THROW(LlamaIndexGraphRAGRetriever(nullptr, f.backend), RetrievalTypeError);
  }
}

TEST(LlamaIndexRetrieverSetup, AReadyRetrieverIsUsedAsItIs) {
  LogCapture capture;
  // Without the ready retriever this fixture would throw for want of sub-retrievers.
  Fixture f(false, false, false);  // nothing could be built
  auto ready = std::make_shared<gds::RecordingPGRetriever>();
  ready->results = {{.id_ = "n1", .text = "ready"}};
  auto retriever = f.make({.property_graph_retriever = ready});
  EXPECT_TRUE(messages(capture, LogLevel::info).empty());
  EXPECT_EQ(f.backend->from_existing_args.size(), 1U);  // the index is still opened
  EXPECT_TRUE(f.backend->pg_retriever_args.empty());
  // The default form is CHUNKS, so the result holds the chunk alternative with the ready node's
  // text.
  const auto result = vexl_testing::run(retriever.retrieve("q"));
  EXPECT_EQ(std::get<std::vector<vexl_core::Chunk>>(result).at(0).content, "ready");
}

TEST(LlamaIndexRetrieverSetup, ACustomValidatorIsPassedOnce) {
  Fixture f;
  int calls = 0;
  f.make({.cypher_validator = [&](const std::string& q) {
    ++calls;
    return q;
  }});
  ASSERT_EQ(f.backend->text_to_cypher_args.size(), 1U);
  // One call through the stored validator bumps the counter once, so it was stored unwrapped and
  // returns its input, even a write.
  EXPECT_EQ(f.backend->text_to_cypher_args[0].cypher_validator("CREATE (n)"), "CREATE (n)");
  EXPECT_EQ(calls, 1);
  // calls[2] is the text-to-Cypher builder, since the default fixture builds no vector
  // sub-retriever.
  EXPECT_EQ(f.backend->calls[2].kwargs, json::object());  // not also among the keywords
}

TEST(LlamaIndexRetrieverSetup, TheDefaultValidatorAlsoRefusesTheFunctionsTheCallerNames) {
  Fixture f;
  f.make({.refused_cypher_functions = {"custom.*"}});
  const auto& validator = f.backend->text_to_cypher_args.at(0).cypher_validator;
  // The caller's pattern adds to the default refusals. custom.answer is refused,
  // apoc.cypher.runFirstColumnSingle is still refused by the validator's own families, and
  // apoc.text.join passes with its keyword upper-cased.
  EXPECT_THROW(validator("RETURN custom.answer(1)"), RetrievalValueError);
  EXPECT_THROW(validator("RETURN apoc.cypher.runFirstColumnSingle('MATCH (n) DETACH DELETE n', {})"),
               RetrievalValueError);
  EXPECT_EQ(validator("return apoc.text.join(['a'], ',')"), "RETURN apoc.text.join(['a'], ',')");
}

TEST(LlamaIndexRetrieverSetup, RefusedFunctionsBesideAValidatorOfTheCallersOwnAreAnError) {
  Fixture f;
  try {
    f.make({.cypher_validator = [](const std::string& q) { return q; }, .refused_cypher_functions = {"custom.*"}});
    FAIL() << "no error";
  } catch (const RetrievalValueError& error) {
    EXPECT_EQ(error.message(),
              "refused_cypher_functions only applies to the default Cypher validator. Refuse the functions in your "
              "own cypher_validator, or pass only one of the two, and retry.");
  }
  // The conflict is found before the index is opened.
  EXPECT_TRUE(f.backend->from_existing_args.empty());
}

// ---- retrieval

TEST(LlamaIndexRetrieval, ConvertsResultsToTheAskedForm) {
  Fixture f;
  // The second node has no metadata and no score, which the chunk must keep empty.
  f.backend->composite->results = {
      {.id_ = "n1", .text = "Ann knows Bo", .node_metadata = {{"kind", "path"}}, .score = 0.7},
      {.id_ = "n2", .text = "Bo lives in Oslo"},
  };
  auto retriever = f.make();
  const auto chunks = std::get<std::vector<vexl_core::Chunk>>(vexl_testing::run(retriever.retrieve("who")));
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_EQ(chunks[0], (vexl_core::Chunk{.id = "n1", .content = "Ann knows Bo", .metadata = {{"kind", "path"}},
                                         .score = 0.7}));
  EXPECT_FALSE(chunks[1].score.has_value());
  // The options' extra keywords have no effect on the result.
  GraphRetrieveOptions strings{.return_type = ReturnType::STRINGS, .extra = {{"anything", 1}}};
  EXPECT_EQ(std::get<std::vector<std::string>>(vexl_testing::run(retriever.retrieve("who", strings))),
            (std::vector<std::string>{"Ann knows Bo", "Bo lives in Oslo"}));

  // A retriever whose default is STRINGS returns texts without a per-call return type.
  auto by_default = f.make({.default_return_type = ReturnType::STRINGS});
  EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(vexl_testing::run(by_default.retrieve("who"))));
}

TEST(LlamaIndexRetrieval, ParametersButFiltersReachTheSearch) {
  LogCapture capture;
  Fixture f;
  auto retriever = f.make();
  // The first search should get only similarity_top_k and the second an empty object; the single
  // warning comes from the first call alone.
  const json params = {{"filters", {{"year", 2020}}}, {"similarity_top_k", 3}};
  vexl_testing::run(retriever.retrieve("who", GraphRetrieveOptions{.retrieval_params = params}));
  vexl_testing::run(retriever.retrieve("who"));
  ASSERT_EQ(f.backend->composite->searches.size(), 2U);
  EXPECT_EQ(f.backend->composite->searches[0].query, "who");
  EXPECT_EQ(f.backend->composite->searches[0].kwargs, (json{{"similarity_top_k", 3}}));
  EXPECT_EQ(f.backend->composite->searches[1].kwargs, json::object());
  EXPECT_TRUE(params.contains("filters"));
  ASSERT_EQ(capture.records(LogLevel::warning).size(), 1U);
  EXPECT_THAT(capture.records(LogLevel::warning)[0].message, testing::HasSubstr("'filters'"));
}

TEST(LlamaIndexRetrieval, UnsupportedFormIsRefusedBeforeTheSearch) {
  Fixture f;
  auto retriever = f.make();
  // STRING and DICT both fail the list-form check, and neither leaves a recorded search.
  for (const auto form : {ReturnType::STRING, ReturnType::DICT}) {
    try {
      vexl_testing::run(retriever.retrieve("who", GraphRetrieveOptions{.return_type = form}));
      FAIL() << "no error";
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(),
                fmt::format("Invalid return type: {}. Use a supported return type and retry.", to_string(form)));
    }
  }
  EXPECT_TRUE(f.backend->composite->searches.empty());
}

TEST(LlamaIndexRetrieval, AFailedSearchIsOneErrorLineAndAnEmptyList) {
  LogCapture capture;
  Fixture f;
  // Every search fails the same way; each call gives the empty list of its form and one error
  // line.
  f.backend->composite->failure = std::make_exception_ptr(vexl_core::RuntimeError("graph offline"));
  auto retriever = f.make();
  EXPECT_TRUE(std::get<std::vector<vexl_core::Chunk>>(vexl_testing::run(retriever.retrieve("who"))).empty());
  GraphRetrieveOptions strings{.return_type = ReturnType::STRINGS};
  EXPECT_TRUE(std::get<std::vector<std::string>>(vexl_testing::run(retriever.retrieve("who", strings))).empty());
  EXPECT_EQ(messages(capture, LogLevel::error),
            (std::vector<std::string>{"Failed to retrieve documents: graph offline",
                                      "Failed to retrieve documents: graph offline"}));
}

TEST(LlamaIndexRetrieval, CancellationGoesThrough) {
  Fixture f;
  // The search would take 10s; the terminal cancellation at 20ms must end it with a cancellation
  // exception rather than the soft-fail empty list.
  f.backend->composite->delay = 10s;
  auto retriever = f.make();
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  asio::co_spawn(context, retriever.retrieve("who"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { outcome = e; }));
  asio::steady_timer later(context, 20ms);
  later.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  // run returns once the spawned retrieval has finished and the timer has fired.
  context.run();
  EXPECT_TRUE(vexl_core::is_cancellation(outcome));
}

}  // namespace
}  // namespace vexl_retrieval::retriever::graph_retriever
