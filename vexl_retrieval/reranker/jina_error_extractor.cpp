#include "vexl_retrieval/reranker/jina_error_extractor.hpp"

#include "vexl_http/errors.hpp"

namespace vexl_retrieval::reranker {

namespace {

std::string body_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const vexl_http::ClientResponseError& e) {
    return e.body_excerpt();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::exception_ptr JinaCompatExtractionStrategy::_build_error(vexl_inference::ErrorFactory error_factory,
                                                              const std::exception_ptr& error,
                                                              const std::string& class_name,
                                                              const nlohmann::ordered_json& debug_info) const {
  const auto status = _extract_status_code(error);
  const auto body = body_of(error);
  const bool server = status && *status >= vexl_inference::HTTP_SERVER_ERROR_MIN &&
                      *status < vexl_inference::HTTP_SERVER_ERROR_MAX;
  const auto combined = server ? _get_compat_error<JinaServerError>(error_factory)
                               : _get_compat_error<JinaClientError>(error_factory);
  auto details = debug_info.is_object() ? debug_info : nlohmann::ordered_json::object();
  details["status_code"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  details["response_detail"] = body;
  return combined({
      .message = "Jina API returned status [" + (status ? std::to_string(*status) : std::string("None")) +
                 "]: " + body,
      .class_name = class_name,
      .debug_info = std::move(details),
      .error = error,
  });
}

std::exception_ptr JinaErrorTranslator::operator()(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const vexl_http::ClientResponseError& e) {
    if (e.status() == 200) return error;
  } catch (...) {
    return error;
  }
  return _strategy.parse(error, _class_name);
}

}  // namespace vexl_retrieval::reranker
