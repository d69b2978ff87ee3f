#pragma once
// Marks a class that calls a language model through something it holds (a
// request processor, an invoker). It adds nothing.

namespace vexl_inference {

class UsesLM {
 protected:
  UsesLM() = default;
  ~UsesLM() = default;
};

}  // namespace vexl_inference
