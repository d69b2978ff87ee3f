#pragma once
// The PII resolver contract: the pluggable part of PII-aware retrieval that
// keeps personal data out of the search text and puts it back into the
// chunks returned.
//
// With each query the caller hands over an entity map (entity in clear text
// -> token); every stored chunk carries its own token map (token -> entity)
// in its metadata. A resolver detects nothing by itself.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"

namespace vexl_retrieval::retriever::pii_resolver {

// Entity in clear text -> token ("Ann Lee" -> "<PERSON_1>"), in the caller's
// order, which decides between entities of equal length.
using EntityMap = nlohmann::ordered_map<std::string, std::string>;

// The answer for one query.
struct AnonymizationResult {
  // The text to search with: tokens in place of entities, or the query as is.
  std::string anonymized_query = {};
  // The entities to filter on.
  std::vector<std::string> pii_entities = {};

  friend bool operator==(const AnonymizationResult&, const AnonymizationResult&) = default;
};

class BasePIIResolver {
 public:
  virtual ~BasePIIResolver() = default;

  // The search text and the entities of `query`. A true `is_masked` says the
  // query holds tokens already. The base version raises
  // `RetrievalNotImplementedError` when awaited.
  virtual vexl_core::awaitable<AnonymizationResult> process_query(std::string query, EntityMap pii_map,
                                                                  bool is_masked) = 0;
  vexl_core::awaitable<AnonymizationResult> process_query(std::string query, EntityMap pii_map) {
    return process_query(std::move(query), std::move(pii_map), false);
  }

  // `chunk` with its entities restored. May fail; the PII-aware retriever
  // then keeps the chunk as it was. The base version raises
  // `RetrievalNotImplementedError` when awaited.
  virtual vexl_core::awaitable<vexl_core::Chunk> deanonymize_chunk(vexl_core::Chunk chunk) = 0;

 protected:
  BasePIIResolver() = default;
  BasePIIResolver(const BasePIIResolver&) = default;
  BasePIIResolver& operator=(const BasePIIResolver&) = default;
};

}  // namespace vexl_retrieval::retriever::pii_resolver
