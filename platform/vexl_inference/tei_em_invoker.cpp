/*
 * Embeds texts through a text-embeddings-inference server. The constructor validates the options
 * and builds one HTTP client for <url>/embed with its auth, timeout and retry settings. _invoke
 * sends the texts in consecutive batches, checks each reply's count and appends its vectors in
 * input order. site_ names the provider and address, and is passed to the error translator and to
 * the output checks.
 */
#include "vexl_inference/tei_em_invoker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

TEIEMInvoker::TEIEMInvoker(TEIEMInvokerOptions options)
    : normalize_(options.normalize),
      truncate_(options.truncate),
      batch_size_(options.batch_size),
      site_{.provider = std::string(provider), .class_name = "TEIEMInvoker"},
      client_([&] {
        // The URL falls back to VEXL_TEI_URL when options.url is empty.
        const auto address = address_setting(std::move(options.url), "url", url_env);
        if (address.value.empty()) {
          throw InvokerValueError(
              "The TEI embedding invoker needs the server's URL (url or VEXL_TEI_URL). Pass it and retry.");
        }
        // A batch size of zero would keep start from ever advancing in _invoke.
        if (options.batch_size == 0) {
          throw InvokerValueError("The batch size must be greater than zero. Fix it and retry.");
        }
        // Setting either field means a login, which cannot be combined with a key.
        const bool login = !options.username.empty() || !options.password.empty();
        if (login && !options.api_key.empty()) {
          throw InvokerValueError(
              "Pass either an API key or a username and password, not both. Remove one of them and retry.");
        }
        vexl_http::ServiceConfig config;
        config.url = endpoint_url(address, "/embed");
        // This runs inside client_'s initializer, so site_ must be constructed already. It is,
        // because site_ is declared before client_ and members initialize in declaration order.
        site_.address = config.url.display();
        if (login) {
          config.auth = vexl_http::BasicAuth{options.username, std::move(options.password)};
        } else if (auto key = vexl_http::key_or_env(std::move(options.api_key), api_key_env); !key.empty()) {
          config.auth = vexl_http::BearerAuth{std::move(key)};
        }
        config.timeout = options.timeout;
        config.ca_pem = options.ca_pem;
        config.translate_error = provider_error_translator(site_);
        config.retry = options.retry ? *options.retry : provider_retry_config();
        return config;
      }()) {
  static const vexl_core::Logger logger = vexl_core::LoggerManager().get_logger("TEIEMInvoker");
  warn_if_sent_in_clear(client_.config().url, client_.config().auth, logger);
}

vexl_core::awaitable<std::vector<Vector>> TEIEMInvoker::_invoke(std::vector<EMContent> contents) {
  std::vector<Vector> out;
  out.reserve(contents.size());
  // For example, 70 texts with batch_size 32 give the batches [0,32), [32,64) and [64,70).
  for (std::size_t start = 0; start < contents.size(); start += batch_size_) {
    const std::size_t end = std::min(contents.size(), start + batch_size_);
    nlohmann::ordered_json body = {{"inputs", nlohmann::ordered_json::array()},
                                   {"normalize", normalize_},
                                   {"truncate", truncate_}};
    for (std::size_t i = start; i < end; ++i) body["inputs"].push_back(contents[i].text());

    // The path is empty because the client's URL already ends in /embed.
    const nlohmann::ordered_json reply = co_await client_.call_json("POST", "", std::move(body));

    // A count mismatch would misalign vectors with their texts, so the whole call fails.
    if (!reply.is_array() || reply.size() != end - start) {
      throw_output_error(site_, fmt::format("The /embed reply does not hold one embedding per input ({} expected).",
                                            end - start));
    }
    std::vector<const nlohmann::ordered_json*> vectors;
    for (const auto& vector : reply) vectors.push_back(&vector);
    // Appends this batch's vectors to out, with no expected dimension given.
    read_vectors(site_, vectors, std::nullopt, out);
  }
  co_return out;
}

}  // namespace vexl_inference
