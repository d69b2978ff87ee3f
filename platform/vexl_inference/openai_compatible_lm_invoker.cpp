/*
 * Sends chat messages to an OpenAI-compatible chat completions endpoint and turns the reply into
 * texts, plus a parsed value when a response schema is given. The constructor checks the options,
 * builds the HTTP client config and stores the endpoint address in the call site that error
 * messages name. `_invoke` builds one body from the messages, the stored hyperparameters, the
 * per-call hyperparameters and the schema, then orders the returned choices by index. Strict mode
 * changes both the schema sent and the cleanup applied to the parsed output.
 */
#include "vexl_inference/openai_compatible_lm_invoker.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/model_json.hpp"
#include "vexl_inference/strict_schema.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

// A null value means none were given. The reserved keys are refused because `_invoke` copies
// hyperparameters into the body after "model" and "messages", so such a key would replace what the
// invoker set.
void check_hyperparameters(const Json& hyperparameters) {
  if (hyperparameters.is_null()) return;
  if (!hyperparameters.is_object()) {
    throw InvokerValueError("The hyperparameters must be a JSON object. Pass settings by name and retry.");
  }
  static constexpr std::array<std::string_view, 4> reserved = {"model", "messages", "response_format", "stream"};
  for (const auto& name : reserved) {
    if (hyperparameters.contains(name)) {
      throw InvokerValueError(fmt::format(
          "The hyperparameter '{}' is set by the invoker itself. Remove it from the hyperparameters and retry.", name));
    }
  }
}

// A name the chat API accepts for a schema: letters, digits, '_' and '-', at
// most 64 characters.
std::string schema_name(const std::string& name) {
  // Each disallowed character becomes '_' and the output stops at 64 characters. For example, "my
  // schema.v2" gives "my_schema_v2", and an empty name gives "response".
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
    if (out.size() == 64) break;
  }
  return out.empty() ? "response" : out;
}

vexl_http::ServiceConfig service_config(const OpenAICompatibleLMInvokerOptions& options, const ProviderCallSite& site,
                                        const vexl_http::Url& url, const vexl_core::Secret& key) {
  vexl_http::ServiceConfig config;
  config.url = url;
  if (!key.empty()) config.auth = vexl_http::BearerAuth{key};
  config.timeout = options.timeout;
  config.ca_pem = options.ca_pem;
  config.translate_error = provider_error_translator(site);
  config.retry = options.retry ? *options.retry : provider_retry_config();
  return config;
}

}  // namespace

OpenAICompatibleLMInvoker::OpenAICompatibleLMInvoker(OpenAICompatibleLMInvokerOptions options)
    : BaseLMInvoker(ModelId(std::string(provider), options.model), std::move(options.response_schema)),
      model_(options.model),
      hyperparameters_(options.hyperparameters.is_null() ? Json::object() : options.hyperparameters),
      strict_schema_(options.strict_schema),
      site_{.provider = std::string(provider), .class_name = "OpenAICompatibleLMInvoker"},
      client_([&] {
        const auto address = address_setting(options.base_url, "base_url", base_url_env);
        if (address.value.empty() || options.model.empty()) {
          throw InvokerValueError(
              "The OpenAI-compatible invoker needs a base URL (base_url or VEXL_LM_BASE_URL) and a model name. Pass "
              "both and retry.");
        }
        // The hyperparameters kept in `hyperparameters_` are checked here, so a reserved key fails
        // construction rather than a later call.
        check_hyperparameters(options.hyperparameters);
        auto key = vexl_http::key_or_env(std::move(options.api_key), api_key_env);
        const auto url = endpoint_url(address, "/chat/completions");
        // `site_` is declared before `client_`, so it is already constructed when this lambda sets
        // its address.
        site_.address = url.display();
        return service_config(options, site_, url, key);
      }()) {
  static const vexl_core::Logger logger = vexl_core::LoggerManager().get_logger("OpenAICompatibleLMInvoker");
  warn_if_sent_in_clear(client_.config().url, client_.config().auth, logger);
}

vexl_core::awaitable<LMOutput> OpenAICompatibleLMInvoker::_invoke(std::vector<Message> messages,
                                                                  LMInvokeOptions options) {
  // Per-call hyperparameters pass the same reserved-key check on every call.
  check_hyperparameters(options.hyperparameters);
  Json body = {{"model", model_}, {"messages", Json::array()}};
  for (auto& message : messages) {
    body["messages"].push_back({{"role", std::move(message.role)}, {"content", std::move(message.content)}});
  }
  // Per-call values are written after the stored ones, so they win. For example, a stored
  // temperature of 0.2 and a per-call 0.7 send 0.7.
  for (const auto& [name, value] : hyperparameters_.items()) body[name] = value;
  if (options.hyperparameters.is_object()) {
    for (const auto& [name, value] : options.hyperparameters.items()) body[name] = value;
  }
  // Without strict mode the schema is sent unchanged with "strict": false. With it, the form from
  // `strict_json_schema` is sent with "strict": true.
  if (options.response_schema) {
    const Json& schema = options.response_schema->json_schema();
    body["response_format"] = {{"type", "json_schema"},
                               {"json_schema",
                                {{"name", schema_name(options.response_schema->name())},
                                 {"schema", strict_schema_ ? strict_json_schema(schema) : schema},
                                 {"strict", strict_schema_}}}};
  }

  Json reply = co_await client_.call_json("POST", "", std::move(body));

  // A missing or empty choices array is an error because `output.text` is taken from the first
  // text below.
  const Json* choices = reply.is_object() && reply.contains("choices") ? &reply["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) {
    throw_output_error(site_, "The chat reply holds no choices. Check that the address is a chat completions "
                              "endpoint, then retry.");
  }
  const std::size_t count = choices->size();
  std::vector<std::optional<std::string>> texts(count);
  for (std::size_t position = 0; position < count; ++position) {
    const Json& choice = (*choices)[position];
    if (!choice.is_object()) throw_output_error(site_, "A choice of the chat reply is not an object.");
    // A choice without "index" uses its position in the array. A given index must lie in [0,
    // count). For example, three choices with indices 2, 0 and 1 fill texts[2], texts[0] and
    // texts[1].
    std::size_t index = position;
    if (choice.contains("index")) {
      const Json& given = choice["index"];
      if (!given.is_number_integer() || given.get<std::int64_t>() < 0 ||
          given.get<std::int64_t>() >= static_cast<std::int64_t>(count)) {
        throw_output_error(site_, "A choice of the chat reply has an index out of range.");
      }
      index = given.get<std::size_t>();
    }
    if (texts[index]) throw_output_error(site_, "Two choices of the chat reply have the same index.");
    const Json* message = choice.contains("message") ? &choice["message"] : nullptr;
    const Json* content = message && message->is_object() && message->contains("content") ? &(*message)["content"]
                                                                                             : nullptr;
    // Missing or null content becomes empty text; any other non-string type is refused.
    if (content && !content->is_string() && !content->is_null()) {
      throw_output_error(site_, "A choice of the chat reply holds content that is not text.");
    }
    texts[index] = content && content->is_string() ? content->get<std::string>() : std::string();
  }

  LMOutput output;
  // There are as many choices as slots and duplicates throw, so every optional is set here and
  // dereferencing it is valid.
  for (auto& text : texts) output.texts.push_back(std::move(*text));
  // `text` is the choice with index 0.
  output.text = output.texts.front();
  if (options.response_schema) {
    auto structured = parse_model_json(output.text);
    if (!structured) {
      throw_output_error(site_, fmt::format("The model's structured output for '{}' is not valid JSON. Check that the "
                                            "server supports JSON schema output, then retry.",
                                            options.response_schema->name()));
    }
    // The parsed value is cleaned against the schema the caller gave, not the strict form that was
    // sent.
    if (strict_schema_) drop_unset_optionals(*structured, options.response_schema->json_schema());
    output.structured_output = std::move(*structured);
  }
  co_return output;
}

}  // namespace vexl_inference
