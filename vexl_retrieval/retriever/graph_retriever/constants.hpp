#pragma once
// The names and values the graph retrievers share: the result forms, the
// section markers of a LightRAG context string, and the Graphiti defaults.
//
// Each enumeration member stands for its text: `to_string` gives it,
// `from_string` reads it back, and a member compares equal to its text.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexl_retrieval::retriever::graph_retriever {

// The form of a graph retriever's result; each retriever says which it takes.
enum class ReturnType {
  CHUNKS,   // "chunks": a list of chunks, one per retrieved item
  STRINGS,  // "strings": the content texts of the retrieved items
  STRING,   // "string": one text produced as a whole
  DICT,     // "dict": the parsed result with "chunks", "nodes" and "edges"
};

// The markers that head the sections of a LightRAG context string, in order.
enum class LightRAGRetrievalSection {
  ENTITIES,         // "-----Entities(KG)-----"
  RELATIONSHIPS,    // "-----Relationships(KG)-----"
  DOCUMENT_CHUNKS,  // "-----Document Chunks(DC)-----"
};

std::string_view to_string(ReturnType value);
std::string_view to_string(LightRAGRetrievalSection value);

// The member whose text is `text`, or nothing.
template <class Enum>
std::optional<Enum> from_string(std::string_view text);
template <>
std::optional<ReturnType> from_string<ReturnType>(std::string_view text);
template <>
std::optional<LightRAGRetrievalSection> from_string<LightRAGRetrievalSection>(std::string_view text);

inline bool operator==(ReturnType value, std::string_view text) { return to_string(value) == text; }
inline bool operator==(LightRAGRetrievalSection value, std::string_view text) { return to_string(value) == text; }

struct GraphitiRetrieverConfig {
  GraphitiRetrieverConfig() = delete;

  static constexpr std::size_t DEFAULT_NUM_RESULTS = 5;
};

// The pieces of the Graphiti retriever's one-string result.
struct GraphitiRetrieverSeparators {
  GraphitiRetrieverSeparators() = delete;

  static constexpr std::string_view FACTS = "-----Facts(KG)-----";
  static constexpr std::string_view EPISODES = "-----Episodes-----";
  static constexpr std::string_view SECTION = "\n\n";
  static constexpr std::string_view FACT = "\n\n";
  static constexpr std::string_view EPISODE = "\n\n";
};

}  // namespace vexl_retrieval::retriever::graph_retriever
