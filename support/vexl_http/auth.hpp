#pragma once
// Credentials for the Authorization header, and the one place that turns
// them into its value.

#include <string>

#include "vexl_http/secret.hpp"

namespace vexl_http {

// HTTP basic authentication; either part may be empty.
struct BasicAuth {
  std::string login;
  Secret password;
};

// A bearer token ("Authorization: Bearer <token>").
struct BearerAuth {
  Secret token;
};

// "Basic base64(login:password)". A ":" in the login is refused with a
// value error: the server could not tell where the password starts.
Secret authorization_value(const BasicAuth& auth);
// "Bearer <token>".
Secret authorization_value(const BearerAuth& auth);

}  // namespace vexl_http
