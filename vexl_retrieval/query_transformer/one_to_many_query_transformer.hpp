#pragma once
// Expands or decomposes each query into several with a language model. One
// model call per input, all in flight at once; every string an answer yields
// is kept, in input order, as one flat list. `transform_str` is refused.
//
//   OneToManyQueryTransformer expander({.lm_invoker = bind_prompt(model, prompt), .extract_func = split_lines});
//   nlohmann::ordered_json queries = co_await expander.transform(std::move(query));

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_inference/component.hpp"
#include "vexl_retrieval/query_transformer/query_transformer.hpp"

namespace vexl_retrieval::query_transformer {

struct OneToManyQueryTransformerOptions {
  vexl_inference::LMInvokerPtr lm_invoker = nullptr;
  // Tried in order after `lm_invoker` fails.
  std::vector<vexl_inference::LMInvokerPtr> fallback_lms = {};
  // Deprecated: a prompt-and-model bundle instead of `lm_invoker`.
  std::shared_ptr<vexl_inference::LMRequestProcessor> lm_request_processor = nullptr;
  ExtractFunc extract_func = {};
  ErrorHandling on_error = ErrorHandling::RAISE;
};

class OneToManyQueryTransformer : public BaseQueryTransformer, public vexl_inference::LMComponent {
 public:
  // The prompt variable this transformer fills.
  inline static const std::set<std::string> prompt_vars = {"query"};

  // Raises `RetrievalValueError` unless exactly one of `lm_invoker` and
  // `lm_request_processor` is given (the latter without fallbacks).
  explicit OneToManyQueryTransformer(OneToManyQueryTransformerOptions options);

  bool supports_single_output() const override { return false; }

 protected:
  vexl_core::awaitable<nlohmann::ordered_json> _transform(Queries query) override;
};

}  // namespace vexl_retrieval::query_transformer
