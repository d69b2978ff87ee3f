#pragma once
// Rewrites each query into one new query with a language model (step-back
// prompting, HyDE, ...). One model call per input, all in flight at once;
// results in input order. An input whose extraction is an empty list is
// left out.
//
//   OneToOneQueryTransformer rewriter({.lm_invoker = bind_prompt(model, prompt)});
//   nlohmann::ordered_json queries = co_await rewriter.transform(std::move(query));

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_inference/component.hpp"
#include "vexl_retrieval/query_transformer/query_transformer.hpp"

namespace vexl_retrieval::query_transformer {

struct OneToOneQueryTransformerOptions {
  vexl_inference::LMInvokerPtr lm_invoker = nullptr;
  // Tried in order after `lm_invoker` fails.
  std::vector<vexl_inference::LMInvokerPtr> fallback_lms = {};
  // Deprecated: a prompt-and-model bundle instead of `lm_invoker`.
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  ExtractFunc extract_func = {};
  ErrorHandling on_error = ErrorHandling::RAISE;
};

class OneToOneQueryTransformer : public BaseQueryTransformer, public vexl_inference::LMComponent {
 public:
  // The prompt variable this transformer fills.
  inline static const std::set<std::string> prompt_vars = {"query"};

  // Raises `RetrievalValueError` unless exactly one of `lm_invoker` and
  // `lm_request_processor` is given (the latter without fallbacks).
  explicit OneToOneQueryTransformer(OneToOneQueryTransformerOptions options);

 protected:
  OneToOneQueryTransformer(vexl_inference::LMComponent component, ExtractFunc extract_func, ErrorHandling on_error);

  vexl_core::awaitable<nlohmann::ordered_json> _transform(Queries query) override;

  // One rewritten query and the position of the input it came from.
  struct Generated {
    std::size_t position = 0;
    std::string query = {};
  };
  // The generation of `_transform`, each result with its input's position.
  vexl_core::awaitable<std::vector<Generated>> _generate(Queries query);
};

}  // namespace vexl_retrieval::query_transformer
