#pragma once
// Language-model invokers: send messages to a model, get an `LMOutput`.
//
//   auto output = co_await invoker->invoke(prompt.format_messages(variables));
//
// An invoker may carry a response schema: the model is asked to fill it, and
// the structured output it returns is validated against it before the
// caller sees it. An invoker may also carry a prompt template, bound with
// `bind_prompt`, which components use to build the messages of a call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_inference/model_id.hpp"
#include "vexl_inference/prompt.hpp"
#include "vexl_inference/schema.hpp"
#include "vexl_model/jsonschema.hpp"
#include "vexl_model/types.hpp"

namespace vexl_inference {

// What a model must fill: a data model or a JSON Schema document.
class ResponseSchema {
 public:
  ResponseSchema(vexl_model::ModelSpec model);  // NOLINT: a data model is a response schema
  // Throws `InvokerValueError` when `json_schema` is not a valid schema.
  explicit ResponseSchema(nlohmann::ordered_json json_schema);

  // The data model, when the schema is one.
  const std::optional<vexl_model::ModelSpec>& model() const noexcept { return model_; }
  // The JSON Schema sent to the model.
  const nlohmann::ordered_json& json_schema() const noexcept { return schema_; }
  // The model's name, else the schema's "title", else "response".
  std::string name() const;
  // The value as the schema reads it (a data model fills defaults and
  // converts); throws the validation error of the data-model layer.
  nlohmann::ordered_json validate(const nlohmann::ordered_json& value) const;

 private:
  std::optional<vexl_model::ModelSpec> model_;
  nlohmann::ordered_json schema_;
  std::optional<vexl_model::jsonschema::Validator> validator_;
};

// The name a message shows for a data model: its own, or for one made at run
// time under an internal name ("_..."), that of its nearest public base.
std::string public_model_name(const vexl_model::ModelSpec& model);

struct LMInvokeOptions {
  // Replaces the invoker's own schema for this call.
  std::optional<ResponseSchema> response_schema = std::nullopt;
  // Model settings (temperature, max_tokens, ...) over the invoker's own.
  nlohmann::ordered_json hyperparameters = nlohmann::ordered_json::object();
  // The prompt variables and the slot the messages were built from; they do
  // not change the request, they inform scripted invokers and traces.
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  std::string slot = {};
};

class BaseLMInvoker {
 public:
  virtual ~BaseLMInvoker() = default;
  BaseLMInvoker(const BaseLMInvoker&) = delete;
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // One model call. Structured output is validated against the call's
  // schema; a value that does not fit raises `ProviderOutputError`.
  vexl_core::awaitable<LMOutput> invoke(std::vector<Message> messages, LMInvokeOptions options);
  vexl_core::awaitable<LMOutput> invoke(std::vector<Message> messages);

  const ModelId& model_id() const noexcept { return model_id_; }
  const std::optional<ResponseSchema>& response_schema() const noexcept { return response_schema_; }
  // The bound prompt template, if any.
  const std::optional<PromptTemplate>& prompt() const noexcept { return prompt_; }

 protected:
  explicit BaseLMInvoker(ModelId model_id, std::optional<ResponseSchema> response_schema = std::nullopt,
                         std::optional<PromptTemplate> prompt = std::nullopt)
      : model_id_(std::move(model_id)), response_schema_(std::move(response_schema)), prompt_(std::move(prompt)) {}

  // Runs the model. `options.response_schema` is already resolved: the
  // call's schema, else the invoker's.
  virtual vexl_core::awaitable<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) = 0;

 private:
  friend class PromptBoundLMInvoker;

  ModelId model_id_;
  std::optional<ResponseSchema> response_schema_;
  std::optional<PromptTemplate> prompt_;
};

// A new invoker that calls `invoker` and carries `prompt`; the model id and
// the response schema stay those of `invoker`. Throws `InvokerValueError`
// for a null invoker.
std::shared_ptr<BaseLMInvoker> bind_prompt(std::shared_ptr<BaseLMInvoker> invoker, PromptTemplate prompt);

}  // namespace vexl_inference
