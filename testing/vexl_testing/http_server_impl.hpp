#pragma once
// Internal to the test server: its state, shared by the unit that routes
// requests and the two that serve plain and TLS connections.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "vexl_testing/http_server.hpp"

namespace vexl_testing {

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions options);
  ~Impl();

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket);
  // Records the request and finds its reply.
  Reply reply_for(const RecordedRequest& request);

  HttpServerOptions options;
  std::string ca_pem;
  boost::asio::ssl::context tls_context{boost::asio::ssl::context::tls_server};
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<std::size_t> connections{0};

  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, HttpHandler> handlers;
  std::map<std::string, std::deque<Reply>> scripts;
};

namespace detail {

// The status line and headers of an interim reply ("HTTP/1.1 103 Early Hints").
std::string interim_reply(int status);

}  // namespace detail

}  // namespace vexl_testing
