/*
 * Fakes the Jina rerank endpoint for tests. The handler from rerank checks the bearer key (401),
 * the media type (415), and the JSON and its fields (422), all answered as {"detail": ...}. It
 * then ranks the documents with the caller's score, trims them to "top_n" and reports a rough
 * token count.
 */
#include "vexl_testing/http_jina.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "vexl_testing/http_rank.hpp"

namespace vexl_testing::jina {

namespace {

Reply detail(int status, const std::string& message) { return Reply::json({{"detail", message}}, status); }

}  // namespace

HttpHandler rerank(Score score, std::string key) {
  return [score = std::move(score), key = std::move(key)](const RecordedRequest& request) -> Reply {
    // A missing header is an empty optional, which never equals the expected string, so it too
    // gets 401. The match is exact, including the "Bearer " prefix.
    if (request.header("Authorization") != "Bearer " + key) return detail(401, "Unauthorized");
    std::string type = request.header("Content-Type").value_or("");
    if (std::string_view(type.begin(), std::find(type.begin(), type.end(), ';')) != "application/json") {
      return detail(415, "Unsupported Media Type");
    }
    nlohmann::ordered_json body;
    try {
      body = request.json();
    } catch (const nlohmann::json::exception&) {
      return detail(422, "Invalid JSON body");
    }
    const auto string_member = [&](const char* name) { return body.contains(name) && body[name].is_string(); };
    if (!body.is_object() || !string_member("model") || !string_member("query") || !body.contains("documents") ||
        !body["documents"].is_array() ||
        !std::all_of(body["documents"].begin(), body["documents"].end(), [](const auto& d) { return d.is_string(); }) ||
        (body.contains("top_n") && !body["top_n"].is_number_integer()) ||
        (body.contains("return_documents") && !body["return_documents"].is_boolean())) {
      return detail(422, "Invalid request body");
    }
    const auto& documents = body["documents"];
    const std::string query = body["query"].get<std::string>();
    // The token count is the byte length of the query plus every document, divided by 4 plus 1.
    // For example, 5 + 7 bytes gives 12 / 4 + 1 = 4.
    std::size_t tokens = query.size();
    for (const auto& document : documents) tokens += document.get<std::string>().size();
    auto ranked = rank_documents(query, documents, score);
    if (body.contains("top_n")) {
      // A negative top_n clamps to 0 and yields no results. A top_n at or above the number of
      // documents keeps them all.
      const auto top_n = std::max<long long>(0, body["top_n"].get<long long>());
      if (static_cast<std::size_t>(top_n) < ranked.size()) ranked.resize(static_cast<std::size_t>(top_n));
    }
    auto results = nlohmann::ordered_json::array();
    for (const auto& [index, value] : ranked) results.push_back({{"index", index}, {"relevance_score", value}});
    // The request's "model" is echoed back unchanged.
    return Reply::json(
        {{"model", body["model"]}, {"usage", {{"total_tokens", tokens / 4 + 1}}}, {"results", std::move(results)}});
  };
}

}  // namespace vexl_testing::jina
