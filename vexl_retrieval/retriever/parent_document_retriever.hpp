#pragma once
// Answers a query with the parent chunks of the small child chunks that match
// it.
//
// Children live in a store with the vector capability, each naming its parent
// in a metadata field ("parent_chunk" by default); parents live in a store
// with the fulltext capability. Per query: one vector search for children
// (the caller's filter, `top_k`, `threshold` and extra keywords apply to it
// only), then one filter-only fulltext call for every named parent
// (`in_(filter_key_id, ids)`). Each parent comes back once, at the place of
// its best-ranked child; a child whose parent is not found stands in for it.
// Without any parent id the children come back as found. `parent_top_k` caps
// the result.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"

namespace vexl_retrieval::retriever {

inline constexpr std::string_view DEFAULT_PARENT_METADATA_FIELD = "parent_chunk";
// Placeholder values that never count as a parent id.
inline const std::set<std::string, std::less<>> DEFAULT_BLANK_ID_STR_SET{"-", "", " "};
inline constexpr std::string_view DEFAULT_FILTER_KEY_ID = "_id";

struct ParentDocumentRetrieverOptions {
  std::string parent_metadata_field = std::string(DEFAULT_PARENT_METADATA_FIELD);
  // None: `DEFAULT_BLANK_ID_STR_SET`. An empty set makes every string an id.
  std::optional<std::set<std::string, std::less<>>> blank_id_str_set = {};
  // The parent-store field matched against the parent ids.
  std::string filter_key_id = std::string(DEFAULT_FILTER_KEY_ID);
  // The most chunks returned; none for no cap.
  std::optional<int> parent_top_k = {};
};

class ParentDocumentRetriever : public VectorRetriever {
 public:
  using Options = ParentDocumentRetrieverOptions;

  // In order: the child store's checks (null: `RetrievalTypeError`; no vector
  // capability: `RetrievalValueError`), a null parent store
  // (`RetrievalTypeError`), a parent store without the fulltext capability
  // (`RetrievalValueError`), a negative `parent_top_k` (`RetrievalValueError`).
  ParentDocumentRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> child_data_store,
                          std::shared_ptr<vexl_datastore::BaseDataStore> parent_data_store, Options options = {});

  const std::shared_ptr<vexl_datastore::BaseDataStore>& parent_data_store() const noexcept { return parent_data_store_; }
  const std::string& parent_metadata_field() const noexcept { return parent_metadata_field_; }
  const std::set<std::string, std::less<>>& blank_id_str_set() const noexcept { return blank_id_str_set_; }
  const std::string& filter_key_id() const noexcept { return filter_key_id_; }
  std::optional<int> parent_top_k() const noexcept { return parent_top_k_; }

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(std::optional<std::string> query,
                                                                       RetrieveOptions options) override;

  // Per child, its parent id or none; and the distinct ids in first-seen order.
  std::pair<std::vector<std::optional<std::string>>, std::vector<std::string>> _extract_parent_ids(
      const std::vector<vexl_core::Chunk>& child_chunks) const;
  // A string outside the blank set, taken as written (no trimming).
  bool _is_valid_parent_id(const nlohmann::ordered_json& parent_id) const;
  // One filter-only fulltext call; the parents by their own `id` (the later
  // of two with one id wins).
  vexl_core::awaitable<std::unordered_map<std::string, vexl_core::Chunk>> _retrieve_parent_chunks_map(
      std::vector<std::string> parent_ids);
  std::vector<vexl_core::Chunk> _build_result_chunks(
      std::vector<vexl_core::Chunk> child_chunks, const std::vector<std::optional<std::string>>& parent_ids_in_order,
      std::unordered_map<std::string, vexl_core::Chunk> parent_chunk_map) const;

 private:
  std::shared_ptr<vexl_datastore::BaseDataStore> parent_data_store_;
  std::string parent_metadata_field_;
  std::set<std::string, std::less<>> blank_id_str_set_;
  std::string filter_key_id_;
  std::optional<int> parent_top_k_;
};

}  // namespace vexl_retrieval::retriever
