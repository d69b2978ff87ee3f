#pragma once
// Coarse-to-fine retrieval over levels (corpus, document, section, chunk...).
//
// Each level asks its own retriever for its `top_k`; a constrained level is
// narrowed, by `in_(filter_key, ids)`, to the ids kept by the level before it
// (PREVIOUS) or by every earlier level (ALL). A level keeps the results that
// reach its `score_threshold`, best first (unscored last, ties by id), cut to
// its `top_k`. The answer is the output level's list (the last level by
// default), cut again to `final_top_k` when set. A constrained level with no
// ids to go by ends the call with an empty list.
//
// The caller's `query_filter` is ANDed before every level's own clause; the
// caller's `top_k` and `threshold` are ignored (each level has its own); the
// other extra keywords reach every level retriever.
//
//   auto config = std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig{
//       .levels = {{.name = "document", .retriever = docs, .top_k = 20, .filter_key = "doc_id"},
//                  {.name = "chunk", .retriever = chunks, .top_k = 50, .filter_key = "parent_doc_id",
//                   .constrain_by = ConstraintMode::PREVIOUS, .score_threshold = 0.7}},
//       .final_top_k = 10});
//   config->validate();
//   HierarchicalRetriever retriever(config);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/chunk.hpp"
#include "vexl_datastore/filters.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"

namespace vexl_model {
class ModelSpec;
}  // namespace vexl_model

namespace vexl_retrieval::retriever {

// How a level is narrowed by the levels before it.
enum class ConstraintMode { ALL, PREVIOUS };

// "all", "previous".
std::string_view to_string(ConstraintMode mode) noexcept;

struct LevelConfig {
  using Retriever = BaseRetriever<std::vector<vexl_core::Chunk>>;

  // Unique within a configuration; keys the level's results and log lines.
  std::string name = {};
  // Null is accepted here; the level fails when it runs.
  std::shared_ptr<Retriever> retriever = {};
  // Asked of the retriever and the most the level keeps; greater than 0.
  int top_k = {};
  // The metadata field of this level's items that holds an earlier level's id.
  std::string filter_key = {};
  // None: unconstrained. Ignored on the first level.
  std::optional<ConstraintMode> constrain_by = {};
  std::optional<double> score_threshold = {};

  // The mode given as text: null gives none, "all" and "previous" their
  // members (exact case). Anything else raises `RetrievalValueError` whose
  // cause is the failed lookup.
  static std::optional<ConstraintMode> validate_constrain_by(const nlohmann::ordered_json& value);

  static const vexl_model::ModelSpec& spec();
  // A level from its fields as JSON ("constrain_by" as text) and its
  // retriever; raises `vexl_model::ValidationError` with one entry per fault.
  static LevelConfig from_json(const nlohmann::ordered_json& fields, std::shared_ptr<Retriever> retriever);
  // The fields as JSON, the retriever left out (null).
  nlohmann::ordered_json to_json() const;
};

struct HierarchicalRetrieverConfig {
  // In order of execution; at least one.
  std::vector<LevelConfig> levels = {};
  // The level whose results are returned; none: the last one.
  std::optional<std::string> output_level = {};
  // The most results returned; greater than 0 when set.
  std::optional<int> final_top_k = {};

  static const vexl_model::ModelSpec& spec();
  // Checks every field and level, then `validate_config`; raises
  // `vexl_model::ValidationError` with one entry per fault ("levels.1.top_k"),
  // a `RetrievalValueError` of a check travelling in its entry.
  void validate() const;
  // Unique level names (checked first), and an `output_level` that names a
  // level; raises `RetrievalValueError`.
  void validate_config() const;
};

class HierarchicalRetriever : public BaseRetriever<std::vector<vexl_core::Chunk>> {
 public:
  // Raises `RetrievalTypeError` for a null config and
  // `vexl_model::ValidationError` for an invalid one.
  explicit HierarchicalRetriever(std::shared_ptr<const HierarchicalRetrieverConfig> config);

  const HierarchicalRetrieverConfig& config() const noexcept { return *config_; }

 protected:
  // Raises `RetrievalValueError` for no query ("" passes) and
  // `RetrievalTypeError` for an extra keyword "query", "level",
  // "level_filter" or "constraint_ids", before any level runs.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_single(std::optional<std::string> query,
                                                                       RetrieveOptions options) override;

  using ResultsByLevel = std::map<std::string, std::vector<vexl_core::Chunk>, std::less<>>;

  // None when the level is unconstrained (always on the first level).
  std::optional<std::vector<std::string>> _determine_constraint_ids(const LevelConfig& level, std::size_t level_idx,
                                                                    const ResultsByLevel& results_by_level) const;
  std::optional<vexl_datastore::Filter> _build_level_filter(const std::optional<vexl_datastore::Filter>& base_filter,
                                                            const LevelConfig& level,
                                                            const std::optional<std::vector<std::string>>& constraint_ids) const;
  // `constraint_ids` only feeds the log line.
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _retrieve_level(
      const LevelConfig& level, std::optional<std::string> query, std::optional<vexl_datastore::Filter> level_filter,
      const std::optional<std::vector<std::string>>& constraint_ids, vexl_core::Kwargs kwargs);

 public:
  // Highest score first, unscored (or NaN) last, ties by id ascending, then
  // input order; the first `limit`.
  static std::vector<vexl_core::Chunk> _stable_sort_and_limit(std::vector<vexl_core::Chunk> chunks, int limit);

 private:
  std::shared_ptr<const HierarchicalRetrieverConfig> config_;
};

}  // namespace vexl_retrieval::retriever
