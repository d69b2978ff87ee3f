/*
 * Checks that a Secret prints only its mask through streams, fmt and gtest, while reveal() and
 * copies keep the real value.
 */
#include "vexl_core/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vexl_core {
namespace {

TEST(SecretTest, NeverPrintsItsValue) {
  Secret secret("sk-123");
  std::ostringstream stream;
  stream << secret;
  EXPECT_EQ(stream.str(), "**********");
  EXPECT_EQ(fmt::format("key={}", secret), "key=**********");
  EXPECT_EQ(testing::PrintToString(secret), "**********");
  EXPECT_EQ(secret.reveal(), "sk-123");
}

TEST(SecretTest, KeepsItsValueThroughCopiesAndMoves) {
  Secret original("sk-123");
  Secret copy = original;
  Secret moved = std::move(copy);
  Secret assigned("other");
  // Copy assignment onto a held value, which wipes "other" first.
  assigned = moved;
  EXPECT_EQ(moved.reveal(), "sk-123");
  EXPECT_EQ(assigned, original);
  EXPECT_TRUE(Secret().empty());
}

}  // namespace
}  // namespace vexl_core
