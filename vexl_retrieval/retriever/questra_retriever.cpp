/*
 * Wraps a web-search client, built by a caller-given factory, as a retriever that turns search
 * replies into chunks. The constructor settles the base URL and token from arguments or the
 * environment, and it refuses to start without them or without a client. Every call builds its
 * request inside a work coroutine and hands it to _softened. That function logs in once under a
 * lock, then runs the work through soft_fail with an empty result and the token as its one secret.
 * The require_* helpers check the shape of each JSON reply, throwing RetrievalTypeError, before it
 * becomes chunks; a missing id is made from a hash salted per process.
 */
#include "vexl_retrieval/retriever/questra_retriever.hpp"

#include <cstdint>
#include <exception>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/environment.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

namespace {

using json = nlohmann::ordered_json;
using questra_sdk::web::Site;
using vexl_core::Chunk;

// An absent argument is passed to setting_or_env as an empty string along with the variable name;
// the constructor then refuses an empty result.
std::string resolve_setting(const std::optional<std::string>& argument, const char* variable) {
  return vexl_core::setting_or_env(argument.value_or(""), variable);
}

// As above with an empty Secret; an empty result is refused by the constructor.
vexl_core::Secret resolve_secret(const std::optional<vexl_core::Secret>& argument, const char* variable) {
  return vexl_core::key_or_env(argument.value_or(vexl_core::Secret()), variable);
}

// The value under `key` when present (whatever it is), else `fallback`.
json value_or(const json& mapping, std::string_view key, json fallback) {
  // A key that is present is returned even when its value is null, so a stored null does not fall
  // back; optional_score and site_from then treat that null as absent.
  auto found = mapping.find(key);
  return found != mapping.end() ? *found : std::move(fallback);
}

// Returns the same reference, so a check can wrap a value in place; `what` is the only thing the
// message names.
const json& require_object(const json& value, std::string_view what) {
  if (!value.is_object()) {
    throw RetrievalTypeError(
        fmt::format("The {} is not a JSON object. Check the web-search service's reply and retry.", what));
  }
  return value;
}

const json& require_array(const json& value, std::string_view what) {
  if (!value.is_array()) {
    throw RetrievalTypeError(
        fmt::format("The {} is not a list. Check the web-search service's reply and retry.", what));
  }
  return value;
}

// Returns a copy, so the result outlives a temporary JSON value such as the one value_or returns.
std::string require_string(const json& value, std::string_view what) {
  if (!value.is_string()) {
    throw RetrievalTypeError(fmt::format("The {} is not a string. Check the value and retry.", what));
  }
  return value.get<std::string>();
}

// Integers pass too and are converted to double; a boolean is not a number here and throws.
std::optional<double> optional_score(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) {
    throw RetrievalTypeError("The result score is not a number. Check the web-search service's reply and retry.");
  }
  return value.get<double>();
}

// Salted once per process, so generated ids are stable within a run only.
std::uint64_t process_salt() {
  // Two draws from random_device are joined into 64 bits once per process, so generated ids differ
  // between runs.
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return salt;
}

// A signed 64-bit hash of `text`, salted per process, in decimal.
std::string text_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ process_salt();  // FNV-1a
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;  // spread the last bytes over the whole value
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  // The cast to signed makes any hash with the top bit set print with a leading minus sign.
  return fmt::format("{}", static_cast<std::int64_t>(hash));
}

// As above for a source taken from a reply: any value but a list or an object.
std::string source_hash(const json& source) {
  // Strings are hashed by their characters and other scalars by their JSON text, so the number 5
  // and the string "5" give the same hash.
  if (source.is_string()) return text_hash(source.get_ref<const std::string&>());
  if (source.is_array() || source.is_object()) {
    throw RetrievalTypeError("The result source cannot be hashed. Check the web-search service's reply and retry.");
  }
  return text_hash(source.dump());
}

// Null means no site, a string means one site, and a list must hold only strings (an empty list
// gives a Site with none); any other value throws.
std::optional<Site> site_from(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return Site(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> sites;
    for (const auto& site : value) sites.push_back(require_string(site, "site"));
    return Site(std::move(sites));
  }
  throw RetrievalTypeError("The site is neither a string nor a list of strings. Check the value and retry.");
}

std::optional<std::string> optional_string_from(const json& value, std::string_view what) {
  if (value.is_null()) return std::nullopt;
  return require_string(value, what);
}

// The entry `key` of a page reply: its value, or an empty list when absent.
json reply_entry(const json& reply, std::string_view key) {
  // The reply must be an object; a missing key becomes an empty list, but a key present with null
  // is kept and then rejected by require_array.
  return value_or(require_object(reply, "web-search reply"), key, json::array());
}

std::vector<std::string> url_list(const json& reply) {
  const json urls = reply_entry(reply, "urls");
  std::vector<std::string> result;
  for (const auto& url : require_array(urls, "urls entry of the web-search reply")) {
    result.push_back(require_string(url, "URL in the web-search reply"));
  }
  return result;
}

// One chunk per item of the reply's `key` list: "<id_head><index>_<hash of
// source>", the item's content and score, and metadata of the caller's values
// closed by `last_key`: `last_value`.
std::vector<Chunk> page_chunks(const json& reply, std::string_view key, std::string_view id_head,
                               const std::string& query, const std::string& source, std::string_view last_key,
                               const std::string& last_value) {
  // The source hash is computed once, so the items differ only by index: with id_head "snippet_",
  // the third item gets "snippet_2_<hash>" and rank 3.
  const json items = reply_entry(reply, key);
  const std::string entry = fmt::format("{} entry of the web-search reply", key);
  const std::string hash = text_hash(source);
  std::vector<Chunk> chunks;
  std::size_t index = 0;
  for (const auto& item : require_array(items, entry)) {
    // Only a check: the item is still read through value_or, which gives "" for missing content
    // and no score for a missing one.
    require_object(item, fmt::format("item of the {}", entry));
    json metadata = {{"source", source}, {"query", query}, {"rank", index + 1}};
    // Written last, so it would replace source, query or rank if last_key were one of them.
    metadata[std::string(last_key)] = last_value;
    chunks.push_back(Chunk{
        .id = fmt::format("{}{}_{}", id_head, index, hash),
        .content = require_string(value_or(item, "content", ""), "content of a page item"),
        .metadata = std::move(metadata),
        .score = optional_score(value_or(item, "score", nullptr)),
    });
    ++index;
  }
  return chunks;
}

}  // namespace

// The web-search keywords as the retriever contract carries them; a keyword
// given both by name and in `extra` is refused, as a call would be.
QuestraRetrieveOptions::operator RetrieveOptions() const {
  // The named options always land in extra, with site and engine as null when unset, so
  // _retrieve_single can read every one back from extra alone.
  RetrieveOptions forwarded{
      .query_filter = query_filter,
      .top_k = top_k,
      .extra = checked_extra_keywords(extra, {"query", "query_filter", "top_k", "result_type", "site", "engine"}),
  };
  forwarded.extra["result_type"] = result_type;
  forwarded.extra["site"] = nullptr;
  // A single site is written as a string, several as a list; site_from accepts both forms.
  if (site) std::visit([&](const auto& value) { forwarded.extra["site"] = value; }, *site);
  forwarded.extra["engine"] = engine ? json(*engine) : json(nullptr);
  return forwarded;
}

// The base URL and token are resolved in the initialiser list; the body then refuses them in this
// order, then the factory, and builds the client with the resolved URL.
QuestraWebRetriever::QuestraWebRetriever(questra_sdk::web::WebSearchClientFactory client_factory,
                                         QuestraWebRetrieverOptions options)
    : base_url_(resolve_setting(options.base_url, "QUESTRA_BASE_URL")),
      token_(resolve_secret(options.token, "QUESTRA_TOKEN")) {
  if (base_url_.empty()) {
    throw RetrievalValueError(
        "The base URL is missing. Provide base_url or set the QUESTRA_BASE_URL environment variable, and retry.");
  }
  if (token_.empty()) {
    throw RetrievalValueError(
        "The token is missing. Provide token or set the QUESTRA_TOKEN environment variable, and retry.");
  }
  if (!client_factory) {
    throw RetrievalValueError("The web-search client factory is missing. Provide a client factory and retry.");
  }
  client_ = client_factory(base_url_);
  if (!client_) {
    throw RetrievalValueError(
        "The web-search client factory returned no client. Return a web-search client from the factory and "
        "retry.");
  }
}

// The check without the lock skips locking once logged in; authenticated_ is set only after
// authenticate returns, so a failed login leaves it false and the next call tries again.
vexl_core::awaitable<void> QuestraWebRetriever::_ensure_authenticated() {
  if (authenticated_) co_return;
  auto guard = co_await auth_lock_.scoped();
  if (authenticated_) co_return;  // logged in while this call waited
  co_await client_->authenticate(token_);
  authenticated_ = true;
}

vexl_core::awaitable<QuestraWebRetriever::Chunks> QuestraWebRetriever::_retrieve_single(
    std::optional<std::string> query, RetrieveOptions options) {
  // An empty or absent query never reaches the client and never logs in.
  if (!query || query->empty()) {
    _logger().warning("Empty query provided to QuestraWebRetriever");
    co_return Chunks{};
  }
  // Captures by reference, which holds because _softened awaits the work before this frame ends;
  // defaults are "snippets" and QUESTRA_DEFAULT_TOP_K.
  auto work = [&]() -> vexl_core::awaitable<Chunks> {
    const json& extra = options.extra;
    questra_sdk::web::GetWebSearchResultsRequest request{
        .query = *query,
        .result_type = require_string(value_or(extra, "result_type", "snippets"), "result type"),
        .size = options.top_k.value_or(QUESTRA_DEFAULT_TOP_K),
        .site = site_from(value_or(extra, "site", nullptr)),
        .engine = optional_string_from(value_or(extra, "engine", nullptr), "engine"),
    };
    const json result = co_await client_->search_web(std::move(request));
    co_return _convert_to_chunks(result, *query);
  };
  Chunks empty;
  // The false keeps the error text out of what soft_fail shows, unlike the other calls, which
  // leave that argument at its default.
  co_return co_await _softened("Error retrieving web search results", std::move(empty), work, false);
}

QuestraWebRetriever::Chunks QuestraWebRetriever::_convert_to_chunks(const json& result,
                                                                     const std::string& query) const {
  // A falsy reply such as null or an empty object gives no chunks; any other reply that is not an
  // object throws.
  if (vexl_model::is_falsy(result)) return {};
  require_object(result, "web-search result");
  // The key decides: a "data" entry wins even when empty.
  const json items = result.contains("data")      ? result["data"]
                     : result.contains("results") ? result["results"]
                                                  : json::array();
  // An empty or null list gives no chunks; idx starts at 0, so ranks start at 1.
  if (vexl_model::is_falsy(items)) return {};
  Chunks chunks;
  std::size_t idx = 0;
  for (const auto& item : require_array(items, "result list of the web-search reply")) {
    chunks.push_back(_create_chunk_from_item(item, idx++, query));
  }
  return chunks;
}

// The source comes from the metadata, else from "url", else "". A present "confidence_score" wins
// over "score" even when it is null, and the result then has no score.
Chunk QuestraWebRetriever::_create_chunk_from_item(const json& item, std::size_t idx, const std::string& query) const {
  require_object(item, "web-search result item");
  std::string content = require_string(value_or(item, "content", ""), "content of a web-search result");
  const json item_metadata = value_or(item, "metadata", json::object());
  require_object(item_metadata, "metadata of a web-search result");
  const json source = value_or(item_metadata, "source", value_or(item, "url", ""));
  auto score = optional_score(value_or(item, "confidence_score", value_or(item, "score", nullptr)));
  json metadata = _build_chunk_metadata(item, item_metadata, query, idx, source);
  // A given id must be a string; otherwise the id is "web_search_<idx>_<hash>", so the same source
  // at another index gets another id.
  std::string id = item.contains("id") ? require_string(item["id"], "id of a web-search result")
                                       : fmt::format("web_search_{}_{}", idx, source_hash(source));
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata), .score = score};
}

json QuestraWebRetriever::_build_chunk_metadata(const json& item, const json& item_metadata, const std::string& query,
                                                std::size_t idx, const json& source) const {
  // The "id" entry holds the item's own id or "", never the generated one; the title prefers the
  // metadata's title over the item's.
  json metadata = {
      {"source", source},
      {"title", value_or(item_metadata, "title", value_or(item, "title", ""))},
      {"query", query},
      {"rank", idx + 1},
      {"id", value_or(item, "id", "")},
  };
  const auto add_when_set = [&metadata](const json& from, const char* key) {
    // Optional keys are copied only when present and not null, so a chunk carries no null for
    // them.
    if (auto found = from.find(key); found != from.end() && !found->is_null()) metadata[key] = *found;
  };
  for (const char* key : {"source_type", "file_id", "created_at", "updated_at"}) add_when_set(item_metadata, key);
  for (const char* key : {"published_date", "author"}) add_when_set(item, key);
  return metadata;
}

// The login runs before soft_fail is set up, so its failure propagates. The secrets span points at
// token_, which lives as long as the retriever.
template <class T, class Work>
vexl_core::awaitable<T> QuestraWebRetriever::_softened(std::string_view prefix, T empty, Work work,
                                                      bool with_error_text) {
  // A failed login is the caller's to see, so it stays outside the guard.
  co_await _ensure_authenticated();
  using Shows = vexl_core::SoftFailOptions::Shows;
  vexl_core::SoftFailOptions options{.shows = with_error_text ? Shows::text : Shows::nothing,
                                     .secrets = std::span<const vexl_core::Secret>(&token_, 1)};
  co_return co_await vexl_core::soft_fail(_logger(), prefix, std::move(empty), std::move(work), std::move(options));
}

// Requests, the work and the empty results are named locals before each
// co_await: g++ 12 may destroy a temporary (an aggregate, a braced list, a
// lambda) inside a co_await expression twice.

vexl_core::awaitable<std::vector<std::string>> QuestraWebRetriever::search_urls(std::string query,
                                                                               SearchUrlsOptions options) {
  // The work moves query and options into the request, so each call's work runs once.
  auto work = [&]() -> vexl_core::awaitable<std::vector<std::string>> {
    questra_sdk::web::GetWebSearchUrlsRequest request{
        .query = std::move(query),
        .size = options.top_k,
        .site = std::move(options.site),
        .engine = std::move(options.engine),
    };
    const json reply = co_await client_->search_web_urls(std::move(request));
    co_return url_list(reply);
  };
  std::vector<std::string> empty;
  co_return co_await _softened("Error retrieving web URLs: ", std::move(empty), work);
}

vexl_core::awaitable<std::vector<std::string>> QuestraWebRetriever::map_website(std::string base_url,
                                                                               MapWebsiteOptions options) {
  auto work = [&]() -> vexl_core::awaitable<std::vector<std::string>> {
    questra_sdk::web::GetWebSearchMapRequest request{
        .base_url = std::move(base_url),
        .size = options.top_k,
        .include_subdomains = options.include_subdomains,
        .query = std::move(options.query),
    };
    const json reply = co_await client_->search_web_map(std::move(request));
    co_return url_list(reply);
  };
  std::vector<std::string> empty;
  co_return co_await _softened("Error mapping website: ", std::move(empty), work);
}

// The reply is returned as the service sent it; the fallback is an empty object, not null.
vexl_core::awaitable<json> QuestraWebRetriever::fetch_page(std::string source, FetchPageOptions options) {
  auto work = [&]() -> vexl_core::awaitable<json> {
    questra_sdk::web::GetWebPageRequest request{
        .source = std::move(source),
        .return_html = options.return_html,
        .json_schema = std::move(options.json_schema),
    };
    co_return co_await client_->fetch_web_page(std::move(request));
  };
  json empty = json::object();
  co_return co_await _softened("Error fetching web page: ", std::move(empty), work);
}

vexl_core::awaitable<QuestraWebRetriever::Chunks> QuestraWebRetriever::get_page_snippets(std::string query,
                                                                                          std::string source,
                                                                                          PageSnippetsOptions options) {
  auto work = [&]() -> vexl_core::awaitable<Chunks> {
    // query and source are copied, not moved, because page_chunks still needs both for the ids and
    // metadata after the request is sent.
    questra_sdk::web::GetWebPageSnippetsRequest request{
        .query = query,
        .source = source,
        .size = options.top_k,
        .snippet_style = options.snippet_style,
        .json_schema = std::move(options.json_schema),
    };
    const json reply = co_await client_->get_web_page_snippets(std::move(request));
    // Snippet chunks record the requested snippet_style under "snippet_style".
    co_return page_chunks(reply, "snippets", "snippet_", query, source, "snippet_style", options.snippet_style);
  };
  Chunks empty;
  co_return co_await _softened("Error extracting page snippets: ", std::move(empty), work);
}

vexl_core::awaitable<QuestraWebRetriever::Chunks> QuestraWebRetriever::get_page_keypoints(
    std::string query, std::string source, PageKeypointsOptions options) {
  auto work = [&]() -> vexl_core::awaitable<Chunks> {
    questra_sdk::web::GetWebPageKeypointsRequest request{
        .query = query,
        .source = source,
        .size = options.top_k,
        .json_schema = std::move(options.json_schema),
    };
    const json reply = co_await client_->get_web_page_keypoints(std::move(request));
    // Keypoint chunks get "keypoint_" ids and a fixed "type": "keypoint" entry in place of a
    // caller value.
    co_return page_chunks(reply, "keypoints", "keypoint_", query, source, "type", "keypoint");
  };
  Chunks empty;
  co_return co_await _softened("Error extracting page keypoints: ", std::move(empty), work);
}

}  // namespace vexl_retrieval::retriever
