/*
 * Fakes the OpenAI chat-completions and embeddings endpoints for tests. Both handlers first call
 * read_json, which refuses a non-JSON media type (415), unparsable JSON (400) or a missing string
 * "model" (400). Each then checks its own field and passes the request to the caller's callback.
 * The callback's result goes to a public reply builder that tests can also call directly. Every
 * error uses one body shape, built by error.
 */
#include "vexl_testing/http_openai.hpp"

#include <algorithm>
#include <string_view>

namespace vexl_testing::openai {
namespace {

using Json = nlohmann::ordered_json;

// The request body when it is JSON declared as such; else the error reply.
bool read_json(const RecordedRequest& request, Json& body, Reply& refusal) {
  // The checks run in order, and `refusal` is written only when one fails, with `body` left as far
  // as parsing got.
  std::string type = request.header("Content-Type").value_or("");
  if (std::string_view(type.begin(), std::find(type.begin(), type.end(), ';')) != "application/json") {
    refusal = error(415, "Expected a JSON body", "invalid_request_error");
    return false;
  }
  try {
    body = request.json();
  } catch (const nlohmann::json::parse_error&) {
    refusal = error(400, "The body is not valid JSON", "invalid_request_error");
    return false;
  }
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
    refusal = error(400, "'model' is a required property", "invalid_request_error");
    return false;
  }
  return true;
}

}  // namespace

// "code" is always null.
Reply error(int status, const std::string& message, const std::string& type) {
  return Reply::json({{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}}, status);
}

// Makes one choice per content, indexed by its position, each with finish_reason "stop".
Reply chat_reply(const std::vector<std::string>& contents) {
  auto choices = Json::array();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    choices.push_back({{"index", i},
                       {"message", {{"role", "assistant"}, {"content", contents[i]}}},
                       {"finish_reason", "stop"}});
  }
  return Reply::json({{"id", "chatcmpl-test"}, {"object", "chat.completion"}, {"choices", choices}});
}

HttpHandler chat_completions(Answer answer) {
  return [answer = std::move(answer)](const RecordedRequest& request) -> Reply {
    Json body;
    Reply refusal;
    if (!read_json(request, body, refusal)) return refusal;
    // A missing "messages" becomes null, which fails the array test below.
    const auto& messages = body.contains("messages") ? body["messages"] : Json();
    // An empty list is refused, as is any message without a string "role" and a string "content".
    // Other fields are not checked.
    const bool well_formed =
        messages.is_array() && !messages.empty() && std::all_of(messages.begin(), messages.end(), [](const Json& m) {
          return m.is_object() && m.contains("role") && m["role"].is_string() && m.contains("content") &&
                 m["content"].is_string();
        });
    if (!well_formed) return error(400, "'messages' must be a non-empty list of messages", "invalid_request_error");
    // The callback receives the whole validated body, "model" included, and runs only for
    // well-formed requests.
    return chat_reply(answer(body));
  };
}

// Indexes are JSON values taken as given. The reply always names the model "test", whatever the
// request asked for.
Reply embeddings_reply(const std::vector<std::pair<Json, std::vector<double>>>& items) {
  auto data = Json::array();
  for (const auto& [index, vector] : items) {
    data.push_back({{"object", "embedding"}, {"index", index}, {"embedding", vector}});
  }
  return Reply::json({{"object", "list"}, {"data", data}, {"model", "test"}});
}

HttpHandler embeddings(Embed embed) {
  return [embed = std::move(embed)](const RecordedRequest& request) -> Reply {
    Json body;
    Reply refusal;
    if (!read_json(request, body, refusal)) return refusal;
    Json input = body.contains("input") ? body["input"] : Json();
    // A lone string is wrapped as a one-item list, so "hi" and ["hi"] get the same reply.
    if (input.is_string()) input = Json::array({input});
    if (!input.is_array() || input.empty() ||
        !std::all_of(input.begin(), input.end(), [](const Json& t) { return t.is_string(); })) {
      return error(400, "'input' must be a string or a non-empty list of strings", "invalid_request_error");
    }
    std::vector<std::pair<Json, std::vector<double>>> items;
    // `embed` runs once per input in order, and each result takes its input's position as its
    // index.
    for (std::size_t i = 0; i < input.size(); ++i) items.emplace_back(i, embed(input[i].get<std::string>()));
    return embeddings_reply(items);
  };
}

}  // namespace vexl_testing::openai
