#pragma once
// The base of components that embed text through an embedding invoker.
//
// `EMComponent` holds the invoker for the component's lifetime. Subclasses
// embed with `_invoke_em` and compare with `_calculate_similarities`, the
// cosine similarity of one query vector with each of many vectors.

#include <memory>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/component.hpp"
#include "vexl_inference/em_invoker.hpp"

namespace vexl_inference {

class EMComponent : public virtual vexl_core::Component {
 public:
  // Raises `InvokerValueError` for a null invoker.
  explicit EMComponent(std::shared_ptr<BaseEMInvoker> em_invoker);
  ~EMComponent() override = default;

  const std::shared_ptr<BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }

 protected:
  // One content gives one vector.
  vexl_core::awaitable<Vector> _invoke_em(EMContent content);
  // A list gives one vector per content, in order.
  vexl_core::awaitable<std::vector<Vector>> _invoke_em(std::vector<EMContent> contents);

  // The cosine similarity of `query_vector` with each of `vectors`, in
  // order. A zero vector on either side gives 0.0; vectors of another length
  // than the query raise `InvokerValueError`.
  virtual std::vector<double> _calculate_similarities(const Vector& query_vector,
                                                      const std::vector<Vector>& vectors) const;

 private:
  std::shared_ptr<BaseEMInvoker> em_invoker_;
};

}  // namespace vexl_inference
