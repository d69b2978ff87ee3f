/*
 * Tests the graph retrievers' shared constants and the base contract. The constant tests
 * round-trip every enumeration member through its text and check that near-miss text reads as
 * nothing. The contract test drives both `retrieve` forms through a subclass that delegates to the
 * base retrieval, showing that the error comes from awaiting, not from calling.
 */
#include "vexl_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/graph_retriever/constants.hpp"
#include "vexl_testing/run.hpp"

namespace {

using namespace vexl_retrieval::retriever::graph_retriever;
using vexl_retrieval::RetrievalNotImplementedError;

TEST(GraphRetrieverConstants, MembersReadAndCompareAsTheirText) {
  struct Case {
    ReturnType member;
    std::string text;
  };
  // Each of the four result forms is checked three ways: to text, back from text, and by the mixed
  // enum-to-text comparison.
  for (const auto& c : std::vector<Case>{{ReturnType::CHUNKS, "chunks"},
                                         {ReturnType::STRINGS, "strings"},
                                         {ReturnType::STRING, "string"},
                                         {ReturnType::DICT, "dict"}}) {
    EXPECT_EQ(to_string(c.member), c.text);
    EXPECT_EQ(from_string<ReturnType>(c.text), c.member);
    EXPECT_TRUE(c.member == c.text);
  }
  struct SectionCase {
    LightRAGRetrievalSection member;
    std::string text;
  };
  for (const auto& c : std::vector<SectionCase>{
           {LightRAGRetrievalSection::ENTITIES, "-----Entities(KG)-----"},
           {LightRAGRetrievalSection::RELATIONSHIPS, "-----Relationships(KG)-----"},
           {LightRAGRetrievalSection::DOCUMENT_CHUNKS, "-----Document Chunks(DC)-----"}}) {
    EXPECT_EQ(to_string(c.member), c.text);
    EXPECT_EQ(from_string<LightRAGRetrievalSection>(c.text), c.member);
    EXPECT_TRUE(c.member == c.text);
  }
  // Case and spelling must match exactly; a wrong text gives nothing, never some member.
  EXPECT_EQ(from_string<ReturnType>("Chunks"), std::nullopt);
  EXPECT_EQ(from_string<ReturnType>("list"), std::nullopt);
  EXPECT_EQ(from_string<LightRAGRetrievalSection>("-----entities(KG)-----"), std::nullopt);
  EXPECT_FALSE(ReturnType::DICT == "chunks");
}

TEST(GraphRetrieverConstants, GraphitiDefaultsAndSeparators) {
  EXPECT_EQ(GraphitiRetrieverConfig::DEFAULT_NUM_RESULTS, 5u);
  EXPECT_EQ(GraphitiRetrieverSeparators::FACTS, "-----Facts(KG)-----");
  EXPECT_EQ(GraphitiRetrieverSeparators::EPISODES, "-----Episodes-----");
  EXPECT_EQ(GraphitiRetrieverSeparators::SECTION, "\n\n");
  EXPECT_EQ(GraphitiRetrieverSeparators::FACT, "\n\n");
  EXPECT_EQ(GraphitiRetrieverSeparators::EPISODE, "\n\n");
}

// An implementation that hands the work to the contract's own operation.
class DelegatingRetriever : public BaseGraphRAGRetriever {
 public:
  // Counts calls to the override, so the test can show each `retrieve` form reaches it exactly
  // once.
  int calls = 0;

 protected:
  vexl_core::awaitable<GraphRetrieveResult> _retrieve(std::string query, GraphRetrieveOptions options) override {
    ++calls;
    return BaseGraphRAGRetriever::_retrieve(std::move(query), std::move(options));
  }
};

TEST(BaseGraphRAGRetriever, RaisesNotImplementedWhenAwaitedNotWhenCalled) {
  DelegatingRetriever retriever;
  for (int form = 0; form < 2; ++form) {
    // The base retrieval never reads these values; they show that filled-in options do not change
    // the outcome.
    GraphRetrieveOptions options{.retrieval_params = {{"num_results", 3}}, .return_type = ReturnType::DICT};
    // Creating the awaitable must not throw; the error has to surface inside `run`.
    auto pending = form == 0 ? retriever.retrieve("q") : retriever.retrieve("q", options);
    try {
      vexl_testing::run(std::move(pending));
      ADD_FAILURE() << "no error";
    } catch (const RetrievalNotImplementedError& error) {
      // The base raises the error without text, so it carries the default message.
      EXPECT_EQ(error.message(), RetrievalNotImplementedError::default_message);
    }
  }
  // One call per form, two forms.
  EXPECT_EQ(retriever.calls, 2);
}

}  // namespace
