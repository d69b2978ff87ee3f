/*
 * Builds the text and fields of the client's refused-reply errors. `service_message` digs a
 * service's own explanation out of a JSON body, `parse_retry_after` turns a Retry-After value into
 * a wait, `excerpt` cuts long text at a UTF-8 boundary and `asked_wait` phrases the wait. The
 * `ClientResponseError` constructor composes its message from these and stores its fields through
 * `init`, which `ContentTypeError` reuses. `response_error_of` recovers such an error from an
 * `exception_ptr`.
 */
#include "vexl_http/errors.hpp"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexl_http {

namespace {

std::string response_message(int status, const std::string& body, const std::string& url,
                             std::optional<std::chrono::duration<double>> retry_after = std::nullopt) {
  return fmt::format("{}, message='{}', url='{}'{}", status, body, url, asked_wait(retry_after));
}

// A key whose value is a number or object yields null, so lookup moves on to the next place.
const nlohmann::json* text_at(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// The message of a reply object, in the places services put it.
const nlohmann::json* message_in(const nlohmann::json& reply) {
  // Order tried: "error" as text, then "error.message", then "message", "Message" and "detail" as
  // text, then the "msg" of the first "detail" item.
  if (!reply.is_object()) return nullptr;
  if (auto error = reply.find("error"); error != reply.end()) {
    if (error->is_string()) return &*error;
    if (error->is_object()) {
      if (const auto* text = text_at(*error, "message")) return text;
    }
  }
  for (const char* key : {"message", "Message", "detail"}) {
    if (const auto* text = text_at(reply, key)) return text;
  }
  // {"detail":[{"msg":"field required"}]} gives "field required"; only the first item is looked
  // at.
  if (auto detail = reply.find("detail"); detail != reply.end() && detail->is_array() && !detail->empty() &&
                                          detail->front().is_object()) {
    return text_at(detail->front(), "msg");
  }
  return nullptr;
}

}  // namespace

std::string service_message(std::string_view body) {
  // Oversized bodies are turned away before parsing, so a huge reply costs no parse.
  if (body.size() > max_error_body) return {};
  // Invalid JSON yields a discarded value instead of throwing; it is no object, so `message_in`
  // returns null.
  const auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto* text = message_in(reply);
  if (!text) return {};
  std::string message = excerpt(text->get_ref<const std::string&>(), max_service_message);
  // Bytes below 0x20 and DEL become spaces so the message stays on one line; bytes of 0x80 and up
  // are kept, so UTF-8 text survives.
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return message;
}

std::optional<std::chrono::duration<double>> parse_retry_after(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Only plain digits count as delay-seconds: "120" gives 120 s, while "1.5" or "+5" fall to the
  // date parse and fail.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 9) return std::chrono::duration<double>(1e9);  // far beyond any cap
    return std::chrono::duration<double>(std::stod(std::string(value)));
  }
  // The whole value must match IMF-fixdate in the classic locale; trailing characters fail.
  // `timegm` reads the fields as UTC, and past dates give zero.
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

std::string asked_wait(std::optional<std::chrono::duration<double>> retry_after) {
  if (!retry_after) return {};
  // Rounded up so a wait of 2.1 s is shown as 3 s, never less than asked.
  return fmt::format("; the server asked to wait {:.0f} s before retrying", std::ceil(retry_after->count()));
}

ClientResponseError::ClientResponseError(int status, std::string body, std::string url,
                                         std::optional<std::chrono::duration<double>> retry_after,
                                         std::string error_type)
    : vexl_core::Error(response_message(status, excerpt(body), url, retry_after)), retry_after_(retry_after) {
  if (const auto colon = error_type.find(':'); colon != std::string::npos) error_type.resize(colon);
  error_type_ = std::move(error_type);
  init(status, std::move(body), std::move(url));
}

// Copies every field of another reply error, for subclasses built from one.
void ClientResponseError::init(const ClientResponseError& reply) {
  status_ = reply.status_;
  body_excerpt_ = reply.body_excerpt_;
  url_ = reply.url_;
  retry_after_ = reply.retry_after_;
  service_message_ = reply.service_message_;
  error_type_ = reply.error_type_;
}

// The service message is read from the whole body, not the cut excerpt, so a message past the
// first 512 bytes is still found.
void ClientResponseError::init(int status, std::string body, std::string url) {
  status_ = status;
  body_excerpt_ = excerpt(body);
  service_message_ = vexl_http::service_message(body);
  url_ = std::move(url);
}

// The message text stands in for the body, so the excerpt and service message come from it; the
// wait and error type stay empty.
ContentTypeError::ContentTypeError(int status, std::string message, std::string url)
    : vexl_core::Error(response_message(status, excerpt(message), url)) {
  init(status, std::move(message), std::move(url));
}

// An empty pointer and any exception of another type both give null.
const ClientResponseError* response_error_of(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const ClientResponseError& reply) {
    return &reply;  // the object `error` holds, not a copy
  } catch (...) {
    return nullptr;
  }
}

}  // namespace vexl_http
