#pragma once
// A decisions-model invoker for tests: records every request, waits a
// scripted delay, then fails with a scripted error or answers with a scripted
// function (by default level 0 for a score question, the first option for a
// choice).

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "vexl_inference/dm_invoker.hpp"

namespace vexl_inference {

struct DMCall {
  DMState state;
  DMQuestions questions;
  std::optional<vexl_core::Kwargs> hyperparameters;
};

class ScriptedDMInvoker : public BaseDMInvoker {
 public:
  std::function<DMResponse(const DMCall&)> answer;
  std::chrono::milliseconds delay{0};
  // Raised by every call, after the delay, when set.
  std::exception_ptr failure;
  // Every request, in call order.
  std::vector<DMCall> calls;

 protected:
  vexl_core::awaitable<DMResponse> _invoke(DMState state, DMQuestions questions,
                                           std::optional<vexl_core::Kwargs> hyperparameters) override;
};

}  // namespace vexl_inference
