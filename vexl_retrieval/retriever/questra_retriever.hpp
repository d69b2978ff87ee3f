#pragma once
// Web search as a retriever: each query is one request to the web-search
// service through a `questra_sdk` client, and each result item becomes a
// chunk. Five page operations (URL search, site map, page fetch, snippets,
// keypoints) share the client and its one-time login.
//
// Service calls fail softly: one error line and an empty result. A failed
// login does not: its error reaches the caller, and the next call logs in
// again. Cancellation always goes through.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "questra_sdk/client.hpp"
#include "vexl_core/async.hpp"
#include "vexl_core/async_lock.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_retrieval/constants.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"

namespace vexl_retrieval::retriever {

struct QuestraWebRetrieverOptions {
  // The service address; when absent or empty, QUESTRA_BASE_URL.
  std::optional<std::string> base_url = {};
  // The access token; when absent or empty, QUESTRA_TOKEN.
  std::optional<vexl_core::Secret> token = {};
};

// The keywords of a web search. They convert to the `RetrieveOptions` that
// every `retrieve` form takes: `top_k` as is, `result_type`, `site` and
// `engine` under their names in `extra`. `_retrieve_single` reads them from
// there, so a composite retriever that forwards plain RetrieveOptions reaches
// them too.
struct QuestraRetrieveOptions {
  std::optional<vexl_datastore::Filter> query_filter = {};  // accepted; plays no part
  int top_k = QUESTRA_DEFAULT_TOP_K;
  QuestraResultType result_type = "snippets";
  std::optional<questra_sdk::web::Site> site = {};
  std::optional<std::string> engine = {};
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();  // accepted; plays no part

  // Raises `RetrievalTypeError` for a keyword given both by name and in
  // `extra`, or for `extra` that is not a JSON object.
  operator RetrieveOptions() const;
};

struct SearchUrlsOptions {
  int top_k = QUESTRA_DEFAULT_TOP_K;
  std::optional<questra_sdk::web::Site> site = {};
  std::optional<std::string> engine = {};
};

struct MapWebsiteOptions {
  int top_k = QUESTRA_DEFAULT_MAP_SIZE;
  bool include_subdomains = false;
  std::optional<std::string> query = {};  // narrows the map by keywords
};

struct FetchPageOptions {
  bool return_html = false;  // the page's markup instead of its cleaned text
  std::optional<questra_sdk::web::JsonSchema> json_schema = {};
};

struct PageSnippetsOptions {
  int top_k = QUESTRA_DEFAULT_SNIPPET_COUNT;
  QuestraSnippetStyle snippet_style = "paragraph";
  std::optional<questra_sdk::web::JsonSchema> json_schema = {};
};

struct PageKeypointsOptions {
  int top_k = QUESTRA_DEFAULT_KEYPOINT_COUNT;
  std::optional<questra_sdk::web::JsonSchema> json_schema = {};
};

class QuestraWebRetriever : public BaseRetriever<std::vector<vexl_core::Chunk>> {
 public:
  using Chunks = std::vector<vexl_core::Chunk>;

  // Resolves the address and the token and makes the client with
  // `client_factory(base_url)`. Sends nothing and does not log in.
  explicit QuestraWebRetriever(questra_sdk::web::WebSearchClientFactory client_factory,
                               QuestraWebRetrieverOptions options = {});

  // Every operation below also has a form without its options struct. From a
  // coroutine, use that form or pass the options as a named variable: g++ 12
  // miscompiles a braced aggregate temporary (a default `= {}` included)
  // inside a co_await expression, and the options hold strings.

  // A new instance (of `Self`, which takes the same arguments), logged in.
  template <class Self = QuestraWebRetriever>
  static vexl_core::awaitable<std::unique_ptr<Self>> create(questra_sdk::web::WebSearchClientFactory client_factory,
                                                            QuestraWebRetrieverOptions options) {
    auto retriever = std::make_unique<Self>(std::move(client_factory), std::move(options));
    co_await static_cast<QuestraWebRetriever&>(*retriever)._ensure_authenticated();
    co_return retriever;
  }
  template <class Self = QuestraWebRetriever>
  static vexl_core::awaitable<std::unique_ptr<Self>> create(questra_sdk::web::WebSearchClientFactory client_factory) {
    return create<Self>(std::move(client_factory), QuestraWebRetrieverOptions{});
  }

  // `retrieve` (from the retriever contract) answers with the service's
  // results for one query (none, or empty: a warning and no chunks) or for
  // each of a list of queries, in the service's order. Pass
  // `QuestraRetrieveOptions` for the web-search keywords.

  // Addresses of pages that match `query`.
  vexl_core::awaitable<std::vector<std::string>> search_urls(std::string query, SearchUrlsOptions options);
  vexl_core::awaitable<std::vector<std::string>> search_urls(std::string query) {
    return search_urls(std::move(query), SearchUrlsOptions{});
  }

  // Page addresses of the site at `base_url`.
  vexl_core::awaitable<std::vector<std::string>> map_website(std::string base_url, MapWebsiteOptions options);
  vexl_core::awaitable<std::vector<std::string>> map_website(std::string base_url) {
    return map_website(std::move(base_url), MapWebsiteOptions{});
  }

  // The service's reply for the page at `source`.
  vexl_core::awaitable<nlohmann::ordered_json> fetch_page(std::string source, FetchPageOptions options);
  vexl_core::awaitable<nlohmann::ordered_json> fetch_page(std::string source) {
    return fetch_page(std::move(source), FetchPageOptions{});
  }

  // Passages of the page at `source` that match `query`.
  vexl_core::awaitable<Chunks> get_page_snippets(std::string query, std::string source, PageSnippetsOptions options);
  vexl_core::awaitable<Chunks> get_page_snippets(std::string query, std::string source) {
    return get_page_snippets(std::move(query), std::move(source), PageSnippetsOptions{});
  }

  // Key points of the page at `source` about `query`.
  vexl_core::awaitable<Chunks> get_page_keypoints(std::string query, std::string source,
                                                  PageKeypointsOptions options);
  vexl_core::awaitable<Chunks> get_page_keypoints(std::string query, std::string source) {
    return get_page_keypoints(std::move(query), std::move(source), PageKeypointsOptions{});
  }

  const std::string& base_url() const noexcept { return base_url_; }
  questra_sdk::web::WebSearchClient& client() const noexcept { return *client_; }

 protected:
  // Logs in once per instance; concurrent first callers share one login.
  vexl_core::awaitable<void> _ensure_authenticated();
  bool _authenticated() const noexcept { return authenticated_; }

  vexl_core::awaitable<Chunks> _retrieve_single(std::optional<std::string> query, RetrieveOptions options) override;

  // The search reply to chunks, in the reply's order. Throws on a malformed
  // reply; the caller turns that into an empty result.
  virtual Chunks _convert_to_chunks(const nlohmann::ordered_json& result, const std::string& query) const;
  virtual vexl_core::Chunk _create_chunk_from_item(const nlohmann::ordered_json& item, std::size_t idx,
                                                   const std::string& query) const;
  virtual nlohmann::ordered_json _build_chunk_metadata(const nlohmann::ordered_json& item,
                                                       const nlohmann::ordered_json& item_metadata,
                                                       const std::string& query, std::size_t idx,
                                                       const nlohmann::ordered_json& source) const;

 private:
  // Logs in, then awaits `work()` under `vexl_core::soft_fail`: a failure of
  // the work (cancellation excepted) becomes one error line, `prefix` and the
  // error's text (unless `with_error_text` is false) with the token
  // redacted, and the result `empty`.
  template <class T, class Work>
  vexl_core::awaitable<T> _softened(std::string_view prefix, T empty, Work work, bool with_error_text = true);

  std::string base_url_;
  vexl_core::Secret token_;
  std::shared_ptr<questra_sdk::web::WebSearchClient> client_;
  bool authenticated_ = false;
  vexl_core::AsyncLock auth_lock_;
};

}  // namespace vexl_retrieval::retriever
