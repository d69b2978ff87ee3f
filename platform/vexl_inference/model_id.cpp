/*
 * Splits a model id into a provider and a model name and joins them back. Any id whose provider
 * part comes out empty is rejected.
 */
#include "vexl_inference/model_id.hpp"

#include <fmt/format.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

namespace {

void check_provider(std::string_view provider, std::string_view text) {
  if (provider.empty()) {
    throw InvokerValueError(fmt::format(
        "The model id '{}' names no provider. Write it as '<provider>/<model>' and retry.", text));
  }
}

}  // namespace

ModelId::ModelId(std::string_view text) {
  const auto slash = text.find('/');
  provider_ = std::string(text.substr(0, slash));
  // Only the first slash splits, so "tei/BAAI/bge-m3" gives provider "tei" and name "BAAI/bge-m3".
  // Without a slash the whole text is the provider and the name stays empty; "/x" throws because
  // its provider is empty.
  if (slash != std::string_view::npos) name_ = std::string(text.substr(slash + 1));
  check_provider(provider_, text);
}

ModelId::ModelId(std::string provider, std::string name) : provider_(std::move(provider)), name_(std::move(name)) {
  check_provider(provider_, to_string());
}

std::string ModelId::to_string() const { return name_.empty() ? provider_ : provider_ + "/" + name_; }

}  // namespace vexl_inference
