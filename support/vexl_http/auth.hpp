#pragma once
// Credentials for the Authorization header, and the one place that turns
// them into its value.

#include <optional>
#include <string>
#include <variant>

#include "vexl_http/secret.hpp"

namespace vexl_http {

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

// One way to authenticate a request: two at once cannot be written.
using Auth = std::variant<NoAuth, BasicAuth, BearerAuth>;

// "Basic base64(login:password)". A ":" in the login is refused with a
// value error: the server could not tell where the password starts.
Secret authorization_value(const BasicAuth& auth);
// "Bearer <token>".
Secret authorization_value(const BearerAuth& auth);
// The header value, or nothing for `NoAuth`.
std::optional<Secret> authorization_value(const Auth& auth);

}  // namespace vexl_http
