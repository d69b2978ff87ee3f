#pragma once
// The resolver that reads each chunk's token map from its metadata.
//
// Anonymising: entities become their tokens, longest entity first (equal
// lengths in map order), as whole words only; case-sensitive, with Unicode
// word characters (letters, digits, "_"). An entity whose edge is not a word
// character is matched where a word character stands next to that edge, or,
// when there is no such place in the text, where none does. A token once put
// in is never matched again, and empty entities are ignored.
//
// Restoring: one left-to-right pass over the content; at each place the
// longest token of the chunk's map that starts there becomes its entity, and
// restored text is not searched again. Empty tokens are ignored. Entities and
// tokens are always inserted literally.

#include <string>
#include <string_view>

#include "vexl_retrieval/retriever/pii_resolver/base.hpp"

namespace vexl_retrieval::retriever::pii_resolver {

inline constexpr std::string_view DEFAULT_PII_METADATA_FIELD = "pii_map";

class MetadataPIIResolver : public BasePIIResolver {
 public:
  // `metadata_field`: the chunk metadata key of the token map.
  explicit MetadataPIIResolver(std::string metadata_field = std::string(DEFAULT_PII_METADATA_FIELD))
      : metadata_field(std::move(metadata_field)) {}

  std::string metadata_field;

  using BasePIIResolver::process_query;
  // Every non-empty key of `pii_map` is listed, whether or not it occurs in
  // the query. Text that is not valid UTF-8 raises `vexl_text::UnicodeError`.
  vexl_core::awaitable<AnonymizationResult> process_query(std::string query, EntityMap pii_map,
                                                          bool is_masked) override;

  // A chunk without a token map (or with an empty value) comes back as it
  // is; otherwise a new chunk with the same id, the restored content, a copy
  // of the metadata and no score. A value that is not an object of strings
  // raises `RetrievalTypeError`; the message quotes no token or entity.
  vexl_core::awaitable<vexl_core::Chunk> deanonymize_chunk(vexl_core::Chunk chunk) override;

 protected:
  // The anonymising step of `process_query`.
  std::string _anonymize_with_map(std::string_view query, const EntityMap& pii_map) const;
  // The restoring step of `deanonymize_chunk`: `content` with the tokens of
  // `token_map`, a JSON object, replaced by their entities.
  std::string _deanonymize_text(std::string_view content, const nlohmann::ordered_json& token_map) const;
};

}  // namespace vexl_retrieval::retriever::pii_resolver
