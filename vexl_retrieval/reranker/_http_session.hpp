#pragma once
// What the HTTP rerankers share: their own session, made on first use and
// replaced once closed, and the check of credentials before they are sent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexl_core/async.hpp"

namespace vexl_http {
class ClientSession;
}

namespace vexl_retrieval::reranker::detail {

// The session in `slot`, or a new one (stored there) when there is none or
// it was closed. Requests hold the returned pointer, so a session replaced
// under them lives until they end.
std::shared_ptr<vexl_http::ClientSession> session_in(std::shared_ptr<vexl_http::ClientSession>& slot,
                                                      std::chrono::milliseconds timeout,
                                                      const std::optional<std::string>& ca_pem);

// Closes the session in `slot` when it is open; keeps it there.
vexl_core::awaitable<void> close_session(std::shared_ptr<vexl_http::ClientSession> slot);

std::size_t connections_opened(const std::shared_ptr<vexl_http::ClientSession>& slot) noexcept;

// True when `text` holds an ASCII control character (a trailing newline
// read from a file, say), which no header may carry.
bool has_control_character(std::string_view text) noexcept;

}  // namespace vexl_retrieval::reranker::detail
