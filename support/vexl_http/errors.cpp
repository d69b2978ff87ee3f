#include "vexl_http/errors.hpp"

#include <fmt/format.h>

namespace vexl_http {

namespace {

std::string response_message(int status, const std::string& body, const std::string& url) {
  return fmt::format("{}, message='{}', url='{}'", status, body, url);
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back up over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

ClientResponseError::ClientResponseError(int status, std::string body, std::string url)
    : vexl_core::Error(response_message(status, excerpt(body), url)) {
  init(status, std::move(body), std::move(url));
}

void ClientResponseError::init(int status, std::string body, std::string url) {
  status_ = status;
  body_excerpt_ = excerpt(body);
  url_ = std::move(url);
}

ContentTypeError::ContentTypeError(int status, std::string message, std::string url)
    : vexl_core::Error(response_message(status, excerpt(message), url)) {
  init(status, std::move(message), std::move(url));
}

}  // namespace vexl_http
