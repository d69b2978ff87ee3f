/*
 * Fakes the Bedrock InvokeModel endpoint of a rerank model for tests. The handler from
 * invoke_model checks a request in a fixed order: the SigV4 header form (403), the media types
 * (415), then the JSON body (400). Only then does it rank the documents with the caller's score.
 * The signature is checked for form only: `signature_problem` returns an empty string on success,
 * or the message for the reply. It also sets its `unknown_key` flag so the caller can tell a
 * foreign key id from a malformed header.
 */
#include "vexl_testing/http_bedrock.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "vexl_testing/http_rank.hpp"

namespace vexl_testing::bedrock {

namespace {

// Casts each char to unsigned char before calling the <cctype> test, because passing a negative
// char to those functions is undefined. Empty text passes.
bool all_of(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// Only '0'-'9' and 'a'-'f' pass, so an upper-case hex signature is refused.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the header value up to the first ';', so "application/json; charset=utf-8" compares as
// "application/json". A missing header gives "".
std::string media_type(const RecordedRequest& request, std::string_view name) {
  const std::string value = request.header(name).value_or("");
  return std::string(value.begin(), std::find(value.begin(), value.end(), ';'));
}

// Empty when the form is right; else what is wrong with it.
std::string signature_problem(const RecordedRequest& request, const std::string& key_id, const std::string& region,
                              bool& unknown_key) {
  // The form needs 16 characters: digits at 0-7, 'T' at 8, digits at 9-14, 'Z' at 15. Only the
  // form is checked, not whether the digits make a real date or time.
  const std::string date = request.header("X-Amz-Date").value_or("");
  if (date.size() != 16 || date[8] != 'T' || date[15] != 'Z' || !all_of(std::string_view(date).substr(0, 8), isdigit) ||
      !all_of(std::string_view(date).substr(9, 6), isdigit)) {
    return "Missing or malformed X-Amz-Date";
  }
  const std::string authorization = request.header("Authorization").value_or("");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (!authorization.starts_with(prefix)) return "Authorization is not AWS4-HMAC-SHA256";
  const auto credential_end = authorization.find(", SignedHeaders=");
  const auto signed_end = authorization.find(", Signature=");
  // SignedHeaders must come before Signature, or the substr lengths below would underflow.
  if (credential_end == std::string::npos || signed_end == std::string::npos || signed_end < credential_end) {
    return "Authorization lacks SignedHeaders or Signature";
  }
  const std::string credential = authorization.substr(prefix.size(), credential_end - prefix.size());
  const auto slash = credential.find('/');
  if (slash == std::string::npos) return "Malformed credential";
  // The scope after the first slash must repeat the date's first eight characters and the
  // handler's region, so a request signed for another region fails here.
  if (credential.substr(slash) != "/" + date.substr(0, 8) + "/" + region + "/bedrock/aws4_request") {
    return "Credential scope does not match the date, region or service";
  }
  // The key id is checked only after the scope matches, so a wrong region reports
  // InvalidSignatureException even with an unknown key.
  if (credential.substr(0, slash) != key_id) {
    unknown_key = true;
    return "The security token included in the request is invalid.";
  }
  // 16 is the length of ", SignedHeaders=". Wrapping the list in ';' lets whole names match at
  // either end: "host;x-amz-date" becomes ";host;x-amz-date;", while "xhost" never matches
  // ";host;".
  const std::string signed_headers =
      ";" + authorization.substr(credential_end + 16, signed_end - credential_end - 16) + ";";
  if (signed_headers.find(";host;") == std::string::npos || signed_headers.find(";x-amz-date;") == std::string::npos) {
    return "SignedHeaders must name host and x-amz-date";
  }
  // 12 is the length of ", Signature=". Everything after it counts as the signature, so any
  // trailing text breaks the 64-character check.
  const std::string signature = authorization.substr(signed_end + 12);
  if (signature.size() != 64 || !is_lower_hex(signature)) return "Signature is not 64 hex digits";
  return {};
}

}  // namespace

Reply error(int status, const std::string& type, const std::string& message) {
  Reply reply = Reply::json({{"message", message}}, status);
  reply.headers.emplace_back("x-amzn-ErrorType", type);
  return reply;
}

HttpHandler invoke_model(Score score, std::string access_key_id, std::string region) {
  return [score = std::move(score), key_id = std::move(access_key_id),
          region = std::move(region)](const RecordedRequest& request) -> Reply {
    bool unknown_key = false;
    if (auto problem = signature_problem(request, key_id, region, unknown_key); !problem.empty()) {
      return error(403, unknown_key ? "UnrecognizedClientException" : "InvalidSignatureException", problem);
    }
    if (media_type(request, "Content-Type") != "application/json" ||
        media_type(request, "Accept") != "application/json") {
      return error(415, "UnsupportedMediaTypeException", "Content-Type and Accept must be application/json");
    }
    nlohmann::ordered_json body;
    try {
      body = request.json();
    } catch (const nlohmann::json::exception&) {
      return error(400, "ValidationException", "Malformed input request, please reformat your input and try again.");
    }
    // `value` yields null when "api_version" is absent, so a missing version fails just like a
    // wrong one. The `is_object` test runs first, which keeps `contains` and `value` off
    // non-objects.
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string() || !body.contains("documents") ||
        !body["documents"].is_array() ||
        !std::all_of(body["documents"].begin(), body["documents"].end(), [](const auto& d) { return d.is_string(); }) ||
        body.value("api_version", nlohmann::ordered_json()) != 2) {
      return error(400, "ValidationException", "Malformed input request, please reformat your input and try again.");
    }
    const auto& documents = body["documents"];
    const std::string query = body["query"].get<std::string>();
    auto results = nlohmann::ordered_json::array();
    // Results keep the order that rank_documents returns, each with its position in the request's
    // "documents".
    for (const auto& [index, value] : rank_documents(query, documents, score)) {
      results.push_back({{"index", index}, {"relevance_score", value}});
    }
    return Reply::json({{"id", "3f1c5b2e-0000-4000-8000-000000000000"}, {"results", std::move(results)}});
  };
}

}  // namespace vexl_testing::bedrock
