#include "vexl_testing/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "vexl_testing/http_certificates.hpp"

namespace vexl_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using beast::iequals;

std::optional<long> number_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view digits = path.substr(prefix.size());
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Reply named_reply(const RecordedRequest& request) {
  const std::string& path = request.path;
  if (path == "/json") return Reply::json({{"ok", true}});
  if (path == "/echo") {
    return Reply::text(request.body, 200, request.header("Content-Type").value_or("application/octet-stream"));
  }
  if (auto code = number_after(path, "/status/")) {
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
  return Reply::text("Not Found", 404);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

Reply Reply::json(const nlohmann::ordered_json& body, int status) {
  Reply reply;
  reply.status = status;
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

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions options_in) : options(std::move(options_in)) {
    if (options.tls) {
      auto certificates = make_test_certificates(options.certificate_hosts);
      ca_pem = certificates.ca_pem;
      tls_context.use_certificate_chain(asio::buffer(certificates.certificate_pem));
      tls_context.use_private_key(asio::buffer(certificates.private_key_pem), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(context, accept_loop(), asio::detached);
    thread = std::thread([this] { context.run(); });
  }

  ~Impl() {
    context.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(context, handle(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    if (!options.tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, stream, "");
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls_context);
    beast::get_lowest_layer(stream).expires_after(5s);
    beast::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(stream, beast::get_lowest_layer(stream), name ? name : "");
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, beast::tcp_stream& lowest, std::string server_name) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      lowest.expires_after(10s);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto request = parser.release();

      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      recorded.path = recorded.target.substr(0, recorded.target.find('?'));
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();
      recorded.server_name = server_name;
      Reply reply = reply_for(recorded);

      if (reply.delay > 0ms) {
        asio::steady_timer timer(context, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (reply.failure == Reply::Failure::close_without_reply) {
        lowest.close();
        co_return;
      }

      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::server, "vexl_testing");
      response.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      response.keep_alive(reply.keep_alive && request.keep_alive());
      response.prepare_payload();

      lowest.expires_after(10s);
      if (reply.failure == Reply::Failure::none && request.method() == http::verb::head) {
        http::response_serializer<http::string_body> header_only(response);
        co_await http::async_write_header(stream, header_only, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) break;
        continue;
      }
      if (reply.failure == Reply::Failure::none) {
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) break;
        continue;
      }
      if (reply.failure == Reply::Failure::close_after_reply) {
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        lowest.close();
        co_return;
      }

      http::response_serializer<http::string_body> serializer(response);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::size_t half = reply.body.size() / 2;
      co_await asio::async_write(stream, asio::buffer(reply.body.data(), half),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (reply.failure == Reply::Failure::reset_mid_body) {
        lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
        lowest.close();
        co_return;
      }
      asio::steady_timer timer(context, reply.body_delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_write(stream, asio::buffer(reply.body.data() + half, reply.body.size() - half),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !response.keep_alive()) break;
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Reply reply_for(const RecordedRequest& request) {
    HttpHandler handler;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      if (auto it = scripts.find(request.path); it != scripts.end() && !it->second.empty()) {
        Reply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return reply;
      }
      if (auto it = handlers.find(request.path); it != handlers.end()) handler = it->second;
    }
    if (!handler) return named_reply(request);
    // A failing handler must not take the server thread down with it.
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Reply::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  HttpServerOptions options;
  std::string ca_pem;
  ssl::context tls_context{ssl::context::tls_server};
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<std::size_t> connections{0};

  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, HttpHandler> handlers;
  std::map<std::string, std::deque<Reply>> scripts;
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

const std::string& HttpServer::ca_pem() const { return impl_->ca_pem; }

void HttpServer::on(const std::string& path, Reply reply) {
  on(path, HttpHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpServer::on(const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.erase(path);
  impl_->handlers[path] = std::move(handler);
}

void HttpServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::deque<Reply>(replies.begin(), replies.end());
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t HttpServer::connection_count() const { return impl_->connections.load(); }

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace vexl_testing
