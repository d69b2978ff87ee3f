#pragma once
// A retriever whose answers, delays and failures a test scripts, and which
// records every call.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/async.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

namespace vexl_testing {

// Per query (keyed by its text, "" for none): waits its delay (`delays`, else
// `delay`), fails with `RetrievalRuntimeError(failures[key])` when scripted,
// else answers `answer(query)` when set, else the first `top_k` of `items`
// (all without a `top_k`).
template <class Item>
class ScriptedRetriever : public vexl_retrieval::retriever::BaseRetriever<std::vector<Item>> {
 public:
  using RetrieveOptions = vexl_retrieval::retriever::RetrieveOptions;

  struct Call {
    std::optional<std::string> query = {};
    RetrieveOptions options = {};
  };

  ScriptedRetriever() = default;
  explicit ScriptedRetriever(std::vector<Item> items) : items(std::move(items)) {}

  std::vector<Item> items;
  std::function<std::vector<Item>(const std::optional<std::string>&)> answer = {};
  std::map<std::string, std::chrono::milliseconds> delays;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::string> failures;

  std::vector<Call> calls;
  std::vector<std::string> ended;  // keys, in the order their waits ended
  std::function<void(const std::string&)> on_end = {};
  int cancelled = 0;

  using vexl_retrieval::retriever::BaseRetriever<std::vector<Item>>::_logger;

 protected:
  vexl_core::awaitable<std::vector<Item>> _retrieve_single(std::optional<std::string> query,
                                                           RetrieveOptions options) override {
    calls.push_back({query, options});
    const std::string key = query.value_or("");
    const auto wait = delays.count(key) ? delays.at(key) : delay;
    if (wait.count() > 0) {
      try {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
      } catch (...) {
        if (vexl_core::is_cancellation(std::current_exception())) ++cancelled;
        throw;
      }
    }
    ended.push_back(key);
    if (on_end) on_end(key);
    if (auto failure = failures.find(key); failure != failures.end()) {
      throw vexl_retrieval::RetrievalRuntimeError(failure->second);
    }
    if (answer) co_return answer(query);
    auto out = items;
    if (options.top_k && out.size() > static_cast<std::size_t>(*options.top_k)) {
      out.resize(static_cast<std::size_t>(*options.top_k));
    }
    co_return out;
  }
};

}  // namespace vexl_testing
