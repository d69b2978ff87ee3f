#pragma once
// An embedding invoker for tests: records what it receives and answers with
// a scripted function, or fails with a scripted error.

#include <exception>
#include <functional>
#include <set>
#include <vector>

#include "vexl_inference/em_invoker.hpp"

namespace vexl_inference {

class ScriptedEMInvoker : public BaseEMInvoker {
 public:
  explicit ScriptedEMInvoker(std::set<AttachmentKind> supported_attachments = {})
      : BaseEMInvoker(std::move(supported_attachments)) {}

  // Gives the vector of one content; by default a one-dimensional vector
  // holding the number of the call.
  std::function<Vector(const EMContent&)> embed;
  // Raised by every call when set.
  std::exception_ptr failure;
  // The contents of every call, in call order.
  std::vector<std::vector<EMContent>> calls;

 protected:
  vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override {
    calls.push_back(contents);
    if (failure) std::rethrow_exception(failure);
    std::vector<Vector> out;
    for (const auto& content : contents) {
      out.push_back(embed ? embed(content) : Vector{static_cast<float>(calls.size())});
    }
    co_return out;
  }
};

}  // namespace vexl_inference
