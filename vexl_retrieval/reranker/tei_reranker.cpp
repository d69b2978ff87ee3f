/*
 * Sends the query and the chunk contents to a TEI /rerank endpoint and reorders the chunks by the
 * returned indexes. _rank posts everything at once when no limit applies, and otherwise splits the
 * chunks into near-equal batches run by a pool of workers. A size refusal teaches it the server's
 * limit, which is kept for later calls, and merge_by_score joins the batch replies into one list
 * indexed over the whole input. _rerank wraps any failure in RetrievalRuntimeError, or returns the
 * input when fallback_to_original is set.
 */
#include "vexl_retrieval/reranker/tei_reranker.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/gather.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_http/service_client.hpp"
#include "vexl_http/url.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"

namespace vexl_retrieval::reranker {

namespace {

namespace asio = boost::asio;
using vexl_core::awaitable;
using Json = nlohmann::ordered_json;

const char* const failed_message =
    "Failed to rerank chunks. Check the reranker service configuration and connection, then retry.";
const char* const status_message =
    "The reranker service returned an error. Check the service configuration and connection, then retry.";

vexl_http::Auth make_auth(const TEIRerankerOptions& options) {
  // Either basic field alone selects basic auth; paired with an API key it is refused.
  const bool basic = !options.username.empty() || !options.password.empty();
  if (basic && !options.api_key.empty()) {
    throw RetrievalValueError(
        "Basic credentials and an API key were both given, but a request carries one Authorization header. Pass "
        "either username and password or api_key and retry.");
  }
  vexl_http::Auth auth = vexl_http::NoAuth{};
  if (!options.api_key.empty()) auth = vexl_http::BearerAuth{.token = options.api_key};
  if (basic) auth = vexl_http::BasicAuth{.login = options.username.reveal(), .password = options.password};
  try {
    // Any ValueError from the check becomes a RetrievalValueError about the credentials, so the
    // constructor raises one error type.
    vexl_http::check_auth(auth);
  } catch (const vexl_core::ValueError&) {
    throw RetrievalValueError(
        "The TEI credentials hold a control character, or the user name a ':', which a request cannot carry. Fix "
        "the user name, password or API key and retry.");
  }
  return auth;
}

// "batch size 50 > maximum allowed batch size 32": the limit TEI names when
// it refuses a request for its size.
std::optional<std::size_t> named_batch_limit(const vexl_http::ClientResponseError& refused) {
  // Only 413 and 422 count as size refusals; any other status yields no limit.
  if (refused.status() != 413 && refused.status() != 422) return std::nullopt;
  constexpr std::string_view marker = "maximum allowed batch size ";
  const std::string& text = refused.service_message();
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t limit = 0;
  const char* first = text.data() + at + marker.size();
  // For "batch size 50 > maximum allowed batch size 32" this parses 32; missing digits, overflow
  // or 0 give none, so any limit returned is at least 1.
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), limit);
  if (error != std::errc() || end == first || limit == 0) return std::nullopt;
  return limit;
}

// Not a std::exception; it goes only from post_texts to _rank, which catches it wherever may_split
// is true.
struct BatchRefused {
  std::size_t limit;
};

// One request for `texts`. A refused status is the reranker's "returned an
// error" failure, unless it refuses the size of the batch and `may_split`.
awaitable<Json> post_texts(std::shared_ptr<vexl_http::ServiceClient> client, Json body, bool may_split) {
  try {
    co_return co_await client->call_json("POST", "", std::move(body));
  } catch (const vexl_http::ContentTypeError&) {
    throw;
  } catch (const vexl_http::ClientResponseError& refused) {
    // With may_split false, a size refusal becomes the ordinary status error, so a batch is split
    // at most once.
    if (auto limit = named_batch_limit(refused); limit && may_split) throw BatchRefused{*limit};
    throw RetrievalRuntimeError(status_message, std::current_exception(),
                                vexl_core::DebugInfo{.address = client->config().url.display()});
  }
}

Json body_of(const std::string& query, const std::vector<vexl_core::Chunk>& chunks, std::size_t first,
             std::size_t count) {
  Json texts = Json::array();
  // The contents of chunks [first, first + count) in order; the reply's indexes count from the
  // start of this slice.
  for (std::size_t i = first; i < first + count; ++i) texts.push_back(chunks[i].content);
  return {{"query", query}, {"texts", std::move(texts)}};
}

// The answer to one part of the chunks: `count` of them from `first`.
struct Part {
  std::size_t first;
  std::size_t count;
  Json reply;
};

// [first, first + n) in near-equal batches, none above `limit`.
std::vector<std::pair<std::size_t, std::size_t>> batches_of(std::size_t first, std::size_t n, std::size_t limit) {
  // Ceiling division gives the batch count, and the remainder goes to the first batches: n = 70
  // and limit = 32 give 3 batches of 24, 23 and 23. n = 0 gives none; limit must be positive.
  const std::size_t batches = (n + limit - 1) / limit;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t count = n / batches + (b < n % batches ? 1 : 0);
    out.emplace_back(first, count);
    first += count;
  }
  return out;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (a && b) return std::min(*a, *b);
  // An absent limit means unbounded, so the present one wins; with both absent the result is none.
  return a ? a : b;
}

// The parts' results as one list, indexes counted in the whole request,
// best score first (ties keep the order of the parts).
Json merge_by_score(const std::vector<Part>& parts) {
  struct Ranked {
    double score;
    std::size_t index;
  };
  std::vector<Ranked> ranked;
  for (const auto& [first, count, reply] : parts) {
    if (!reply.is_array()) throw vexl_core::TypeError("The reply of a batch is not a list");
    for (const auto& item : reply) {
      if (!item.is_object() || !item.contains("index") || !item.contains("score")) {
        throw vexl_core::KeyError("A result of a batch has no \"index\" or no \"score\"");
      }
      const auto& index = item["index"];
      // The index is tested as signed first, so a negative value is never read as a huge unsigned
      // one, and then it is bounded by the batch's count.
      if (!index.is_number_integer() || index.get<long long>() < 0 || index.get<unsigned long long>() >= count ||
          !item["score"].is_number()) {
        throw vexl_core::IndexError("A result of a batch names no chunk of the batch or has no numeric score");
      }
      // Local index 5 in the part that starts at 24 becomes 29 in the whole request.
      ranked.push_back({item["score"].get<double>(), first + index.get<std::size_t>()});
    }
  }
  // Stable, so equal scores keep part order, and then reply order within a part.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  Json merged = Json::array();
  for (const auto& [score, index] : ranked) merged.push_back({{"index", index}, {"score", score}});
  return merged;
}

// Awaits every task; the first to fail cancels the others and its error is
// raised. A cancellation of the caller wins over any failure.
awaitable<void> all_or_first_failure(std::vector<awaitable<void>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(vexl_core::detail::spawn_all(executor, tasks));
  // wait_for_one_error cancels the remaining tasks once one throws; order lists the tasks by
  // completion.
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const auto state = co_await asio::this_coro::cancellation_state;
  // A cancelled caller gets operation_aborted, whatever the tasks' errors were.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The tasks stopped for the failure end with a cancellation of their own.
  for (const std::size_t index : order) {
    // The first real failure in completion order is raised, and the cancellations it caused are
    // skipped.
    if (errors[index] && !vexl_core::is_cancellation(errors[index])) std::rethrow_exception(errors[index]);
  }
  for (const std::size_t index : order) {
    // Only cancellations can remain here, and the first is raised; with no errors the function
    // returns.
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

}  // namespace

TEIReranker::TEIReranker(std::string url_, TEIRerankerOptions options)
    : url(vexl_http::join_path(url_, "/rerank")),
      auth(make_auth(options)),
      timeout(options.timeout),
      fallback_to_original(options.fallback_to_original),
      ca_pem(std::move(options.ca_pem)),
      max_batch_size(options.max_batch_size) {
  // None means no client-side limit; zero would leave batches_of dividing by zero.
  if (max_batch_size == std::size_t{0}) {
    throw RetrievalValueError("max_batch_size must be at least 1. Pass a positive batch size or none and retry.");
  }
  // The clear-text warning concerns credentials only; a URL that fails to parse is left for the
  // first request.
  if (!std::holds_alternative<vexl_http::NoAuth>(auth)) {
    try {
      vexl_http::warn_if_sent_in_clear(vexl_http::parse_url(url), auth, _logger());
    } catch (const vexl_http::InvalidURL&) {
      // Reported by the first request, where the fallback decides.
    }
  }
}

TEIReranker::~TEIReranker() = default;

std::shared_ptr<vexl_http::ServiceClient> TEIReranker::_get_session() {
  // Auth is compared by its Authorization header value; a change to timeout or ca_pem alone keeps
  // the existing client.
  const bool current = _session && !_session->closed() && _session_url == url &&
                       vexl_http::authorization_value(_session->config().auth) == vexl_http::authorization_value(auth);
  if (!current) {
    _session = std::make_shared<vexl_http::ServiceClient>(vexl_http::ServiceConfig{
        .url = vexl_http::parse_url(url),
        .auth = auth,
        .timeout = timeout,
        .ca_pem = ca_pem,
        .headers = {},
        .expected_status = 200,
    });
    _session_url = url;
  }
  return _session;
}

vexl_core::awaitable<void> TEIReranker::close() {
  // The copy keeps the client alive across the await. _session stays set, and the next
  // _get_session replaces it because it is closed.
  if (const auto client = _session) co_await client->close();
}

awaitable<Json> TEIReranker::_rank(const std::string& query, const std::vector<vexl_core::Chunk>& chunks) {
  // Held here, so a client replaced meanwhile lives until this call ends.
  const auto client = _get_session();
  const std::size_t n = chunks.size();
  // Starts from the smaller of the configured limit and any limit a server named earlier.
  std::optional<std::size_t> limit = smaller(max_batch_size, _server_batch_limit);
  // One request when there is no limit or the chunks fit; a size refusal falls through to batching
  // with the limit just named.
  if (!limit || n <= *limit) {
    std::optional<std::size_t> named;
    try {
      auto body = body_of(query, chunks, 0, n);
      co_return co_await post_texts(client, std::move(body), true);
    } catch (const BatchRefused& refused) {
      named = refused.limit;
    }
    // Replaces any earlier learned limit with the one just named.
    _server_batch_limit = named;
    limit = smaller(max_batch_size, named);
  }
  // With a named limit of 32 and 70 chunks, this gives batches of 24, 23 and 23 texts.
  const auto batches = batches_of(0, n, *limit);
  std::vector<std::vector<Part>> answers(batches.size());
  std::size_t next = 0;
  // Each worker sends one batch at a time, so no batch spends its time
  // waiting for a connection. A batch the server refuses for its size is
  // split once more by the limit it names.
  auto worker = [&]() -> awaitable<void> {
    while (next < batches.size()) {
      // Read and advanced with no await between them, so each worker takes the next unsent batch.
      const std::size_t b = next++;
      const auto [first, count] = batches[b];
      std::optional<std::size_t> named;
      try {
        auto body = body_of(query, chunks, first, count);
        auto reply = co_await post_texts(client, std::move(body), true);
        // Stored by batch index rather than by completion order, so merging follows the input
        // order of the batches.
        answers[b].push_back({first, count, std::move(reply)});
      } catch (const BatchRefused& refused) {
        named = refused.limit;
      }
      if (!named) continue;
      // Here the learned limit only shrinks, so later calls start from the tightest limit seen.
      _server_batch_limit = smaller(_server_batch_limit, named);
      for (const auto& [part_first, part_count] : batches_of(first, count, *named)) {
        auto body = body_of(query, chunks, part_first, part_count);
        // may_split is false, so a size refusal of a sub-batch fails the call instead of splitting
        // again.
        auto reply = co_await post_texts(client, std::move(body), false);
        answers[b].push_back({part_first, part_count, std::move(reply)});
      }
    }
  };
  const std::size_t connections = client->session().options().max_connections;
  // A max_connections of 0 counts as no bound, giving one worker per batch; 100 batches over 10
  // connections give 10 workers.
  const std::size_t workers = connections == 0 ? batches.size() : std::min(batches.size(), connections);
  std::vector<awaitable<void>> tasks;
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(worker());
  // The first failing batch cancels the rest and its error leaves _rank; any answers gathered are
  // dropped.
  co_await all_or_first_failure(std::move(tasks));
  std::vector<Part> parts;
  // Flattened in batch order, with each batch's sub-parts in split order.
  for (auto& answer : answers) std::move(answer.begin(), answer.end(), std::back_inserter(parts));
  co_return merge_by_score(parts);
}

vexl_core::awaitable<std::vector<vexl_core::Chunk>> TEIReranker::_rerank(std::vector<vexl_core::Chunk> chunks,
                                                                          std::optional<std::string> query) {
  // Only a missing or empty query is refused; a whitespace-only query is sent.
  if (!query || query->empty()) {
    throw RetrievalValueError(
        "'TEIReranker' requires a non-empty query to rerank the chunks. Pass a non-empty query and retry.");
  }
  // Zero or one chunk needs no ordering, so no request is made and no client is created.
  if (chunks.size() <= 1) co_return chunks;

  std::vector<vexl_core::Chunk> input;
  // work moves chunks into reorder_by_index, so the fallback needs a copy of its own.
  if (fallback_to_original) input = chunks;  // a bad index fails midway
  auto work = [&]() -> awaitable<std::vector<vexl_core::Chunk>> {
    const Json results = co_await _rank(*query, chunks);
    co_return reorder_by_index(std::move(chunks), results);
  };
  if (fallback_to_original) {
    // A failure is logged at warning level with nothing of the error shown, and the copied input
    // is returned.
    vexl_core::SoftFailOptions options{.level = vexl_core::LogLevel::warning,
                                       .shows = vexl_core::SoftFailOptions::Shows::nothing};
    co_return co_await vexl_core::soft_fail(_logger(), "Failed to rerank chunks, falling back to original chunks.",
                                            std::move(input), work, std::move(options));
  }
  std::exception_ptr failure;
  try {
    co_return co_await work();
  } catch (const std::exception&) {
    // A cancellation escapes unwrapped; any other std::exception becomes the cause of the runtime
    // error.
    vexl_core::rethrow_if_cancellation();
    failure = std::current_exception();
  }
  // The address is empty when no client was ever made, such as when the URL did not parse.
  vexl_core::DebugInfo where{.address = _session ? _session->config().url.display() : std::string()};
  throw RetrievalRuntimeError(failed_message, failure, std::move(where));
}

}  // namespace vexl_retrieval::reranker
