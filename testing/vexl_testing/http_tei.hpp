#pragma once
// Replies shaped like a text-embeddings-inference server's /rerank endpoint,
// for `HttpServer::on("/rerank", ...)`.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing::tei {

// The server's default limit of texts per request.
inline constexpr std::size_t max_client_batch_size = 32;

using Score = std::function<double(const std::string& query, const std::string& text)>;

// A handler that checks a request as the server does and answers with every
// text scored by `score`, best first (ties keep input order):
//   [{"index": 2, "score": 0.9}, ...]   ("text" added with "return_text": true)
// Not JSON or without "Content-Type: application/json": 400 or 415 as text;
// no "query" or "texts": 422 as text; no texts: 400 {"error": "Batch is
// empty", "error_type": "Empty"}; more than 32: 422 Validation.
HttpHandler rerank(Score score);

// A 200 reply listing (index, score) pairs in the given order.
Reply ranks(const std::vector<std::pair<std::size_t, double>>& ranked);

// The JSON body of a request as the server reads it, or the reply it gives
// instead: 415 without "Content-Type: application/json", 400 for bad JSON.
std::variant<nlohmann::ordered_json, Reply> read_json_body(const RecordedRequest& request);

// An error reply: {"error": message, "error_type": type}.
Reply error(int status, const std::string& message, const std::string& type);

}  // namespace vexl_testing::tei
