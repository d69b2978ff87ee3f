/*
 * Implements an HTTP/1.1 client session on Beast coroutines that keeps connections for reuse,
 * grouped by scheme, host and port and by execution context. A request runs through perform:
 * build_request checks and assembles the message, acquire takes a fit kept connection or opens one
 * within the connection limit, send connects a new one and exchanges the request, and the reply
 * becomes a ClientResponse while its connection goes back to the idle list when reusable. The
 * shared State holds options, the TLS context, idle and active connections, and a ConnectionSlots
 * that each connection also holds to count open connections and queue waiting requests. A failed
 * exchange on a reused connection is retried once on a new one when the peer closed it and
 * resending cannot repeat an applied request. Destroying the session stops reuse and wakes
 * waiters; close also kills connections in use.
 */
#include "vexl_http/client_session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <list>
#include <set>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vexl_http/detail/connection.hpp"
#include "vexl_http/url.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, freed by its
// own operator delete) for a mismatch once `perform` is inlined enough.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vexl_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vexl_core::awaitable;

namespace {

using beast::iequals;

constexpr std::string_view user_agent = "vexl_http/0.1";

// A non-empty run of ASCII letters, digits and the symbols in `extra`; the method and each header
// name must match, so "X-Id" passes while "X Id", "X:Id" and "" fail.
bool is_token(std::string_view text) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// The value is never part of the message: it may be a credential.
void check_header(std::string_view name, std::string_view value) {
  // A name with a space, colon or control byte fails here, so a name can never end the header line
  // early.
  if (!is_token(name)) throw InvalidHeader("Invalid header name");
  if (has_control_character(value)) {
    throw InvalidHeader(fmt::format("Header value of '{}' contains a control character", name));
  }
}

// Receives the lowered type without parameters, so "Application/Problem+JSON; charset=utf-8"
// arrives as "application/problem+json" and matches through the suffix rule.
bool is_json_type(std::string_view type) {
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace

// ---------------------------------------------------------------- response

ClientResponse::ClientResponse(int status, std::string reason, Headers headers, std::string body, std::string url)
    : status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      url_(std::move(url)) {}

// Linear, case-insensitive scan that returns the first match; a repeated field yields only its
// first value.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// For "Text/HTML ; charset=utf-8" the part before ';' is cut, blanks and tabs are trimmed on both
// sides and the rest is lowered, giving "text/html".
std::string ClientResponse::content_type() const {
  auto value = header("Content-Type");
  // A reply without Content-Type is treated as opaque bytes, which json() then refuses.
  if (!value) return "application/octet-stream";
  std::string_view type = *value;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string lowered;
  for (char c : type) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

nlohmann::ordered_json ClientResponse::json() const {
  std::string type = content_type();
  if (!is_json_type(type)) {
    throw ContentTypeError(status_, fmt::format("Attempt to decode JSON with unexpected mimetype: {}", type), url_);
  }
  // An empty or all-whitespace body decodes to JSON null instead of failing, provided the type is
  // JSON.
  if (body_.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  try {
    return nlohmann::ordered_json::parse(body_);
  } catch (const nlohmann::json::parse_error& e) {
    // Not the parser's text: it quotes a piece of the body, which may hold
    // part of a secret that no mask would recognise.
    throw JSONDecodeError(fmt::format("The reply from '{}' is not valid JSON (error at byte {})", url_, e.byte));
  } catch (const nlohmann::json::exception& e) {
    // Other parser exceptions have messages without the body text, so their text is kept.
    throw JSONDecodeError(fmt::format("The reply from '{}' is not valid JSON: {}", url_, e.what()));
  }
}

// Builds the error without throwing it: the body goes through redact with the given secrets,
// Retry-After is parsed when present, and x-amzn-ErrorType is passed along, empty when absent.
ClientResponseError ClientResponse::error(std::span<const Secret> secrets) const {
  std::optional<std::chrono::duration<double>> retry_after;
  if (auto value = header("Retry-After")) retry_after = parse_retry_after(*value);
  return ClientResponseError(status_, vexl_core::redact(body_, secrets), url_, retry_after,
                             header("x-amzn-ErrorType").value_or(""));
}

void ClientResponse::raise_for_status() const {
  // Only statuses of 400 and up throw; informational, success and redirect replies return.
  if (status_ >= 400) throw error();
}

// ---------------------------------------------------------------- session state

namespace detail {

[[noreturn]] void throw_timeout(const Target& target) {
  throw TimeoutError(fmt::format("Request to '{}' timed out after {} ms", target.shown, target.budget.count()));
}

[[noreturn]] void throw_aborted(const Connection& connection, const beast::error_code& error) {
  // A connection killed by close turns its abort into a session-closed error; any other abort,
  // such as the caller's own cancellation, is rethrown as the system error it is.
  if (connection.killed) throw SessionClosedError("Session is closed");
  throw boost::system::system_error(error);
}

std::string connect_failure(const Target& target, std::string_view reason, std::string_view what) {
  // Shaped like "Cannot connect to host api.test:443 ssl:True [<reason>] for '<shown url>'", where
  // `what` supplies the verb phrase.
  return fmt::format("Cannot {} host {}:{} ssl:{} [{}] for '{}'", what, target.url.host, target.url.port,
                     target.url.tls() ? "True" : "False", reason, target.shown);
}

}  // namespace detail

using detail::Connection;
using detail::Target;

// Counts a session's open connections and the requests waiting for one.
// Every connection holds it and gives its place back when destroyed, also
// after the session is gone.
struct ConnectionSlots {
  // A queued request; the timer and this record live in the waiting coroutine's frame, and only
  // the pointer sits in the list.
  struct Waiter {
    asio::steady_timer* timer;
    bool woken = false;
  };

  // With limit 3 the slots are full once 3 connections are open; a limit of 0 never fills.
  bool full() const noexcept { return limit != 0 && open >= limit; }
  // A connection was kept or closed: the first waiter looks again.
  void wake_one() {
    if (waiters.empty()) return;
    Waiter* waiter = waiters.front();
    waiters.pop_front();
    waiter->woken = true;
    // Removed and marked before the cancel, so the waiter's cleanup sees woken and does not erase
    // the entry a second time.
    waiter->timer->cancel();
  }
  void wake_all() {
    while (!waiters.empty()) wake_one();
  }

  std::size_t limit = 0;  // 0: none
  std::size_t open = 0;
  std::list<Waiter*> waiters;
};

struct ClientSession::State : std::enable_shared_from_this<ClientSession::State> {
  explicit State(ClientSessionOptions options_in)
      : options(std::move(options_in)), slots(std::make_shared<ConnectionSlots>()) {
    slots->limit = options.max_connections;
    // A custom CA bundle gets its own context at once, so an unreadable bundle fails when the
    // session is built; without one the system context is fetched on first use.
    if (options.ca_pem) {
      tls = detail::make_tls_context();
      if (!detail::trust_pem(*tls, *options.ca_pem)) {
        throw vexl_core::ValueError("The CA certificates given to the HTTP session could not be read");
      }
    }
  }

  ssl::context& tls_context() {
    // Once set, every https connection of this session shares the same context.
    if (!tls) tls = detail::system_tls_context();
    return *tls;
  }

  std::unique_ptr<Connection> open_connection(const asio::any_io_executor& executor, const Target& target,
                                              const std::string& key) {
    std::unique_ptr<Connection> connection;
    if (target.url.tls()) {
      connection = detail::make_tls_connection(executor, tls_context(), key);
    } else {
      connection = detail::make_plain_connection(executor, key);
    }
    // The slot is counted as soon as the connection object exists, before connecting, so a failed
    // connect still holds it until the object is destroyed.
    ++slots->open;
    ++opened;
    // Captures the shared slots rather than the State, so a connection destroyed after the session
    // still gives back its slot and wakes the next waiter.
    connection->on_destroy = [slots = slots] {
      --slots->open;
      slots->wake_one();
    };
    return connection;
  }

  // A kept connection to `key` that is still fit for a request; those that
  // are not are closed on the way.
  std::unique_ptr<Connection> take_idle(const std::string& key, asio::execution_context* context) {
    // Newest first: the least likely to have been closed by the server.
    for (auto it = idle.rbegin(); it != idle.rend();) {
      // Skips connections of another host or another execution context, since a socket is bound to
      // its context's services.
      if ((*it)->key != key || (*it)->context != context) {
        ++it;
        continue;
      }
      auto connection = std::move(*it);
      // The element of a reverse iterator sits at std::next(it).base(); erase returns the element
      // after it in forward order, which as a reverse iterator is the next older one to look at.
      it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
      // A connection that is not fit is destroyed at the end of this iteration, closing it and
      // giving back its slot.
      if (fit_for_reuse(*connection)) return connection;
    }
    return nullptr;
  }

  // Closes the oldest kept connection, whatever its host, to make room.
  bool close_oldest_idle() {
    if (idle.empty()) return false;
    // Destroying it frees a slot through on_destroy, so a connection to another host can open at
    // the limit.
    idle.erase(idle.begin());
    return true;
  }

  void put_idle(std::unique_ptr<Connection> connection) {
    // After shut, or with reuse off, the connection is destroyed on return, which frees its slot.
    if (closed || options.max_idle_connections == 0) return;
    // At capacity the oldest kept connection goes first: with a maximum of 2 and two kept, a third
    // evicts the front one.
    if (idle.size() >= options.max_idle_connections) idle.erase(idle.begin());
    // Clears the request deadline so a waiting idle socket does not time out.
    connection->lowest().expires_never();
    idle.push_back(std::move(connection));
    // A request waiting for room may now take this connection.
    slots->wake_one();
  }

  // The context is going away: its sockets must go before its services do.
  void forget(asio::execution_context* context) {
    // Destroying each matching connection closes its socket while the context's services still
    // exist.
    std::erase_if(idle, [&](const auto& connection) { return connection->context == context; });
  }

  // No more requests: kept connections close, waiting requests wake to fail.
  void shut() {
    closed = true;
    idle.clear();
    slots->wake_all();
  }

  void close_all() {
    shut();
    // Marked killed before closing so the failing operations report a session-closed error;
    // interrupt wakes a name lookup, which has no socket to close yet.
    for (Connection* connection : active) {
      connection->killed = true;
      connection->lowest().close();
      if (connection->interrupt) connection->interrupt();
    }
  }

  // An idle connection the server has closed, or written to unasked, would
  // fail the next request or hand it someone else's reply.
  static bool fit_for_reuse(Connection& connection) {
    // Bytes already buffered mean the server sent more than the last reply.
    if (connection.buffer.size() != 0) return false;
    auto& socket = connection.lowest().socket();
    if (!socket.is_open()) return false;
    char byte = 0;
    // A non-blocking one-byte peek: 0 means the server closed, a byte means data nobody asked for,
    // and only EAGAIN or EWOULDBLOCK shows an open, quiet socket.
    ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  ClientSessionOptions options;
  std::shared_ptr<ssl::context> tls;  // made at the first https:// request
  std::shared_ptr<ConnectionSlots> slots;
  // Oldest at the front; take_idle scans from the back.
  std::vector<std::unique_ptr<Connection>> idle;
  // Connections in use, registered by ActiveGuard, so close_all can reach them.
  std::set<Connection*> active;
  bool closed = false;
  // Every connection ever opened, reported by connections_opened.
  std::size_t opened = 0;
};

namespace {

using State = ClientSession::State;

// Lets every session drop its idle connections of an io_context while that
// context shuts down, so a session may outlive the context it was used on.
class ContextWatch : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& context) : asio::execution_context::service(context) {}

  void watch(const std::shared_ptr<State>& state) {
    // Drops sessions already gone, then skips this one if listed, comparing by owner so each State
    // is registered once per context.
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : sessions_) {
      if (!weak.owner_before(state) && !state.owner_before(weak)) return;
    }
    sessions_.push_back(state);
  }

 private:
  // Called as the context shuts down: each live session drops its idle connections of this
  // context.
  void shutdown() override {
    for (const auto& weak : sessions_) {
      if (auto state = weak.lock()) state->forget(&context());
    }
    sessions_.clear();
  }

  std::vector<std::weak_ptr<State>> sessions_;
};

asio::execution_context::id ContextWatch::id;

// Keeps a connection reachable by ClientSession::close while a request uses it.
class ActiveGuard {
 public:
  // Held for the span of one send; the destructor unregisters the connection also when the
  // exchange throws.
  ActiveGuard(State& state, Connection& connection) : state_(state), connection_(&connection) {
    state_.active.insert(connection_);
  }
  ~ActiveGuard() { state_.active.erase(connection_); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  State& state_;
  Connection* connection_;
};

// A name lookup that may outlive its request. Asio runs getaddrinfo on its
// resolver's own thread and cannot interrupt it, so the request waits on the
// lookup and its deadline together and leaves a late lookup to finish alone;
// its handler owns everything it touches.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  beast::error_code error;
  tcp::resolver::results_type results;
};

awaitable<std::vector<tcp::endpoint>> resolve(const Target& target, Connection& connection) {
  auto executor = co_await asio::this_coro::executor;
  // A matching connect_to entry replaces the URL's host and port as the place to connect.
  const auto place = target.connect_to.value_or(std::pair(target.url.host, target.url.port));
  const std::string& host = place.first;
  const std::uint16_t port = place.second;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // A literal address needs no lookup.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  auto lookup = std::make_shared<Lookup>(executor);
  lookup->wake.expires_at(target.deadline);
  // The handler holds the shared Lookup, so the record stays valid after this coroutine has given
  // up and returned.
  lookup->resolver.async_resolve(host, std::to_string(port),
                                 [lookup](const beast::error_code& error, tcp::resolver::results_type results) {
                                   lookup->done = true;
                                   lookup->error = error;
                                   lookup->results = std::move(results);
                                   // Cancelling the timer is how a finished lookup wakes the
                                   // waiting request.
                                   lookup->wake.cancel();
                                 });
  // ClientSession::close wakes the wait too.
  connection.interrupt = [weak = std::weak_ptr<Lookup>(lookup)] {
    // Held weakly, so a pending interrupt does not keep the lookup alive.
    if (auto pending = weak.lock()) pending->wake.cancel();
  };
  struct Forget {
    Connection& connection;
    // Cleared on every exit so close never calls into a lookup this request has left.
    ~Forget() { connection.interrupt = nullptr; }
  } forget{connection};
  // The wait ends with a clear ec when the deadline passes, or aborted when the handler, close or
  // the caller's cancellation stops the timer.
  co_await lookup->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (connection.killed) throw SessionClosedError("Session is closed");
  // Not done means the deadline passed or the caller cancelled; close was handled just above.
  if (!lookup->done) {
    lookup->resolver.cancel();  // stops it only if it has not started
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the caller was cancelled
    detail::throw_timeout(target);
  }
  if (lookup->error) {
    throw NameResolutionError(detail::connect_failure(target, lookup->error.message(), "resolve the name of"));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

awaitable<void> connect(const Target& target, Connection& connection) {
  auto endpoints = co_await resolve(target, connection);
  beast::error_code ec;
  // The same deadline covers resolving, connecting, the handshake and, through send, the exchange.
  connection.lowest().expires_at(target.deadline);
  co_await connection.lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) detail::throw_timeout(target);
  if (ec == asio::error::operation_aborted) detail::throw_aborted(connection, ec);
  if (ec == asio::error::connection_refused) {
    throw ConnectionRefusedError(detail::connect_failure(target, ec.message(), "connect to"));
  }
  if (ec) throw ClientOSError(detail::connect_failure(target, ec.message(), "connect to"));
  // Turns off Nagle's delay; a failure to set it is ignored through ec.
  connection.lowest().socket().set_option(tcp::no_delay(true), ec);
  co_await connection.handshake(target);
}

// Errors meaning the server closed or reset the socket; perform resends only after one of these.
bool closed_by_peer(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

[[noreturn]] void throw_exchange_failure(const Target& target, const Connection& connection,
                                         const std::optional<detail::Parser>& parser, const beast::error_code& ec,
                                         const detail::ReadLimits& limits) {
  // Timeouts and aborts come first, then the size limits.
  if (ec == beast::error::timeout) detail::throw_timeout(target);
  if (ec == asio::error::operation_aborted) detail::throw_aborted(connection, ec);
  if (ec == http::error::body_limit) {
    throw ClientPayloadError(fmt::format("The reply from '{}' is larger than {} bytes", target.shown, limits.body));
  }
  if (ec == http::error::header_limit) {
    throw ClientPayloadError(
        fmt::format("The reply headers from '{}' are larger than {} bytes", target.shown, limits.header));
  }
  // Any other HTTP parse error means a malformed reply; end of stream and a partial message are
  // excluded so that a truncated reply is reported below instead.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    throw ClientPayloadError(fmt::format("Invalid HTTP reply from '{}': {}", target.shown, ec.message()));
  }
  // Part of the reply had arrived before the failure.
  if (parser && parser->got_some()) {
    throw ClientPayloadError(fmt::format("Response payload from '{}' is not completed: {}", target.shown, ec.message()));
  }
  // Nothing of the reply arrived and the socket ended, cleanly or by TLS truncation.
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    throw ServerDisconnectedError(fmt::format("Server disconnected: '{}'", target.shown));
  }
  throw ClientOSError(fmt::format("Connection to '{}' failed: {}", target.shown, ec.message()));
}

http::request<http::string_body> build_request(const std::string& method, const Target& target, std::string body,
                                               std::string_view content_type, const RequestOptions& options) {
  // The method must be a token, so a space or line break cannot split the request line.
  if (!is_token(method)) throw vexl_core::ValueError("Invalid HTTP method");
  http::request<http::string_body> request;
  request.version(11);
  request.method_string(method);
  request.target(target.url.target);

  const Headers* headers = &options.headers;
  Headers signed_headers;
  if (const auto* signer = std::get_if<RequestSigner>(&options.auth)) {
    // The signer signs what is sent, so it sees the Host field too.
    signed_headers = options.headers;
    const bool has_host = std::any_of(signed_headers.begin(), signed_headers.end(),
                                      [](const auto& field) { return iequals(field.first, "Host"); });
    // Host goes first, as it will be sent; a Host the caller set is kept as it is.
    if (!has_host) signed_headers.emplace(signed_headers.begin(), "Host", target.url.authority());
    SignableRequest signable{method, target.url, signed_headers, body};
    if (signer->sign) signer->sign(signable);
    headers = &signed_headers;
  }
  bool has_authorization = false;
  // Every field is checked before it is inserted, including those a signer added.
  for (const auto& [name, value] : *headers) {
    check_header(name, value);
    if (iequals(name, "Authorization")) has_authorization = true;
    request.insert(name, value);
  }
  // One Authorization header from the headers or a signer is allowed, but not together with basic
  // or bearer authentication.
  if (auto value = authorization_value(options.auth)) {
    if (has_authorization) {
      throw vexl_core::ValueError("Cannot combine an Authorization header with basic or bearer authentication");
    }
    // A credential holding a control character fails here with a message that names only the
    // field.
    check_header("Authorization", value->reveal());
    request.set(http::field::authorization, value->reveal());
  }

  // Defaults fill only fields the caller or signer did not set; a content type is added only when
  // one is given, as POST gives "application/json".
  if (request.find(http::field::host) == request.end()) request.set(http::field::host, target.url.authority());
  if (request.find(http::field::user_agent) == request.end()) request.set(http::field::user_agent, user_agent);
  if (request.find(http::field::accept) == request.end()) request.set(http::field::accept, "*/*");
  if (!content_type.empty() && request.find(http::field::content_type) == request.end()) {
    request.set(http::field::content_type, content_type);
  }
  request.body() = std::move(body);
  request.keep_alive(true);
  // Sets Content-Length from the body just stored, so the framing matches what is sent.
  request.prepare_payload();
  return request;
}

ClientResponse to_response(http::response<http::string_body>&& reply, const Target& target) {
  Headers headers;
  // Every field is copied in received order, duplicates included.
  for (const auto& field : reply) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return ClientResponse(static_cast<int>(reply.result_int()), std::string(reply.reason()), std::move(headers),
                        std::move(reply.body()), target.shown);
}

// Waits until a connection of the session is kept or closed, or until the
// request's deadline.
awaitable<void> wait_for_a_connection(ConnectionSlots& slots, const Target& target, bool first_in_line) {
  // Expires at the request deadline and also serves as the wake signal, cancelled by wake_one.
  asio::steady_timer timer(co_await asio::this_coro::executor, target.deadline);
  ConnectionSlots::Waiter waiter{&timer};
  // A request that has already waited goes back to the front, so newcomers cannot keep passing it.
  auto place = first_in_line ? slots.waiters.insert(slots.waiters.begin(), &waiter)
                             : slots.waiters.insert(slots.waiters.end(), &waiter);
  struct Unlist {
    ConnectionSlots& slots;
    ConnectionSlots::Waiter& waiter;
    std::list<ConnectionSlots::Waiter*>::iterator place;
    ~Unlist() {
      // A woken waiter was already removed by wake_one; otherwise the entry is erased here on
      // timeout, cancellation or destruction of the frame.
      if (!waiter.woken) slots.waiters.erase(place);
    }
  } unlist{slots, waiter, place};
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (waiter.woken) co_return;
  // A clear ec with no wake means the deadline passed.
  if (!ec) detail::throw_timeout(target);
  throw boost::system::system_error(ec);  // the caller was cancelled
}

struct Acquired {
  std::unique_ptr<Connection> connection;
  bool reused = false;
};

// A kept connection to the target, or a new one once the session's limit
// leaves room for it.
awaitable<Acquired> acquire(State& state, const Target& target, const std::string& key) {
  auto executor = co_await asio::this_coro::executor;
  // `waited` is false only on the first pass.
  for (bool waited = false;; waited = true) {
    // Closed before this request waited gives RuntimeError, as in perform; closed while it waited
    // gives SessionClosedError.
    if (state.closed) {
      if (waited) throw SessionClosedError("Session is closed");
      throw vexl_core::RuntimeError("Session is closed");
    }
    if (auto connection = state.take_idle(key, &executor.context())) co_return Acquired{std::move(connection), true};
    // At the limit a kept connection to another host or context, which take_idle would not give,
    // is closed to make room.
    if (state.slots->full()) state.close_oldest_idle();
    if (!state.slots->full()) {
      auto connection = state.open_connection(executor, target, key);
      // Watched after the socket exists, so the watch shuts down before the
      // socket's service does.
      asio::use_service<ContextWatch>(executor.context()).watch(state.shared_from_this());
      co_return Acquired{std::move(connection), false};
    }
    // Checked before waiting so a spent deadline fails at once.
    if (Clock::now() >= target.deadline) detail::throw_timeout(target);
    co_await wait_for_a_connection(*state.slots, target, waited);
  }
}

// Methods whose repetition has the same effect as one; POST and PATCH are not among them.
bool is_idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// Connects when new, then writes the request and reads its reply.
awaitable<detail::Exchange> send(State& state, Connection& connection, bool reused, const Target& target,
                                 const detail::Request& request, std::optional<detail::Parser>& parser,
                                 const detail::ReadLimits& limits) {
  ActiveGuard guard(state, connection);
  // A reused connection is already connected and, for https, past its handshake.
  if (!reused) co_await connect(target, connection);
  co_return co_await connection.exchange(request, parser, limits, target.deadline);
}

awaitable<ClientResponse> perform(std::shared_ptr<State> state, std::string method, std::string url,
                                  std::string body, std::string content_type, RequestOptions options) {
  // A moved-from session has no state; it and a closed one refuse with RuntimeError.
  if (!state || state->closed) throw vexl_core::RuntimeError("Session is closed");
  // A per-request timeout replaces the session's, and only its total becomes the budget.
  Target target{parse_url(url), {}, options.timeout.value_or(state->options.timeout).total, {}};
  target.shown = target.url.display();
  for (const auto& other : state->options.connect_to) {
    if (other.host == target.url.host && other.port == target.url.port) {
      // emplace replaces any earlier value, so the last matching entry wins.
      target.connect_to.emplace(other.address, other.to_port);
    }
  }
  // Built before the deadline starts, so signing and checking do not spend the budget.
  auto request = build_request(method, target, std::move(body), content_type, options);
  if (target.url.tls()) state->tls_context();  // a first read of the system store is not the server's time
  target.deadline = Clock::now() + target.budget;
  std::string key = fmt::format("{}://{}:{}", target.url.scheme, target.url.host, target.url.port);
  const detail::ReadLimits limits{.body = state->options.max_body_size,
                                  .header = state->options.max_header_size,
                                  .head = request.method() == http::verb::head};

  const bool idempotent = is_idempotent(request.method());

  // A kept connection may still be closed by the server just as the request
  // goes out. The request is then sent once more on a new connection, unless
  // the server may have applied it.
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(*state, target, key);
    auto connection = std::move(acquired.connection);
    std::optional<detail::Parser> parser;
    auto exchange = co_await send(*state, *connection, acquired.reused, target, request, parser, limits);
    const auto& ec = exchange.error;
    if (ec) {
      // Resent once at most: only on a reused connection, with no byte of the reply read, the
      // session still open, the peer having closed the socket, and either an idempotent method or
      // nothing written; a POST written to a stale connection is not resent.
      bool resend = acquired.reused && attempt == 0 && !(parser && parser->got_some()) && !connection->killed &&
                    closed_by_peer(ec) && (idempotent || !exchange.written);
      // The failed connection is destroyed as the iteration ends, freeing its slot for the next
      // acquire.
      if (resend) continue;
      throw_exchange_failure(target, *connection, parser, ec, limits);
    }

    auto reply = parser->release();
    // A 101 reply would hand the connection to another protocol, so it is refused.
    if (reply.result_int() == 101) {
      throw ClientPayloadError(
          fmt::format("Invalid HTTP reply from '{}': unexpected 101 Switching Protocols", target.shown));
    }
    // Kept only when the reply was framed by length or chunks rather than by closing, and nothing
    // extra is buffered; otherwise the connection is destroyed here.
    if (!reply.need_eof() && connection->buffer.size() == 0) state->put_idle(std::move(connection));
    co_return to_response(std::move(reply), target);
  }
}

}  // namespace

// ---------------------------------------------------------------- session

ClientSession::ClientSession(ClientSessionOptions options) : state_(std::make_shared<State>(std::move(options))) {}

ClientSession::~ClientSession() {
  // Requests still running keep the state alive and finish; nothing is kept
  // for reuse after them.
  if (state_) state_->shut();
}

ClientSession::ClientSession(ClientSession&&) noexcept = default;

ClientSession& ClientSession::operator=(ClientSession&& other) noexcept {
  if (this != &other) {
    // The replaced state is shut as if its session were destroyed.
    if (state_) state_->shut();
    state_ = std::move(other.state_);
  }
  return *this;
}

awaitable<ClientResponse> ClientSession::post(std::string url, nlohmann::ordered_json json) {
  return post(std::move(url), std::move(json), RequestOptions());
}

awaitable<ClientResponse> ClientSession::get(std::string url) { return get(std::move(url), RequestOptions()); }

awaitable<ClientResponse> ClientSession::request(std::string method, std::string url, std::string body) {
  return request(std::move(method), std::move(url), std::move(body), RequestOptions());
}

awaitable<ClientResponse> ClientSession::post(std::string url, nlohmann::ordered_json json, RequestOptions options) {
  std::string body;
  try {
    // dump throws type_error when a string in the JSON is not valid UTF-8.
    body = json.dump();
  } catch (const nlohmann::json::type_error&) {
    throw InvalidBody("The JSON body holds text that is not valid UTF-8");
  }
  co_return co_await perform(state_, "POST", std::move(url), std::move(body), "application/json",
                             std::move(options));
}

awaitable<ClientResponse> ClientSession::get(std::string url, RequestOptions options) {
  // The arguments move into perform's coroutine frame, which owns them for the whole request.
  return perform(state_, "GET", std::move(url), {}, {}, std::move(options));
}

awaitable<ClientResponse> ClientSession::request(std::string method, std::string url, std::string body,
                                                 RequestOptions options) {
  return perform(state_, std::move(method), std::move(url), std::move(body), {}, std::move(options));
}

awaitable<void> ClientSession::close() {
  // A local copy keeps the state alive through close_all; requests still running see killed
  // connections and fail with SessionClosedError.
  auto state = state_;
  if (state) state->close_all();
  co_return;
}

// Also true for a moved-from session.
bool ClientSession::closed() const noexcept { return !state_ || state_->closed; }

const ClientSessionOptions& ClientSession::options() const noexcept {
  static const ClientSessionOptions defaults;
  // A moved-from session reports default options.
  return state_ ? state_->options : defaults;
}

std::size_t ClientSession::connections_opened() const noexcept { return state_ ? state_->opened : 0; }

}  // namespace vexl_http
