/*
 * Builds test HTTP handlers that act like an embedding server's /embed endpoint. `embed` wraps a
 * caller's text-to-vector function in a handler that reads and checks the request body, then
 * answers through `vectors`, which puts the computed vectors into a JSON array reply.
 */
#include "vexl_testing/http_tei_embed.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "vexl_testing/http_tei.hpp"

namespace vexl_testing::tei {

Reply vectors(const std::vector<std::vector<double>>& vectors) {
  auto body = nlohmann::ordered_json::array();
  for (const auto& vector : vectors) body.push_back(vector);
  return Reply::json(body);
}

HttpHandler embed(Embed embed) {
  return [embed = std::move(embed)](const RecordedRequest& request) -> Reply {
    auto read = read_json_body(request);
    // A body that could not be read as JSON comes back as a finished reply, which is returned
    // unchanged.
    if (auto* refused = std::get_if<Reply>(&read)) return *refused;
    auto& body = std::get<nlohmann::ordered_json>(read);
    if (!body.is_object() || !body.contains("inputs")) {
      return Reply::text("Failed to deserialize the JSON body into the target type: missing field `inputs`", 422);
    }
    auto inputs = body["inputs"];
    // A single string is wrapped in a one-element array so both accepted shapes go through the
    // same checks; for example "hi" becomes ["hi"] and yields one vector.
    if (inputs.is_string()) inputs = nlohmann::ordered_json::array({inputs});
    if (!inputs.is_array() ||
        !std::all_of(inputs.begin(), inputs.end(), [](const auto& t) { return t.is_string(); })) {
      return Reply::text("Failed to deserialize the JSON body into the target type: invalid `inputs`", 422);
    }
    if (inputs.empty()) return error(400, "Batch is empty", "Empty");
    if (inputs.size() > max_client_batch_size) {
      return error(413,
                   fmt::format("batch size {} > maximum allowed batch size {}", inputs.size(), max_client_batch_size),
                   "Validation");
    }
    std::vector<std::vector<double>> out;
    // `embed` is called once per text in input order, so vector i of the reply belongs to input i.
    for (const auto& input : inputs) out.push_back(embed(input.get<std::string>()));
    return vectors(out);
  };
}

}  // namespace vexl_testing::tei
