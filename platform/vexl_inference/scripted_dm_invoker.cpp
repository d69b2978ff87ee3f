/*
 * Records each decisions request, waits the scripted delay, then throws the scripted failure or
 * builds an answer from the recorded call.
 */
#include "vexl_inference/scripted_dm_invoker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexl_inference {

vexl_core::awaitable<DMResponse> ScriptedDMInvoker::_invoke(DMState state, DMQuestions questions,
                                                            std::optional<vexl_core::Kwargs> hyperparameters) {
  calls.push_back({std::move(state), std::move(questions), std::move(hyperparameters)});
  // Copied rather than referenced: other calls may push to `calls` during the delay and move its
  // storage.
  const DMCall call = calls.back();
  if (delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
  if (answer) co_return answer(call);
  DMResponse response;
  // The default answer gives a score question level 0 and any other question its first criterion.
  for (const auto& [name, question] : call.questions) {
    if (question.type == DMQuestionType::SCORE) {
      response.answers.emplace(name, ScoreAnswer(0));
    } else {
      response.answers.emplace(name, ChoiceAnswer{question.criteria.front()});
    }
  }
  co_return response;
}

}  // namespace vexl_inference
