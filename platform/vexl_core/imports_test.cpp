/*
 * Checks that check_optional_packages passes built packages and, for an unbuilt one, throws with
 * the exact message.
 */
#include "vexl_core/imports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexl_core {
namespace {

// The exception text, or an empty string when the package is built and nothing is thrown.
std::string failure_of(const OptionalPackage& provided, std::string_view extras) {
  try {
    check_optional_packages(provided, extras);
  } catch (const OptionalPackageError& e) {
    return e.what();
  }
  return {};
}

TEST(CheckOptionalPackages, PassesWhatIsBuiltAndNamesTheOptionOfWhatIsNot) {
  // Built defaults to true, so this passes.
  EXPECT_EQ(failure_of({.package = "cohere"}, "cohere"), "");
  EXPECT_EQ(failure_of({.package = "FlagEmbedding", .option = "VEXL_WITH_CROSS_ENCODER", .built = true}, "x"), "");
  EXPECT_EQ(failure_of({.package = "FlagEmbedding", .option = "VEXL_WITH_CROSS_ENCODER", .built = false},
                       "flag_embedding"),
            "The optional package 'FlagEmbedding' (extra 'flag_embedding') is not part of this build. "
            "Configure with -DVEXL_WITH_CROSS_ENCODER=ON and retry.");
  // The default empty extras still throws, and the error is caught as ImportError, its base.
  EXPECT_THROW(check_optional_packages({.package = "libpg_query", .option = "VEXL_WITH_POSTGRES", .built = false}),
               ImportError);
}

}  // namespace
}  // namespace vexl_core
