/*
 * Searches a child store by vector and replaces matching children with their parent chunks. Each
 * child's metadata field supplies a parent id. The distinct ids are fetched from the parent
 * store's fulltext capability in one filtered call. The merged result keeps the children's rank
 * order: each parent takes the place of its first child, and children with no fetched parent stay
 * as they are. An optional cap then truncates the merged list.
 */
#include "vexl_retrieval/retriever/parent_document_retriever.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

using vexl_core::Chunk;
using vexl_datastore::CapabilityType;

ParentDocumentRetriever::ParentDocumentRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> child_data_store,
                                                 std::shared_ptr<vexl_datastore::BaseDataStore> parent_data_store,
                                                 Options options)
    : VectorRetriever(std::move(child_data_store)) {
  if (!parent_data_store) {
    throw RetrievalTypeError("The parent data store is invalid. Pass a valid data store and retry.");
  }
  // Parents are fetched through fulltext retrieval with an id filter, so the parent store must
  // have that capability.
  if (!parent_data_store->registered_capabilities().contains(CapabilityType::FULLTEXT)) {
    throw RetrievalValueError(fmt::format(
        "`parent_data_store` must have fulltext capability registered. Registered capabilities: {}. Use a data store "
        "that supports the required capability and retry.",
        parent_data_store->registered_capabilities().to_string()));
  }
  // A negative cap would drop results from the end instead of capping.
  if (options.parent_top_k && *options.parent_top_k < 0) {
    throw RetrievalValueError("`parent_top_k` must not be negative. Pass zero, a positive integer or none and retry.");
  }
  parent_data_store_ = std::move(parent_data_store);
  parent_metadata_field_ = std::move(options.parent_metadata_field);
  // Without a set, the default set of blank id strings is used; a parent id in the set counts as
  // no parent.
  blank_id_str_set_ = options.blank_id_str_set ? std::move(*options.blank_id_str_set) : DEFAULT_BLANK_ID_STR_SET;
  filter_key_id_ = std::move(options.filter_key_id);
  // The cap applies to the merged result, not to the child search.
  parent_top_k_ = options.parent_top_k;
}

vexl_core::awaitable<std::vector<Chunk>> ParentDocumentRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                   RetrieveOptions options) {
  // The child search runs through the base query search on the vector capability, with all the
  // caller's options.
  auto search = _query_search(CapabilityType::VECTOR, std::move(query), std::move(options));
  auto children = co_await std::move(search);
  // No children means there is nothing to fetch parents for.
  if (children.empty()) co_return std::vector<Chunk>{};

  auto [parent_ids_in_order, parent_ids] = _extract_parent_ids(children);
  // No child carries a valid parent id, so the children are returned as found, without a parent
  // fetch.
  if (parent_ids.empty()) co_return children;

  auto fetch = _retrieve_parent_chunks_map(std::move(parent_ids));
  auto parent_chunk_map = co_await std::move(fetch);
  auto result = _build_result_chunks(std::move(children), parent_ids_in_order, std::move(parent_chunk_map));
  // For example, cap 2 on a merged list of three keeps the first two; cap 0 empties it.
  if (parent_top_k_ && result.size() > static_cast<std::size_t>(*parent_top_k_)) {
    result.resize(static_cast<std::size_t>(*parent_top_k_));
  }
  co_return result;
}

std::pair<std::vector<std::optional<std::string>>, std::vector<std::string>>
ParentDocumentRetriever::_extract_parent_ids(const std::vector<Chunk>& child_chunks) const {
  // `in_order` has one entry per child, with nullopt where there is no valid id; `distinct` lists
  // each id once, in first-seen order.
  std::vector<std::optional<std::string>> in_order;
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  in_order.reserve(child_chunks.size());
  for (const auto& child : child_chunks) {
    const auto& metadata = child.metadata;
    // Metadata that is not an object is treated as having no parent field.
    auto found = metadata.is_object() ? metadata.find(parent_metadata_field_) : metadata.end();
    if (found == metadata.end() || !_is_valid_parent_id(*found)) {
      in_order.emplace_back(std::nullopt);
      continue;
    }
    const auto& id = found->get_ref<const std::string&>();
    in_order.emplace_back(id);
    // For example, parent ids p1, none, p1, p2 give in_order [p1, none, p1, p2] and distinct [p1,
    // p2].
    if (seen.insert(id).second) distinct.push_back(id);
  }
  return {std::move(in_order), std::move(distinct)};
}

bool ParentDocumentRetriever::_is_valid_parent_id(const nlohmann::ordered_json& parent_id) const {
  // Only strings count; a number or null in the field, or a string in the blank set, means no
  // parent.
  return parent_id.is_string() && !blank_id_str_set_.contains(parent_id.get_ref<const std::string&>());
}

vexl_core::awaitable<std::unordered_map<std::string, Chunk>> ParentDocumentRetriever::_retrieve_parent_chunks_map(
    std::vector<std::string> parent_ids) {
  // One fetch covers all distinct ids, with no query text and no options.
  std::optional<vexl_datastore::Filter> id_filter = vexl_datastore::in_(filter_key_id_, std::move(parent_ids));
  auto fetch = parent_data_store_->fulltext().retrieve(std::nullopt, std::move(id_filter), std::nullopt);
  auto parents = co_await std::move(fetch);
  std::unordered_map<std::string, Chunk> by_id;
  // If an id appears twice in the parent results, the last chunk returned is kept.
  for (auto& parent : parents) by_id.insert_or_assign(parent.id, std::move(parent));
  co_return by_id;
}

std::vector<Chunk> ParentDocumentRetriever::_build_result_chunks(
    std::vector<Chunk> child_chunks, const std::vector<std::optional<std::string>>& parent_ids_in_order,
    std::unordered_map<std::string, Chunk> parent_chunk_map) const {
  // Both lists come from `_extract_parent_ids` and are aligned by index.
  if (child_chunks.size() != parent_ids_in_order.size()) {
    throw RetrievalValueError("Every child chunk needs one parent id entry. Pass aligned lists and retry.");
  }
  std::unordered_set<std::string> emitted_parents;
  std::unordered_set<std::string> emitted_children;
  std::vector<Chunk> result;
  for (std::size_t i = 0; i < child_chunks.size(); ++i) {
    const auto& parent_id = parent_ids_in_order[i];
    // A child whose parent has already been emitted is dropped entirely.
    const bool parent_emitted = parent_id && emitted_parents.contains(*parent_id);
    // An empty-string id is skipped here even when it is not in the blank set.
    if (parent_id && !parent_id->empty() && !parent_emitted) {
      if (auto found = parent_chunk_map.find(*parent_id); found != parent_chunk_map.end()) {
        // Each parent is emitted once, so it can be moved out.
        result.push_back(std::move(found->second));
        emitted_parents.insert(*parent_id);
        continue;
      }
    }
    // A child is kept when it has no parent id or its parent was not fetched; a repeated child id
    // is emitted only once. For example, children c1(p1), c2(p1), c3(none), c4(p9, not fetched)
    // give [P1, c3, c4].
    if (!parent_emitted && emitted_children.insert(child_chunks[i].id).second) {
      result.push_back(std::move(child_chunks[i]));
    }
  }
  return result;
}

}  // namespace vexl_retrieval::retriever
