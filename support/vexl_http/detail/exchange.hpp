#pragma once
// Internal: one request and its reply over a stream of either transport.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "vexl_http/detail/connection.hpp"

namespace vexl_http::detail {

template <class Stream>
vexl_core::awaitable<Exchange> exchange(Stream& stream, Connection& connection, const Request& request,
                                        std::optional<Parser>& parser, const ReadLimits& limits,
                                        Clock::time_point deadline) {
  Exchange result;
  connection.lowest().expires_at(deadline);
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, result.error));
  if (result.error) co_return result;
  result.written = true;
  // Interim replies have no body and come before the final one, all within
  // the same deadline.
  for (;;) {
    parser.emplace();
    parser->body_limit(limits.body);
    parser->header_limit(limits.header);
    if (limits.head) parser->skip(true);
    co_await http::async_read(stream, connection.buffer, *parser,
                              asio::redirect_error(asio::use_awaitable, result.error));
    if (result.error) co_return result;
    unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) co_return result;
  }
}

}  // namespace vexl_http::detail
