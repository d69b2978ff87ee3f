/*
 * Keeps one HTTP session per reranker slot. session_in builds it on demand, and close_session
 * shuts it without clearing the slot, so the next session_in sees it closed and builds another.
 * has_control_character screens header values.
 */
#include "vexl_retrieval/reranker/_http_session.hpp"

#include <algorithm>

#include "vexl_http/client_session.hpp"

namespace vexl_retrieval::reranker::detail {

std::shared_ptr<vexl_http::ClientSession> session_in(std::shared_ptr<vexl_http::ClientSession>& slot,
                                                      std::chrono::milliseconds timeout,
                                                      const std::optional<std::string>& ca_pem) {
  // Timeout and CA roots are read only when a session is built, so changed values take effect at
  // the next replacement.
  if (!slot || slot->closed()) {
    slot = std::make_shared<vexl_http::ClientSession>(
        vexl_http::ClientSessionOptions{.timeout = {.total = timeout}, .ca_pem = ca_pem});
  }
  return slot;
}

vexl_core::awaitable<void> close_session(std::shared_ptr<vexl_http::ClientSession> slot) {
  if (slot && !slot->closed()) co_await slot->close();
}

std::size_t connections_opened(const std::shared_ptr<vexl_http::ClientSession>& slot) noexcept {
  return slot ? slot->connections_opened() : 0;
}

bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The unsigned cast keeps bytes from 0x80 up from counting as control characters where char is
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace vexl_retrieval::reranker::detail
