/*
 * Parses http and https URLs into scheme, lower-cased host, port and request target, renders them
 * back, and joins an endpoint path onto a base URL. parse_url checks the whole text before
 * splitting it. Every refusal goes through refuse, which builds the message from shown_url, so
 * credentials, query and fragment stay out of error text. authority feeds both display and text,
 * which differ only in whether the query is kept. join_path works on raw strings and neither
 * parses nor validates them.
 */
#include "vexl_http/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "vexl_http/errors.hpp"

namespace vexl_http {

namespace {

// Casts through unsigned char first, because std::tolower is undefined for negative values other
// than EOF, and bytes above 0x7F are negative as char on most platforms.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Space (0x20), everything below it, and DEL are refused anywhere in the text, even in a fragment
// that is dropped later.
bool is_control_or_space(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Control characters are shown escaped, so the message cannot forge lines
// in a log that records it.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // Other control bytes become \x with two lower-case hex digits, e.g. ESC is shown as \x1b
      // and NUL as \x00; bytes above 0x7F pass unchanged.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Never returns; parse_url relies on the throw to stop, and the offending text passes through
// shown_url before it enters the message.
[[noreturn]] void refuse(std::string_view text, std::string_view reason) {
  throw InvalidURL(fmt::format("Invalid URL '{}': {}", shown_url(text), reason));
}

}  // namespace

std::string shown_url(std::string_view text) {
  // Cut at the first '?' or '#' before anything else, so no query token or fragment can reach the
  // result.
  text = text.substr(0, text.find_first_of("?#"));
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    // No telling where credentials would end: none of it is shown.
    return text.find('@') == std::string_view::npos ? escaped(text) : "<hidden>";
  }
  const auto authority_at = scheme_end + 3;
  const auto authority_end = std::min(text.find('/', authority_at), text.size());
  const auto at = text.substr(authority_at, authority_end - authority_at).rfind('@');
  if (at == std::string_view::npos) return escaped(text);
  return escaped(std::string(text.substr(0, authority_at)) + std::string(text.substr(authority_at + at + 1)));
}

std::string Url::authority() const {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::uint16_t default_port = tls() ? 443 : 80;
  return port == default_port ? name : fmt::format("{}:{}", name, port);
}

std::string Url::display() const {
  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  return fmt::format("{}://{}{}", scheme, authority(), path);
}

// Rebuilt from the parts, so the default port is dropped and the host lower-cased; it can differ
// from the text that was parsed.
std::string Url::text() const { return fmt::format("{}://{}{}", scheme, authority(), target); }

std::string join_path(std::string_view url, std::string_view path) {
  // A fragment is never sent; left in place it would swallow the path.
  url = url.substr(0, url.find('#'));
  // Only the path is joined: a host named like the endpoint ("http://embed")
  // is not a path that already ends with it.
  std::size_t path_at = 0;
  // Without "://" the whole input is a path and path_at stays 0. With it, the path starts at the
  // first '/' or '?' after the authority, or at the end.
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    path_at = std::min(url.find_first_of("/?", scheme_end + 3), url.size());
  }
  const auto query_at = std::min(url.find('?', path_at), url.size());
  std::string_view query = url.substr(query_at);
  std::string_view base_path = url.substr(path_at, query_at - path_at);
  while (base_path.ends_with('/')) base_path.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string joined(url.substr(0, path_at));
  joined += base_path;
  // The path must be a whole final segment with '/' before it, so "/xrerank" does not end with
  // "rerank" but "/rerank" does.
  const bool has_path = base_path.size() > path.size() && base_path.ends_with(path) &&
                        base_path[base_path.size() - path.size() - 1] == '/';
  // An empty path adds nothing, so "/" with "" becomes the empty string once its slashes are
  // trimmed.
  if (!path.empty() && !has_path) {
    joined += '/';
    joined += path;
  }
  joined += query;
  return joined;
}

Url parse_url(std::string_view text) {
  std::string_view shown = text;  // `refuse` shows what a message may
  if (std::any_of(text.begin(), text.end(), is_control_or_space)) {
    refuse(shown, "control characters and spaces are not allowed");
  }

  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) refuse(shown, "the scheme must be http or https");
  // The scheme is lower-cased before the check, so "HTTPS" is accepted.
  for (char c : text.substr(0, scheme_end)) url.scheme += lower(c);
  if (url.scheme != "http" && url.scheme != "https") refuse(shown, "the scheme must be http or https");
  std::string_view rest = text.substr(scheme_end + 3);

  rest = rest.substr(0, rest.find('#'));
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    refuse(shown, "credentials in the URL are not supported; pass them as authentication");
  }

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) refuse(shown, "unclosed IPv6 address");
    std::string_view address = authority.substr(1, close - 1);
    // Only the character set is checked here: hex digits, ':' and '.'.
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      refuse(shown, "bad IPv6 address");
    }
    for (char c : address) url.host += lower(c);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // After ']' only ":port" may follow; "[::1]x" is refused.
      if (after.front() != ':') refuse(shown, "bad port");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), is_host_char)) refuse(shown, "bad host name");
    for (char c : host) url.host += lower(c);
  }
  if (url.host.empty()) refuse(shown, "the host is missing");

  url.port = url.tls() ? 443 : 80;
  // An empty port after ':' keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so end must reach the end of the text: "8o" reads 8
    // and is refused. 0 and values above 65535 are refused too.
    if (error != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      refuse(shown, "bad port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  if (target.empty() || target.front() == '?') url.target.push_back('/');
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Bytes above 0x7F become upper-case %XX. ASCII, including an existing '%', is copied as it
    // stands.
    if (u >= 0x80) {
      url.target += fmt::format("%{:02X}", u);
    } else {
      url.target += c;
    }
  }
  return url;
}

}  // namespace vexl_http
