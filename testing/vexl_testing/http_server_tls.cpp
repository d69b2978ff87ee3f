// The test server's TLS connections: the handshake and the SNI name sent.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "vexl_testing/http_serve.hpp"

namespace vexl_testing {

boost::asio::awaitable<void> HttpServer::Impl::serve_tls(boost::asio::ip::tcp::socket socket) {
  using namespace detail;
  namespace ssl = asio::ssl;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls_context);
  // The handshake gets 5 s; serve then sets its own 10 s timeouts on this same TCP layer.
  beast::get_lowest_layer(stream).expires_after(5s);
  beast::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake records nothing, though the connection was already counted.
  if (ec) co_return;
  // Null when the client sent no SNI, which becomes an empty server_name.
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await detail::serve(*this, stream, beast::get_lowest_layer(stream), name ? name : "");
}

}  // namespace vexl_testing
