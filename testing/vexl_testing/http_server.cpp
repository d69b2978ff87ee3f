#include "vexl_testing/http_server.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "vexl_testing/http_certificates.hpp"
#include "vexl_testing/http_server_impl.hpp"

namespace vexl_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using boost::beast::iequals;

// Parses the rest of the path as one whole decimal number: "/status/404" gives 404, while
// "/status/", "/status/4x" or an out-of-range number give nullopt and fall through to later
// routes; from_chars accepts a leading '-', so "/delay/-5" gives -5.
std::optional<long> number_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view digits = path.substr(prefix.size());
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Used only when no script or handler matches the exact path; the first matching route wins.
Reply named_reply(const RecordedRequest& request) {
  const std::string& path = request.path;
  if (path == "/json") return Reply::json({{"ok", true}});
  if (path == "/echo") {
    return Reply::text(request.body, 200, request.header("Content-Type").value_or("application/octet-stream"));
  }
  if (auto code = number_after(path, "/status/")) {
    // The long is narrowed to int and used as the status as it is.
    return Reply::text("status " + std::to_string(*code), static_cast<int>(*code));
  }
  if (auto ms = number_after(path, "/delay/")) {
    Reply reply = Reply::json({{"ok", true}});
    reply.delay = std::chrono::milliseconds(*ms);
    return reply;
  }
  if (auto ms = number_after(path, "/slow-body/")) {
    Reply reply = Reply::json({{"results", nlohmann::ordered_json::array()}, {"padding", std::string(64, 'x')}});
    reply.failure = Reply::Failure::slow_body;
    reply.body_delay = std::chrono::milliseconds(*ms);
    return reply;
  }
  if (path == "/wrong-content-type") {
    return Reply::text("<html><body>Service temporarily unavailable</body></html>", 200, "text/html");
  }
  if (path == "/bad-json") return Reply::text(R"({"results": [{"index": 0,)", 200, "application/json");
  if (path == "/reset-mid-body") {
    Reply reply = Reply::json({{"results", nlohmann::ordered_json::array()}, {"padding", std::string(64, 'x')}});
    reply.failure = Reply::Failure::reset_mid_body;
    return reply;
  }
  if (path == "/close-without-reply") {
    // A default Reply; only its failure matters, since the connection closes before anything is
    // written.
    Reply reply;
    reply.failure = Reply::Failure::close_without_reply;
    return reply;
  }
  if (auto seconds = number_after(path, "/retry-after/")) {
    Reply reply = Reply::json({{"error", "Service Unavailable"}}, 503);
    reply.headers.emplace_back("Retry-After", std::to_string(*seconds));
    return reply;
  }
  if (auto bytes = number_after(path, "/large-body/")) {
    return Reply::text(std::string(static_cast<std::size_t>(*bytes), 'x'));
  }
  if (path == "/stray-reply") {
    Reply reply = Reply::json({{"ok", true}});
    reply.failure = Reply::Failure::stray_after_reply;
    return reply;
  }
  if (auto status = number_after(path, "/interim/")) {
    Reply reply = Reply::json({{"ok", true}});
    reply.interim = {static_cast<int>(*status)};
    return reply;
  }
  if (auto ms = number_after(path, "/interim-pause/")) {
    Reply reply = Reply::json({{"ok", true}});
    reply.interim = {100, 103};
    reply.interim_delay = std::chrono::milliseconds(*ms);
    return reply;
  }
  if (auto bytes = number_after(path, "/large-headers/")) {
    Reply reply = Reply::json({{"ok", true}});
    // Splits the size into header values of at most 1000 bytes: 2500 gives X-Padding-0 and
    // X-Padding-1 of 1000 bytes and X-Padding-2 of 500; header names are not counted.
    for (long left = *bytes, i = 0; left > 0; left -= 1000, ++i) {
      reply.headers.emplace_back("X-Padding-" + std::to_string(i), std::string(std::min(left, 1000L), 'h'));
    }
    return reply;
  }
  return Reply::text("Not Found", 404);
}

}  // namespace

namespace detail {

// obsolete_reason supplies the standard reason phrase, so 100 gives "HTTP/1.1 100
// Continue\r\n\r\n"; 103 and 101 each get a sample header before the closing blank line.
std::string interim_reply(int status) {
  std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  std::string lines = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 103) lines += "Link: </style.css>; rel=preload; as=style\r\n";
  if (status == 101) lines += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  return lines + "\r\n";
}

}  // namespace detail

// A linear scan in received order, so with repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Throws nlohmann's parse_error when the body is not JSON.
nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

Reply Reply::json(const nlohmann::ordered_json& body, int status) {
  Reply reply;
  reply.status = status;
  // The content type stays the default application/json; dump gives compact JSON with keys in
  // insertion order.
  reply.body = body.dump();
  return reply;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// Certificates are made and loaded before the acceptor opens, so a failure throws before any
// thread starts.
HttpServer::Impl::Impl(HttpServerOptions options_in) : options(std::move(options_in)) {
  if (options.tls) {
    auto certificates = make_test_certificates(options.certificate_hosts);
    ca_pem = certificates.ca_pem;
    tls_context.use_certificate_chain(asio::buffer(certificates.certificate_pem));
    tls_context.use_private_key(asio::buffer(certificates.private_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // Port 0 lets the OS pick a free port; the bound one is read back for url().
  port = acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts run(), so the context has work from the
  // first moment and run() keeps going until stop().
  asio::co_spawn(context, accept_loop(), asio::detached);
  thread = std::thread([this] { context.run(); });
}

// stop makes run return without waiting for open connections; join then waits for the thread, so
// nothing runs on it once the Impl is destroyed.
HttpServer::Impl::~Impl() {
  context.stop();
  thread.join();
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    // as_tuple yields the error as a value instead of throwing; any accept error ends the loop for
    // good.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted at accept, before any TLS handshake or request.
    ++connections;
    if (options.tls) {
      asio::co_spawn(context, serve_tls(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(context, serve_plain(std::move(socket)), asio::detached);
    }
  }
}

Reply HttpServer::Impl::reply_for(const RecordedRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    // A script takes precedence over a handler for the same path; its last reply is never popped,
    // so script {A, B} answers A, B, B, B, and so on.
    if (auto it = scripts.find(request.path); it != scripts.end() && !it->second.empty()) {
      Reply reply = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return reply;
    }
    // The handler is copied out and run after the lock is released, so a slow handler does not
    // block on() or requests() from the test.
    if (auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
  }
  if (!handler) return named_reply(request);
  // A failing handler must not take the server thread down with it.
  try {
    // An exception derived from std::exception becomes a 500 text reply carrying its message.
    return handler(request);
  } catch (const std::exception& e) {
    return Reply::text(std::string("handler failed: ") + e.what(), 500);
  }
}

HttpServer& HttpServer::shared() {
  // A function-local static, made on the first call and destroyed at process exit.
  static HttpServer server;
  return server;
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

const std::string& HttpServer::ca_pem() const { return impl_->ca_pem; }

void HttpServer::on(const std::string& path, Reply reply) {
  // Each request gets its own copy of the same stored Reply.
  on(path, HttpHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpServer::on(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Drops any script for the path, which would otherwise still answer before the new handler.
  impl_->scripts.erase(path);
  impl_->handlers[path] = std::move(handler);
}

void HttpServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier script but keeps a handler for the path behind it; an empty list leaves
  // the route to the handler or the named routes.
  impl_->scripts[path] = std::deque<Reply>(replies.begin(), replies.end());
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so the test can read it while the server keeps recording.
  return impl_->recorded;
}

std::size_t HttpServer::connection_count() const { return impl_->connections.load(); }

HttpServer& HttpServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
  impl_->handlers.clear();
  impl_->scripts.clear();
  impl_->connections = 0;
  return *this;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vexl_testing
