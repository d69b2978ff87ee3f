#pragma once
// Replies shaped like the Jina rerank API (POST /v1/rerank), for
// `HttpServer::on("/v1/rerank", ...)`.

#include <functional>
#include <string>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing::jina {

using Score = std::function<double(const std::string& query, const std::string& document)>;

// A handler that checks a request as the service does and answers with the
// documents scored by `score`, best first (ties keep input order), at most
// "top_n" of them:
//   {"model", "usage": {"total_tokens"}, "results": [{"index", "relevance_score"}]}
// No "Authorization: Bearer <key>" (or another key than `key`): 401; not
// "Content-Type: application/json": 415; a body without a string "model" and
// "query", a "documents" list of strings, or with a "top_n" that is not an
// integer: 422. All errors are {"detail": message}.
HttpHandler rerank(Score score, std::string key);

}  // namespace vexl_testing::jina
