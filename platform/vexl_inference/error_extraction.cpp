/*
 * Maps a failed Jina HTTP call to a provider error. The status picks a factory from the mapping,
 * and the debug details record the provider, the URL when known and the status. _build_error then
 * makes the error with the original failure as its cause.
 */
#include "vexl_inference/error_extraction.hpp"

#include <fmt/format.h>

#include "vexl_http/errors.hpp"

namespace vexl_inference {

std::exception_ptr JinaExtractionStrategy::parse(const std::exception_ptr& error, std::string_view class_name) const {
  const auto status = _extract_status_code(error);
  auto factory = default_error_factory();
  if (status) {
    for (const auto& entry : status_code_mapping) {
      // The mapping lists each status once, so at most one entry matches; an unlisted status keeps
      // the default.
      if (entry.status == *status) factory = entry.error_factory;
    }
  }
  nlohmann::ordered_json debug_info = {{"provider", "jina"}};
  if (auto reply = vexl_http::response_error_of(error); reply && !reply->url().empty()) debug_info["url"] = reply->url();
  // Without a status the key is still present, as JSON null.
  debug_info["status_code"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  return _build_error(factory, error, std::string(class_name), debug_info);
}

std::optional<int> JinaExtractionStrategy::_extract_status_code(const std::exception_ptr& error) const {
  if (auto reply = vexl_http::response_error_of(error)) return reply->status();
  return std::nullopt;
}

std::exception_ptr JinaExtractionStrategy::_build_error(ErrorFactory error_factory, const std::exception_ptr& error,
                                                        const std::string& class_name,
                                                        const nlohmann::ordered_json& debug_info) const {
  const auto status = _extract_status_code(error);
  return error_factory({
      .message = fmt::format("The Jina API request failed with status {}.",
                             status ? std::to_string(*status) : std::string("None")),
      .class_name = class_name,
      .debug_info = debug_info,
      .error = error,
  });
}

}  // namespace vexl_inference
