#include "vexl_retrieval/reranker/cohere_bedrock_reranker.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "vexl_bedrock/bedrock_client.hpp"
#include "vexl_core/imports.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/reranker/reorder.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::reranker {

namespace {

vexl_core::Secret or_environment(vexl_core::Secret given, const char* variable) {
  if (!given.empty()) return given;
  const char* value = std::getenv(variable);
  return value ? vexl_core::Secret(value) : vexl_core::Secret();
}

}  // namespace

CohereBedrockReranker::CohereBedrockReranker(std::string model_name_, CohereBedrockRerankerOptions options)
    : model_name(std::move(model_name_)),
      fallback_to_original(options.fallback_to_original),
      access_key_id(or_environment(std::move(options.access_key_id), "AWS_ACCESS_KEY_ID")),
      secret_access_key(or_environment(std::move(options.secret_access_key), "AWS_SECRET_ACCESS_KEY")),
      region_name(std::move(options.region_name)) {
  if (vexl_text::strip(access_key_id.reveal()).empty() || vexl_text::strip(secret_access_key.reveal()).empty()) {
    static const std::string message =
        "The AWS credentials are missing or empty. Provide access_key_id and secret_access_key, or set the "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables, and retry.";
    _logger().error("{}", message);
    throw RetrievalValueError(message);
  }
  // Our own Bedrock client: always part of a build of this reranker.
  vexl_core::check_optional_packages({.package = "cohere"}, "cohere");
  client = std::make_unique<vexl_bedrock::BedrockClientV2>(vexl_bedrock::BedrockClientV2Options{
      .aws_region = region_name,
      .aws_access_key = access_key_id,
      .aws_secret_key = secret_access_key,
      .endpoint_url = std::move(options.endpoint_url),
      .ca_pem = std::move(options.ca_pem),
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
  const std::string query_text = query.value_or("");
  const auto count = chunks.size();
  // Raw queries are logged at debug only.
  _logger().debug("Reranking {} chunks using query: '{}' with model {}", count, query_text, model_name);

  std::exception_ptr failure;
  std::string failure_text;
  try {
    auto call = client->rerank(query_text, std::move(documents), model_name);
    const auto reply = co_await std::move(call);
    // The fallback needs the input whole, and a bad index fails midway.
    auto reranked = reorder_by_index(fallback_to_original ? chunks : std::move(chunks), reply.results);
    _logger().info("Successfully reranked {} chunks, returning {} results", count, reranked.size());
    co_return reranked;
  } catch (const std::exception& e) {
    vexl_core::rethrow_if_cancellation();
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (fallback_to_original) {
    _logger().warning("Failed to rerank chunks with Cohere Bedrock: {}, falling back to original chunks",
                      failure_text);
    co_return chunks;
  }
  _logger().error("Failed to rerank chunks with Cohere Bedrock: {}", failure_text);
  std::rethrow_exception(failure);
}

}  // namespace vexl_retrieval::reranker
