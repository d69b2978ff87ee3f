#pragma once
// A real HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of
// remote calls. It runs on a thread of its own, so tests drive their client
// with `vexl_testing::run` as usual, and it records every request.
//
// Routes are found by exact path (the query is ignored). Scripted routes
// (`on`, `script`) come first; then these named ones:
//   /json                 200 {"ok": true}
//   /echo                 200, the request body with its content type
//   /status/<code>        that status, body "status <code>" as text
//   /delay/<ms>           waits before sending the headers, then 200 {"ok": true}
//   /slow-body/<ms>       sends headers and half the body, waits, sends the rest
//   /wrong-content-type   200 text/html
//   /bad-json             200 application/json whose body does not parse
//   /reset-mid-body       headers and half the body, then a TCP reset
//   /close-without-reply  reads the request and closes the connection (as
//                         every request, it is counted in `requests()`)
//   /retry-after/<s>      503 with "Retry-After: <s>"
//   /large-body/<bytes>   200 text/plain of that many bytes
//   /stray-reply          200 {"ok": true}, then an unasked second reply (stray_after_reply)
//   /interim/<code>       that interim reply (100, 101, 103, ...) and 200 {"ok": true}, in one write
//   /interim-pause/<ms>   100 Continue, pause, 103 Early Hints, pause, 200 {"ok": true}
//   /large-headers/<bytes> 200 {"ok": true} with that many bytes of X-Padding-<n> headers
// Anything else is 404. Tests share `HttpServer::shared()` (after `reset()`)
// unless they need a server of their own (TLS). In TLS mode the server presents a certificate from a
// throwaway authority made at start-up (`ca_pem()`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // without the query
  HttpFields headers;
  std::string body;
  std::string server_name;  // SNI of the TLS handshake, empty without

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::ordered_json json() const;
};

struct Reply {
  // close_after_reply: answers as if keeping the connection, then closes it.
  // stray_after_reply: answers, then 20 ms later sends a second reply nobody
  // asked for ({"stray": true}) and keeps the connection.
  enum class Failure { none, slow_body, reset_mid_body, close_without_reply, close_after_reply, stray_after_reply };

  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  HttpFields headers = {};
  std::chrono::milliseconds delay = std::chrono::milliseconds(0);  // before the headers
  Failure failure = Failure::none;
  std::chrono::milliseconds body_delay = std::chrono::milliseconds(0);  // slow_body: between the halves
  bool keep_alive = true;
  // Interim (1xx) replies sent first: all in the final reply's write, or each
  // followed by `interim_delay`. Only without a failure.
  std::vector<int> interim = {};
  std::chrono::milliseconds interim_delay = std::chrono::milliseconds(0);

  static Reply json(const nlohmann::ordered_json& body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
};

// Runs on the server's thread; it must not touch the test's unguarded state.
using HttpHandler = std::function<Reply(const RecordedRequest&)>;

struct HttpServerOptions {
  bool tls = false;
  // Names the TLS certificate is valid for.
  std::vector<std::string> certificate_hosts = {"localhost", "127.0.0.1"};
};

class HttpServer {
 public:
  // The test binary's one plain server, started at its first use and kept
  // until the process ends. A test that uses it resets it first:
  //   HttpServer& server = HttpServer::shared().reset();
  static HttpServer& shared();

  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  // The authority that signed the TLS certificate; empty without TLS.
  const std::string& ca_pem() const;

  void on(const std::string& path, Reply reply);
  void on(const std::string& path, HttpHandler handler);
  // One reply per request, in order; the last one answers all later requests.
  void script(const std::string& path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  void clear_requests();
  // Forgets routes, scripts, recorded requests and the connection count.
  HttpServer& reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexl_testing
