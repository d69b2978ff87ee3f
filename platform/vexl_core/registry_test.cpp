/*
 * Tests the registry's order, overwrite, erase and lookup rules, and that its failures use the
 * chosen error type and message.
 */
#include "vexl_core/registry.hpp"

#include <gtest/gtest.h>

namespace vexl_core {
namespace {

TEST(Registry, KeepsRegistrationOrderAndPlaceOnOverwrite) {
  Registry<int> registry("strategy", {{"b", 1}, {"a", 2}});
  registry.add("c", 3);
  // Overwriting b keeps it first rather than moving it after c.
  registry.add("b", 4, true);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(registry.get("b"), 4);
  EXPECT_TRUE(registry.erase("a"));
  EXPECT_FALSE(registry.erase("a"));
  EXPECT_EQ(registry.find("a"), nullptr);
  EXPECT_EQ(registry.size(), 2U);
}

TEST(Registry, RefusesDuplicatesAndUnknownNamesWithItsErrorType) {
  Registry<int, KeyError> registry("strategy", {{"rrf", 1}});
  try {
    registry.add("rrf", 2);
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "The strategy 'rrf' is already registered. Use another name or ask to overwrite it, then retry.");
  }
  // The refused add leaves the old value in place.
  EXPECT_EQ(registry.get("rrf"), 1);
  try {
    (void)registry.get("RRF");
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "Unknown strategy 'RRF'. Use one of: rrf, and retry.");
  }
}

}  // namespace
}  // namespace vexl_core
