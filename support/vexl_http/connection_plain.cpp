// The plain TCP transport of the client session.

#include "vexl_http/detail/exchange.hpp"

namespace vexl_http::detail {

namespace {

// A Connection over a bare TCP stream: `lowest()` and `stream_` are the same object, so the
// deadline that `exchange` sets through `lowest()` bounds the very reads and writes it makes.
class PlainConnection final : public Connection {
 public:
  PlainConnection(const asio::any_io_executor& executor, std::string key)
      : Connection(std::move(key), executor.context()), stream_(executor) {}

  beast::tcp_stream& lowest() override { return stream_; }

  // Nothing follows the TCP connect on this transport, so the coroutine ends at once.
  vexl_core::awaitable<void> handshake(const Target&) override { co_return; }

  vexl_core::awaitable<Exchange> exchange(const Request& request, std::optional<Parser>& parser,
                                          const ReadLimits& limits, Clock::time_point deadline) override {
    return detail::exchange(stream_, *this, request, parser, limits, deadline);
  }

 private:
  beast::tcp_stream stream_;
};

}  // namespace

std::unique_ptr<Connection> make_plain_connection(const asio::any_io_executor& executor, std::string key) {
  return std::make_unique<PlainConnection>(executor, std::move(key));
}

}  // namespace vexl_http::detail
