#pragma once
// Combines several queries (the turns of a conversation, say) into one
// prompt and asks a language model for exactly one query: one model call.
//
//   ManyToOneQueryTransformer condenser({.lm_invoker = bind_prompt(model, prompt)});
//   nlohmann::ordered_json query = co_await condenser.transform_str(std::move(turns));

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_inference/component.hpp"
#include "vexl_retrieval/query_transformer/query_transformer.hpp"

namespace vexl_retrieval::query_transformer {

// Joins a list of queries into one prompt value.
using CombineFunc = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& queries)>;

struct ManyToOneQueryTransformerOptions {
  vexl_inference::LMInvokerPtr lm_invoker = nullptr;
  // Tried in order after `lm_invoker` fails.
  std::vector<vexl_inference::LMInvokerPtr> fallback_lms = {};
  // Deprecated: a prompt-and-model bundle instead of `lm_invoker`.
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  ExtractFunc extract_func = {};
  // Empty means `_default_combine_func` of the instance.
  CombineFunc combine_func = {};
  ErrorHandling on_error = ErrorHandling::RAISE;
};

class ManyToOneQueryTransformer : public BaseQueryTransformer, public vexl_inference::LMComponent {
 public:
  // The prompt variable this transformer fills.
  inline static const std::set<std::string> prompt_vars = {"query"};

  // Raises `RetrievalValueError` unless exactly one of `lm_invoker` and
  // `lm_request_processor` is given (the latter without fallbacks).
  explicit ManyToOneQueryTransformer(ManyToOneQueryTransformerOptions options);

  CombineFunc combine_func;

  // The strings joined by a blank line; raises `RetrievalTypeError` for an
  // item that is not a string.
  virtual nlohmann::ordered_json _default_combine_func(const nlohmann::ordered_json& queries) const;

 protected:
  // A string is the "query" variable; a list is combined into it; an
  // object's entries are the variables, each list value combined.
  vexl_core::awaitable<nlohmann::ordered_json> _transform(Queries query) override;

 private:
  nlohmann::ordered_json combine(const nlohmann::ordered_json& queries) const;
};

}  // namespace vexl_retrieval::query_transformer
