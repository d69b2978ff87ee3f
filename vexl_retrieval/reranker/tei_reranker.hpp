#pragma once
// Reranking with a model hosted on a text-embeddings-inference (TEI) server.
//
// One POST of {"query", "texts"} to the server's /rerank endpoint per call;
// the reply's order ([{"index", "score"}, ...], best first) is the new order
// of the same chunks, whose scores are left alone. Lists of at most one chunk
// are returned as given, without a request.
//
// A TEI server takes at most `max_client_batch_size` texts per request (32
// unless it was started with another). When it refuses a request for its
// size (naming its limit, as TEI does), or when there are more chunks than
// the smaller of `max_batch_size` and the limit a server named before, the
// chunks go in batches within it and their results are merged by score. A
// batch the server still refuses for its size is split once more by the
// limit it names; that limit is kept for the reranker's later calls. At most
// as many batches run at once as the client has connections, and the first
// batch that fails ends the others and the call.
//
// No retries: any failure of the exchange (transport, time-out, a status
// other than 200, a reply that does not name chunks) either returns the input
// (`fallback_to_original`, with one warning) or raises `RetrievalRuntimeError`
// "Failed to rerank chunks. ..." with the failure as its cause. Cancellation
// always passes through.
//
// The client is made on first use from `url`, `auth`, `timeout` and
// `ca_pem`, reused by every call and closed by `close()`; a later call, or
// one after `url` or `auth` changed, makes a new one.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/auth.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_http {
class ServiceClient;
}

namespace vexl_retrieval::reranker {

struct TEIRerankerOptions {
  // Basic credentials; either one alone is enough (the other is then empty).
  vexl_core::Secret username = {};
  vexl_core::Secret password = {};
  // Sent as "Authorization: Bearer <key>". Not together with basic
  // credentials: a request carries one Authorization header.
  vexl_core::Secret api_key = {};
  // Bound of one whole exchange; read when the client is made.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool fallback_to_original = false;
  // PEM certificates to trust instead of the system store.
  std::optional<std::string> ca_pem = std::nullopt;
  // Most texts per request; none: all in one, unless the server refuses.
  std::optional<std::size_t> max_batch_size = std::nullopt;
};

class TEIReranker : public BaseReranker {
 public:
  // `url` is the server's address; trailing slashes are dropped and
  // "/rerank" appended unless the path ends in it (a query stays last).
  // Raises `RetrievalValueError` for basic credentials together with a key,
  // a ":" in the user name, a control character in any credential, or a
  // `max_batch_size` of 0.
  explicit TEIReranker(std::string url, TEIRerankerOptions options = {});
  ~TEIReranker() override;

  std::string url;
  vexl_http::Auth auth;
  std::chrono::milliseconds timeout;
  bool fallback_to_original;
  std::optional<std::string> ca_pem;
  std::optional<std::size_t> max_batch_size;

  // Closes the client's connections when one is open; the reranker stays
  // usable.
  vexl_core::awaitable<void> close();

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;

  std::shared_ptr<vexl_http::ServiceClient> _get_session();

 private:
  // The results of all chunks: one request within the limit, else batches.
  vexl_core::awaitable<nlohmann::ordered_json> _rank(const std::string& query,
                                                     const std::vector<vexl_core::Chunk>& chunks);

  std::shared_ptr<vexl_http::ServiceClient> _session;
  std::string _session_url;  // the `url` it was made for
  // The limit the server named when it refused a batch.
  std::optional<std::size_t> _server_batch_limit;
};

}  // namespace vexl_retrieval::reranker
