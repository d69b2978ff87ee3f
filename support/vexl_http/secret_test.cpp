/*
 * Checks the HTTP-side helpers that ServiceClient builds on. The HTTP `Secret` name must be the
 * core type and print masked, and Authorization values must come out of BasicAuth and BearerAuth.
 * Loopback must be judged from the parsed host address. ClientResponseError must trim its excerpt
 * on a character boundary, be caught by the expected families, and pull a service's own message
 * out of a JSON body. Every case is a table or a few direct assertions, with no server involved.
 */
#include "vexl_http/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "vexl_http/auth.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_http/url.hpp"

namespace vexl_http {
namespace {

TEST(SecretTest, TheHttpNameIsTheCoreType) {
  // The static_assert stops compilation, rather than failing the test, if the alias ever names
  // another type. The format check shows that a Secret prints as the mask and not as its text.
  static_assert(std::is_same_v<Secret, vexl_core::Secret>);
  EXPECT_EQ(fmt::format("{}", Secret("sk-123")), "**********");
}

TEST(AuthTest, BuildsAuthorizationValues) {
  EXPECT_EQ(authorization_value(BasicAuth{"Aladdin", Secret("open sesame")}).reveal(),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // An empty Secret as the password is accepted and still yields a Basic value rather than an
  // error.
  EXPECT_EQ(authorization_value(BasicAuth{"user", Secret()}).reveal(), "Basic dXNlcjo=");
  EXPECT_EQ(authorization_value(BearerAuth{Secret("tok")}).reveal(), "Bearer tok");
  // Basic auth joins user and password with a colon, so a colon in the user name would make the
  // pair ambiguous and is refused with ValueError.
  EXPECT_THROW(authorization_value(BasicAuth{"a:b", Secret("c")}), vexl_core::ValueError);
}

TEST(AuthTest, LoopbackIsDecidedOnTheAddressNotTheName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost:8080/", true},     {"http://127.0.0.1/", true},
      {"http://127.255.3.4:9/", true},      {"http://[::1]:8080/", true},
      {"http://[::ffff:127.0.0.1]/", true}, {"http://127.example.com/", false},
      {"http://127.0.0.1.nip.io/", false},  {"http://10.0.0.1/", false},
      {"http://[::2]/", false},             {"http://localhost.example.com/", false},
  };
  for (const auto& [text, loopback] : cases) EXPECT_EQ(is_loopback(parse_url(text)), loopback) << text;
}

TEST(ErrorsTest, ResponseErrorKeepsAShortExcerptOnACharacterBoundary) {
  // An "é" straddles the limit and must not be cut in half.
  const std::string prefix(ClientResponseError::max_excerpt - 1, 'a');
  ClientResponseError error(503, fmt::format("{}\xC3\xA9tail", prefix), "http://h/x");
  EXPECT_EQ(error.status(), 503);
  EXPECT_EQ(error.body_excerpt(), fmt::format("{}...", prefix));
  // Without a URL, the message still names the url field and leaves it empty.
  EXPECT_EQ(ClientResponseError(404, "gone").what(), std::string("404, message='gone', url=''"));
}

TEST(ErrorsTest, KindsAreCaughtByTheirFamilies) {
  EXPECT_THROW(throw TimeoutError("t"), ClientError);
  EXPECT_THROW(throw ContentTypeError(200, "m"), ClientResponseError);
  EXPECT_THROW(throw ServerDisconnectedError("d"), ClientConnectionError);
  EXPECT_THROW(throw InvalidURL("u"), vexl_core::ValueError);
  // InvalidURL belongs to both ValueError and ClientError, so either handler catches it.
  EXPECT_THROW(throw InvalidURL("u"), ClientError);
  EXPECT_THROW(throw JSONDecodeError("j"), vexl_core::ValueError);
  EXPECT_THROW(throw ClientPayloadError("p"), vexl_core::Error);
  EXPECT_THROW(throw InvalidBody("b"), vexl_core::ValueError);
}

TEST(ErrorsTest, ReadsTheServicesOwnMessageWhereServicesPutIt) {
  struct Case {
    const char* body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"error": {"message": "Invalid value for 'messages'.", "type": "invalid_request_error"}})",
       "Invalid value for 'messages'."},
      {R"({"error": "Model is overloaded", "error_type": "Overloaded"})", "Model is overloaded"},
      {R"({"message": "The security token included in the request is invalid."})",
       "The security token included in the request is invalid."},
      {R"({"Message": "User is not authorized"})", "User is not authorized"},
      {R"({"detail": "Not Found"})", "Not Found"},
      {R"({"detail": [{"loc": ["body", "inputs"], "msg": "field required", "type": "missing"}]})", "field required"},
      {R"({"error": {"message": "first\nsecond\tthird"}})", "first second third"},
      {R"({"error": {"code": 7}, "message": "outer"})", "outer"},
      {R"({"error": {"message": 42}})", ""},
      {R"(["a list"])", ""},
      {"<html>Bad Gateway</html>", ""},
      {"", ""},
  };
  // Taken together, the cases look under error.message, a string error, message, Message and
  // detail (a string, or the msg of the first list entry). error.message is passed over for an
  // outer message when it is missing. Newlines and tabs turn into spaces. A number as the message,
  // a top-level list, HTML or an empty body give an empty string.
  for (const auto& c : cases) EXPECT_EQ(service_message(c.body), c.expected) << c.body;

  const std::string long_text(2 * max_service_message, 'x');
  const nlohmann::json long_reply = {{"error", {{"message", long_text}}}};
  // A message twice max_service_message long is cut to exactly that many characters and gets "..."
  // appended.
  EXPECT_EQ(service_message(long_reply.dump()), std::string(max_service_message, 'x') + "...");
  // Read from the whole body, not only from the excerpt the error keeps.
  const nlohmann::ordered_json padded = {{"padding", std::string(ClientResponseError::max_excerpt, ' ')},
                                 {"error", {{"message", "at the end"}}}};
  // ordered_json keeps the padding first, so the message lies past max_excerpt; finding it shows
  // service_message parses the whole body rather than the stored excerpt.
  EXPECT_EQ(ClientResponseError(400, padded.dump()).service_message(), "at the end");
}

}  // namespace
}  // namespace vexl_http
