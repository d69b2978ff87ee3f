#pragma once
// The parts of an http:// or https:// URL that a request needs.

#include <cstdint>
#include <string>
#include <string_view>

namespace vexl_http {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, starting with "/"; never empty

  bool tls() const noexcept { return scheme == "https"; }
  // "host" or "host:port" when the port is not the scheme's default, as the
  // Host header wants it.
  std::string authority() const;
  // scheme://authority/path without the query, for messages.
  std::string display() const;
  // The whole URL, query included: for requests, never for messages.
  std::string text() const;
};

// `url` (a whole URL or only its path and query) with the trailing slashes
// of its path dropped, then "/" + `path` unless the path already ends with
// it; a query stays last and a fragment is dropped. An endpoint's address
// given with or without the endpoint's own path, and with any number of
// final slashes, gives one URL; the host never counts as part of the path:
//   join_path("http://h/v1/", "/embed") == join_path("http://h/v1/embed", "embed")
//                                       == "http://h/v1/embed"
//   join_path("http://embed", "/embed") == "http://embed/embed"
std::string join_path(std::string_view url, std::string_view path);

// `text` as a message may show it: without credentials, query or fragment,
// control characters escaped.
std::string shown_url(std::string_view text);

// Throws `InvalidURL` for another scheme, a missing host, a bad port,
// credentials in the URL, or control characters and spaces anywhere.
// Bytes above 0x7F in the path or query are percent-encoded; the fragment is
// dropped.
Url parse_url(std::string_view text);

}  // namespace vexl_http
