#include "vexl_http/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "vexl_http/auth.hpp"
#include "vexl_http/errors.hpp"

namespace vexl_http {
namespace {

TEST(SecretTest, TheHttpNameIsTheCoreType) {
  static_assert(std::is_same_v<Secret, vexl_core::Secret>);
  EXPECT_EQ(fmt::format("{}", Secret("sk-123")), "**********");
}

TEST(AuthTest, BuildsAuthorizationValues) {
  EXPECT_EQ(authorization_value(BasicAuth{"Aladdin", Secret("open sesame")}).reveal(),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(authorization_value(BasicAuth{"user", Secret()}).reveal(), "Basic dXNlcjo=");
  EXPECT_EQ(authorization_value(BearerAuth{Secret("tok")}).reveal(), "Bearer tok");
  EXPECT_THROW(authorization_value(BasicAuth{"a:b", Secret("c")}), vexl_core::ValueError);
}

TEST(ErrorsTest, ResponseErrorKeepsAShortExcerptOnACharacterBoundary) {
  // An "é" straddles the limit and must not be cut in half.
  const std::string prefix(ClientResponseError::max_excerpt - 1, 'a');
  ClientResponseError error(503, fmt::format("{}\xC3\xA9tail", prefix), "http://h/x");
  EXPECT_EQ(error.status(), 503);
  EXPECT_EQ(error.body_excerpt(), fmt::format("{}...", prefix));
  EXPECT_EQ(ClientResponseError(404, "gone").what(), std::string("404, message='gone', url=''"));
}

TEST(ErrorsTest, KindsAreCaughtByTheirFamilies) {
  EXPECT_THROW(throw TimeoutError("t"), ClientError);
  EXPECT_THROW(throw ContentTypeError(200, "m"), ClientResponseError);
  EXPECT_THROW(throw ServerDisconnectedError("d"), ClientConnectionError);
  EXPECT_THROW(throw InvalidURL("u"), vexl_core::ValueError);
  EXPECT_THROW(throw InvalidURL("u"), ClientError);
  EXPECT_THROW(throw JSONDecodeError("j"), vexl_core::ValueError);
  EXPECT_THROW(throw ClientPayloadError("p"), vexl_core::Error);
}

}  // namespace
}  // namespace vexl_http
