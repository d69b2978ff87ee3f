#pragma once
// Vector search by the embedding of a multimodal query: a text, an
// attachment (an image, ...) or several of them fused into one query.
//
// Only a store whose vector capability has an embedding invoker that embeds
// attachments besides text is accepted. Per query, the store's own invoker
// embeds the query once, `top_k` becomes the result limit, the store's
// `vector().retrieve_by_vector` gets the vector, the filter and the extra
// keywords, and with a `threshold` only chunks scored at least that high are
// kept. A list of queries is answered concurrently, in input order; an empty
// list makes no call.
//
// The retriever sets the store's `vector`, `filters` and `options` itself:
// an extra keyword with one of those names (or with the name of a retrieve
// option) raises `RetrievalTypeError` before anything is embedded.

#include <memory>
#include <string_view>
#include <vector>

#include "vexl_inference/em_invoker.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

namespace vexl_retrieval::retriever {

inline constexpr std::string_view NOT_MULTIMODAL_ERROR =
    "The data store is not multimodal. Use a multimodal data store and retry.";

class MultimodalVectorRetriever : public VectorRetriever {
 public:
  // The vector retriever's checks first, then `_validate_store`.
  explicit MultimodalVectorRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store);

  // Raises `RetrievalValueError(NOT_MULTIMODAL_ERROR)` unless the store has
  // the vector capability and its invoker supports at least one attachment
  // kind; `RetrievalTypeError` for a null store.
  static void _validate_store(const std::shared_ptr<vexl_datastore::BaseDataStore>& data_store);

  vexl_core::awaitable<std::vector<vexl_core::Chunk>> retrieve(vexl_inference::EMContent query,
                                                               RetrieveOptions options);
  vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> retrieve(
      std::vector<vexl_inference::EMContent> queries, RetrieveOptions options);
  // Without options (no default argument: see `RetrieveOptions`).
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> retrieve(vexl_inference::EMContent query);
  vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> retrieve(
      std::vector<vexl_inference::EMContent> queries);

 protected:
  // One query: embed, then search by the vector.
  virtual vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(vexl_inference::EMContent query,
                                                                               RetrieveOptions options);
  // One `_retrieve_single` per query, all at once, results in input order.
  virtual vexl_core::awaitable<std::vector<std::vector<vexl_core::Chunk>>> _retrieve_batch(
      std::vector<vexl_inference::EMContent> queries, RetrieveOptions options);

  // A text query reached through a base-class reference is embedded like any
  // other content; no query at all reaches the invoker as an empty content,
  // which it refuses.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(std::optional<std::string> query,
                                                                       RetrieveOptions options) override;
  using VectorRetriever::_retrieve_batch;
};

}  // namespace vexl_retrieval::retriever
