#pragma once
// Internal to the client session: one kept-alive connection, plain or TLS.
// The two transports are compiled in units of their own (connection_plain.cpp,
// connection_tls.cpp), so neither pays for the other's Beast instantiations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vexl_core/async.hpp"
#include "vexl_http/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vexl_http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

using Request = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;

// What one request aims at and by when it must be done.
struct Target {
  Url url;
  std::string shown;  // url.display()
  std::chrono::milliseconds budget{};
  Clock::time_point deadline{};
  // Where to connect instead of url.host:url.port (ConnectTo).
  std::optional<std::pair<std::string, std::uint16_t>> connect_to{};
};

// How replies are read.
struct ReadLimits {
  std::size_t body = 0;
  std::uint32_t header = 0;
  bool head = false;  // a reply to HEAD has no body
};

// The outcome of writing a request and reading its reply.
struct Exchange {
  beast::error_code error;
  // The whole request went out: the server may have acted on it.
  bool written = false;
};

class Connection {
 public:
  Connection(std::string key, asio::execution_context& context) : key(std::move(key)), context(&context) {}
  // The transport's socket is closed by now.
  virtual ~Connection() {
    if (on_destroy) on_destroy();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual beast::tcp_stream& lowest() = 0;
  // After the TCP connect: the TLS handshake, or nothing.
  virtual vexl_core::awaitable<void> handshake(const Target& target) = 0;
  // Writes `request` and reads the final reply into `parser`, made afresh
  // for each interim (1xx) reply skipped on the way; a 101 is returned.
  virtual vexl_core::awaitable<Exchange> exchange(const Request& request, std::optional<Parser>& parser,
                                                  const ReadLimits& limits, Clock::time_point deadline) = 0;

  beast::flat_buffer buffer;
  std::string key;                   // scheme://host:port
  asio::execution_context* context;  // whose sockets these are
  bool killed = false;               // closed under a running request by ClientSession::close
  std::function<void()> interrupt;   // wakes a wait that closing the socket does not end
  std::function<void()> on_destroy;  // gives its place under the session's limit back
};

std::unique_ptr<Connection> make_plain_connection(const asio::any_io_executor& executor, std::string key);
std::unique_ptr<Connection> make_tls_connection(const asio::any_io_executor& executor, asio::ssl::context& tls,
                                                std::string key);

// A verifying TLS client context without trusted roots.
std::shared_ptr<asio::ssl::context> make_tls_context();
// One per process, trusting the system store; read at its first use.
std::shared_ptr<asio::ssl::context> system_tls_context();
// Adds the PEM certificates; false when none could be read.
bool trust_pem(asio::ssl::context& tls, std::string_view pem);

[[noreturn]] void throw_timeout(const Target& target);
// Cancellation of the awaiting coroutine stays Asio's own error, so guards
// that let cancellation through still recognise it.
[[noreturn]] void throw_aborted(const Connection& connection, const beast::error_code& error);
// "Cannot <what> host h:443 ssl:True [<reason>] for '<url>'".
std::string connect_failure(const Target& target, std::string_view reason, std::string_view what = "connect to");

}  // namespace vexl_http::detail
