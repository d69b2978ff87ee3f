#pragma once
// How a request proves who sends it, and the one place that turns that into
// headers.
//
//   BasicAuth{"user", Secret("pass")}  "Authorization: Basic dXNlcjpwYXNz"
//   BearerAuth{Secret("sk-1")}          "Authorization: Bearer sk-1"
//   RequestSigner{sign}                 whatever `sign` adds, per request
//
// A signer sees each request as it will go out (method, URL, headers, body)
// and adds the headers that sign it, such as AWS Signature V4. It runs again
// for every attempt, so each carries a fresh signature.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_http/secret.hpp"

namespace vexl_http {

struct Url;

// Header fields in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// No Authorization header.
struct NoAuth {};

// HTTP basic authentication; either part may be empty.
struct BasicAuth {
  std::string login = {};
  Secret password = {};
};

// A bearer token ("Authorization: Bearer <token>").
struct BearerAuth {
  Secret token = {};
};

// A request about to be sent, as a signer sees it.
struct SignableRequest {
  std::string_view method;
  const Url& url;
  // The fields that will be sent, Host among them; the signer adds its own.
  Headers& headers;
  std::string_view body;
};

// Signs every request it is given (see the top of this header).
struct RequestSigner {
  std::function<void(SignableRequest&)> sign = {};
};

// One way to authenticate a request: two at once cannot be written.
using Auth = std::variant<NoAuth, BasicAuth, BearerAuth, RequestSigner>;

// "Basic base64(login:password)". A ":" in the login is refused with a
// value error: the server could not tell where the password starts.
Secret authorization_value(const BasicAuth& auth);
// "Bearer <token>".
Secret authorization_value(const BearerAuth& auth);
// The header value of basic or bearer authentication; nothing otherwise.
std::optional<Secret> authorization_value(const Auth& auth);

// True when `text` holds an ASCII control character other than a tab, which
// would change a request's framing.
bool has_control_character(std::string_view text) noexcept;

// Throws `vexl_core::ValueError` when `auth` cannot be sent: a ":" in a
// basic login, or a control character in any credential (a trailing newline
// read from a file, say). The message never shows a credential.
void check_auth(const Auth& auth);

// True for this machine: "localhost", or an address in 127.0.0.0/8 or ::1
// (also as ::ffff:127.x.y.z).
bool is_loopback(const Url& url) noexcept;

// Logs one warning when `auth` would send a credential over plain http to
// another machine.
void warn_if_sent_in_clear(const Url& url, const Auth& auth, const vexl_core::Logger& logger);

}  // namespace vexl_http
