// The umbrella header vexl_retrieval/utils.hpp, used on its own.
#include "vexl_retrieval/utils.hpp"

#include <gtest/gtest.h>

#include "vexl_core/chunk.hpp"

namespace vexl_retrieval::utils {
namespace {

// The utils index brings the fusion names.
TEST(UtilsIndex, ExportsFusion) {
  using vexl_core::Chunk;
  // Compile-time check that Chunk satisfies the Fuseable concept.
  static_assert(Fuseable<Chunk>);
  const FusionCallable<Chunk> rrf = resolve_fusion_fn<Chunk>(std::string("rrf"));
  EXPECT_TRUE(FUSION_REGISTRY<Chunk>().contains("concat"));
  const std::vector<std::vector<Chunk>> lists{{Chunk{.id = "a"}}, {Chunk{.id = "a"}}};
  // Two lists, each holding a chunk with id "a", fuse into a single chunk, so the duplicate is
  // merged.
  EXPECT_EQ(std::get<std::vector<Chunk>>(rrf(lists, {})).size(), 1U);
  EXPECT_EQ(std::get<std::vector<Chunk>>(concat_fusion<Chunk>(lists, {})).size(), 1U);
  // passthrough returns the list-of-lists alternative of the result variant, leaving both lists
  // unmerged.
  EXPECT_EQ(std::get<std::vector<std::vector<Chunk>>>(passthrough_fusion<Chunk>(lists, {})).size(), 2U);
  EXPECT_EQ(std::get<std::vector<Chunk>>(rrf_fusion<Chunk>(lists, {})).size(), 1U);
  // Equal weights of 0.5, one for each list.
  EXPECT_EQ(weighted_reciprocal_rank(lists, {0.5, 0.5}).size(), 1U);
}

}  // namespace
}  // namespace vexl_retrieval::utils
