#include "vexl_bedrock/bedrock_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "vexl_bedrock/sigv4.hpp"
#include "vexl_core/exceptions.hpp"
#include "vexl_http/url.hpp"

namespace vexl_bedrock {

namespace {

constexpr std::string_view signing_name = "bedrock";

std::string error_message(int status, const std::string& type, const std::string& message) {
  return fmt::format("Bedrock returned {}{}{}: {}", status, type.empty() ? "" : " ", type,
                     message.empty() ? "(no message)" : message);
}

// "ValidationException:http://internal.amazon.com/..." -> "ValidationException"
std::string error_type_of(const vexl_http::ClientResponse& response) {
  auto type = response.header("x-amzn-ErrorType").value_or("");
  if (const auto colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  return type;
}

std::string message_of(const vexl_http::ClientResponse& response) {
  try {
    const auto body = nlohmann::json::parse(response.text());
    for (const char* key : {"message", "Message"}) {
      if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the status and the type say enough.
  }
  return {};
}

}  // namespace

BedrockError::BedrockError(int status, std::string error_type, std::string service_message, std::string body,
                           std::string url)
    : vexl_core::Error(error_message(status, error_type, service_message)),
      error_type_(std::move(error_type)),
      service_message_(std::move(service_message)) {
  init(status, std::move(body), std::move(url));
}

bool is_valid_region(std::string_view region) noexcept {
  bool part_started = false;
  for (char c : region) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part_started = true;
    } else if (c == '-' && part_started) {
      part_started = false;
    } else {
      return false;
    }
  }
  return part_started;
}

struct BedrockClientV2::State {
  std::string region;
  SigV4Credentials credentials;
  std::string endpoint;  // without a final "/"
  vexl_http::Url endpoint_url;
  std::function<std::chrono::system_clock::time_point()> clock;
  vexl_http::ClientSession session;
};

BedrockClientV2::BedrockClientV2(BedrockClientV2Options options) {
  // The region becomes a host name and a signing scope: nothing else may
  // pass ("evil.com#", "us-east-1/../x").
  if (!is_valid_region(options.aws_region)) {
    throw vexl_core::ValueError(fmt::format(
        "Invalid AWS region '{}'. Use a region name such as 'us-east-1' and retry.", options.aws_region));
  }
  std::string endpoint = options.endpoint_url.empty()
                             ? fmt::format("https://bedrock-runtime.{}.amazonaws.com", options.aws_region)
                             : options.endpoint_url;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  auto parsed = vexl_http::parse_url(endpoint);
  if (parsed.target.find('?') != std::string::npos) {
    throw vexl_http::InvalidURL("The Bedrock endpoint URL must not hold a query");
  }
  auto clock = options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  state_ = std::make_unique<State>(State{
      .region = std::move(options.aws_region),
      .credentials = {.access_key_id = std::move(options.aws_access_key),
                      .secret_access_key = std::move(options.aws_secret_key)},
      .endpoint = std::move(endpoint),
      .endpoint_url = std::move(parsed),
      .clock = std::move(clock),
      .session = vexl_http::ClientSession({.timeout = {.total = options.timeout},
                                           .ca_pem = std::move(options.ca_pem),
                                           .connect_to = std::move(options.connect_to)}),
  });
}

BedrockClientV2::~BedrockClientV2() = default;
BedrockClientV2::BedrockClientV2(BedrockClientV2&&) noexcept = default;
BedrockClientV2& BedrockClientV2::operator=(BedrockClientV2&&) noexcept = default;

const std::string& BedrockClientV2::endpoint_url() const noexcept { return state_->endpoint; }
const std::string& BedrockClientV2::region() const noexcept { return state_->region; }

vexl_core::awaitable<RerankReply> BedrockClientV2::rerank(std::string query, std::vector<std::string> documents,
                                                          std::string model) {
  State& state = *state_;
  const std::string base_path = state.endpoint_url.target == "/" ? "" : state.endpoint_url.target;
  const std::string path = base_path + "/model/" + uri_encode(model, false) + "/invoke";
  const std::string body =
      nlohmann::ordered_json{{"query", std::move(query)}, {"documents", std::move(documents)}, {"api_version", 2}}
          .dump();

  SigV4Request to_sign{.method = "POST",
                       .path = path,
                       .headers = {{"Host", state.endpoint_url.authority()},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "application/json"}},
                       .body = body};
  const auto signature = sign_v4(to_sign, state.credentials,
                                 {.region = state.region, .service = std::string(signing_name), .time = state.clock()});
  vexl_http::RequestOptions options{.headers = std::move(to_sign.headers)};
  for (auto& header : signature.headers()) options.headers.push_back(std::move(header));

  const std::string url = state.endpoint_url.scheme + "://" + state.endpoint_url.authority() + path;
  const std::string method = "POST";
  const auto response = co_await state.session.request(method, url, body, options);
  if (response.status() != 200) {
    throw BedrockError(response.status(), error_type_of(response), message_of(response), response.text(),
                       response.url());
  }
  auto reply = response.json();
  if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array()) {
    throw vexl_http::ClientPayloadError(
        fmt::format("The reply from '{}' holds no 'results' list", response.url()));
  }
  RerankReply out{.id = std::nullopt, .results = std::move(reply["results"])};
  if (reply.contains("id") && reply["id"].is_string()) out.id = reply["id"].get<std::string>();
  co_return out;
}

}  // namespace vexl_bedrock
