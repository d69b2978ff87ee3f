#pragma once
// An asynchronous HTTP/1.1 client session with connection reuse.
//
//   vexl_http::ClientSession session({.timeout = {.total = 10s}});
//   RequestOptions options{.auth = BearerAuth{key}};
//   auto response = co_await session.post(url, payload, options);
//   if (response.status() != 200) ...
//   auto body = response.json();
//   co_await session.close();
//
// Every operation runs on the awaiting coroutine's executor; the session
// starts no thread. Each request has one total deadline that covers name
// resolution, connecting, the TLS handshake, sending and reading the whole
// reply; running out of it raises `TimeoutError`. A name lookup runs on
// Asio's resolver thread and cannot be interrupted: a request ends at its
// deadline, cancellation or `close()` all the same, and leaves the lookup to
// finish on its own (until then the io_context counts it as work, and its
// destructor waits for it). Connections are kept open
// after a reply that allows it and reused by later requests to the same
// scheme, host and port; a kept connection that the server has closed or
// written to in the meantime is dropped, not used. https:// verifies the server's certificate chain and
// host name (against the system store unless other roots are given) and sends
// the host name for SNI. Redirects are not followed: a 3xx reply is returned.
// Interim replies (100 Continue, 103 Early Hints) are read and skipped; a 101
// is refused with `ClientPayloadError`.
//
// A request that fails on a kept connection before any reply byte arrives is
// sent once more on a new connection only when that cannot apply it twice:
// its method is idempotent (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) or the
// request was not written whole. A POST is otherwise sent at most once.
//
// The session opens at most `max_connections` connections at a time; a
// request beyond them waits, within its deadline, for one to be kept or
// closed (an idle connection to another host is closed to make room).
//
// Header names and values are checked before anything is sent: a control
// character (CR, LF, NUL, ...) raises `InvalidHeader`, whose text names the
// header but never shows its value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_http/auth.hpp"
#include "vexl_http/errors.hpp"

namespace vexl_http {

struct ClientTimeout {
  std::chrono::milliseconds total = std::chrono::minutes(5);
};

// Connects to `address`:`to_port` for requests to `host`:`port`, while the
// request keeps the URL's name for its Host header, SNI and the certificate
// check (as curl's --connect-to). For tests against loopback servers.
struct ConnectTo {
  std::string host = {};  // as in the URL, lower case
  std::uint16_t port = 0;  // as in the URL (443 for https:// without one)
  std::string address = {};  // a name or an IP address
  std::uint16_t to_port = 0;
};

struct ClientSessionOptions {
  // Bound of each request, from its start to the last byte of the reply.
  ClientTimeout timeout = {};
  // PEM certificates to trust instead of the system store (/etc/ssl/certs).
  std::optional<std::string> ca_pem = std::nullopt;
  // Replies with a larger body fail with `ClientPayloadError`.
  std::size_t max_body_size = 32 * 1024 * 1024;
  // Replies whose status line and headers are larger fail with
  // `ClientPayloadError`.
  std::uint32_t max_header_size = 64 * 1024;
  // Open connections kept for reuse, per session.
  std::size_t max_idle_connections = 64;
  // Open connections of the session, idle and in use; 0: no limit.
  std::size_t max_connections = 100;
  // Other addresses for some hosts; none by default.
  std::vector<ConnectTo> connect_to = {};
};

struct RequestOptions {
  Headers headers = {};
  // Basic or bearer (then no "Authorization" in `headers`), or a signer.
  Auth auth = NoAuth{};
  // Overrides the session's timeout for this request.
  std::optional<ClientTimeout> timeout = std::nullopt;
};

// A complete reply: status, headers and the whole body.
class ClientResponse {
 public:
  ClientResponse() = default;
  ClientResponse(int status, std::string reason, Headers headers, std::string body, std::string url);

  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  // True for a status below 400.
  bool ok() const noexcept { return status_ < 400; }
  const Headers& headers() const noexcept { return headers_; }
  // The first field of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The media type of "Content-Type" in lower case, without parameters;
  // "application/octet-stream" when the header is missing.
  std::string content_type() const;
  // The request URL without its query.
  const std::string& url() const noexcept { return url_; }

  // The body as received (UTF-8 expected).
  const std::string& text() const noexcept { return body_; }
  // The body parsed as JSON; null for an empty body. A reply not declared as
  // JSON ("application/json" or "application/<x>+json") raises
  // `ContentTypeError`; a body that does not parse raises `JSONDecodeError`.
  nlohmann::ordered_json json() const;
  // The error that refuses this reply: its status, body excerpt, Retry-After
  // and "x-amzn-ErrorType". Each of `secrets` is masked in the whole body
  // before the excerpt is cut, so none shows in part either.
  ClientResponseError error(std::span<const Secret> secrets = {}) const;
  // Raises `error()` when the status is 400 or more.
  void raise_for_status() const;

 private:
  int status_ = 0;
  std::string reason_;
  Headers headers_;
  std::string body_;
  std::string url_;
};

class ClientSession {
 public:
  // Throws `vexl_core::ValueError` when `ca_pem` holds no usable certificate.
  explicit ClientSession(ClientSessionOptions options = {});
  ~ClientSession();
  ClientSession(ClientSession&&) noexcept;
  ClientSession& operator=(ClientSession&&) noexcept;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // POST with `json` serialised as the body; "Content-Type: application/json"
  // unless `options.headers` names another.
  vexl_core::awaitable<ClientResponse> post(std::string url, nlohmann::ordered_json json, RequestOptions options);
  vexl_core::awaitable<ClientResponse> get(std::string url, RequestOptions options);
  // Any method with a raw body (empty: no Content-Type is added).
  vexl_core::awaitable<ClientResponse> request(std::string method, std::string url, std::string body,
                                               RequestOptions options);
  // The same without options. Not default arguments: g++ 12 destroys an
  // aggregate temporary inside a `co_await` expression twice, so options
  // passed from a coroutine must be a named variable.
  vexl_core::awaitable<ClientResponse> post(std::string url, nlohmann::ordered_json json);
  vexl_core::awaitable<ClientResponse> get(std::string url);
  vexl_core::awaitable<ClientResponse> request(std::string method, std::string url, std::string body);

  // Closes every connection, also those of requests still running (which
  // then fail with `SessionClosedError`, a name lookup in progress included). Later requests raise
  // `vexl_core::RuntimeError`; a closed session is not reopened.
  vexl_core::awaitable<void> close();
  bool closed() const noexcept;

  const ClientSessionOptions& options() const noexcept;

  // Connections opened so far; reuse shows as requests outnumbering them.
  std::size_t connections_opened() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexl_http
