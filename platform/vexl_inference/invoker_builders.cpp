/*
 * Builds embedding, language-model and decisions-model invokers by looking up a factory under the
 * provider name of a model id. Each kind has a registry created once on first use and filled with
 * its provider names. The build functions first normalise the config: null becomes an empty object
 * and any other non-object is refused. They then hand it, with the model id and credentials, to
 * the factory. For the "hashing" embedding the config is read key by key into
 * `HashingEMInvokerOptions`, and each value is checked for type here. The invoker's constructor
 * then checks the ranges.
 */
#include "vexl_inference/invoker_builders.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/hashing_em_invoker.hpp"
#include "vexl_inference/remote_providers.hpp"

namespace vexl_inference {

namespace {

[[noreturn]] void bad_setting(const std::string& provider, const std::string& key, std::string_view expected) {
  throw InvokerValueError(fmt::format("The {} setting '{}' must be {}. Fix the provider config and retry.", provider,
                                      key, expected));
}

HashingEMInvokerOptions hashing_options(const ProviderConfig& config) {
  HashingEMInvokerOptions options;
  for (const auto& [key, value] : config.items()) {
    auto count = [&](std::size_t& field) {
      // Only JSON integers pass. A float such as 3.0 is refused even though it is whole, and so is
      // a negative integer.
      const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
      if (!whole) bad_setting("hashing", key, "a whole number of zero or more");
      field = value.get<std::size_t>();
    };
    auto weight = [&](double& field) {
      if (!value.is_number()) bad_setting("hashing", key, "a number");
      // Any number passes here, including a negative one; the `HashingEMInvoker` constructor then
      // refuses negative weights, as it does zero dimensions.
      field = value.get<double>();
    };
    if (key == "dimensions") {
      count(options.dimensions);
    } else if (key == "min_char_ngram") {
      count(options.min_char_ngram);
    } else if (key == "max_char_ngram") {
      count(options.max_char_ngram);
    } else if (key == "word_weight") {
      weight(options.word_weight);
    } else if (key == "word_pair_weight") {
      weight(options.word_pair_weight);
    } else if (key == "char_ngram_weight") {
      weight(options.char_ngram_weight);
    } else if (key == "skip_stop_words") {
      if (!value.is_boolean()) bad_setting("hashing", key, "true or false");
      options.skip_stop_words = value.get<bool>();
    } else {
      throw InvokerValueError(fmt::format(
          "The hashing embedding has no setting '{}'. Remove it from the provider config and retry.", key));
    }
  }
  return options;
}

const ProviderConfig& checked(const ProviderConfig& config, const ProviderConfig& empty) {
  // A null config becomes the caller's empty object, so every factory receives a JSON object.
  if (config.is_null()) return empty;
  if (!config.is_object()) {
    throw InvokerValueError("The provider config must be a JSON object. Pass its settings by name and retry.");
  }
  return config;
}

template <class Registry>
auto build(const Registry& registry, const ModelId& model_id, const Credentials& credentials,
           const ProviderConfig& config) {
  // The reference returned by `checked` may point here; a function-local static lives until the
  // program ends, so that reference stays valid.
  static const ProviderConfig empty = ProviderConfig::object();
  const auto& factory = registry.get(model_id.provider());
  return factory(model_id, credentials, checked(config, empty));
}

}  // namespace

ProviderRegistry<EMProviderFactory>& em_providers() {
  // The registry is filled once, on the first call, and C++ makes that first initialisation
  // thread-safe. The non-const reference lets callers look up or register providers after that.
  static ProviderRegistry<EMProviderFactory> registry = [] {
    ProviderRegistry<EMProviderFactory> r("embedding");
    // The hashing factory ignores the model id and credentials; only the config shapes the
    // invoker.
    r.add("hashing", [](const ModelId&, const Credentials&, const ProviderConfig& config) {
      return std::make_shared<HashingEMInvoker>(hashing_options(config));
    });
    r.add("openai-compatible", make_openai_compatible_em_invoker);
    r.add("tei", make_tei_em_invoker);
    return r;
  }();
  return registry;
}

ProviderRegistry<LMProviderFactory>& lm_providers() {
  static ProviderRegistry<LMProviderFactory> registry = [] {
    ProviderRegistry<LMProviderFactory> r("language-model");
    r.add("openai-compatible", make_openai_compatible_lm_invoker);
    return r;
  }();
  return registry;
}

ProviderRegistry<DMProviderFactory>& dm_providers() {
  static ProviderRegistry<DMProviderFactory> registry = [] {
    ProviderRegistry<DMProviderFactory> r("decisions-model");
    r.add("openai-compatible", make_openai_compatible_dm_invoker);
    return r;
  }();
  return registry;
}

std::shared_ptr<BaseEMInvoker> build_em_invoker(const ModelId& model_id, const Credentials& credentials,
                                                const ProviderConfig& config) {
  return build(em_providers(), model_id, credentials, config);
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const ModelId& model_id, const Credentials& credentials,
                                                const ProviderConfig& config,
                                                const std::optional<ResponseSchema>& response_schema) {
  // This repeats `build` because the language-model factories take the response schema as a fourth
  // argument.
  static const ProviderConfig empty = ProviderConfig::object();
  const auto& factory = lm_providers().get(model_id.provider());
  return factory(model_id, credentials, checked(config, empty), response_schema);
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const ModelId& model_id, const Credentials& credentials,
                                                const ProviderConfig& config) {
  return build(dm_providers(), model_id, credentials, config);
}

}  // namespace vexl_inference
