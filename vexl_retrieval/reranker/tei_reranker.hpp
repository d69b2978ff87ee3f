#pragma once
// Reranking with a model hosted on a text-embeddings-inference (TEI) server.
//
// One POST of {"query", "texts"} to the server's /rerank endpoint per call;
// the reply's order ([{"index", "score"}, ...], best first) is the new order
// of the same chunks, whose scores are left alone. Lists of at most one chunk
// are returned as given, without a request. No retries: any failure of the
// exchange (transport, time-out, a status other than 200, a reply that does
// not name chunks) either returns the input (`fallback_to_original`, with one
// warning) or raises `RetrievalRuntimeError` "Failed to rerank chunks. ..."
// with the failure as its cause. Cancellation always passes through.
//
// The session is made on first use, reused by every call and closed by
// `close()`; a later call opens a new one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_http/auth.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_http {
class ClientSession;
}

namespace vexl_retrieval::reranker {

struct TEIRerankerOptions {
  // Basic credentials; either one alone is enough (the other is then empty).
  vexl_core::Secret username = {};
  vexl_core::Secret password = {};
  // Sent as "Authorization: Bearer <key>". Not together with basic
  // credentials: a request carries one Authorization header.
  vexl_core::Secret api_key = {};
  // Bound of one whole exchange; read when a session is made.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool fallback_to_original = false;
  // PEM certificates to trust instead of the system store.
  std::optional<std::string> ca_pem = std::nullopt;
};

class TEIReranker : public BaseReranker {
 public:
  // `url` is the server's address; trailing slashes are dropped and
  // "/rerank" appended unless the path ends in it (a query stays last).
  // Raises `RetrievalValueError` for basic credentials together with a key,
  // a ":" in the user name or a control character in any credential.
  explicit TEIReranker(std::string url, TEIRerankerOptions options = {});
  ~TEIReranker() override;

  std::string url;
  vexl_http::Auth auth;
  std::chrono::milliseconds timeout;
  bool fallback_to_original;
  std::optional<std::string> ca_pem;

  // Closes the session when one is open; the reranker stays usable.
  vexl_core::awaitable<void> close();

  // Connections the current session has opened (0 without one); for tests.
  std::size_t connections_opened() const noexcept;

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;

  std::shared_ptr<vexl_http::ClientSession> _get_session();

 private:
  std::shared_ptr<vexl_http::ClientSession> _session;
};

}  // namespace vexl_retrieval::reranker
