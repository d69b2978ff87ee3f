#include "vexl_http/auth.hpp"

#include <openssl/evp.h>

#include "vexl_core/exceptions.hpp"

namespace vexl_http {

Secret authorization_value(const BasicAuth& auth) {
  if (auth.login.find(':') != std::string::npos) {
    throw vexl_core::ValueError("A \":\" is not allowed in the login of basic authentication");
  }
  Secret plain(auth.login + ":" + auth.password.reveal());
  const std::string& in = plain.reveal();
  std::string encoded(4 * ((in.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return Secret("Basic " + std::move(encoded));
}

Secret authorization_value(const BearerAuth& auth) { return Secret("Bearer " + auth.token.reveal()); }

std::optional<Secret> authorization_value(const Auth& auth) {
  if (const auto* basic = std::get_if<BasicAuth>(&auth)) return authorization_value(*basic);
  if (const auto* bearer = std::get_if<BearerAuth>(&auth)) return authorization_value(*bearer);
  return std::nullopt;
}

}  // namespace vexl_http
