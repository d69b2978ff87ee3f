/*
 * Turns a failed Jina reply into one error that is both a provider error and a legacy Jina error.
 * The translator hands only non-200 response errors to the strategy's parse. `_build_error` picks
 * the server or client legacy base from the status and fills the message and debug info.
 */
#include "vexl_retrieval/reranker/jina_error_extractor.hpp"

#include "vexl_http/errors.hpp"

namespace vexl_retrieval::reranker {

std::exception_ptr JinaCompatExtractionStrategy::_build_error(vexl_inference::ErrorFactory error_factory,
                                                              const std::exception_ptr& error,
                                                              const std::string& class_name,
                                                              const nlohmann::ordered_json& debug_info) const {
  const auto status = _extract_status_code(error);
  const auto reply = vexl_http::response_error_of(error);
  const std::string body = reply ? reply->body_excerpt() : std::string();
  // The range is half-open, so 599 is a server error, while 600 or a missing status makes a client
  // one.
  const bool server = status && *status >= vexl_inference::HTTP_SERVER_ERROR_MIN &&
                      *status < vexl_inference::HTTP_SERVER_ERROR_MAX;
  const auto combined = server ? _get_compat_error<JinaServerError>(error_factory)
                               : _get_compat_error<JinaClientError>(error_factory);
  // This copies, so the caller's JSON is left alone; a non-object value starts as an empty object.
  auto details = debug_info.is_object() ? debug_info : nlohmann::ordered_json::object();
  details["status_code"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  details["response_detail"] = body;
  return combined({
      .message = "Jina API returned status [" + (status ? std::to_string(*status) : std::string("None")) +
                 "]: " + body + vexl_http::asked_wait(reply ? reply->retry_after() : std::nullopt),
      .class_name = class_name,
      .debug_info = std::move(details),
      .error = error,
  });
}

std::exception_ptr JinaErrorTranslator::operator()(std::exception_ptr error) const {
  const auto reply = vexl_http::response_error_of(error);
  // Returns the very same pointer, so callers can check by identity that nothing was translated.
  if (!reply || reply->status() == 200) return error;
  return _strategy.parse(error, _class_name);
}

}  // namespace vexl_retrieval::reranker
