#pragma once
// The retrieval-parameter extractor contract.
//
// `extract_parameters(query, kwargs)` refuses a blank query, awaits the
// concrete class's `_extract_parameters` with the query and the keywords as
// given, checks its result against the validator and returns the hook's own
// value (the validator's defaults and conversions are not applied to it).
//
// The validator is none, a JSON Schema document (a JSON object) or a data
// model. Library errors and cancellation pass through unchanged; any other
// error becomes `RetrievalRuntimeError` "Parameter extraction failed. ...",
// with the error as its cause and its kind in the debug information.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/component.hpp"
#include "vexl_model/types.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor {

using Json = nlohmann::ordered_json;

// No validation, a JSON Schema document, or a data model. A JSON value other
// than an object is kept as given: null means no validation; false, 0, ""
// and [] pass construction and fail every extraction with
// `RetrievalTypeError`, as they would in the host.
using ParameterValidator = std::variant<std::monostate, Json, vexl_model::ModelSpec>;

class BaseRetrievalParameterExtractor : public virtual vexl_core::Component {
 public:
  ~BaseRetrievalParameterExtractor() override = default;

  vexl_core::awaitable<Json> extract_parameters(std::string query, vexl_core::Kwargs kwargs);
  // Without keywords; built here rather than as a default argument, which
  // would be a temporary in the caller's `co_await`.
  vexl_core::awaitable<Json> extract_parameters(std::string query);

  // Read at every extraction.
  ParameterValidator validator;

 protected:
  // Raises `RetrievalTypeError` for a JSON validator that is truthy but not
  // an object.
  explicit BaseRetrievalParameterExtractor(ParameterValidator validator = {});

  // Abstract; the base's own body raises `RetrievalNotImplementedError`.
  virtual vexl_core::awaitable<Json> _extract_parameters(std::string query, vexl_core::Kwargs kwargs) = 0;

  // Raises the validator's error when `extracted_params` fails it.
  void _validate_parameters(const Json& extracted_params) const;

 private:
  vexl_core::awaitable<Json> checked_extract(std::string query, vexl_core::Kwargs kwargs);
};

}  // namespace vexl_retrieval::retrieval_parameter_extractor
