/*
 * Tests the fusion strategies and how they are resolved, using vexl_core::Chunk items whose
 * content the helpers set to their id. Built-ins are told apart by function identity through
 * is_same_fusion, not by running them. The registry test adds a strategy to the process-wide
 * registry and then erases it. The RRF cases check order and scores against sums worked by hand.
 */
#include "vexl_retrieval/utils/fusion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils {
namespace {

using vexl_core::Chunk;
using Lists = std::vector<std::vector<Chunk>>;

std::vector<Chunk> chunks(std::initializer_list<const char*> ids) {
  std::vector<Chunk> out;
  for (const char* id : ids) out.push_back(Chunk{.id = id, .content = id});
  return out;
}

std::vector<std::string> ids_of(const std::vector<Chunk>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// std::get throws std::bad_variant_access when the result holds the list of lists, so a
// pass-through result makes the calling test fail here.
const std::vector<Chunk>& flat(const FusionResult<Chunk>& result) { return std::get<std::vector<Chunk>>(result); }

TEST(ResolveFusionFn, RegistryNamesGiveTheBuiltinsThemselves) {
  struct Case {
    std::string name;
    FusionFunction<Chunk>& builtin;
  };
  const std::vector<Case> cases = {
      {"rrf", rrf_fusion<Chunk>}, {"concat", concat_fusion<Chunk>}, {"passthrough", passthrough_fusion<Chunk>}};
  for (const auto& c : cases) {
    auto fn = resolve_fusion_fn<Chunk>(c.name);
    EXPECT_TRUE(is_same_fusion(fn, c.builtin)) << c.name;
    for (const auto& other : cases) {
      // Each name must match its own built-in and no other, so two names bound to one function
      // would fail.
      if (&other.builtin != &c.builtin) {
        EXPECT_FALSE(is_same_fusion(fn, other.builtin)) << c.name;
      }
    }
  }
  // Registration order, as the registry is built: rrf, concat, passthrough.
  EXPECT_EQ(FUSION_REGISTRY<Chunk>().names(), (std::vector<std::string>{"rrf", "concat", "passthrough"}));
}

TEST(ResolveFusionFn, UnknownNamesAreQuotedExactly) {
  // These cover changed case, padding, the empty name and format characters; each must come back
  // verbatim in the message, so none is trimmed or read as a format string.
  for (std::string name : {"RRF", " rrf", "", "rrf{}%s"}) {
    try {
      resolve_fusion_fn<Chunk>(name);
      FAIL() << "expected RetrievalValueError for '" << name << "'";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), "Unknown fusion strategy '" + name + "'. Use a supported strategy name and retry.");
    }
  }
}

TEST(ResolveFusionFn, CallablesComeBackAsTheyAreAndEmptyOnesAreRefused) {
  FusionCallable<Chunk> custom = [](Lists lists, const FusionOptions&) -> FusionResult<Chunk> {
    return lists.back();
  };
  auto resolved = resolve_fusion_fn<Chunk>(custom);
  EXPECT_EQ(ids_of(flat(resolved(Lists{chunks({"a"}), chunks({"b"})}, {}))), (std::vector<std::string>{"b"}));

  // A wrapper around a built-in is not the built-in.
  FusionCallable<Chunk> wrapped = [](Lists lists, const FusionOptions& options) {
    return passthrough_fusion(std::move(lists), options);
  };
  EXPECT_FALSE(is_same_fusion(resolve_fusion_fn<Chunk>(wrapped), passthrough_fusion<Chunk>));
  // A std::function made from the built-in holds its function pointer, so target finds it and the
  // identity check holds.
  EXPECT_TRUE(is_same_fusion(resolve_fusion_fn<Chunk>(FusionCallable<Chunk>(passthrough_fusion<Chunk>)),
                             passthrough_fusion<Chunk>));

  try {
    resolve_fusion_fn<Chunk>(FusionCallable<Chunk>{});
    FAIL() << "expected RetrievalTypeError";
  } catch (const RetrievalTypeError& e) {
    EXPECT_EQ(e.message(), "fusion_fn must be a string or a callable. Pass a strategy name or a callable and retry.");
  }
}

TEST(FusionRegistry, IsReadAtEveryResolve) {
  FUSION_REGISTRY<Chunk>().add("first-only", [](Lists lists, const FusionOptions&) -> FusionResult<Chunk> {
    return lists.front();
  });
  // Without overwrite, a taken name is refused, so the first-only strategy stays registered.
  EXPECT_THROW(FUSION_REGISTRY<Chunk>().add("first-only", &concat_fusion<Chunk>), RetrievalValueError);
  auto fn = resolve_fusion_fn<Chunk>("first-only");
  EXPECT_EQ(ids_of(flat(fn(Lists{chunks({"a"}), chunks({"b"})}, {}))), (std::vector<std::string>{"a"}));
  // Erasing makes the name unknown again and leaves the registry with the names it started with.
  FUSION_REGISTRY<Chunk>().erase("first-only");
  EXPECT_THROW(resolve_fusion_fn<Chunk>("first-only"), RetrievalValueError);
}

TEST(RrfFusion, FusesWithEqualWeightsAndWritesScores) {
  struct Case {
    std::string name;
    FusionOptions options;
    std::vector<double> scores;  // of b, a, c
  };
  // With lists [a, b] and [b, c], weight 0.5 each and constant 60, b scores 0.5/62 + 0.5/61, a
  // scores 0.5/61 and c scores 0.5/62. So b leads, and a beats c on rank.
  const std::vector<Case> cases = {
      {"no keywords", {}, {0.5 / 62 + 0.5 / 61, 0.5 / 61, 0.5 / 62}},
      {"empty weights mean none", {.weights = {}}, {0.5 / 62 + 0.5 / 61, 0.5 / 61, 0.5 / 62}},
      {"rank constant 1", {.rank_constant = 1}, {0.5 / 3 + 0.5 / 2, 0.5 / 2, 0.5 / 3}},
      {"given weights", {.weights = {0.9, 0.1}}, {0.9 / 62 + 0.1 / 61, 0.9 / 61, 0.1 / 62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fused = flat(rrf_fusion(Lists{chunks({"a", "b"}), chunks({"b", "c"})}, c.options));
    ASSERT_EQ(ids_of(fused), (std::vector<std::string>{"b", "a", "c"}));
    // The score is dereferenced without a check because rrf_fusion passes set_scores as true.
    for (std::size_t i = 0; i < fused.size(); ++i) EXPECT_NEAR(*fused[i].score, c.scores[i], 1e-9);
  }
}

TEST(RrfFusion, EmptyInputAndWeightCountErrors) {
  // Empty input returns before the weight count is checked, so mismatched weights pass.
  EXPECT_TRUE(flat(rrf_fusion(Lists{}, {.weights = {0.3, 0.7}})).empty());
  try {
    rrf_fusion(Lists{chunks({"a"}), chunks({"b"})}, {.weights = {1.0}});
    FAIL() << "expected RetrievalValueError";
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(e.message(),
              "Number of rank lists (2) must equal number of weights (1). Provide one weight per rank list and retry.");
  }
}

TEST(ConcatFusion, KeepsFirstObjectPerIdAndLeavesScores) {
  Lists lists = {chunks({"a", "b"}), chunks({"b", "c"})};
  // A score on b's first copy and different content on its second copy show which object survives:
  // the first.
  lists[0][1].score = 0.4;
  lists[1][0].content = "b2";
  auto fused = flat(concat_fusion(lists, {.weights = {5.0}}));
  EXPECT_EQ(ids_of(fused), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fused[1].content, "b");
  EXPECT_EQ(fused[1].score, 0.4);
  EXPECT_FALSE(fused[0].score.has_value());
  EXPECT_TRUE(flat(concat_fusion(Lists{}, {})).empty());
}

TEST(PassthroughFusion, ReturnsTheListsUnmerged) {
  Lists lists = {chunks({"a", "b"}), chunks({"b"}), {}};
  // Weights are ignored and the empty third list is kept, so the result equals the input.
  auto result = passthrough_fusion(lists, {.weights = {1.0}});
  EXPECT_EQ(std::get<Lists>(result), lists);
}

}  // namespace
}  // namespace vexl_retrieval::utils
