/*
 * Table-driven GoogleTest cases pin how the parser splits a URL into its parts, which inputs it
 * refuses, what its error messages contain, and what join_path returns for each form of a base
 * URL. Each row carries its own expected values, and the input is streamed after each assertion so
 * a failure names the row.
 */
#include "vexl_http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "vexl_http/errors.hpp"

namespace vexl_http {
namespace {

// The rows cover an upper-case scheme and host, an explicit default port left out of authority,
// IPv6 brackets put back, a query with no path, and non-ASCII path bytes percent-encoded.
TEST(UrlTest, SplitsWhatARequestNeeds) {
  struct Case {
    std::string text;
    std::string scheme, host;
    std::uint16_t port;
    std::string target, authority, display;
  };
  // display must drop the query and the fragment but keep the percent-encoding of the target.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/rerank?x=1#top", "http", "127.0.0.1", 8080, "/rerank?x=1", "127.0.0.1:8080",
       "http://127.0.0.1:8080/rerank"},
      {"HTTPS://Api.Example.COM", "https", "api.example.com", 443, "/", "api.example.com",
       "https://api.example.com/"},
      {"https://h:443/v1/rerank", "https", "h", 443, "/v1/rerank", "h", "https://h/v1/rerank"},
      {"http://[::1]:9000/a", "http", "::1", 9000, "/a", "[::1]:9000", "http://[::1]:9000/a"},
      {"http://h?key=1", "http", "h", 80, "/?key=1", "h", "http://h/"},
      {"http://h/caf\xC3\xA9", "http", "h", 80, "/caf%C3%A9", "h", "http://h/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    Url url = parse_url(c.text);
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.target, c.target) << c.text;
    EXPECT_EQ(url.authority(), c.authority) << c.text;
    EXPECT_EQ(url.display(), c.display) << c.text;
  }
}

TEST(UrlTest, RefusesWhatCannotBeRequested) {
  // Each input fails a different check: scheme, missing "://", empty host, port 0, port above
  // 65535, non-digit port, a space, CR/LF, a newline in the host, an unclosed bracket, a non-ASCII
  // host, and credentials.
  const std::vector<std::string> cases = {
      "ftp://h/",         "localhost:8080/rerank", "http://",       "http://:80/", "http://h:0/",
      "http://h:70000/",  "http://h:8o/",          "http://h/a b",  "http://h/\r\nX: 1",
      "http://h\n/",      "http://[::1/",          "http://h_ü/",   "http://user:pw@h/",
  };
  for (const auto& text : cases) {
    EXPECT_THROW(parse_url(text), InvalidURL) << text;
  }
}

TEST(UrlTest, NeverShowsCredentialsOrQueryInItsErrors) {
  // The second input fails on its scheme alone. It shows that a refusal unrelated to the query
  // still hides it.
  for (std::string text : {"http://user:hunter2@h/", "ftp://h/?token=hunter2"}) {
    try {
      parse_url(text);
      FAIL() << text;
    } catch (const InvalidURL& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
      // Also requires InvalidURL to be a vexl_core::ValueError, so code that catches that base
      // class sees it.
      EXPECT_TRUE((dynamic_cast<const vexl_core::ValueError*>(&e) != nullptr));
    }
  }
}

TEST(UrlTest, ShowsControlCharactersEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/a\r\nX-Forged: 1", "http://h/a\\r\\nX-Forged: 1"},
      {std::string("http://h/\0\x1b\x7f\t", 13), "http://h/\\x00\\x1b\\x7f\\t"},
  };
  for (const auto& [text, shown] : cases) {
    try {
      parse_url(text);
      FAIL() << shown;
    } catch (const InvalidURL& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("'" + shown + "'"), std::string::npos) << message;
      // The length 5 is explicit for the same reason; none of these raw bytes may appear in the
      // message.
      EXPECT_EQ(message.find_first_of(std::string("\r\n\0\x1b\x7f", 5)), std::string::npos) << shown;
    }
  }
}

TEST(UrlTest, JoinPathGivesOneUrlForEveryFormOfTheBase) {
  // Each row is a base, a path and the expected join. Several bases reach the same URL, and hosts
  // named like the path must not count as the path.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://h:1", "/rerank", "http://h:1/rerank"},
      {"http://h:1/", "/rerank", "http://h:1/rerank"},
      {"http://h:1///", "rerank", "http://h:1/rerank"},
      {"http://h:1/rerank", "/rerank", "http://h:1/rerank"},
      {"http://h:1/rerank/", "/rerank", "http://h:1/rerank"},
      {"http://h:1/xrerank", "/rerank", "http://h:1/xrerank/rerank"},
      {"http://h:1/api?x=1", "/rerank", "http://h:1/api/rerank?x=1"},
      {"http://h/v1/", "/embed", "http://h/v1/embed"},
      {"http://h/v1/embed", "embed", "http://h/v1/embed"},
      {"/v1", "", "/v1"},
      {"/", "", ""},
      {"/?q=1", "/x", "/x?q=1"},
      // A host named like the endpoint is not a path that ends with it.
      {"http://embed", "/embed", "http://embed/embed"},
      {"http://rerank:8080/", "rerank", "http://rerank:8080/rerank"},
      {"https://embed?x=1", "/embed", "https://embed/embed?x=1"},
      {"http://embed/embed", "/embed", "http://embed/embed"},
      // A fragment is never sent, and must not hide the path.
      {"http://h:8080/#x", "/rerank", "http://h:8080/rerank"},
      {"http://h/v1#/rerank", "/rerank", "http://h/v1/rerank"},
      {"http://h/v1?x=1#f", "/rerank", "http://h/v1/rerank?x=1"},
  };
  for (const auto& [base, path, joined] : cases) {
    EXPECT_EQ(join_path(base, path), joined) << base << " + " << path;
  }
}

}  // namespace
}  // namespace vexl_http
