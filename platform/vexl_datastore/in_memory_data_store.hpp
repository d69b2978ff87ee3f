#pragma once
// The embedded default store: chunks held in memory, searched by vector,
// fulltext and hybrid search, with metadata filters on every search.
//
// - Vector search: cosine similarity between the query's embedding (from the
//   store's embedding invoker) and each chunk's embedding.
// - Fulltext search: BM25 over the word tokens of the contents (case, accents
//   and width folded; see vexl_inference/text_tokens.hpp). Each distinct query
//   word counts once. Without a query, the filter alone selects chunks: every
//   match comes back, in insertion order and without a score, unless the
//   options set a limit. A query without words finds nothing.
// - Hybrid search: the vector and fulltext rankings fused by weighted
//   reciprocal rank (weight / (rank_constant + rank), ranks from 1).
//
// Ranked searches return the `limit` best chunks (DEFAULT_TOP_K when no
// options are given), best first, ties in insertion order, with their scores
// set; `order_by` then reorders them by a field (see filters.hpp for field
// names; chunks without the field come last). Further keywords are accepted
// and ignored. Adding a chunk whose id is stored replaces it.

#include <cstddef>
#include <memory>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_datastore/data_store.hpp"
#include "vexl_inference/em_invoker.hpp"

namespace vexl_datastore {

struct InMemoryDataStoreOptions {
  // Null: a `HashingEMInvoker` with its defaults.
  std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker = {};
  double bm25_k1 = 1.2;
  double bm25_b = 0.75;
  double hybrid_vector_weight = 1.0;
  double hybrid_fulltext_weight = 1.0;
  double hybrid_rank_constant = 60.0;
};

class InMemoryDataStore : public BaseDataStore {
 public:
  // Raises `DataStoreValueError` for negative BM25 or fusion parameters.
  explicit InMemoryDataStore(InMemoryDataStoreOptions options = {});
  ~InMemoryDataStore() override;

  // Embeds the contents with the store's invoker, then adds the chunks.
  // Nothing is added when the embedding fails.
  vexl_core::awaitable<void> add_chunks(std::vector<vexl_core::Chunk> chunks);
  // Adds chunks with embeddings made elsewhere, one per chunk, all of the
  // store's dimension; raises `DataStoreValueError` (adding nothing) otherwise.
  void add_chunks(std::vector<vexl_core::Chunk> chunks, std::vector<vexl_inference::Vector> embeddings);

  std::size_t size() const noexcept;
  const std::shared_ptr<vexl_inference::BaseEMInvoker>& em_invoker() const noexcept;

  std::string class_name() const override { return "InMemoryDataStore"; }

  struct Index;

 private:
  std::shared_ptr<Index> index_;
};

}  // namespace vexl_datastore
