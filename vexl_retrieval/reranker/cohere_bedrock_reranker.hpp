#pragma once
// Reranking with a Cohere rerank model on Amazon Bedrock
// ("cohere.rerank-v3-5:0", say).
//
// One signed InvokeModel request per call carries the query and the content
// of every chunk; the reply's indexes, best first, give the new order of the
// same chunks (no score is written). Lists of at most one chunk never reach
// the service: no chunks give an empty list, one chunk is returned as given.
//
// Each attempt is bounded by `timeout` (60 s unless set); throttling (429,
// "ThrottlingException") and 5xx replies are retried up to twice, after
// about 1 s and 2 s or as long as the service's Retry-After asks (at most
// 20 s); other failures are not retried.
//
// The fallback is ON by default: a failed request (transport, status,
// credentials, a reply whose indexes name no chunk) logs one warning and
// returns the input order. With `fallback_to_original = false` it logs one
// error line and raises the same error: a `vexl_bedrock::BedrockError`
// (status, the service's error type and message, the URL) for a refused
// request, a `vexl_http::ClientError` for a transport failure. No log line
// or error holds a key.
//
// Only static keys are used (arguments, else AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY): no session token, no AWS credential chain.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_bedrock {
class BedrockClientV2;
}

namespace vexl_retrieval::reranker {

struct CohereBedrockRerankerOptions {
  // Empty: the environment variable AWS_ACCESS_KEY_ID is read.
  vexl_core::Secret access_key_id = {};
  // Empty: the environment variable AWS_SECRET_ACCESS_KEY is read.
  vexl_core::Secret secret_access_key = {};
  std::string region_name = "us-east-1";
  bool fallback_to_original = true;
  // Another endpoint and the roots to trust for it (tests, VPC endpoints);
  // default https://bedrock-runtime.<region>.amazonaws.com.
  std::string endpoint_url = {};
  std::optional<std::string> ca_pem = std::nullopt;
  // Bound of each attempt, from its start to the last byte of the reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

class CohereBedrockReranker : public BaseReranker {
 public:
  // Raises `RetrievalValueError` (after an error line) when a key is missing
  // or blank, and `vexl_core::ValueError` for a region that is not one
  // ("us-east-1" is; "evil.com#" is not).
  explicit CohereBedrockReranker(std::string model_name, CohereBedrockRerankerOptions options = {});
  ~CohereBedrockReranker() override;

  std::string model_name;
  bool fallback_to_original;
  vexl_core::Secret access_key_id;
  vexl_core::Secret secret_access_key;
  std::string region_name;
  // Made by the constructor, used by every call.
  std::unique_ptr<vexl_bedrock::BedrockClientV2> client;

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;
};

}  // namespace vexl_retrieval::reranker
