#pragma once
// A filter extractor that applies rules instead of a language model.
//
// Construction compiles every pattern string once and, with a catalog,
// checks each filter rule's key and operator against it, so a misconfigured
// extractor fails before it sees a query. An extraction then:
//   - takes the query from the query rule (the input stripped without one);
//   - applies every field rule to the raw input, in configuration order; a
//     match becomes one clause of a flat AND group (no match: no clause; no
//     clause at all: no filter);
//   - with a catalog, converts each value to the field's type laxly ("42"
//     for an int field is 42; "yes"/"no" words for a bool field) and checks
//     it against the field's allowed values; a collection operator gets a
//     list, each element converted and checked (against X for `list[X]`);
//   - takes the options from the options rule and makes fresh retriever
//     parameters of the configured kind.
//
// A pattern selects, in order: its "value" group if it has one; group 1 when
// any group took part; the whole match. A selected group that took no part
// counts as no match. Errors of rule callables pass through unchanged; a bad
// pattern raises `vexl_text::RegexError`, at construction or, for a pattern
// that backtracks without end, at extraction.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexl_retrieval/filter_extractor/filter_extractor.hpp"
#include "vexl_retrieval/filter_extractor/schema.hpp"

namespace vexl_retrieval::filter_extractor {

class RuleBasedFilterExtractor : public BaseFilterExtractor {
 public:
  // Raises `RetrievalValueError` for a filter rule whose key the catalog
  // lacks or whose operator the field does not allow.
  explicit RuleBasedFilterExtractor(RuleBasedFilterConfig rules,
                                    std::optional<MetadataCatalog> metadata_catalog = std::nullopt,
                                    RetrieverParamsType retrieval_params_type = std::nullopt);

  using CompiledQueryRule = std::variant<vexl_text::Regex, QueryRuleFn>;
  using CompiledFieldRule = std::variant<vexl_text::Regex, FieldRuleFn>;

  // The selected group's text; nothing when it took no part.
  static std::optional<std::string> _extract_from_match(const vexl_text::Regex& pattern,
                                                        const vexl_text::Match& match);

 protected:
  vexl_core::awaitable<FilterExtractionResult> _extract(std::string query, History history) override;

 private:
  std::string apply_query_rule(const std::string& input) const;
  std::optional<Json> apply_field_rule(const CompiledFieldRule& rule, const std::string& input) const;
  Json resolve_field_value(const std::string& key, const Json& raw, const FieldExtractionRule& rule) const;
  Json resolve_scalar_value(const std::string& key, const Json& raw, const FieldDescriptor* descriptor) const;
  Json resolve_collection_value(const std::string& key, const Json& raw, const FieldDescriptor& descriptor) const;
  Json coerce_value(const std::string& key, const std::string& raw, const FieldDescriptor& descriptor) const;
  void validate_field_value(const std::string& key, const Json& value, const FieldDescriptor& descriptor) const;
  const FieldDescriptor* descriptor_of(const std::string& key) const;

  struct CompiledField {
    std::string key;
    CompiledFieldRule rule;
    FieldExtractionRule source;
  };

  QueryOptionsFn query_options_;
  std::optional<MetadataCatalog> catalog_;
  RetrieverParamsType retrieval_params_type_;
  // By field name, sorted; a later descriptor of the same name wins. Its
  // `python_type` is the field's type adapter.
  std::map<std::string, FieldDescriptor> catalog_lookup_;
  std::optional<CompiledQueryRule> compiled_query_;
  std::vector<CompiledField> compiled_fields_;
};

}  // namespace vexl_retrieval::filter_extractor
