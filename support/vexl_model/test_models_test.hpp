/*
 * Builds fixed model specifications for tests. They include retriever parameter models joined in a
 * tagged union, a document model that nests another model, a self-referential node model, and a
 * retrieval schema with string enums and nested condition models. Each accessor keeps its spec in
 * a function-local static, built once on the first call. Every later call, and every spec that
 * embeds it, refers to that same instance.
 */
#pragma once
// Models shaped like the library's own configuration and result models,
// shared by the model and JSON Schema tests.

#include "vexl_core/exceptions.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_model/types.hpp"

namespace vexl_model::testing {

// Both retriever models come from here, so they differ only in name, tag and description.
// retriever_type is a literal defaulting to the tag, which TypeSpec::tagged_union demands of each
// member or it throws.
inline ModelSpec retriever_params(const std::string& name, const std::string& tag,
                                  const std::string& description) {
  // top_k and threshold are pipe-style optionals defaulting to null, so their types print as int |
  // None and float | None.
  return ModelSpec(name,
                   {
                       {.name = "retriever_type", .type = TypeSpec::literal({tag}), .default_value = tag},
                       {.name = "top_k", .type = TypeSpec::optional(TypeSpec::integer(), TypeSpec::UnionStyle::pipe),
                        .default_value = nullptr, .gt = 0},
                       {.name = "threshold", .type = TypeSpec::optional(TypeSpec::number(), TypeSpec::UnionStyle::pipe),
                        .default_value = nullptr, .ge = 0, .le = 1},
                   },
                   {.description = description});
}

inline const ModelSpec& vector_params() {
  // The reference to the static means extraction_result's union holds the same spec this returns
  // on every call.
  static const ModelSpec spec = retriever_params("VectorRetrieverParams", "vector", "Parameters for VectorRetriever.");
  return spec;
}

inline const ModelSpec& hybrid_params() {
  static const ModelSpec spec = retriever_params("HybridRetrieverParams", "hybrid", "Parameters for HybridRetriever.");
  return spec;
}

// retriever_params is a pipe-style optional over a tagged union on retriever_type. Its repr is the
// typing.Annotated union of VectorRetrieverParams and HybridRetrieverParams followed by " | None".
inline const ModelSpec& extraction_result() {
  static const ModelSpec spec(
      "Result",
      {
          {.name = "query", .type = TypeSpec::str()},
          {.name = "retriever_params",
           .type = TypeSpec::optional(TypeSpec::tagged_union({vector_params(), hybrid_params()}, "retriever_type"),
                                      TypeSpec::UnionStyle::pipe),
           .default_value = nullptr},
      });
  return spec;
}

// The two-valued literal prints as typing.Literal['active', 'archived'].
inline const ModelSpec& meta_model() {
  static const ModelSpec spec("Meta", {
                                          {.name = "status", .type = TypeSpec::literal({"active", "archived"})},
                                          {.name = "score", .type = TypeSpec::number()},
                                      });
  return spec;
}

// meta and parent embed Meta's type. tags takes its default from a factory, so each default is a
// new empty array.
inline const ModelSpec& document_model() {
  static const ModelSpec spec(
      "Document",
      {
          {.name = "id", .type = TypeSpec::str(), .description = "Document id"},
          {.name = "meta", .type = meta_model().type()},
          {.name = "tags", .type = TypeSpec::list(TypeSpec::str()),
           .default_factory = [] { return Json::array(); }, .min_length = 1},
          {.name = "score", .type = TypeSpec::optional(TypeSpec::number()), .default_value = nullptr, .ge = 0, .le = 1},
          {.name = "kind", .type = TypeSpec::literal({"doc"}), .default_value = "doc"},
          {.name = "parent", .type = TypeSpec::optional(meta_model().type()), .default_value = nullptr},
      },
      {.description = "A stored document."});
  return spec;
}

// children is a list of Self, so a node holds nodes of its own model.
inline const ModelSpec& node_model() {
  static const ModelSpec spec("Node", {
                                          {.name = "name", .type = TypeSpec::str()},
                                          {.name = "children", .type = TypeSpec::list(TypeSpec::self()),
                                           .default_factory = [] { return Json::array(); }},
                                      });
  return spec;
}

inline const ModelSpec& default_retrieval_schema() {
  // The enums and condition models are statics too, so they are built once and shared by every
  // call.
  static const TypeSpec filter_operator = TypeSpec::str_enum(
      "FilterOperator", {"eq", "neq", "gt", "gte", "lt", "lte", "in", "nin", "like"}, "Valid filter operators.");
  static const TypeSpec sort_order = TypeSpec::str_enum("SortOrder", {"asc", "desc"}, "Valid sort orders.");
  // value is a five-member typing-style union, printed as typing.Union[str, int, float, bool,
  // list[typing.Any]].
  static const ModelSpec filter_condition(
      "FilterCondition",
      {
          {.name = "field", .type = TypeSpec::str(), .description = "Field name to filter on"},
          {.name = "operator", .type = filter_operator, .description = "Filter operator"},
          {.name = "value",
           .type = TypeSpec::union_of({TypeSpec::str(), TypeSpec::integer(), TypeSpec::number(), TypeSpec::boolean(),
                                       TypeSpec::list(TypeSpec::any())},
                                      TypeSpec::UnionStyle::typing),
           .description = "Value to filter by"},
      },
      {.description = "Model for a single filter condition."});
  static const ModelSpec sort_condition(
      "SortCondition",
      {
          {.name = "field", .type = TypeSpec::str(), .description = "Field name to sort by"},
          {.name = "order", .type = sort_order, .description = "Sort order"},
      },
      {.description = "Model for a single sort condition."});
  // filters and sort are optional lists, yet their defaults come from a factory that returns an
  // empty array rather than null.
  static const ModelSpec spec(
      "DefaultRetrievalSchema",
      {
          {.name = "query", .type = TypeSpec::str(), .description = "The search query string"},
          {.name = "filters", .type = TypeSpec::optional(TypeSpec::list(filter_condition.type())),
           .default_factory = [] { return Json::array(); }, .description = "List of filter conditions"},
          {.name = "sort", .type = TypeSpec::optional(TypeSpec::list(sort_condition.type())),
           .default_factory = [] { return Json::array(); }, .description = "List of sort conditions"},
      },
      {.description = "Default schema for retrieval parameters."});
  return spec;
}

}  // namespace vexl_model::testing
