/*
 * Runs the request loop of one accepted connection for the test server, over a plain TCP stream or
 * a TLS stream alike. Each pass reads one request, turns it into a RecordedRequest, asks
 * Impl::reply_for for the Reply, and writes it in the way the Reply's failure mode and interim
 * list call for. `stream` carries the bytes, while `lowest`, the TCP layer beneath it, holds the
 * timeouts and is what gets closed or reset. The loop ends on a read or write error, on a reply
 * without keep-alive, or on a failure that closes the connection.
 */
#pragma once
// Internal to the test server: one connection's request loop over a stream of
// either transport.

#include <sstream>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vexl_testing/http_server_impl.hpp"

namespace vexl_testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, freed by its
// own operator delete) for a mismatch once this is inlined into its caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// `lowest` must be the tcp_stream under `stream` (the same object for plain connections), since
// timeouts, close and the linger option act on it; `server_name` goes into every request recorded
// on this connection.
template <class Stream>
asio::awaitable<void> serve(HttpServer::Impl& server, Stream& stream, beast::tcp_stream& lowest,
                            std::string server_name) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    // A fresh parser per request, since a Beast parser takes one message; the buffer lives across
    // requests so bytes read past one request stay for the next.
    http::request_parser<http::string_body> parser;
    // Bodies up to 64 MiB are accepted; a larger one makes the read fail and ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    // A client gets 10 s to send a whole request before the read fails with a timeout.
    lowest.expires_after(10s);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // End of stream, timeout or a malformed request ends the coroutine with no reply and skips the
    // shutdown at the bottom.
    if (ec) co_return;
    auto request = parser.release();

    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    // Without a '?', find returns npos and substr keeps the whole target: "/a?b=1" gives "/a",
    // "/a" stays "/a".
    recorded.path = recorded.target.substr(0, recorded.target.find('?'));
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    recorded.server_name = server_name;
    // The request is recorded before routing, so requests() lists even ones that never get a
    // reply.
    Reply reply = server.reply_for(recorded);

    if (reply.delay > 0ms) {
      asio::steady_timer timer(server.context, reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.failure == Reply::Failure::close_without_reply) {
      lowest.close();
      co_return;
    }

    // 11 means HTTP/1.1; whatever int the Reply holds goes on the status line.
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::server, "vexl_testing");
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    // The connection stays open only if both the Reply and the client's request allow it; each
    // write path below checks this.
    response.keep_alive(reply.keep_alive && request.keep_alive());
    // Sets Content-Length from the body, which the HEAD and half-body paths below rely on.
    response.prepare_payload();

    lowest.expires_after(10s);
    // A Reply with both a failure and interim statuses takes the failure path and sends no 1xx
    // lines.
    if (reply.failure == Reply::Failure::none && !reply.interim.empty()) {
      // Each interim reply is followed by the pause, or all go out in the
      // final reply's write.
      std::string pending;
      for (int status : reply.interim) {
        pending += interim_reply(status);
        // Without a pause the status lines pile up in `pending`: interim {100, 103} with no delay
        // sends both and the final reply in one write.
        if (reply.interim_delay == 0ms) continue;
        co_await asio::async_write(stream, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        pending.clear();
        asio::steady_timer pause(server.context, reply.interim_delay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      std::ostringstream final_reply;
      final_reply << response;
      pending += final_reply.str();
      co_await asio::async_write(stream, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
      // break rather than co_return, so the send side gets shut down below.
      if (ec || !response.keep_alive()) break;
      continue;
    }
    // HEAD gets only the headers, with the Content-Length of the body that would have been sent.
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
    // The stray message is a fixed, complete reply with a 15-byte body, sent 20 ms after the real
    // one; the loop then reads the next request on the same connection.
    if (reply.failure == Reply::Failure::stray_after_reply) {
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::steady_timer pause(server.context, 20ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const std::string stray =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"stray\": true}";
      co_await asio::async_write(stream, asio::buffer(stray), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    // The reply may advertise keep-alive, yet the socket closes right after, even if the write
    // failed.
    if (reply.failure == Reply::Failure::close_after_reply) {
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      lowest.close();
      co_return;
    }

    // Reached only by slow_body and reset_mid_body: headers, then the first half of the body; a
    // 10-byte body splits 5 and 5, a 9-byte one 4 and 5.
    http::response_serializer<http::string_body> serializer(response);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::size_t half = reply.body.size() / 2;
    co_await asio::async_write(stream, asio::buffer(reply.body.data(), half),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (reply.failure == Reply::Failure::reset_mid_body) {
      // Linger on with zero time makes close send a TCP RST instead of a FIN; an error setting the
      // option is ignored and the close still happens.
      lowest.socket().set_option(asio::socket_base::linger(true, 0), ec);
      lowest.close();
      co_return;
    }
    // With the default body_delay of 0 the second half follows at once.
    asio::steady_timer timer(server.context, reply.body_delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(stream, asio::buffer(reply.body.data() + half, reply.body.size() - half),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  // Reached only by break: a half-close, so the client reads end of stream after the last reply;
  // its error is ignored.
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vexl_testing::detail
