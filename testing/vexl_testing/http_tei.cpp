/*
 * Imitates a text-embeddings-inference /rerank endpoint for the test server. The handler from
 * rerank reads the body with read_json_body, checks the query, the texts and the batch size, then
 * ranks the texts through rank_documents. error and ranks build the JSON replies that the handler
 * and tests use.
 */
#include "vexl_testing/http_tei.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "vexl_testing/http_rank.hpp"

namespace vexl_testing::tei {

Reply ranks(const std::vector<std::pair<std::size_t, double>>& ranked) {
  auto body = nlohmann::ordered_json::array();
  for (const auto& [index, score] : ranked) body.push_back({{"index", index}, {"score", score}});
  return Reply::json(body);
}

std::variant<nlohmann::ordered_json, Reply> read_json_body(const RecordedRequest& request) {
  std::string type = request.header("Content-Type").value_or("");
  // Only the media type before any ';' is compared, so "application/json; charset=utf-8" passes;
  // the match is case-sensitive, and a missing header is refused with 415.
  if (std::string_view(type.begin(), std::find(type.begin(), type.end(), ';')) != "application/json") {
    return Reply::text("Expected request with `Content-Type: application/json`", 415);
  }
  try {
    return request.json();
  } catch (const nlohmann::json::parse_error& e) {
    return Reply::text(fmt::format("Failed to parse the request body as JSON: {}", e.what()), 400);
  }
}

Reply error(int status, const std::string& message, const std::string& type) {
  return Reply::json({{"error", message}, {"error_type", type}}, status);
}

HttpHandler rerank(Score score) {
  return [score = std::move(score)](const RecordedRequest& request) -> Reply {
    auto read = read_json_body(request);
    if (auto* refused = std::get_if<Reply>(&read)) return *refused;
    auto& body = std::get<nlohmann::ordered_json>(read);
    // The query is checked before the texts, so a body missing both gets the query message.
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      return Reply::text("Failed to deserialize the JSON body into the target type: missing field `query`", 422);
    }
    if (!body.contains("texts") || !body["texts"].is_array() ||
        !std::all_of(body["texts"].begin(), body["texts"].end(), [](const auto& t) { return t.is_string(); })) {
      return Reply::text("Failed to deserialize the JSON body into the target type: missing field `texts`", 422);
    }
    const auto& texts = body["texts"];
    if (texts.empty()) return error(400, "Batch is empty", "Empty");
    if (texts.size() > max_client_batch_size) {
      return error(422,
                   fmt::format("batch size {} > maximum allowed batch size {}", texts.size(), max_client_batch_size),
                   "Validation");
    }
    std::string query = body["query"].get<std::string>();
    // value() gives false when the key is absent; a non-boolean return_text makes it throw, which
    // reply_for turns into a 500.
    bool return_text = body.value("return_text", false);
    auto reply = nlohmann::ordered_json::array();
    for (const auto& [index, value] : rank_documents(query, texts, score)) {
      nlohmann::ordered_json rank = {{"index", index}, {"score", value}};
      // index is the position in the request, so the text is the original string as sent.
      if (return_text) rank["text"] = texts[index];
      reply.push_back(std::move(rank));
    }
    return Reply::json(reply);
  };
}

}  // namespace vexl_testing::tei
