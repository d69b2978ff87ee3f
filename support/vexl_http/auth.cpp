/*
 * Turns the authentication variants into Authorization header values and checks credentials before
 * a request is built. It also decides whether a URL names this machine, so that a credential sent
 * over plain http can be warned about. check_auth reuses the basic-auth builder for its ":" rule,
 * and has_control_character guards every credential against breaking header framing.
 */
#include "vexl_http/auth.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include <openssl/evp.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_http/url.hpp"

namespace vexl_http {

Secret authorization_value(const BasicAuth& auth) {
  if (auth.login.find(':') != std::string::npos) {
    throw vexl_core::ValueError("A \":\" is not allowed in the login of basic authentication");
  }
  Secret plain(auth.login + ":" + auth.password.reveal());
  const std::string& in = plain.reveal();
  // Room for 4 output bytes per started 3-byte group plus the NUL that EVP_EncodeBlock writes:
  // "user:pass" is 9 bytes, so 4*((9+2)/3)+1 = 13, and the call returns 12, which the resize
  // keeps.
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
  // NoAuth and a RequestSigner give no value; a signer adds its own headers while the request is
  // built.
  return std::nullopt;
}

bool has_control_character(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab is let through, while every other byte below 0x20 and DEL counts; bytes from 0x80 up
    // pass.
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

void check_auth(const Auth& auth) {
  bool control = false;
  if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
    // Base64 would carry them, but they are never part of a real login.
    control = has_control_character(basic->login) || has_control_character(basic->password.reveal());
    // Called only for its throw on a ":" in the login; the built value is dropped.
    if (!control) authorization_value(*basic);
  } else if (const auto* bearer = std::get_if<BearerAuth>(&auth)) {
    control = has_control_character(bearer->token.reveal());
  }
  if (control) throw vexl_core::ValueError("A credential holds a control character");
}

bool is_loopback(const Url& url) noexcept {
  if (url.host == "localhost") return true;
  // On the address itself: "127.example.com" is a name like any other.
  unsigned char address[16] = {};
  if (::inet_pton(AF_INET, url.host.c_str(), address) == 1) return address[0] == 127;
  if (::inet_pton(AF_INET6, url.host.c_str(), address) != 1) return false;
  constexpr unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address (::ffff:a.b.c.d) holds the IPv4 bytes at 12 to 15, so byte 12 is the
  // first octet.
  if (std::equal(address, address + 12, v4_mapped)) return address[12] == 127;
  // Otherwise only ::1, fifteen zero bytes followed by 1, counts.
  return std::all_of(address, address + 15, [](unsigned char byte) { return byte == 0; }) && address[15] == 1;
}

void warn_if_sent_in_clear(const Url& url, const Auth& auth, const vexl_core::Logger& logger) {
  // A RequestSigner is not NoAuth, so signed requests over plain http to another host are warned
  // about too.
  if (url.tls() || is_loopback(url) || std::holds_alternative<NoAuth>(auth)) return;
  logger.warning("The credential for {} is sent over plain http to another machine; use https.", url.display());
}

}  // namespace vexl_http
