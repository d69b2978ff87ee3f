// The test server's plain TCP connections.

#include "vexl_testing/http_serve.hpp"

namespace vexl_testing {

boost::asio::awaitable<void> HttpServer::Impl::serve_plain(boost::asio::ip::tcp::socket socket) {
  using namespace detail;
  beast::tcp_stream stream(std::move(socket));
  co_await detail::serve(*this, stream, stream, "");
}

}  // namespace vexl_testing
