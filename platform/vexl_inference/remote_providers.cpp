/*
 * Builds the remote chat, decisions-model and embedding invokers from a model id, credentials and
 * a JSON provider config. Each factory fills an options struct in the same way. The model name
 * comes from the id. Secrets come from the credentials. Each known setting goes through a
 * `Settings` reader that type-checks its value and counts it as used. `done()` must come after
 * every reader, because it compares that count with the config's size.
 */
#include "vexl_inference/remote_providers.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/lm_dm_invoker.hpp"
#include "vexl_inference/openai_compatible_em_invoker.hpp"
#include "vexl_inference/openai_compatible_lm_invoker.hpp"
#include "vexl_inference/tei_em_invoker.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

// Reads the settings of one provider config, refusing unknown names.
class Settings {
 public:
  // A null config stands for no settings; any other non-object is refused here, before any reader
  // runs.
  Settings(std::string_view provider, const ProviderConfig& config) : provider_(provider), config_(config) {
    if (!config_.is_null() && !config_.is_object()) {
      throw InvokerValueError("The provider config must be a JSON object. Pass its settings by name and retry.");
    }
  }

  // Every found name adds one to `used_`, which `done()` later compares with the config size. A
  // null config yields nullptr for every name, so each option keeps its default.
  const Json* find(std::string_view name) {
    if (!config_.is_object()) return nullptr;
    auto found = config_.find(name);
    if (found == config_.end()) return nullptr;
    ++used_;
    return &*found;
  }
  // Leaves a plain string field untouched when the setting is absent; the overload below does the
  // same for an optional field.
  void text(std::string_view name, std::string& field) {
    if (const auto* value = find(name)) {
      if (!value->is_string()) bad(name, "a string");
      field = value->get<std::string>();
    }
  }
  void text(std::string_view name, std::optional<std::string>& field) {
    if (const auto* value = find(name)) {
      if (!value->is_string()) bad(name, "a string");
      field = value->get<std::string>();
    }
  }
  void flag(std::string_view name, bool& field) {
    if (const auto* value = find(name)) {
      if (!value->is_boolean()) bad(name, "true or false");
      field = value->get<bool>();
    }
  }
  // Templated so one reader serves any count field the options declare.
  template <class Count>
  void count(std::string_view name, Count& field) {
    if (const auto* value = find(name)) {
      // The integer check comes before the sign check, so 2.5 is refused as not whole, and 0 or -3
      // as not above zero.
      if (!value->is_number_integer() || value->get<std::int64_t>() <= 0) bad(name, "a whole number above zero");
      field = value->get<std::size_t>();
    }
  }
  void seconds(std::string_view name, std::chrono::milliseconds& field) {
    if (const auto* value = find(name)) {
      // `!(x > 0)` refuses zero and negative numbers alike; integers and decimals are both
      // accepted.
      if (!value->is_number() || !(value->get<double>() > 0)) bad(name, "a number of seconds above zero");
      // Converts seconds to whole milliseconds, truncating. For example, 1.5 gives 1500 ms, and
      // 0.0004 gives 0 ms.
      field = std::chrono::milliseconds(static_cast<std::int64_t>(value->get<double>() * 1000));
    }
  }
  void object(std::string_view name, Json& field) {
    if (const auto* value = find(name)) {
      if (!value->is_object()) bad(name, "a JSON object");
      field = *value;
    }
  }
  // Refuses the settings no reader asked for.
  void done() const {
    if (!config_.is_object() || used_ == config_.size()) return;
    for (const auto& [name, value] : config_.items()) {
      (void)value;
      throw InvokerValueError(fmt::format(
          "The {} provider has no setting '{}' (or it was given twice). Remove it from the provider config and "
          "retry.",
          provider_, name));
    }
  }

 private:
  // Marked noreturn so each reader's `get` after the check only runs on a value of the right type.
  [[noreturn]] void bad(std::string_view name, std::string_view expected) const {
    throw InvokerValueError(fmt::format("The {} setting '{}' must be {}. Fix the provider config and retry.",
                                        provider_, name, expected));
  }

  std::string provider_;
  // Held by reference, so a `Settings` must not outlive the config it was given.
  const ProviderConfig& config_;
  std::size_t used_ = 0;
};

// The named secret of the credentials; the key itself for a single key.
vexl_core::Secret credential(const Credentials& credentials, std::string_view name, bool single_is_this) {
  // A single key serves only the name marked by `single_is_this`. Any other name asked of a single
  // key gets an empty `Secret`, so TEI's username and password stay empty.
  if (const auto* key = std::get_if<vexl_core::Secret>(&credentials)) return single_is_this ? *key : vexl_core::Secret();
  // Any unknown name refuses the whole map, even when the caller asks for a known one.
  if (const auto* named = std::get_if<std::map<std::string, vexl_core::Secret, std::less<>>>(&credentials)) {
    for (const auto& [key, value] : *named) {
      if (key != "api_key" && key != "username" && key != "password") {
        throw InvokerValueError(fmt::format(
            "The credentials name an unknown value '{}'. Use api_key, or username and password, and retry.", key));
      }
    }
    if (auto found = named->find(name); found != named->end()) return found->second;
  }
  // Reached for a missing name, and for a credentials alternative other than the two handled
  // above.
  return {};
}

}  // namespace

std::shared_ptr<BaseLMInvoker> make_openai_compatible_lm_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config,
                                                                 const std::optional<ResponseSchema>& response_schema) {
  OpenAICompatibleLMInvokerOptions options;
  options.model = model_id.name();
  options.api_key = credential(credentials, "api_key", true);
  Settings settings(OpenAICompatibleLMInvoker::provider, config);
  settings.text("base_url", options.base_url);
  settings.object("hyperparameters", options.hyperparameters);
  // The config's schema is read even when the argument will replace it. That way it counts as used
  // and `done()` does not refuse it.
  Json schema;
  settings.object("response_schema", schema);
  if (!schema.is_null()) options.response_schema = ResponseSchema(schema);
  // The caller's schema, when given, overwrites the one from the config.
  if (response_schema) options.response_schema = response_schema;
  settings.flag("strict_schema", options.strict_schema);
  settings.seconds("timeout", options.timeout);
  settings.text("ca_pem", options.ca_pem);
  settings.done();
  return std::make_shared<OpenAICompatibleLMInvoker>(std::move(options));
}

std::shared_ptr<BaseDMInvoker> make_openai_compatible_dm_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config) {
  // Passes no schema argument, so only a "response_schema" from the config reaches the chat
  // invoker.
  return std::make_shared<LMDMInvoker>(make_openai_compatible_lm_invoker(model_id, credentials, config, std::nullopt));
}

std::shared_ptr<BaseEMInvoker> make_openai_compatible_em_invoker(const ModelId& model_id,
                                                                 const Credentials& credentials,
                                                                 const ProviderConfig& config) {
  OpenAICompatibleEMInvokerOptions options;
  options.model = model_id.name();
  options.api_key = credential(credentials, "api_key", true);
  Settings settings(OpenAICompatibleEMInvoker::provider, config);
  settings.text("base_url", options.base_url);
  settings.count("dimensions", options.dimensions);
  settings.count("batch_size", options.batch_size);
  settings.seconds("timeout", options.timeout);
  settings.text("ca_pem", options.ca_pem);
  settings.done();
  return std::make_shared<OpenAICompatibleEMInvoker>(std::move(options));
}

// The model id is not read; the endpoint comes from the "url" setting instead.
std::shared_ptr<BaseEMInvoker> make_tei_em_invoker(const ModelId&, const Credentials& credentials,
                                                   const ProviderConfig& config) {
  TEIEMInvokerOptions options;
  options.api_key = credential(credentials, "api_key", true);
  // The username is stored as plain text from the revealed secret, while the password stays a
  // `Secret`.
  options.username = credential(credentials, "username", false).reveal();
  options.password = credential(credentials, "password", false);
  Settings settings(TEIEMInvoker::provider, config);
  settings.text("url", options.url);
  settings.flag("normalize", options.normalize);
  settings.flag("truncate", options.truncate);
  settings.count("batch_size", options.batch_size);
  settings.seconds("timeout", options.timeout);
  settings.text("ca_pem", options.ca_pem);
  settings.done();
  return std::make_shared<TEIEMInvoker>(std::move(options));
}

}  // namespace vexl_inference
