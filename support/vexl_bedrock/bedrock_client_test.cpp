/*
 * Tests BedrockClientV2 against loopback test servers whose handlers check the signature and rank
 * documents. The first test compares the signature over TLS with the request files under testdata,
 * using a frozen clock and the default endpoint name. The others share one server that is reset at
 * each test's start. They cover how error replies map to BedrockError, transport and payload
 * failures, the exact body and headers sent, region checks, percent-encoding of the model id,
 * which replies are retried, and the Retry-After wait. The helpers `options_for` and `rerank`
 * supply the endpoint, the keys and a blocking call.
 */
#include "vexl_bedrock/bedrock_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_testing/http_bedrock.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_bedrock {
namespace {

using namespace std::chrono_literals;
using vexl_core::Secret;

const std::string key_id = "AKIDEXAMPLE";
const std::string secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string model = "cohere.rerank-v3-5:0";
// The model id as one path segment: its ':' is percent-encoded as %3A, while '.' and '-' stay as
// they are.
const std::string model_path = "/model/cohere.rerank-v3-5%3A0/invoke";

// Reads the file as raw bytes, so the request files' line endings reach the substring search below
// unchanged.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The testdata root comes from VEXL_SOURCE_DIR, or from the working directory when that variable
// is unset.
std::filesystem::path vector_dir(const std::string& name) {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "support/vexl_bedrock/testdata/bedrock" / name;
}

// The relevance score is the document's length, so the ranked order is known: "the longest" (11)
// comes before "longer" (6) and "short" (5).
double by_length(const std::string&, const std::string& text) { return static_cast<double>(text.size()); }

// Sets the endpoint to the test server and fills in only the keys left empty, so a test can pass
// its own timeout, retry or key settings.
BedrockClientV2Options options_for(const vexl_testing::HttpServer& server, BedrockClientV2Options options = {}) {
  options.endpoint_url = server.url();
  if (options.aws_access_key.empty()) options.aws_access_key = Secret(key_id);
  if (options.aws_secret_key.empty()) options.aws_secret_key = Secret(secret_key);
  return options;
}

// Runs the coroutine to completion and returns its reply or rethrows its exception; the query is
// always "q".
RerankReply rerank(BedrockClientV2& client, std::vector<std::string> documents, std::string model_id = model) {
  return vexl_testing::run(client.rerank("q", std::move(documents), std::move(model_id)));
}

TEST(BedrockClientV2, SignsAsTheBedrockVectorsOverTls) {
  // The default endpoint's name, reached on loopback: the Host header, SNI
  // and certificate keep it, so the signature must equal the vector's.
  vexl_testing::HttpServer server({.tls = true, .certificate_hosts = {"bedrock-runtime.us-east-1.amazonaws.com"}});
  struct Case {
    std::string name;
    std::string model_id;
  };
  // One case names the model by id and one by ARN; the ARN's '/' and ':' must be encoded into the
  // single path segment the request file shows.
  for (const auto& c : std::vector<Case>{
           {"invoke-model-id", model},
           {"invoke-model-arn", "arn:aws:bedrock:us-east-1::foundation-model/cohere.rerank-v3-5:0"}}) {
    SCOPED_TRACE(c.name);
    const auto request = read(vector_dir(c.name) / "request.txt");
    // The body is everything after the first blank line of the recorded request.
    const auto body_text = request.substr(request.find("\n\n") + 2);
    const auto body = nlohmann::json::parse(body_text);
    // The target sits between the 5-character "POST " prefix and " HTTP/1.1".
    const auto target = request.substr(5, request.find(" HTTP/1.1") - 5);
    server.on(target, vexl_testing::bedrock::invoke_model(by_length, key_id));
    BedrockClientV2 client({.aws_region = "us-east-1",
                            .aws_access_key = Secret(key_id),
                            .aws_secret_key = Secret(secret_key),
                            .ca_pem = server.ca_pem(),
                            .clock = [] { return std::chrono::system_clock::time_point(1440938160s); },
                            .connect_to = {{.host = "bedrock-runtime.us-east-1.amazonaws.com",
                                            .port = 443,
                                            .address = "127.0.0.1",
                                            .to_port = server.port()}}});
    // With no endpoint given, the URL is built from the region.
    EXPECT_EQ(client.endpoint_url(), "https://bedrock-runtime.us-east-1.amazonaws.com");
    const auto reply = vexl_testing::run(
        client.rerank(body["query"].get<std::string>(), body["documents"].get<std::vector<std::string>>(), c.model_id));
    EXPECT_EQ(reply.results.size(), 2u);
    EXPECT_EQ(reply.results[0]["index"], 1);  // the longer document first
    EXPECT_TRUE(reply.id.has_value());

    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.target, target);
    EXPECT_EQ(recorded.body, body_text);
    std::string expected;
    std::istringstream signed_request(read(vector_dir(c.name) / "header-signed-request.txt"));
    // Keeps whatever follows the 14-character "Authorization:" prefix, taken from the last such
    // line in the file.
    for (std::string line; std::getline(signed_request, line);) {
      if (line.starts_with("Authorization:")) expected = line.substr(14);
    }
    EXPECT_EQ(recorded.header("Authorization"), expected);
    EXPECT_EQ(recorded.header("X-Amz-Date"), "20150830T123600Z");
    EXPECT_EQ(recorded.header("Host"), "bedrock-runtime.us-east-1.amazonaws.com");
    // The TLS server name (SNI) must also keep the endpoint's name, not the loopback address.
    EXPECT_EQ(recorded.server_name, "bedrock-runtime.us-east-1.amazonaws.com");
  }
}

TEST(BedrockClientV2, ErrorRepliesCarryStatusTypeAndMessage) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  struct Case {
    int status;
    std::string type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {400, "ValidationException", "Malformed input request"},
      {403, "AccessDeniedException", "You don't have access to the model"},
      {429, "ThrottlingException", "Too many requests, please wait before trying again."},
      {500, "InternalServerException", "Internal server error"},
  };
  for (const auto& c : cases) {
    // The error type carries a ":<link>" suffix, which `error_type()` must strip so that it equals
    // the bare type.
    server.on(model_path, vexl_testing::bedrock::error(c.status, c.type + ":http://internal.amazon.com/", c.message));
    BedrockClientV2 client(options_for(server));
    try {
      rerank(client, {"a", "b"});
      ADD_FAILURE() << c.status << ": no error";
    } catch (const BedrockError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.error_type(), c.type);
      EXPECT_EQ(e.service_message(), c.message);
      EXPECT_NE(std::string(e.what()).find(c.type), std::string::npos);
      // Neither the key nor anything derived from it may appear in the message.
      EXPECT_EQ(std::string(e.what()).find(secret_key), std::string::npos);
      // The HTTP error it was made from stays reachable.
      const auto* cause = vexl_http::response_error_of(e.cause());
      ASSERT_NE(cause, nullptr) << c.status;
      EXPECT_EQ(cause->error_type(), c.type);
      EXPECT_EQ(cause->status(), c.status);
    }
  }
  // The handler's own refusals: another key id, a wrong scope.
  server.on(model_path, vexl_testing::bedrock::invoke_model(by_length, "AKIDOTHER"));
  BedrockClientV2 client(options_for(server));
  try {
    rerank(client, {"a", "b"});
    ADD_FAILURE() << "accepted another key";
  } catch (const BedrockError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.error_type(), "UnrecognizedClientException");
  }
  // The handler expects a scope for another region, so a signature made for us-east-1 is refused
  // as invalid; the client from above is reused.
  server.on(model_path, vexl_testing::bedrock::invoke_model(by_length, key_id, "eu-west-1"));
  try {
    rerank(client, {"a", "b"});
    ADD_FAILURE() << "accepted another region";
  } catch (const BedrockError& e) {
    EXPECT_EQ(e.error_type(), "InvalidSignatureException");
  }
}

// Passes only when E is raised; any other std::exception is reported with its dynamic type name
// and message.
template <class E>
void expect_failure(const std::string& name, BedrockClientV2& client) {
  try {
    rerank(client, {"a", "b"});
    ADD_FAILURE() << name << ": no error";
  } catch (const E&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << typeid(e).name() << ": " << e.what();
  }
}

TEST(BedrockClientV2, TransportAndReplyFailures) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  using vexl_testing::Reply;
  const auto use = [&](Reply reply) { server.on(model_path, std::move(reply)); };
  // A 150 ms bound makes the 2 s delayed reply below fail quickly with TimeoutError.
  BedrockClientV2 client(options_for(server, {.timeout = 150ms}));
  use({.delay = 2s});
  expect_failure<vexl_http::TimeoutError>("timeout", client);
  use({.failure = Reply::Failure::reset_mid_body});
  // Any ClientError passes here, whatever subclass the reset mid-body produces.
  expect_failure<vexl_http::ClientError>("reset", client);
  // A cut-off JSON body with a JSON content type must fail while decoding, not as a payload error.
  use(Reply::text("{\"results\": [", 200, "application/json"));
  expect_failure<vexl_http::JSONDecodeError>("bad JSON", client);
  use(Reply::text("<html></html>", 200, "text/html"));
  expect_failure<vexl_http::ContentTypeError>("wrong content type", client);
  use(Reply::json({{"id", "x"}}));
  expect_failure<vexl_http::ClientPayloadError>("no results", client);
  // A "results" member that is not a list is refused just as a missing one is.
  use(Reply::json({{"results", "none"}}));
  expect_failure<vexl_http::ClientPayloadError>("results not a list", client);
}

TEST(BedrockClientV2, SendsTheBodyAndHeadersTheServiceWants) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.on(model_path, vexl_testing::bedrock::invoke_model(by_length, key_id));
  BedrockClientV2 client(options_for(server));
  const auto reply = rerank(client, {"short", "the longest", "longer"});
  EXPECT_EQ(reply.results.dump(),
            R"([{"index":1,"relevance_score":11.0},{"index":2,"relevance_score":6.0},{"index":0,"relevance_score":5.0}])");
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  // The key order query, documents, api_version is checked on the exact text the server received.
  EXPECT_EQ(recorded.json().dump(), R"({"query":"q","documents":["short","the longest","longer"],"api_version":2})");
  EXPECT_EQ(recorded.header("Content-Type"), "application/json");
  EXPECT_EQ(recorded.header("Accept"), "application/json");
  EXPECT_EQ(recorded.header("Host"), server.url().substr(7));
  // Only these four headers are signed, sorted by lower-case name; the trailing comma shows the
  // list ends there.
  EXPECT_NE(recorded.header("Authorization")->find("SignedHeaders=accept;content-type;host;x-amz-date,"),
            std::string::npos);
}

TEST(BedrockClientV2, RefusesARegionThatIsNotOneBeforeBuildingAUrl) {
  for (const std::string region : {"us-east-1", "eu-central-2", "us-gov-west-1", "ap-southeast-4"}) {
    EXPECT_TRUE(is_valid_region(region)) << region;
    BedrockClientV2 client({.aws_region = region});
    EXPECT_EQ(client.endpoint_url(), "https://bedrock-runtime." + region + ".amazonaws.com");
  }
  // Each of these is refused before any URL is built: path or fragment characters, upper case, an
  // empty string, a leading, trailing or doubled hyphen, and spaces.
  for (const std::string region : {"us-east-1/../x", "evil.com#", "", "US-EAST-1", "us-east-1.", "us@x", "-us", "us-",
                                   "us--east", "us east"}) {
    EXPECT_FALSE(is_valid_region(region)) << region;
    try {
      BedrockClientV2 client({.aws_region = region});
      ADD_FAILURE() << region << ": accepted";
    } catch (const vexl_core::ValueError& e) {
      // The message quotes the rejected region in single quotes.
      EXPECT_NE(std::string(e.what()).find("'" + region + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(BedrockClientV2, EncodesTheModelIdIntoOnePathSegment) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  // The '/', '?' and '#' in "a/../b?c#d" become %2F, %3F and %23, so the server sees one segment
  // and no ".." segment.
  const std::string encoded = "/model/a%2F..%2Fb%3Fc%23d/invoke";
  server.on(encoded, vexl_testing::bedrock::invoke_model(by_length, key_id));
  BedrockClientV2 client(options_for(server));
  EXPECT_EQ(rerank(client, {"a", "b"}, "a/../b?c#d").results.size(), 2u);
  EXPECT_EQ(server.requests().at(0).target, encoded);
}

vexl_testing::Reply with_retry_after(vexl_testing::Reply reply, std::string seconds) {
  reply.headers.emplace_back("Retry-After", std::move(seconds));
  return reply;
}

TEST(BedrockClientV2, RetriesThrottlingAndServerErrorsOnly) {
  using vexl_testing::bedrock::error;
  struct Case {
    std::string name;
    // The server answers with these replies in turn, followed by the success added below.
    std::vector<vexl_testing::Reply> replies;  // then a success
    // Two retries at most: three 503 replies give three requests and raise the last one, while a
    // ThrottlingException type is retried even with status 400.
    std::size_t requests;
    std::optional<int> raised;
  };
  const std::vector<Case> cases = {
      {"throttled", {error(429, "ThrottlingException", "slow down")}, 2, std::nullopt},
      {"throttled as 400", {error(400, "ThrottlingException", "slow down")}, 2, std::nullopt},
      {"unavailable twice", {error(503, "ServiceUnavailableException", "x"), error(500, "InternalServerException", "x")},
       3, std::nullopt},
      {"unavailable thrice",
       {error(503, "ServiceUnavailableException", "x"), error(503, "ServiceUnavailableException", "x"),
        error(503, "ServiceUnavailableException", "x")},
       3, 503},
      {"invalid", {error(400, "ValidationException", "bad")}, 1, 400},
      {"denied", {error(403, "AccessDeniedException", "no")}, 1, 403},
      {"not found", {error(404, "ResourceNotFoundException", "no")}, 1, 404},
  };
  vexl_core::RetryConfig fast = bedrock_retry_config();
  // With 1 ms delays the retries run without the usual waits of about 1 s and 2 s.
  fast.base_delay = fast.max_delay = 1ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
    std::vector<vexl_testing::Reply> script = c.replies;
    script.push_back(vexl_testing::Reply::json({{"results", nlohmann::json::array()}}));
    server.script(model_path, script);
    BedrockClientV2 client(options_for(server, {.retry = fast}));
    try {
      rerank(client, {"a", "bb"});
      EXPECT_FALSE(c.raised) << "no error";
    } catch (const BedrockError& e) {
      EXPECT_EQ(c.raised, e.status());
    }
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.requests);
    // Every attempt, retries included, must carry its own Authorization header.
    for (const auto& request : requests) EXPECT_TRUE(request.header("Authorization"));
  }
}

TEST(BedrockClientV2, WaitsAsLongAsRetryAfterAsks) {
  vexl_testing::HttpServer& server = vexl_testing::HttpServer::shared().reset();
  server.script(model_path, {with_retry_after(vexl_testing::bedrock::error(429, "ThrottlingException", "wait"), "0"),
                             vexl_testing::Reply::json({{"results", nlohmann::json::array()}})});
  BedrockClientV2 client(options_for(server));
  // Retry-After "0" must give exactly one debug line, announcing a wait of 0.000 s.
  vexl_core::LogCapture capture;
  EXPECT_TRUE(rerank(client, {"a", "b"}).results.empty());
  EXPECT_EQ(server.requests().size(), 2u);
  const auto debug = capture.records(vexl_core::LogLevel::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_NE(debug[0].message.find("Retrying in 0.000 s"), std::string::npos) << debug[0].message;

  // Past the cap, a retry would come too early to be served: the call ends
  // and says how long the service asked to wait.
  server.reset();
  // 120 s is above the 20 s cap, so the client does not retry; it sends one request and reports
  // the requested wait.
  server.on(model_path, with_retry_after(vexl_testing::bedrock::error(429, "ThrottlingException", "wait"), "120"));
  BedrockClientV2 patient(options_for(server));
  try {
    rerank(patient, {"a", "b"});
    ADD_FAILURE() << "no error";
  } catch (const BedrockError& e) {
    EXPECT_NE(std::string(e.what()).find("the server asked to wait 120 s before retrying"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace vexl_bedrock
