#pragma once
// Building invokers from a model id through per-kind provider registries.
//
//   auto embeddings = build_em_invoker("hashing", {}, {{"dimensions", 256}});
//
// Built-in embedding providers: "hashing" (`HashingEMInvoker`; its config keys
// are the fields of `HashingEMInvokerOptions`), "openai-compatible" and "tei"
// (remote_providers.hpp). Built-in language-model provider:
// "openai-compatible"; built-in decisions-model provider: "openai-compatible"
// (`LMDMInvoker` over that chat model). Other providers register a factory
// under their name at start-up.

#include <functional>
#include <memory>
#include <optional>

#include "vexl_inference/dm_invoker.hpp"
#include "vexl_inference/em_invoker.hpp"
#include "vexl_inference/lm_invoker.hpp"
#include "vexl_inference/model_id.hpp"
#include "vexl_inference/provider_registry.hpp"

namespace vexl_inference {

using EMProviderFactory =
    std::function<std::shared_ptr<BaseEMInvoker>(const ModelId&, const Credentials&, const ProviderConfig&)>;
// A language-model factory also takes the response schema, which a JSON
// config cannot carry when it is a data model.
using LMProviderFactory = std::function<std::shared_ptr<BaseLMInvoker>(
    const ModelId&, const Credentials&, const ProviderConfig&, const std::optional<ResponseSchema>&)>;
using DMProviderFactory =
    std::function<std::shared_ptr<BaseDMInvoker>(const ModelId&, const Credentials&, const ProviderConfig&)>;

ProviderRegistry<EMProviderFactory>& em_providers();
ProviderRegistry<LMProviderFactory>& lm_providers();
ProviderRegistry<DMProviderFactory>& dm_providers();

// The invoker of `model_id`'s provider. A null config counts as empty; any
// other config that is not a JSON object, or an unknown provider, raises
// `InvokerValueError`.
std::shared_ptr<BaseEMInvoker> build_em_invoker(const ModelId& model_id, const Credentials& credentials = {},
                                                const ProviderConfig& config = {});
// `response_schema`, when given, is the invoker's schema (over a
// "response_schema" JSON Schema in the config).
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const ModelId& model_id, const Credentials& credentials = {},
                                                const ProviderConfig& config = {},
                                                const std::optional<ResponseSchema>& response_schema = std::nullopt);
std::shared_ptr<BaseDMInvoker> build_dm_invoker(const ModelId& model_id, const Credentials& credentials = {},
                                                const ProviderConfig& config = {});

}  // namespace vexl_inference
