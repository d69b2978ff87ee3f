#pragma once
// Replies shaped like Bedrock Runtime InvokeModel for a Cohere rerank model,
// for `HttpServer::on("/model/<model id, percent-encoded>/invoke", ...)`.

#include <functional>
#include <string>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing::bedrock {

using Score = std::function<double(const std::string& query, const std::string& document)>;

// A handler that checks a request as the service would and answers with the
// documents scored by `score`, best first (ties keep input order):
//   {"id": "...", "results": [{"index", "relevance_score"}]}
// It checks the SigV4 form, not the signature (it has no secret key):
// "X-Amz-Date: <yyyymmdd>T<hhmmss>Z" and "Authorization: AWS4-HMAC-SHA256
// Credential=<access_key_id>/<yyyymmdd>/<region>/bedrock/aws4_request,
// SignedHeaders=<names with host and x-amz-date>, Signature=<64 hex>".
// A missing or malformed signature: 403 InvalidSignatureException; another
// key id: 403 UnrecognizedClientException; not "Content-Type" and "Accept"
// application/json: 415; a body without a string "query", a list of string
// "documents" and "api_version": 2: 400 ValidationException.
HttpHandler invoke_model(Score score, std::string access_key_id, std::string region = "us-east-1");

// An error reply: "x-amzn-ErrorType: <type>" and {"message": message}.
Reply error(int status, const std::string& type, const std::string& message);

}  // namespace vexl_testing::bedrock
