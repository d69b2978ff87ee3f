/*
 * Implements the base extractor's entry point: extract_parameters checks the query and keywords,
 * awaits the subclass's _extract_parameters, then validates the result. A failure that is neither
 * a retrieval error nor a cancellation is wrapped in a RetrievalRuntimeError. The validator holds
 * nothing, a model spec, or a JSON schema; holding nothing or a null schema means no check.
 */
#include "vexl_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <exception>

#include "vexl_core/type_name.hpp"
#include "vexl_model/jsonschema.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor {

namespace {

constexpr const char* INVALID_VALIDATOR =
    "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry.";


}  // namespace

BaseRetrievalParameterExtractor::BaseRetrievalParameterExtractor(ParameterValidator validator_)
    : validator(std::move(validator_)) {
  const Json* schema = std::get_if<Json>(&validator);
  // A falsy schema passes. Any other schema that is not an object, such as a non-empty array, is
  // refused here rather than at the first extraction.
  if (schema && !vexl_model::is_falsy(*schema) && !schema->is_object()) {
    throw RetrievalTypeError(INVALID_VALIDATOR);
  }
}

vexl_core::awaitable<Json> BaseRetrievalParameterExtractor::extract_parameters(std::string query,
                                                                               vexl_core::Kwargs kwargs) {
  return vexl_core::main(checked_extract(std::move(query), std::move(kwargs)));
}

vexl_core::awaitable<Json> BaseRetrievalParameterExtractor::extract_parameters(std::string query) {
  return extract_parameters(std::move(query), Json::object());
}

// A coroutine, so the check runs when the caller awaits, not when it calls.
vexl_core::awaitable<Json> BaseRetrievalParameterExtractor::checked_extract(std::string query,
                                                                           vexl_core::Kwargs kwargs) {
  // Stripping first means a query of only whitespace is refused as empty.
  if (vexl_text::strip(query).empty()) {
    throw RetrievalValueError("The query is empty or not a string. Pass a non-empty string and retry.");
  }
  // A "query" keyword is refused because the language-model extractor would let it overwrite the
  // query variable.
  if (!kwargs.is_object() || kwargs.contains("query")) {
    throw RetrievalTypeError(
        "The keywords must be a JSON object without \"query\": the query is its own argument. Pass the query "
        "once and retry.");
  }
  // Retrieval errors pass through unchanged, and cancellation is rethrown before anything is
  // wrapped. Only the remaining failure is kept, to be wrapped outside the catch.
  std::exception_ptr failure;
  try {
    Json params = co_await _extract_parameters(std::move(query), std::move(kwargs));
    _validate_parameters(params);
    co_return params;
  } catch (const BaseRetrievalError&) {
    throw;
  } catch (...) {
    vexl_core::rethrow_if_cancellation();
    failure = std::current_exception();
  }
  // Rethrowing once more exposes the failure as a std::exception, whose type and message fill the
  // debug info. A failure not derived from std::exception leaves this try unwrapped.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    throw RetrievalRuntimeError(
        "Parameter extraction failed. Check the language model configuration and retry.", failure,
        vexl_core::DebugInfo{.class_name = "RetrievalRuntimeError",
                             .error_type = vexl_core::bare_class_name(typeid(e)),
                             .original_message = e.what()});
  }
}

vexl_core::awaitable<Json> BaseRetrievalParameterExtractor::_extract_parameters(std::string, vexl_core::Kwargs) {
  // The base class has no extraction of its own. The co_return makes this a coroutine, so the
  // throw happens when the caller awaits.
  throw RetrievalNotImplementedError();
  co_return Json{};
}

void BaseRetrievalParameterExtractor::_validate_parameters(const Json& extracted_params) const {
  if (std::holds_alternative<std::monostate>(validator)) return;
  // A model spec needs an object, since its entries are used as keywords. The built model is
  // discarded; only its validation errors matter.
  if (const auto* model = std::get_if<vexl_model::ModelSpec>(&validator)) {
    // The host builds the model from the result's entries as keywords.
    if (!extracted_params.is_object()) {
      throw vexl_core::TypeError("The extracted parameters are not a mapping of names to values.");
    }
    (void)model->validate(extracted_params);
    return;
  }
  const Json& schema = std::get<Json>(validator);
  if (schema.is_null()) return;
  // Any non-null schema that is not an object is refused. An object schema is then applied by
  // jsonschema::validate, and checked_extract wraps any error it throws.
  if (!schema.is_object()) throw RetrievalTypeError(INVALID_VALIDATOR);
  vexl_model::jsonschema::validate(extracted_params, schema);
}

}  // namespace vexl_retrieval::retrieval_parameter_extractor
