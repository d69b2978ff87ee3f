#pragma once
// The errors of the HTTP client.
//
// `ClientError` is the base of every failure to get a usable reply: the
// connection could not be made or broke, the time ran out, the reply was
// malformed or its status was refused. Mistakes in what the caller asked for
// (a bad URL, a header with a control character, a body that is not JSON)
// are also value errors, so they can be told apart from network trouble.
//
// No error text ever holds a request header, a credential or a URL's query.

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vexl_core/exceptions.hpp"
#include "vexl_core/retry.hpp"

namespace vexl_http {

class ClientError : public virtual vexl_core::Error {
 public:
  explicit ClientError(std::string message, std::exception_ptr cause = nullptr)
      : vexl_core::Error(std::move(message), std::move(cause)) {}

 protected:
  ClientError() = default;
};

#define VEXL_HTTP_ERROR(Name, ...)                                                        \
  class Name : __VA_ARGS__ {                                                              \
   public:                                                                                \
    explicit Name(std::string message, std::exception_ptr cause = nullptr)               \
        : ::vexl_core::Error(std::move(message), std::move(cause)) {}                     \
                                                                                          \
   protected:                                                                             \
    Name() = default;                                                                     \
  };

// The connection could not be opened, or broke before a reply arrived.
VEXL_HTTP_ERROR(ClientConnectionError, public ClientError)
// Refused, reset or unreachable, as the operating system reported it.
VEXL_HTTP_ERROR(ClientOSError, public ClientConnectionError)
// The host's name did not resolve to an address.
VEXL_HTTP_ERROR(NameResolutionError, public ClientOSError)
// Nothing listens at the address: the host answered with a refusal.
VEXL_HTTP_ERROR(ConnectionRefusedError, public ClientOSError)
// The session or client was closed while the request ran. Raised once, never
// retried: closing is the caller's own decision.
VEXL_HTTP_ERROR(SessionClosedError, public ClientConnectionError)
// The peer's certificate or the TLS handshake was refused.
VEXL_HTTP_ERROR(ClientSSLError, public ClientConnectionError)
// The server closed the connection without sending a reply.
VEXL_HTTP_ERROR(ServerDisconnectedError, public ClientConnectionError)
// The reply started but its body was cut short, too large or malformed.
VEXL_HTTP_ERROR(ClientPayloadError, public ClientError)
// The request's total time ran out.
VEXL_HTTP_ERROR(TimeoutError, public ClientError)
// The URL cannot be requested (scheme, host, port, characters).
VEXL_HTTP_ERROR(InvalidURL, public ClientError, public virtual vexl_core::ValueError)
// A header name or value would change the request's framing.
VEXL_HTTP_ERROR(InvalidHeader, public virtual vexl_core::ValueError)
// A reply declared as JSON that does not parse.
VEXL_HTTP_ERROR(JSONDecodeError, public virtual vexl_core::ValueError)
// A JSON body that cannot be sent: it holds text that is not valid UTF-8.
VEXL_HTTP_ERROR(InvalidBody, public virtual vexl_core::ValueError)

#undef VEXL_HTTP_ERROR

// A reply whose status the caller refused. Carries the status, a short
// excerpt of the reply body, the wait its Retry-After asked for and what the
// service said of the failure, never anything of the request. The message
// says how long the server asked to wait, when it did.
class ClientResponseError : public ClientError, public vexl_core::RetryAfterHint {
 public:
  // Longest body excerpt kept, in bytes (cut at a character boundary).
  static constexpr std::size_t max_excerpt = 512;

  // `error_type`: the service's name for the failure, when its reply gives
  // one apart from the body (Bedrock's "x-amzn-ErrorType"). `body` is the
  // whole body, secrets already masked: it is cut here.
  ClientResponseError(int status, std::string body, std::string url = {},
                      std::optional<std::chrono::duration<double>> retry_after = std::nullopt,
                      std::string error_type = {});

  int status() const noexcept { return status_; }
  std::optional<std::chrono::duration<double>> retry_after() const noexcept override { return retry_after_; }
  // The start of the reply body (or the text the error was built with).
  const std::string& body_excerpt() const noexcept { return body_excerpt_; }
  // The request URL without its query.
  const std::string& url() const noexcept { return url_; }
  // `service_message` of the whole reply body.
  const std::string& service_message() const noexcept { return service_message_; }
  // "ThrottlingException" of "ThrottlingException:http://..."; may be empty.
  const std::string& error_type() const noexcept { return error_type_; }

 protected:
  ClientResponseError() = default;
  void init(const ClientResponseError& reply);
  void init(int status, std::string body, std::string url);

 private:
  int status_ = 0;
  std::string body_excerpt_;
  std::string url_;
  std::optional<std::chrono::duration<double>> retry_after_;
  std::string service_message_;
  std::string error_type_;
};

// `json()` was asked of a reply that is not declared as JSON.
class ContentTypeError : public ClientResponseError {
 public:
  ContentTypeError(int status, std::string message, std::string url = {});
};

// The refused reply behind `error`, when it is one; null otherwise. It lives
// as long as `error` does.
const ClientResponseError* response_error_of(const std::exception_ptr& error) noexcept;

// What a service says went wrong, read from a JSON reply body: the first
// text found at "error.message", "error", "message", "Message" or "detail"
// (a text, or the "msg" of its first item, as validation errors give it),
// with control characters made spaces and cut to `max_service_message`
// bytes. Empty for a body that is not JSON, holds none of them, or is
// longer than `max_error_body` (no error reply is that large).
inline constexpr std::size_t max_service_message = 4096;
inline constexpr std::size_t max_error_body = 1024 * 1024;
std::string service_message(std::string_view body);

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date
// (IMF-fixdate) from now, never negative; none for anything else.
std::optional<std::chrono::duration<double>> parse_retry_after(std::string_view value);

// `text` cut to at most `limit` bytes at a UTF-8 character boundary, with
// "..." appended when something was cut.
std::string excerpt(std::string_view text, std::size_t limit = ClientResponseError::max_excerpt);

// "; the server asked to wait 120 s before retrying", or nothing.
std::string asked_wait(std::optional<std::chrono::duration<double>> retry_after);

}  // namespace vexl_http
