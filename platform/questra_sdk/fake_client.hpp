#pragma once
// A scripted web-search client for tests: it answers each operation with a
// scripted reply or failure and records every call and request.

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "questra_sdk/client.hpp"

namespace questra_sdk::web {

enum class Operation {
  authenticate,
  search_web,
  search_web_urls,
  search_web_map,
  fetch_web_page,
  get_web_page_snippets,
  get_web_page_keypoints,
};

std::string_view to_string(Operation operation) noexcept;

class FakeWebSearchClient : public WebSearchClient {
 public:
  using WebSearchClient::WebSearchClient;

  // Script. Every call waits `delay` (at least one turn of the event loop, so
  // concurrent callers interleave), then fails with the operation's entry in
  // `failures`, else answers with its entry in `replies` (an empty object
  // when none). `authenticate_failures` are consumed one per login, before
  // `failures`.
  std::chrono::milliseconds delay{0};
  std::map<Operation, Reply> replies;
  std::map<Operation, std::exception_ptr> failures;
  std::deque<std::exception_ptr> authenticate_failures;

  // Record, in call order.
  std::vector<Operation> calls;
  std::vector<std::string> tokens;
  std::vector<GetWebSearchResultsRequest> search_web_requests;
  std::vector<GetWebSearchUrlsRequest> search_web_urls_requests;
  std::vector<GetWebSearchMapRequest> search_web_map_requests;
  std::vector<GetWebPageRequest> fetch_web_page_requests;
  std::vector<GetWebPageSnippetsRequest> get_web_page_snippets_requests;
  std::vector<GetWebPageKeypointsRequest> get_web_page_keypoints_requests;

  // How many calls of `operation` were made.
  std::size_t count(Operation operation) const;

  vexl_core::awaitable<void> authenticate(vexl_core::Secret token) override;
  vexl_core::awaitable<Reply> search_web(GetWebSearchResultsRequest request) override;
  vexl_core::awaitable<Reply> search_web_urls(GetWebSearchUrlsRequest request) override;
  vexl_core::awaitable<Reply> search_web_map(GetWebSearchMapRequest request) override;
  vexl_core::awaitable<Reply> fetch_web_page(GetWebPageRequest request) override;
  vexl_core::awaitable<Reply> get_web_page_snippets(GetWebPageSnippetsRequest request) override;
  vexl_core::awaitable<Reply> get_web_page_keypoints(GetWebPageKeypointsRequest request) override;

 private:
  vexl_core::awaitable<Reply> answer(Operation operation);
};

}  // namespace questra_sdk::web
