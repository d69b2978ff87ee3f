/*
 * Maps each graph-retriever enumeration to its text through one small fixed table per enum,
 * searched linearly in both directions. `to_string` returns an empty view for a value that is not
 * in its table. `from_string` returns nothing for text that matches no entry exactly, case
 * included.
 */
#include "vexl_retrieval/retriever/graph_retriever/constants.hpp"

#include <array>
#include <utility>

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

constexpr std::array<std::pair<ReturnType, std::string_view>, 4> kReturnTypes = {{
    {ReturnType::CHUNKS, "chunks"},
    {ReturnType::STRINGS, "strings"},
    {ReturnType::STRING, "string"},
    {ReturnType::DICT, "dict"},
}};

constexpr std::array<std::pair<LightRAGRetrievalSection, std::string_view>, 3> kSections = {{
    {LightRAGRetrievalSection::ENTITIES, "-----Entities(KG)-----"},
    {LightRAGRetrievalSection::RELATIONSHIPS, "-----Relationships(KG)-----"},
    {LightRAGRetrievalSection::DOCUMENT_CHUNKS, "-----Document Chunks(DC)-----"},
}};

// Linear scan of three or four entries. A value not in the table, such as an integer cast to the
// enum, gives an empty view.
template <class Enum, std::size_t N>
std::string_view text_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [member, text] : table) {
    if (member == value) return text;
  }
  return {};
}

// Compares exactly, so "Chunks" does not find CHUNKS and any unknown text gives nothing rather
// than a default member.
template <class Enum, std::size_t N>
std::optional<Enum> member_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                              std::string_view text) {
  for (const auto& [member, member_text] : table) {
    if (member_text == text) return member;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ReturnType value) { return text_of(kReturnTypes, value); }
std::string_view to_string(LightRAGRetrievalSection value) { return text_of(kSections, value); }

// Only these two enums have a definition of `from_string` here, each reading its own table.
template <>
std::optional<ReturnType> from_string<ReturnType>(std::string_view text) {
  return member_of(kReturnTypes, text);
}

template <>
std::optional<LightRAGRetrievalSection> from_string<LightRAGRetrievalSection>(std::string_view text) {
  return member_of(kSections, text);
}

}  // namespace vexl_retrieval::retriever::graph_retriever
