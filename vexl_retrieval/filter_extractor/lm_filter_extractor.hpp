#pragma once
// A filter extractor that asks a language model, constrained by a metadata
// catalog.
//
// The model fills a data model built from the catalog (internally
// `_ConstrainedFilterExtractionResult`): every field becomes a clause model whose
// key can only be the field's name, whose operator one of its allowed
// operators and whose value one of its allowed values or a value of its type
// (a list of them too when the field allows a collection operator); the
// clause models nest in the recursive group `_ConstrainedQueryFilter`. Each
// answer is validated into that model and returned as a typed
// `FilterExtractionResult`.
//
// The result model is, in order: the invoker's response schema, the
// `response_schema` option, or built from the catalog. The first two must be
// data models derived from `FilterExtractionResult::spec()`.
// `from_metadata_catalog` builds it once and hands it to the invoker it
// builds, so the invoker asks for it and refuses an answer that breaks it:
//
//   auto extractor = LMFilterExtractor::from_metadata_catalog(
//       "openai-compatible/small-chat", catalog,
//       {.config = {.provider_config = {{"base_url", "https://llm.example.com/v1"}}}});
//   FilterExtractionResult result = co_await extractor->extract(query);
//
// Use `from_metadata_catalog` with a real chat server. The constructor never
// changes the invoker it is given: on an invoker without a response schema
// the model is not told the schema, answers in prose, and every extraction
// fails with "did not return a structured output". Build directly only on
// an invoker that already asks for the result model (or a scripted one).
// A single value with IN, NIN, ANY or ALL comes back as a one-element list.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_inference/component.hpp"
#include "vexl_inference/lm_invoker.hpp"
#include "vexl_retrieval/filter_extractor/filter_extractor.hpp"
#include "vexl_retrieval/filter_extractor/schema.hpp"

namespace vexl_retrieval::filter_extractor {

inline constexpr std::string_view DEFAULT_SYSTEM_TEMPLATE =
    "You extract structured retrieval parameters from a natural language query.\n"
    "\n"
    "Rules:\n"
    "- Use only the field names defined in the response schema. Do not invent field names.\n"
    "- Use only the operators permitted for each field (defined in the response schema).\n"
    "- If the query implies no filter condition, set query_filter to null.\n"
    "- Set query_options.limit when the user specifies a count (\"top 5\", \"show me 3 results\").\n"
    "- Set query_options.order_by / order_desc when the user specifies ordering (\"most recent first\", "
    "\"sort by date descending\").\n";
inline constexpr std::string_view DEFAULT_USER_TEMPLATE = "Query: {query}";

struct LMFilterExtractorOptions {
  RetrieverParamsType retrieval_params_type = {};
  // An explicit result model; used only when the invoker has no schema.
  std::optional<vexl_inference::ResponseSchema> response_schema = {};
};

struct LMFilterExtractorCatalogOptions {
  RetrieverParamsType retrieval_params_type = {};
  // None: `DEFAULT_SYSTEM_TEMPLATE` / `DEFAULT_USER_TEMPLATE`.
  std::optional<std::string> system_template = std::nullopt;
  std::optional<std::string> user_template = std::nullopt;
  // How the invoker reaches its model; its response schema is set to the
  // built result model.
  vexl_inference::LMInvokerConfig config = {};
};

class LMFilterExtractor : public BaseFilterExtractor, public vexl_inference::LMComponent {
 public:
  static inline const std::set<std::string> prompt_vars{"query"};
  static constexpr std::string_view default_system_template = DEFAULT_SYSTEM_TEMPLATE;
  static constexpr std::string_view default_user_template = DEFAULT_USER_TEMPLATE;

  // An invoker without a prompt of its own gets the default templates.
  // Raises `RetrievalValueError` for a result model not derived from
  // `FilterExtractionResult`, and for a catalog field with no allowed
  // operator or an empty list of allowed values.
  LMFilterExtractor(vexl_inference::LMInvokerPtr lm_invoker, MetadataCatalog metadata_catalog,
                    LMFilterExtractorOptions options = {});

  // Builds the result model through `Self` (so a `Self` that hides
  // `_build_constrained_request_class` builds its own), then the invoker of
  // `model_id` with that model as its response schema, and a `Self` on it.
  // Raises `InvokerValueError` for an unknown provider or bad settings.
  template <class Self = LMFilterExtractor>
  static std::unique_ptr<Self> from_metadata_catalog(const vexl_inference::ModelId& model_id,
                                                     MetadataCatalog metadata_catalog,
                                                     LMFilterExtractorCatalogOptions options = {}) {
    vexl_model::ModelSpec request_class =
        Self::_build_constrained_request_class(metadata_catalog, options.retrieval_params_type);
    options.config.response_schema = request_class;
    return from_config<Self>(model_id, options.config, std::move(options.system_template),
                             std::move(options.user_template), std::move(metadata_catalog),
                             LMFilterExtractorOptions{.retrieval_params_type = options.retrieval_params_type,
                                                      .response_schema = std::move(request_class)});
  }

  static vexl_model::ModelSpec _build_constrained_request_class(const MetadataCatalog& catalog,
                                                                RetrieverParamsType retrieval_params_type);
  static vexl_model::ModelSpec _build_clause_model(std::size_t idx, const FieldDescriptor& field);
  // The type and default of the result's `query_filter`.
  static std::pair<vexl_model::TypeSpec, Json> _build_constrained_query_filter(
      const std::vector<vexl_model::ModelSpec>& clause_models);

  const MetadataCatalog metadata_catalog;
  const RetrieverParamsType retrieval_params_type;
  // The model every answer is validated into.
  const vexl_model::ModelSpec& constrained_request_class() const noexcept { return constrained_request_class_; }

 protected:
  vexl_core::awaitable<FilterExtractionResult> _extract(std::string query, History history) override;

 private:
  vexl_model::ModelSpec constrained_request_class_;
};

}  // namespace vexl_retrieval::filter_extractor
