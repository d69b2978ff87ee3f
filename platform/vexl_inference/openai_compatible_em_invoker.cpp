/*
 * Embeds texts by POSTing them in consecutive batches to an OpenAI-compatible embeddings endpoint
 * and checking each reply. The constructor validates the options and builds the service client's
 * config in a lambda. That lambda also stores the endpoint address in the call site that error
 * messages name. `_invoke` reuses the client and call site for every batch, and `read_vectors`
 * appends each batch's vectors to one output, so the output follows input order.
 */
#include "vexl_inference/openai_compatible_em_invoker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

OpenAICompatibleEMInvoker::OpenAICompatibleEMInvoker(OpenAICompatibleEMInvokerOptions options)
    : model_(options.model),
      dimensions_(options.dimensions),
      batch_size_(options.batch_size),
      site_{.provider = std::string(provider), .class_name = "OpenAICompatibleEMInvoker"},
      client_([&] {
        const auto address = address_setting(std::move(options.base_url), "base_url", base_url_env);
        if (address.value.empty() || options.model.empty()) {
          throw InvokerValueError(
              "The OpenAI-compatible embedding invoker needs a base URL (base_url or VEXL_EM_BASE_URL) and a model "
              "name. Pass both and retry.");
        }
        // Comparing the optional with zero is false when `dimensions` is absent, so only an
        // explicit 0 is refused. A zero batch size would also stop the batch loop in `_invoke`
        // from ever advancing.
        if (options.batch_size == 0 || options.dimensions == std::size_t{0}) {
          throw InvokerValueError("The batch size and the dimensions must be greater than zero. Fix them and retry.");
        }
        vexl_http::ServiceConfig config;
        config.url = endpoint_url(address, "/embeddings");
        // `site_` is declared before `client_`, so it is already constructed when this lambda
        // writes its address. Reordering those fields would break that.
        site_.address = config.url.display();
        auto key = vexl_http::key_or_env(std::move(options.api_key), api_key_env);
        if (!key.empty()) config.auth = vexl_http::BearerAuth{std::move(key)};
        config.timeout = options.timeout;
        config.ca_pem = options.ca_pem;
        config.translate_error = provider_error_translator(site_);
        config.retry = options.retry ? *options.retry : provider_retry_config();
        return config;
      }()) {
  static const vexl_core::Logger logger = vexl_core::LoggerManager().get_logger("OpenAICompatibleEMInvoker");
  warn_if_sent_in_clear(client_.config().url, client_.config().auth, logger);
}

vexl_core::awaitable<std::vector<Vector>> OpenAICompatibleEMInvoker::_invoke(std::vector<EMContent> contents) {
  std::vector<Vector> out;
  out.reserve(contents.size());
  // With batch size 100 and 250 texts, the starts are 0, 100 and 200 and the ends are 100, 200 and
  // 250. With no contents the loop never runs and no request is sent.
  for (std::size_t start = 0; start < contents.size(); start += batch_size_) {
    const std::size_t end = std::min(contents.size(), start + batch_size_);
    nlohmann::ordered_json body = {{"model", model_}, {"input", nlohmann::ordered_json::array()},
                                   {"encoding_format", "float"}};
    for (std::size_t i = start; i < end; ++i) body["input"].push_back(contents[i].text());
    if (dimensions_) body["dimensions"] = *dimensions_;

    const nlohmann::ordered_json reply = co_await client_.call_json("POST", "", std::move(body));

    const std::size_t count = end - start;
    const auto* data = reply.is_object() && reply.contains("data") ? &reply["data"] : nullptr;
    if (!data || !data->is_array() || data->size() != count) {
      throw_output_error(site_, fmt::format("The embeddings reply does not hold one item per input ({} expected).",
                                            count));
    }
    // Items are placed by their "index" field, not by reply order, so out-of-order items still
    // line up with their inputs. A non-null slot means its index was already seen. Since the item
    // count equals `count` and duplicates throw, every slot is filled before `read_vectors`.
    std::vector<const nlohmann::ordered_json*> vectors(count, nullptr);
    for (const auto& item : *data) {
      const auto* index = item.is_object() && item.contains("index") ? &item["index"] : nullptr;
      if (!index || !index->is_number_integer() || index->get<std::int64_t>() < 0 ||
          index->get<std::int64_t>() >= static_cast<std::int64_t>(count)) {
        throw_output_error(site_, "An item of the embeddings reply has an index out of range.");
      }
      auto& slot = vectors[index->get<std::size_t>()];
      if (slot) throw_output_error(site_, "Two items of the embeddings reply have the same index.");
      if (!item.contains("embedding")) throw_output_error(site_, "An item of the embeddings reply has no embedding.");
      slot = &item["embedding"];
    }
    read_vectors(site_, vectors, dimensions_, out);
  }
  co_return out;
}

}  // namespace vexl_inference
