#pragma once
// Replies shaped like a text-embeddings-inference server's /embed endpoint,
// for `HttpServer::on("/embed", ...)`.

#include <functional>
#include <string>
#include <vector>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing::tei {

using Embed = std::function<std::vector<double>(const std::string& text)>;

// A handler that checks a request as the server does ("inputs" a string or
// a list of strings; JSON declared as such) and answers with one vector per
// input, in order: [[0.1, ...], ...]. Not JSON: 415 or 400 as text; no
// "inputs": 422 as text; no inputs: 400 Empty; more than 32: 413 Validation.
HttpHandler embed(Embed embed);

// A 200 reply holding exactly these vectors.
Reply vectors(const std::vector<std::vector<double>>& vectors);

}  // namespace vexl_testing::tei
