#pragma once
// The web-search client: log in once with a token, then search the web and
// read pages. Each operation takes one request model and yields the service's
// reply as a JSON object.
//
// This is an interface: the application supplies the transport by deriving
// from `WebSearchClient` and handing a `WebSearchClientFactory` to whatever
// needs a client. `FakeWebSearchClient` (fake_client.hpp) serves tests.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "questra_sdk/models.hpp"
#include "vexl_core/async.hpp"
#include "vexl_core/secret.hpp"

namespace questra_sdk::web {

// A reply of the service.
using Reply = nlohmann::ordered_json;

class WebSearchClient {
 public:
  explicit WebSearchClient(std::string base_url) : base_url_(std::move(base_url)) {}
  virtual ~WebSearchClient() = default;
  WebSearchClient(const WebSearchClient&) = delete;
  WebSearchClient& operator=(const WebSearchClient&) = delete;

  // The address of the service.
  const std::string& base_url() const noexcept { return base_url_; }

  // Logs in; returning without an error means logged in. Implementations
  // reveal `token` only to the service.
  virtual vexl_core::awaitable<void> authenticate(vexl_core::Secret token) = 0;

  virtual vexl_core::awaitable<Reply> search_web(GetWebSearchResultsRequest request) = 0;
  virtual vexl_core::awaitable<Reply> search_web_urls(GetWebSearchUrlsRequest request) = 0;
  virtual vexl_core::awaitable<Reply> search_web_map(GetWebSearchMapRequest request) = 0;
  virtual vexl_core::awaitable<Reply> fetch_web_page(GetWebPageRequest request) = 0;
  virtual vexl_core::awaitable<Reply> get_web_page_snippets(GetWebPageSnippetsRequest request) = 0;
  virtual vexl_core::awaitable<Reply> get_web_page_keypoints(GetWebPageKeypointsRequest request) = 0;

 private:
  std::string base_url_;
};

// Makes the client for one service address.
using WebSearchClientFactory = std::function<std::shared_ptr<WebSearchClient>(const std::string& base_url)>;

}  // namespace questra_sdk::web
