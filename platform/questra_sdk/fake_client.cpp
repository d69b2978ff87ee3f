#include "questra_sdk/fake_client.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace questra_sdk::web {

namespace asio = boost::asio;

// Returns "unknown" only for values outside the named enumerators, such as an integer cast to
// `Operation`.
std::string_view to_string(Operation operation) noexcept {
  switch (operation) {
    case Operation::authenticate: return "authenticate";
    case Operation::search_web: return "search_web";
    case Operation::search_web_urls: return "search_web_urls";
    case Operation::search_web_map: return "search_web_map";
    case Operation::fetch_web_page: return "fetch_web_page";
    case Operation::get_web_page_snippets: return "get_web_page_snippets";
    case Operation::get_web_page_keypoints: return "get_web_page_keypoints";
  }
  return "unknown";
}

// Counts every entry in `calls`, including calls that then failed or have not finished waiting.
std::size_t FakeWebSearchClient::count(Operation operation) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), operation));
}

// The operation is recorded before the wait, so `count` already sees calls that are still in
// flight. Suspending on the timer even for a zero delay lets concurrent callers interleave. A null
// `exception_ptr` in `failures` counts as no failure, and the scripted reply is returned by copy,
// so it can answer repeatedly.
vexl_core::awaitable<Reply> FakeWebSearchClient::answer(Operation operation) {
  calls.push_back(operation);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (operation == Operation::authenticate && !authenticate_failures.empty()) {
    auto failure = authenticate_failures.front();
    authenticate_failures.pop_front();
    std::rethrow_exception(failure);
  }
  if (auto failure = failures.find(operation); failure != failures.end() && failure->second) {
    std::rethrow_exception(failure->second);
  }
  auto reply = replies.find(operation);
  co_return reply != replies.end() ? reply->second : Reply::object();
}

// The revealed token is stored before answering, so a failed login still leaves its token in
// `tokens`.
vexl_core::awaitable<void> FakeWebSearchClient::authenticate(vexl_core::Secret token) {
  tokens.push_back(token.reveal());
  co_await answer(Operation::authenticate);
}

// The request is stored before the answer, and the same record-then-answer order holds for each
// operation below.
vexl_core::awaitable<Reply> FakeWebSearchClient::search_web(GetWebSearchResultsRequest request) {
  search_web_requests.push_back(std::move(request));
  co_return co_await answer(Operation::search_web);
}

vexl_core::awaitable<Reply> FakeWebSearchClient::search_web_urls(GetWebSearchUrlsRequest request) {
  search_web_urls_requests.push_back(std::move(request));
  co_return co_await answer(Operation::search_web_urls);
}

vexl_core::awaitable<Reply> FakeWebSearchClient::search_web_map(GetWebSearchMapRequest request) {
  search_web_map_requests.push_back(std::move(request));
  co_return co_await answer(Operation::search_web_map);
}

vexl_core::awaitable<Reply> FakeWebSearchClient::fetch_web_page(GetWebPageRequest request) {
  fetch_web_page_requests.push_back(std::move(request));
  co_return co_await answer(Operation::fetch_web_page);
}

vexl_core::awaitable<Reply> FakeWebSearchClient::get_web_page_snippets(GetWebPageSnippetsRequest request) {
  get_web_page_snippets_requests.push_back(std::move(request));
  co_return co_await answer(Operation::get_web_page_snippets);
}

vexl_core::awaitable<Reply> FakeWebSearchClient::get_web_page_keypoints(GetWebPageKeypointsRequest request) {
  get_web_page_keypoints_requests.push_back(std::move(request));
  co_return co_await answer(Operation::get_web_page_keypoints);
}

}  // namespace questra_sdk::web
