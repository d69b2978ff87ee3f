// The TLS transport of the client session: peer verification, SNI and the
// handshake.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "vexl_http/detail/exchange.hpp"
#include "vexl_http/errors.hpp"

namespace vexl_http::detail {

namespace ssl = asio::ssl;

namespace {

// Layers TLS over the same `tcp_stream` type; `lowest()` reaches through the SSL layer, so
// deadlines set there bound both the handshake and the encrypted exchange.
class TlsConnection final : public Connection {
 public:
  TlsConnection(const asio::any_io_executor& executor, ssl::context& tls, std::string key)
      : Connection(std::move(key), executor.context()), stream_(executor, tls) {}

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream_); }

  // Verification is set up on the native handle before the handshake starts, because OpenSSL
  // checks the peer during it; "w*.example.com" style partial wildcards are refused.
  vexl_core::awaitable<void> handshake(const Target& target) override {
    SSL* handle = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const std::string& host = target.url.host;
    beast::error_code address_error;
    asio::ip::make_address(host, address_error);
    if (!address_error) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        throw ClientSSLError(connect_failure(target, "bad address for verification"));
      }
    } else {
      // SNI carries names only, never addresses.
      if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 ||
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        throw ClientSSLError(connect_failure(target, "bad host name for verification"));
      }
    }
    beast::error_code ec;
    // The handshake shares the request's deadline, and Beast's timeout error becomes
    // `throw_timeout`.
    lowest().expires_at(target.deadline);
    co_await stream_.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) throw_timeout(target);
    if (ec == asio::error::operation_aborted) throw_aborted(*this, ec);
    if (ec) {
      // A failed handshake is told apart by the verify result: a rejected certificate gets
      // OpenSSL's reason in the message, any other failure gets the error code's text.
      long verify = SSL_get_verify_result(handle);
      if (verify != X509_V_OK) {
        throw ClientSSLError(connect_failure(
            target, fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify))));
      }
      throw ClientSSLError(connect_failure(target, ec.message()));
    }
  }

  vexl_core::awaitable<Exchange> exchange(const Request& request, std::optional<Parser>& parser,
                                          const ReadLimits& limits, Clock::time_point deadline) override {
    return detail::exchange(stream_, *this, request, parser, limits, deadline);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

std::unique_ptr<Connection> make_tls_connection(const asio::any_io_executor& executor, ssl::context& tls,
                                                std::string key) {
  return std::make_unique<TlsConnection>(executor, tls, std::move(key));
}

// Verifies the peer and refuses anything below TLS 1.2, but trusts no roots until a caller adds
// them.
std::shared_ptr<ssl::context> make_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// Reading the system store takes tens of milliseconds, so it is read once,
// at the first https:// request of the process.
std::shared_ptr<ssl::context> system_tls_context() {
  // A function-local static is initialised once even under concurrent first calls; if the lambda
  // throws, the next call tries again.
  static const std::shared_ptr<ssl::context> context = [] {
    auto made = make_tls_context();
    beast::error_code ec;
    made->set_default_verify_paths(ec);
    if (ec) throw ClientSSLError("The system certificate store could not be read");
    return made;
  }();
  return context;
}

bool trust_pem(ssl::context& tls, std::string_view pem) {
  beast::error_code ec;
  tls.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  // True only when adding succeeded and the text carries a PEM certificate marker.
  return !ec && pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

}  // namespace vexl_http::detail
