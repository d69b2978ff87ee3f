#pragma once
// A language-model invoker for tests: answers with scripted replies and
// records every call.
//
//   auto model = std::make_shared<ScriptedLMInvoker>();
//   model->on("sourdough", ScriptedLMReply::text("sourdough starter care"));
//   model->on("fail", ScriptedLMReply::failure(ProviderRateLimitError()));
//
// A call's key is its "query" variable (as text; "" without one) unless a
// key function is given. Replies are queued per key and each call takes the
// next one; a call whose key has none left gets the `otherwise` reply, or
// fails with `InvokerRuntimeError` naming the key. A reply may wait on a
// timer first; cancelling the call ends the wait at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_inference/lm_invoker.hpp"

namespace vexl_inference {

struct ScriptedLMReply {
  LMOutput output = {};
  // Raised instead of returning `output` when set.
  std::exception_ptr error = nullptr;
  // Waited before answering.
  std::chrono::milliseconds delay = std::chrono::milliseconds(0);

  static ScriptedLMReply text(std::string text, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  static ScriptedLMReply structured(nlohmann::ordered_json value,
                                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  template <class E>
  static ScriptedLMReply failure(E error, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    ScriptedLMReply reply;
    reply.error = std::make_exception_ptr(std::move(error));
    reply.delay = delay;
    return reply;
  }
};

// What one call received.
struct LMCall {
  std::vector<Message> messages = {};
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  std::string slot = {};
  LMInvokeOptions options = {};
};

struct ScriptedLMInvokerOptions {
  ModelId model_id = ModelId("scripted", "lm");
  std::optional<ResponseSchema> response_schema = std::nullopt;
  std::optional<PromptTemplate> prompt = std::nullopt;
  // The key of a call; by default its "query" variable as text.
  std::function<std::string(const LMCall&)> key = {};
};

class ScriptedLMInvoker : public BaseLMInvoker {
 public:
  explicit ScriptedLMInvoker(ScriptedLMInvokerOptions options = {});

  // Queues one reply, or several in order, for a key.
  ScriptedLMInvoker& on(const std::string& key, ScriptedLMReply reply);
  ScriptedLMInvoker& on(const std::string& key, std::vector<ScriptedLMReply> replies);
  // Answers every call whose key has no reply queued.
  ScriptedLMInvoker& otherwise(ScriptedLMReply reply);
  ScriptedLMInvoker& otherwise(std::function<ScriptedLMReply(const LMCall&)> respond);

  // Every call so far, in the order they started.
  const std::vector<LMCall>& calls() const noexcept { return calls_; }
  // Calls started and not yet answered, now and at most at once.
  std::size_t in_flight() const noexcept { return in_flight_; }
  std::size_t peak_in_flight() const noexcept { return peak_in_flight_; }

 protected:
  vexl_core::awaitable<LMOutput> _invoke(std::vector<Message> messages, LMInvokeOptions options) override;

 private:
  std::function<std::string(const LMCall&)> key_;
  std::map<std::string, std::deque<ScriptedLMReply>> replies_;
  std::function<ScriptedLMReply(const LMCall&)> otherwise_;
  std::vector<LMCall> calls_;
  std::size_t in_flight_ = 0;
  std::size_t peak_in_flight_ = 0;
};

}  // namespace vexl_inference
