#pragma once
// A query transformer that calls no model: the input comes back as a list.
//
//   NoOpQueryTransformer transformer;
//   nlohmann::ordered_json queries = co_await transformer.transform(query);  // [query]

#include <nlohmann/json.hpp>

#include "vexl_retrieval/query_transformer/query_transformer.hpp"

namespace vexl_retrieval::query_transformer {

class NoOpQueryTransformer : public BaseQueryTransformer {
 public:
  explicit NoOpQueryTransformer(ErrorHandling on_error = ErrorHandling::RAISE);

  // A new transformer with the default policy; every argument is ignored, so
  // it stands where a language-model transformer would be built.
  // `Self` may be a subclass.
  template <class Self = NoOpQueryTransformer, class... Args>
  static Self from_lm_components(Args&&...) {
    return Self();
  }

 protected:
  // A string gives a one-item list, an object the list of its values (a list
  // value stays one nested item), a list comes back as it is.
  vexl_core::awaitable<nlohmann::ordered_json> _transform(Queries query) override;
};

}  // namespace vexl_retrieval::query_transformer
