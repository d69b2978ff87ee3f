/*
 * Runs a chain of retrievers, one per configured level, where a level's search may be restricted
 * to IDs of chunks found by earlier levels. `_retrieve_single` walks the levels in order.
 * `_determine_constraint_ids` gathers the IDs from earlier results, `_build_level_filter` turns
 * them into an `in_` clause ANDed with the caller's filter, and `_retrieve_level` runs the level's
 * retriever, drops chunks below its threshold, and sorts and cuts to `top_k`. Results are kept by
 * level name, and the output level's list, cut to `final_top_k` when set, is returned.
 * Construction validates the config through a model spec whose after-hook shares
 * `check_level_names` with `validate_config`.
 */
#include "vexl_retrieval/retriever/hierarchical_retriever.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_model/types.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_model::Field;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// This order sets the order of the allowed values listed in error messages.
constexpr ConstraintMode CONSTRAINT_MODES[] = {ConstraintMode::ALL, ConstraintMode::PREVIOUS};

Json string_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

// Both the model check and `validate_config` go through here, so the JSON
// and the C++ forms of a config fail alike.
void check_level_names(const std::vector<std::string>& level_names, const std::optional<std::string>& output_level) {
  // The set drops duplicates, so a size mismatch means a name repeats; ["a", "b", "a"] gives 2
  // against 3.
  const std::set<std::string, std::less<>> distinct(level_names.begin(), level_names.end());
  if (distinct.size() != level_names.size()) {
    throw RetrievalValueError(fmt::format(
        "Level names must be unique, got duplicates in: {}. Rename the duplicate levels and retry.",
        vexl_model::py_repr(string_list(level_names))));
  }
  // An unset output level passes; only a set one must name a level.
  if (output_level && !distinct.contains(*output_level)) {
    throw RetrievalValueError(fmt::format(
        "output_level '{}' not found in level names: {}. Use one of the listed level names and retry.", *output_level,
        vexl_model::py_repr(string_list(level_names))));
  }
}

// A NaN score ranks as no score: it would otherwise break the ordering.
double sort_key(const Chunk& chunk) {
  // Infinity sorts after every finite key, so unscored and NaN chunks go last.
  if (!chunk.score || std::isnan(*chunk.score)) return std::numeric_limits<double>::infinity();
  // Negating lets an ascending sort put higher scores first: scores 0.9 and 0.4 give keys -0.9 and
  // -0.4.
  return -*chunk.score;
}

}  // namespace

std::string_view to_string(ConstraintMode mode) noexcept {
  // Any mode other than ALL maps to "previous".
  return mode == ConstraintMode::ALL ? "all" : "previous";
}

std::optional<ConstraintMode> LevelConfig::validate_constrain_by(const Json& value) {
  // Null means no constraint. A string must equal a mode name exactly, case included. Any other
  // value, non-strings too, is refused with the list of allowed names.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    for (auto mode : CONSTRAINT_MODES) {
      if (value.get_ref<const std::string&>() == to_string(mode)) return mode;
    }
  }
  Json values = Json::array();
  for (auto mode : CONSTRAINT_MODES) values.push_back(to_string(mode));
  // The inner ValueError is attached as the cause, beside the user-facing message.
  auto lookup = std::make_exception_ptr(
      vexl_core::ValueError(fmt::format("{} is not a valid ConstraintMode", vexl_model::py_repr(value))));
  throw RetrievalValueError(fmt::format("Invalid constrain_by value: {}. Must be one of: {} or None. Use one of the "
                                        "listed values and retry.",
                                        vexl_model::py_str(value), vexl_model::py_repr(values)),
                            lookup);
}

const ModelSpec& LevelConfig::spec() {
  // Built once on first use. A function-local static is initialised only once, even when several
  // threads call at the same time.
  static const ModelSpec spec = [] {
    std::vector<Field> fields;
    fields.push_back({.name = "name", .type = TypeSpec::str()});
    // Held beside the JSON fields: the JSON form carries no retriever.
    fields.push_back({.name = "retriever", .type = TypeSpec::opaque("BaseRetriever"), .default_value = Json(nullptr)});
    fields.push_back({.name = "top_k", .type = TypeSpec::integer(), .gt = Json(0)});
    fields.push_back({.name = "filter_key", .type = TypeSpec::str()});
    fields.push_back({.name = "constrain_by",
                      .type = TypeSpec::optional(TypeSpec::str_enum("ConstraintMode", {"all", "previous"})),
                      .default_value = Json(nullptr),
                      .before = [](const Json& value) -> Json {
                        // Runs the raw value through `validate_constrain_by` and passes on the
                        // canonical mode name or null.
                        auto mode = validate_constrain_by(value);
                        return mode ? Json(to_string(*mode)) : Json(nullptr);
                      }});
    fields.push_back({.name = "score_threshold",
                      .type = TypeSpec::optional(TypeSpec::number()),
                      .default_value = Json(nullptr)});
    return ModelSpec("LevelConfig", std::move(fields));
  }();
  return spec;
}

LevelConfig LevelConfig::from_json(const Json& fields, std::shared_ptr<Retriever> retriever) {
  // Fields are read from the validated form `v`, not from the input. The retriever comes in as an
  // argument because the JSON carries none.
  const Json v = spec().validate(fields);
  LevelConfig level{.name = v.at("name").get<std::string>(),
                    .retriever = std::move(retriever),
                    .top_k = v.at("top_k").get<int>(),
                    .filter_key = v.at("filter_key").get<std::string>(),
                    .constrain_by = validate_constrain_by(v.at("constrain_by"))};
  // The threshold stays unset when null.
  if (const auto& threshold = v.at("score_threshold"); !threshold.is_null()) level.score_threshold = threshold.get<double>();
  return level;
}

Json LevelConfig::to_json() const {
  // The retriever is written as null, so `from_json` must be given it again.
  return Json{{"name", name},
              {"retriever", nullptr},
              {"top_k", top_k},
              {"filter_key", filter_key},
              {"constrain_by", constrain_by ? Json(to_string(*constrain_by)) : Json(nullptr)},
              {"score_threshold", score_threshold ? Json(*score_threshold) : Json(nullptr)}};
}

const ModelSpec& HierarchicalRetrieverConfig::spec() {
  static const ModelSpec spec = [] {
    std::vector<Field> fields;
    // At least one level is required; `_retrieve_single` relies on this when it falls back to the
    // last level.
    fields.push_back({.name = "levels",
                      .type = TypeSpec::list(LevelConfig::spec().type()),
                      .min_length = 1,
                      .description = "List of level configurations in order"});
    fields.push_back({.name = "output_level",
                      .type = TypeSpec::optional(TypeSpec::str()),
                      .default_value = Json(nullptr),
                      .description = "Name of the level to output results from"});
    fields.push_back({.name = "final_top_k",
                      .type = TypeSpec::optional(TypeSpec::integer()),
                      .default_value = Json(nullptr),
                      .gt = Json(0),
                      .description = "Maximum number of final results to return"});
    // Applies the uniqueness and output-level rules to the model after its fields are checked.
    vexl_model::ModelOptions options{.after = [](const Json& model) {
      std::vector<std::string> names;
      for (const auto& level : model.at("levels")) names.push_back(level.at("name").get<std::string>());
      const auto& output = model.at("output_level");
      check_level_names(names, output.is_null() ? std::nullopt : std::optional(output.get<std::string>()));
      return model;
    }};
    return ModelSpec("HierarchicalRetrieverConfig", std::move(fields), std::move(options));
  }();
  return spec;
}

void HierarchicalRetrieverConfig::validate() const {
  // Rebuilds the JSON form from the C++ fields so one spec checks both. Each level's retriever is
  // null in it, and a missing retriever is reported only by `_retrieve_level`.
  Json model{{"levels", Json::array()},
             {"output_level", output_level ? Json(*output_level) : Json(nullptr)},
             {"final_top_k", final_top_k ? Json(*final_top_k) : Json(nullptr)}};
  for (const auto& level : levels) model["levels"].push_back(level.to_json());
  spec().validate(model);
}

// Checks only level names and the output level, not `top_k` or the other field rules.
void HierarchicalRetrieverConfig::validate_config() const {
  std::vector<std::string> names;
  names.reserve(levels.size());
  for (const auto& level : levels) names.push_back(level.name);
  check_level_names(names, output_level);
}

HierarchicalRetriever::HierarchicalRetriever(std::shared_ptr<const HierarchicalRetrieverConfig> config) {
  if (!config) {
    throw RetrievalTypeError("The retriever config is invalid. Pass a valid hierarchical retriever config and retry.");
  }
  // Validation comes before the config is stored, so a constructed retriever holds only a
  // validated config.
  config->validate();
  config_ = std::move(config);
}

vexl_core::awaitable<std::vector<Chunk>> HierarchicalRetriever::_retrieve_single(std::optional<std::string> query,
                                                                                 RetrieveOptions options) {
  if (!query) throw RetrievalValueError("The query is missing. Pass a non-empty query string and retry.");
  // Names the level call takes for itself are refused; the caller's own
  // `top_k`, `threshold` and filter never reach a level as keywords.
  auto kwargs = checked_extra_keywords(std::move(options.extra), {PARAM_QUERY, "level", "level_filter", "constraint_ids"});
  for (auto name : {PARAM_TOP_K, PARAM_THRESHOLD, PARAM_QUERY_FILTER}) kwargs.erase(std::string(name));
  // A local copy of the shared pointer keeps the config alive across the suspensions below.
  const auto config = config_;
  const auto& base_filter = options.query_filter;

  ResultsByLevel results_by_level;
  // Levels run one after another because each may depend on earlier results.
  for (std::size_t level_idx = 0; level_idx < config->levels.size(); ++level_idx) {
    const auto& level = config->levels[level_idx];
    auto constraint_ids = _determine_constraint_ids(level, level_idx, results_by_level);
    // A constrained level with no IDs can match nothing, so the whole retrieval returns empty,
    // even when the output level is an earlier one.
    if (constraint_ids && constraint_ids->empty()) {
      _logger().info("[Level '{}'] Short-circuit: no constraint IDs available from prior levels", level.name);
      co_return std::vector<Chunk>{};
    }
    auto level_filter = _build_level_filter(base_filter, level, constraint_ids);
    // Arguments are built before the `co_await` (g++ 12 destroys temporaries
    // in its expression twice).
    auto call = _retrieve_level(level, query, std::move(level_filter), constraint_ids, kwargs);
    auto chunks = co_await std::move(call);
    if (chunks.empty()) _logger().info("[Level '{}'] No results after retrieval and filtering", level.name);
    // Keyed by name; names are unique after validation.
    results_by_level.insert_or_assign(level.name, std::move(chunks));
  }

  // Validation guarantees that a set output level names a level, "" included.
  const std::string& output = config->output_level ? *config->output_level : config->levels.back().name;
  auto found = results_by_level.find(output);
  // The list is moved out, since the map is not used again.
  std::vector<Chunk> candidates = found == results_by_level.end() ? std::vector<Chunk>{} : std::move(found->second);
  // Without `final_top_k`, the output level's list is returned in the order and length its own
  // sort and cut left.
  if (config->final_top_k) candidates = _stable_sort_and_limit(std::move(candidates), *config->final_top_k);
  co_return candidates;
}

std::optional<std::vector<std::string>> HierarchicalRetriever::_determine_constraint_ids(
    const LevelConfig& level, std::size_t level_idx, const ResultsByLevel& results_by_level) const {
  // The first level has no earlier results, so it is never constrained, even when `constrain_by`
  // is set.
  if (!level.constrain_by || level_idx == 0) return std::nullopt;
  // A level missing from the map contributes no IDs.
  auto ids_of = [&](const LevelConfig& earlier, auto&& take) {
    if (auto found = results_by_level.find(earlier.name); found != results_by_level.end()) {
      for (const auto& chunk : found->second) take(chunk.id);
    }
  };
  std::vector<std::string> ids;
  // PREVIOUS takes every ID of the level just before, in its order, duplicates included.
  if (*level.constrain_by == ConstraintMode::PREVIOUS) {
    ids_of(config_->levels[level_idx - 1], [&](const std::string& id) { ids.push_back(id); });
    return ids;
  }
  // ALL merges the IDs of every earlier level and keeps only the first occurrence of each. If
  // level 0 gives [a, b] and level 1 gives [b, c], the list is [a, b, c].
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < level_idx; ++i) {
    ids_of(config_->levels[i], [&](const std::string& id) {
      if (seen.insert(id).second) ids.push_back(id);
    });
  }
  return ids;
}

std::optional<vexl_datastore::Filter> HierarchicalRetriever::_build_level_filter(
    const std::optional<vexl_datastore::Filter>& base_filter, const LevelConfig& level,
    const std::optional<std::vector<std::string>>& constraint_ids) const {
  // An unconstrained level uses the caller's filter unchanged, which may be none.
  if (!constraint_ids) return base_filter;
  auto id_clause = vexl_datastore::in_(level.filter_key, *constraint_ids);
  if (!base_filter) return vexl_datastore::Filter(std::move(id_clause));
  // Both the caller's filter and the ID clause must hold.
  return vexl_datastore::Filter(vexl_datastore::QueryFilter{
      .filters = {*base_filter, std::move(id_clause)}, .condition = vexl_datastore::FilterCondition::AND});
}

vexl_core::awaitable<std::vector<Chunk>> HierarchicalRetriever::_retrieve_level(
    const LevelConfig& level, std::optional<std::string> query, std::optional<vexl_datastore::Filter> level_filter,
    const std::optional<std::vector<std::string>>& constraint_ids, vexl_core::Kwargs kwargs) {
  // A level without a retriever fails only when reached, after the earlier levels have already
  // run.
  if (!level.retriever) {
    throw RetrievalTypeError(fmt::format(
        "The retriever of level '{}' is missing. Pass a retriever for every level and retry.", level.name));
  }
  // The level's `top_k` goes to its retriever and is applied again below, after the threshold.
  RetrieveOptions level_options{.query_filter = std::move(level_filter), .top_k = level.top_k, .extra = std::move(kwargs)};
  auto call = level.retriever->retrieve(std::move(query), std::move(level_options));
  auto chunks = co_await std::move(call);
  const std::size_t before_threshold = chunks.size();
  if (level.score_threshold) {
    // With a threshold set, unscored chunks are dropped. NaN compares false, so it is dropped too.
    // A threshold of 0.5 keeps 0.5 and drops 0.49.
    std::erase_if(chunks, [&](const Chunk& chunk) { return !(chunk.score && *chunk.score >= *level.score_threshold); });
  }
  chunks = _stable_sort_and_limit(std::move(chunks), level.top_k);

  const std::string constraint = constraint_ids ? "constrained" : "unconstrained";
  const std::string id_count =
      constraint_ids && !constraint_ids->empty() ? fmt::format("{} IDs", constraint_ids->size()) : "N/A";
  const std::string count =
      level.score_threshold ? fmt::format("before_threshold={}, after_threshold={}", before_threshold, chunks.size())
                            : fmt::format("count={}", chunks.size());
  _logger().info("[Level '{}'] {}, constraint_ids={}, {}", level.name, constraint, id_count, count);
  co_return chunks;
}

std::vector<Chunk> HierarchicalRetriever::_stable_sort_and_limit(std::vector<Chunk> chunks, int limit) {
  // Higher scores come first and unscored or NaN chunks last. Ties break by ascending id, so equal
  // scores order the same on every run.
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
    const double ka = sort_key(a);
    const double kb = sort_key(b);
    if (ka != kb) return ka < kb;
    return a.id < b.id;
  });
  // A negative limit means no cut; five chunks with limit 3 keep the top three.
  if (limit >= 0 && chunks.size() > static_cast<std::size_t>(limit)) chunks.resize(static_cast<std::size_t>(limit));
  return chunks;
}

}  // namespace vexl_retrieval::retriever
