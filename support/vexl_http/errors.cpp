#include "vexl_http/errors.hpp"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fmt/format.h>

namespace vexl_http {

namespace {

std::string response_message(int status, const std::string& body, const std::string& url) {
  return fmt::format("{}, message='{}', url='{}'", status, body, url);
}

}  // namespace

std::optional<std::chrono::duration<double>> parse_retry_after(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 9) return std::chrono::duration<double>(1e9);  // far beyond any cap
    return std::chrono::duration<double>(std::stod(std::string(value)));
  }
  std::tm date{};
  std::istringstream in{std::string(value)};
  in.imbue(std::locale::classic());
  in >> std::get_time(&date, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const double wait = std::difftime(timegm(&date), std::time(nullptr));
  return std::chrono::duration<double>(wait > 0 ? wait : 0);
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back up over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

ClientResponseError::ClientResponseError(int status, std::string body, std::string url,
                                         std::optional<std::chrono::duration<double>> retry_after)
    : vexl_core::Error(response_message(status, excerpt(body), url)), retry_after_(retry_after) {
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
