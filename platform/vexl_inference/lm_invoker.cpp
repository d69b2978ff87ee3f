/*
 * Validates structured output and binds prompts for language-model invokers.
 * `BaseLMInvoker::invoke` resolves the schema (the call's, else the invoker's), runs the
 * subclass's `_invoke`, and replaces any non-null structured output with its validated value, so a
 * data model's defaults and conversions reach the caller. Validation failures are rethrown as
 * `ProviderOutputError` naming the schema. `PromptBoundLMInvoker` copies another invoker's model
 * id and schema and forwards to its `_invoke`, so resolution and validation happen once.
 */
#include "vexl_inference/lm_invoker.hpp"

#include <exception>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

// The JSON Schema comes from the data model, which also does the validating; `validator_` stays
// empty.
ResponseSchema::ResponseSchema(vexl_model::ModelSpec model) : model_(std::move(model)), schema_(model_->json_schema()) {}

// A plain JSON Schema is compiled into a validator here, so a bad schema fails at construction
// rather than at the first call.
ResponseSchema::ResponseSchema(nlohmann::ordered_json json_schema) : schema_(std::move(json_schema)) {
  if (!schema_.is_object()) {
    throw InvokerValueError("The response schema must be a JSON object. Pass a JSON Schema document and retry.");
  }
  try {
    validator_.emplace(schema_);
  } catch (const vexl_model::jsonschema::SchemaError& error) {
    throw InvokerValueError(
        "The response schema is not a valid JSON Schema. Fix the schema and retry.", std::current_exception());
  }
}

std::string ResponseSchema::name() const {
  if (model_) return model_->name();
  // A title that is missing, not a string or empty falls through to the fixed name.
  if (auto title = schema_.find("title"); title != schema_.end() && title->is_string() && !title->empty()) {
    return title->get<std::string>();
  }
  return "response";
}

nlohmann::ordered_json ResponseSchema::validate(const nlohmann::ordered_json& value) const {
  // The data model returns a converted value; the JSON Schema validator only checks, so the value
  // comes back as given.
  if (model_) return model_->validate(value);
  validator_->validate(value);
  return value;
}

// Walks up the bases while the name starts with '_'; a model with such a name and no base keeps
// its own name.
std::string public_model_name(const vexl_model::ModelSpec& model) {
  std::optional<vexl_model::ModelSpec> shown = model;
  while (shown->name().starts_with('_') && shown->base()) shown = shown->base();
  return shown->name();
}

namespace {

// A data-model error is rebuilt under the public name so its messages show no internal model name;
// a JSON Schema error is kept as the cause unchanged.
nlohmann::ordered_json validate_structured_output(const ResponseSchema& schema, const nlohmann::ordered_json& value) {
  const std::string name = schema.model() ? public_model_name(*schema.model()) : schema.name();
  std::exception_ptr cause;
  try {
    return schema.validate(value);
  } catch (const vexl_model::ValidationError& e) {
    cause = std::make_exception_ptr(vexl_model::ValidationError(name, e.errors()));
  } catch (const vexl_model::jsonschema::ValidationError&) {
    cause = std::current_exception();
  }
  throw ProviderOutputError("The language model's structured output does not match the response schema '" + name +
                                "'. Check the schema and the model, then retry.",
                            cause);
}

}  // namespace

vexl_core::awaitable<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages) {
  LMInvokeOptions options;
  co_return co_await invoke(std::move(messages), std::move(options));
}

vexl_core::awaitable<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  if (!options.response_schema) options.response_schema = response_schema_;
  // The schema is copied before `options` is moved into `_invoke`, which leaves `options` unusable
  // for the check afterwards.
  std::optional<ResponseSchema> schema = options.response_schema;
  LMOutput output = co_await _invoke(std::move(messages), std::move(options));
  // Text-only output, with null structured output, is not checked.
  if (schema && !output.structured_output.is_null()) {
    output.structured_output = validate_structured_output(*schema, output.structured_output);
  }
  co_return output;
}

class PromptBoundLMInvoker final : public BaseLMInvoker {
 public:
  PromptBoundLMInvoker(std::shared_ptr<BaseLMInvoker> inner, PromptTemplate prompt)
      : BaseLMInvoker(inner->model_id(), inner->response_schema(), std::move(prompt)), inner_(std::move(inner)) {}

 protected:
  // Calling the inner `_invoke` rather than `invoke` skips a second schema resolution and
  // validation; the friend declaration in `BaseLMInvoker` allows this protected call through a
  // base pointer.
  vexl_core::awaitable<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) override {
    // The schema is resolved and the output validated once, by this invoker.
    co_return co_await inner_->_invoke(std::move(messages), std::move(options));
  }

 private:
  std::shared_ptr<BaseLMInvoker> inner_;
};

std::shared_ptr<BaseLMInvoker> bind_prompt(std::shared_ptr<BaseLMInvoker> invoker, PromptTemplate prompt) {
  // The check comes first because the constructor reads `inner->model_id()`.
  if (!invoker) throw InvokerValueError("The language-model invoker is missing. Pass an invoker and retry.");
  return std::make_shared<PromptBoundLMInvoker>(std::move(invoker), std::move(prompt));
}

}  // namespace vexl_inference
