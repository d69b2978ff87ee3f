#pragma once
// Replies shaped like an OpenAI-compatible server's /chat/completions and
// /embeddings endpoints, for `HttpServer::on(...)`.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing::openai {

// The texts of the choices for one chat request (its parsed body).
using Answer = std::function<std::vector<std::string>(const nlohmann::ordered_json& request)>;
// The vector of one input text.
using Embed = std::function<std::vector<double>(const std::string& text)>;

// Checks a chat request as a server does (JSON body, "model" a string,
// "messages" a non-empty list of {role, content} objects; else 400 with an
// error object) and answers with one choice per text of `answer`.
HttpHandler chat_completions(Answer answer);
// A 200 chat reply whose choices hold `contents` in order.
Reply chat_reply(const std::vector<std::string>& contents);

// Checks an embeddings request ("model" a string, "input" a string or a list
// of strings; else 400) and answers with one vector per input, in order.
HttpHandler embeddings(Embed embed);
// A 200 embeddings reply: the given (index, vector) items in the given order.
Reply embeddings_reply(const std::vector<std::pair<nlohmann::ordered_json, std::vector<double>>>& items);

// {"error": {"message": ..., "type": ..., "code": null}}
Reply error(int status, const std::string& message, const std::string& type);

}  // namespace vexl_testing::openai
