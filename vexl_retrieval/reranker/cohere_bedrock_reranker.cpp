/*
 * Reranks through Cohere on Bedrock. The constructor resolves and checks the two static keys, then
 * builds the Bedrock client that every _rerank call uses. _rerank returns lists of at most one
 * chunk at once. Otherwise it sends the chunk contents with the query and reorders the same chunks
 * by the reply's indexes. A failure either goes through soft_fail, which returns a copy of the
 * input, or is logged with the keys redacted and rethrown.
 */
#include "vexl_retrieval/reranker/cohere_bedrock_reranker.hpp"

#include <exception>
#include <utility>

#include "vexl_bedrock/bedrock_client.hpp"
#include "vexl_core/environment.hpp"
#include "vexl_core/imports.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::reranker {

CohereBedrockReranker::CohereBedrockReranker(std::string model_name_, CohereBedrockRerankerOptions options)
    : model_name(std::move(model_name_)),
      fallback_to_original(options.fallback_to_original),
      access_key_id(vexl_core::key_or_env(std::move(options.access_key_id), "AWS_ACCESS_KEY_ID")),
      secret_access_key(vexl_core::key_or_env(std::move(options.secret_access_key), "AWS_SECRET_ACCESS_KEY")),
      region_name(std::move(options.region_name)) {
  // Keys of white space only count as missing, so " \t" is refused like an empty key. The check
  // runs after the environment fallback, so a blank environment value is refused too.
  if (vexl_text::strip(access_key_id.reveal()).empty() || vexl_text::strip(secret_access_key.reveal()).empty()) {
    static const std::string message =
        "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";
    _logger().error("{}", message);
    throw RetrievalValueError(message);
  }
  // Our own Bedrock client: always part of a build of this reranker.
  vexl_core::check_optional_packages({.package = "cohere"}, "cohere");
  // The client is built only after both keys pass, so a refused key never reaches it.
  client = std::make_unique<vexl_bedrock::BedrockClientV2>(vexl_bedrock::BedrockClientV2Options{
      .aws_region = region_name,
      .aws_access_key = access_key_id,
      .aws_secret_key = secret_access_key,
      .endpoint_url = std::move(options.endpoint_url),
      .ca_pem = std::move(options.ca_pem),
      .timeout = options.timeout,
  });
  _logger().info("Successfully initialized CohereBedrockReranker with model {} in region {}", model_name,
                 region_name);
}

CohereBedrockReranker::~CohereBedrockReranker() = default;

vexl_core::awaitable<std::vector<vexl_core::Chunk>> CohereBedrockReranker::_rerank(
    std::vector<vexl_core::Chunk> chunks, std::optional<std::string> query) {
  if (chunks.empty()) {
    _logger().info("No chunks provided for reranking, returning empty list");
    co_return std::vector<vexl_core::Chunk>{};
  }
  if (chunks.size() == 1) {
    _logger().info("Only 1 chunk provided, skipping reranking");
    co_return chunks;
  }
  std::vector<std::string> documents;
  documents.reserve(chunks.size());
  for (const auto& chunk : chunks) documents.push_back(chunk.content);
  // A missing query is sent as an empty string.
  const std::string query_text = query.value_or("");
  const auto count = chunks.size();
  // Raw queries are logged at debug only.
  _logger().debug("Reranking {} chunks using query: '{}' with model {}", count, query_text, model_name);

  std::vector<vexl_core::Chunk> input;
  // The copy must be taken before call runs, because call moves chunks into reorder_by_index. If
  // the reorder throws, chunks is already consumed and input is the only whole list to fall back
  // to. Without the fallback no copy is made.
  if (fallback_to_original) input = chunks;  // a bad index fails midway
  auto call = [&]() -> vexl_core::awaitable<std::vector<vexl_core::Chunk>> {
    // documents is moved out here, so call can usefully run only once.
    auto calling = client->rerank(query_text, std::move(documents), model_name);
    const auto reply = co_await std::move(calling);
    auto reranked = reorder_by_index(std::move(chunks), reply.results);
    _logger().info("Successfully reranked {} chunks, returning {} results", count, reranked.size());
    co_return reranked;
  };
  // Both keys go to the redaction, so neither the warning nor the error line can carry them.
  const vexl_core::Secret secrets[] = {access_key_id, secret_access_key};
  if (fallback_to_original) {
    vexl_core::SoftFailOptions options{
        .level = vexl_core::LogLevel::warning, .suffix = ", falling back to original chunks", .secrets = secrets};
    co_return co_await vexl_core::soft_fail(_logger(), "Failed to rerank chunks with Cohere Bedrock: ",
                                            std::move(input), call, std::move(options));
  }
  // The same line at error level, then the same error raised.
  try {
    co_return co_await call();
  } catch (...) {
    // A cancellation propagates without the error line.
    vexl_core::rethrow_if_cancellation();
    _logger().error("Failed to rerank chunks with Cohere Bedrock: {}",
                    vexl_core::redact(vexl_core::current_error_text(), secrets));
    throw;
  }
}

}  // namespace vexl_retrieval::reranker
