#pragma once
// An embedding invoker for tests: records what it receives, waits a
// scripted delay, then answers with a scripted function or fails with a
// scripted error.

#include <chrono>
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
  // Waited by every call, after it is recorded.
  std::chrono::milliseconds delay{0};
  // Raised by every call, after the delay, when set.
  std::exception_ptr failure;
  // The contents of every call, in call order.
  std::vector<std::vector<EMContent>> calls;

 protected:
  vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override;
};

}  // namespace vexl_inference
