#include "vexl_core/imports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexl_core {
namespace {

std::string failure_of(std::string_view package, std::string_view extras) {
  try {
    check_optional_packages(package, extras);
  } catch (const OptionalPackageError& e) {
    return e.what();
  }
  return {};
}

TEST(CheckOptionalPackages, FollowsTheBuildOptions) {
  const auto flag_embedding = failure_of("FlagEmbedding", "flag_embedding");
  if (VEXL_WITH_CROSS_ENCODER) {
    EXPECT_EQ(flag_embedding, "");
  } else {
    EXPECT_EQ(flag_embedding,
              "The optional package 'FlagEmbedding' (extra 'flag_embedding') is not part of this build. "
              "Configure with -DVEXL_WITH_CROSS_ENCODER=ON and retry.");
  }
  EXPECT_EQ(failure_of("cohere", "cohere"), "");
  EXPECT_EQ(failure_of("lightrag", "kg"), "");
}

TEST(CheckOptionalPackages, RefusesAnUnknownPackageAsAnImportError) {
  EXPECT_EQ(failure_of("torch", "gpu"),
            "The optional package 'torch' (extra 'gpu') is not known to this build. Use a supported package and "
            "retry.");
  EXPECT_THROW(check_optional_packages("flagembedding"), ImportError);  // names are exact
  EXPECT_THROW(check_optional_packages("torch"), BaseError);
}

}  // namespace
}  // namespace vexl_core
