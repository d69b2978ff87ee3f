/*
 * Tests the rank fusion helpers: `weighted_reciprocal_rank` is checked against hand-worked scores,
 * against cases computed by the Python reference and read from a JSON file, and against an
 * ordered-map recomputation on large random inputs. Further tests cover which object survives for
 * a repeated id, leaving inputs unchanged, the moved-input form, the error messages, JSON items,
 * the `Fuseable` concept, `is_fuseable` and the lazy `unique_by_key`. `chunks_named` builds the
 * inputs and `ids_in` reduces a result to its ids for comparison.
 */
#include "vexl_retrieval/utils/rank_fusion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vexl_core/chunk.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils {
namespace {

using vexl_core::Chunk;
using Lists = std::vector<std::vector<Chunk>>;

// Chunk and ordered JSON are accepted. A plain string, an id with no score, and a score member
// declared const are all refused.
static_assert(Fuseable<Chunk>);
static_assert(Fuseable<nlohmann::ordered_json>);
static_assert(!Fuseable<std::string>);
struct OnlyId {
  std::string id;
};
static_assert(!Fuseable<OnlyId>);
struct ReadOnlyScore {
  std::string id;
  const std::optional<double> score;
};
static_assert(!Fuseable<ReadOnlyScore>);

// The content is derived from the id, so a test can tell which of two objects with the same id
// survived the fusion.
std::vector<Chunk> chunks_named(std::initializer_list<const char*> ids) {
  std::vector<Chunk> out;
  for (const char* id : ids) out.push_back(Chunk{.id = id, .content = std::string("content of ") + id});
  return out;
}

std::vector<std::string> ids_in(const std::vector<Chunk>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// `ids` and `scores` run in parallel: the expected fused order and each item's expected score in
// that order.
struct GoldenCase {
  std::string name;
  Lists lists;
  std::vector<double> weights;
  int rank_constant;
  std::vector<std::string> ids;
  std::vector<double> scores;
};

TEST(WeightedReciprocalRank, MatchesWorkedNumbers) {
  // Each list adds weight / (rank + rank_constant), with ranks counted from 1. In the first case
  // c2 gets 0.2/62 + 0.8/61 ≈ 0.01634 and c1 gets 0.2/61 + 0.8/62 ≈ 0.01618, so c2 leads. With
  // constant -3, a scores 1/(1-3) = -0.5 and b scores 1/(2-3) = -1, so a still comes first. The
  // last case shows that no lists with one weight gives an empty result rather than an error.
  const std::vector<GoldenCase> cases = {
      {"two weighted lists",
       {chunks_named({"c1", "c2", "c3"}), chunks_named({"c2", "c1", "c4"})},
       {0.2, 0.8},
       60,
       {"c2", "c1", "c4", "c3"},
       {0.2 / 62 + 0.8 / 61, 0.2 / 61 + 0.8 / 62, 0.8 / 63, 0.2 / 63}},
      {"one list keeps its order", {chunks_named({"a", "b", "c"})}, {1.0}, 60, {"a", "b", "c"}, {1.0 / 61, 1.0 / 62, 1.0 / 63}},
      {"repeat in one list counts twice", {chunks_named({"a", "b", "a"})}, {1.0}, 60, {"a", "b"}, {1.0 / 61 + 1.0 / 63, 1.0 / 62}},
      {"tie keeps first appearance", {chunks_named({"x"}), chunks_named({"y"})}, {0.5, 0.5}, 60, {"x", "y"}, {0.5 / 61, 0.5 / 61}},
      {"tie swapped", {chunks_named({"y"}), chunks_named({"x"})}, {0.5, 0.5}, 60, {"y", "x"}, {0.5 / 61, 0.5 / 61}},
      {"weight zero still returns items last",
       {chunks_named({"a", "b"}), chunks_named({"c"})},
       {0.0, 1.0},
       60,
       {"c", "a", "b"},
       {1.0 / 61, 0.0, 0.0}},
      {"rank constant zero", {chunks_named({"a", "b"})}, {1.0}, 0, {"a", "b"}, {1.0, 0.5}},
      {"negative constant below every rank",
       {chunks_named({"a", "b"})},
       {1.0},
       -3,
       {"a", "b"},
       {1.0 / -2, 1.0 / -1}},
      {"all lists empty", {{}, {}}, {0.5, 0.5}, 60, {}, {}},
      {"no lists, any weights", {}, {1.0}, 60, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final `true` asks for the fused score to be written into each item; without it, scores
    // stay as they were.
    auto fused = weighted_reciprocal_rank(c.lists, c.weights, c.rank_constant, true);
    EXPECT_EQ(ids_in(fused), c.ids);
    // This is an ASSERT so that the loop below never indexes past the end of `c.scores`.
    ASSERT_EQ(fused.size(), c.scores.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
      ASSERT_TRUE(fused[i].score.has_value());
      EXPECT_NEAR(*fused[i].score, c.scores[i], 1e-9) << fused[i].id;
    }
  }
}

// Random lists fused by the Python reference (written by
// bench/python_reference/rank_fusion_cases.py): overlaps, ties, repeated ids,
// ids of every length, zero and negative weights.
TEST(WeightedReciprocalRank, AgreesWithPythonReferenceOnRandomLists) {
  // `VEXL_SOURCE_DIR` lets the test run from a build directory; without it the file is looked up
  // relative to the current directory.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "vexl_retrieval/utils/rank_fusion_cases.json");
  ASSERT_TRUE(in) << "rank_fusion_cases.json not found";
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const auto& c = cases[n];
    Lists lists;
    for (const auto& ids : c.at("lists")) {
      auto& list = lists.emplace_back();
      for (const auto& id : ids) list.push_back(Chunk{.id = id.get<std::string>()});
    }
    const auto fused = weighted_reciprocal_rank(lists, c.at("weights").get<std::vector<double>>(),
                                                c.at("rank_constant").get<int>(), true);
    ASSERT_EQ(ids_in(fused), c.at("ids").get<std::vector<std::string>>());
    const auto scores = c.at("scores").get<std::vector<double>>();
    for (std::size_t i = 0; i < fused.size(); ++i) EXPECT_NEAR(*fused[i].score, scores[i], 1e-9) << fused[i].id;
  }
}

// Thousands of distinct ids make the index grow several times while calls on
// the same thread reuse its buffers; long ids that share their first and last
// eight bytes differ only in the middle. A plain ordered map is the reference.
TEST(WeightedReciprocalRank, ManyDistinctIdsMatchAPlainMap) {
  // The ids come in three shapes by n % 3: short ("k3"), wrapped in fixed text
  // ("0123456789-4-0123456789"), or 40 'x' with the number written over position 20. The last two
  // share their outer bytes across all n.
  const auto id_of = [](std::size_t n) {
    const std::string number = std::to_string(n);
    if (n % 3 == 0) return "k" + number;
    if (n % 3 == 1) return "0123456789-" + number + "-0123456789";
    return std::string(40, 'x').replace(20, number.size(), number);
  };
  for (const std::size_t pool : {50, 3'000, 20'000}) {
    SCOPED_TRACE("pool " + std::to_string(pool));
    Lists lists(4);
    // The xorshift generator is seeded per pool, so the lists repeat from run to run. They hold
    // 500, 1000, 1500 and 2000 draws, so pool 50 is almost all repeats while pool 20000 is mostly
    // distinct.
    std::uint64_t state = 0x2545F4914F6CDD1DULL + pool;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      for (std::size_t i = 0; i < 500 * (l + 1); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        lists[l].push_back(Chunk{.id = id_of(state % pool)});
      }
    }
    const std::vector<double> weights = {0.4, 0.3, 0.2, 0.1};

    // `order` records each id's first appearance. A stable sort by descending score then keeps
    // first-appearance order among equal scores, the same tie rule the golden cases expect.
    std::map<std::string, double> scores;
    std::map<std::string, std::size_t> first_seen;
    std::vector<std::string> order;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      for (std::size_t p = 0; p < lists[l].size(); ++p) {
        const std::string& id = lists[l][p].id;
        scores[id] += weights[l] / (static_cast<double>(p + 1) + 60.0);
        if (first_seen.emplace(id, order.size()).second) order.push_back(id);
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return scores[a] > scores[b]; });

    const auto fused = weighted_reciprocal_rank(lists, weights, 60, true);
    ASSERT_EQ(ids_in(fused), order);
    // The tolerance here is tighter than elsewhere, because both sides add the same terms in the
    // same list order.
    for (const auto& item : fused) EXPECT_NEAR(*item.score, scores[item.id], 1e-12) << item.id;
  }
}

TEST(WeightedReciprocalRank, FirstObjectPerIdSurvivesAndInputsStayUnchanged) {
  // "b" is rank 2 in list 0 and rank 1 in list 1. The list-0 object must survive with its own
  // content, its score replaced by 0.5/62 + 0.5/61; the later object's 0.25 is discarded.
  Lists lists = {chunks_named({"a", "b"}), chunks_named({"b", "c"})};
  lists[1][0].content = "second b";
  lists[1][0].score = 0.25;
  const Lists before = lists;

  auto fused = weighted_reciprocal_rank(lists, {0.5, 0.5}, 60, true);

  ASSERT_EQ(ids_in(fused), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(fused[0].content, "content of b");
  EXPECT_NEAR(*fused[0].score, 0.5 / 62 + 0.5 / 61, 1e-9);
  // Passing the lists as an lvalue must leave every input item, scores included, as it was.
  EXPECT_EQ(lists, before);
}

TEST(WeightedReciprocalRank, WithoutSetScoresItemsKeepTheirScores) {
  Lists lists = {chunks_named({"a", "b"})};
  lists[0][0].score = 7.0;
  // Called without the score flag: "a" keeps its 7.0 and "b" keeps no score, while the order still
  // follows the fused ranks.
  auto fused = weighted_reciprocal_rank(lists, {1.0});
  ASSERT_EQ(ids_in(fused), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fused[0].score, 7.0);
  EXPECT_FALSE(fused[1].score.has_value());
}

TEST(WeightedReciprocalRank, MovedListsGiveTheSameResult) {
  Lists lists = {chunks_named({"c1", "c2", "c3"}), chunks_named({"c2", "c1", "c4"})};
  auto copied = weighted_reciprocal_rank(lists, {0.2, 0.8}, 60, true);
  // The rvalue form may move items out, but it must produce exactly the same items as the copying
  // form.
  auto moved = weighted_reciprocal_rank(std::move(lists), {0.2, 0.8}, 60, true);
  EXPECT_EQ(moved, copied);
}

TEST(WeightedReciprocalRank, CountMismatchNamesBothCountsBeforeTouchingItems) {
  try {
    // The list count and weight count differ, so the call throws. The message reports both counts.
    weighted_reciprocal_rank(Lists{chunks_named({"a"}), chunks_named({"b"})}, {1.0});
    FAIL() << "expected RetrievalValueError";
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(e.message(),
              "Number of rank lists (2) must equal number of weights (1). Provide one weight per rank list and retry.");
  }
}

TEST(WeightedReciprocalRank, RefusesWhatWouldBreakTheOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> weights;
    int rank_constant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"infinite weight", {inf, 0.5}, 60,
       "Weight 0 of the rank lists is not a finite number. Provide finite weights and retry."},
      {"NaN weight", {0.5, nan}, 60,
       "Weight 1 of the rank lists is not a finite number. Provide finite weights and retry."},
      {"rank plus constant is zero", {0.5, 0.5}, -2,
       "Rank 2 plus rank constant -2 is zero. Use a rank constant that no rank cancels out and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      weighted_reciprocal_rank(Lists{chunks_named({"a", "b"}), chunks_named({"c"})}, c.weights, c.rank_constant, true);
      FAIL() << "expected RetrievalValueError";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(WeightedReciprocalRank, FusesJsonItems) {
  using Json = nlohmann::ordered_json;
  // "a" has a null score and an extra "row" key. The fused score is written into "score", and
  // other keys travel with the item unchanged.
  std::vector<std::vector<Json>> lists = {
      {{{"id", "a"}, {"score", nullptr}, {"row", 1}}, {{"id", "b"}, {"score", 0.3}}},
      {{{"id", "b"}, {"score", 0.9}}},
  };
  auto fused = weighted_reciprocal_rank(lists, {0.5, 0.5}, 60, true);
  ASSERT_EQ(fused.size(), 2U);
  EXPECT_EQ(fused[0]["id"], "b");
  EXPECT_NEAR(fused[0]["score"].get<double>(), 0.5 / 62 + 0.5 / 61, 1e-9);
  EXPECT_EQ(fused[1]["row"], 1);

  std::vector<std::vector<Json>> without_id = {{{{"score", 0.1}}}};
  // An item with no "id" key raises a type error, not a value error.
  EXPECT_THROW(weighted_reciprocal_rank(without_id, {1.0}), RetrievalTypeError);
}

TEST(IsFuseable, TestsForBothMembersOnly) {
  using Json = nlohmann::ordered_json;
  struct Case {
    Json item;
    bool fuseable;
  };
  // Only the presence of both keys in a JSON object is tested. An array holding those strings, or
  // a bare string, is not an object and is refused.
  const std::vector<Case> cases = {
      {{{"id", "a"}, {"score", nullptr}}, true},
      {{{"id", 5}, {"score", "high"}}, true},  // types are not looked at
      {{{"id", "a"}}, false},
      {{{"score", 1.0}}, false},
      {Json::array({"id", "score"}), false},
      {Json("id"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fuseable(c.item), c.fuseable) << c.item.dump();
  EXPECT_TRUE(is_fuseable(Chunk{}));
}

TEST(UniqueByKey, YieldsFirstElementPerKeyLazily) {
  std::vector<std::string> words = {"apple", "avocado", "banana", "blueberry", "cherry", "apricot"};
  int key_calls = 0;
  auto first_letter = [&](const std::string& word) {
    ++key_calls;
    return word.front();
  };
  auto unique = unique_by_key(words, first_letter);
  // Building the range calls the key function on nothing; keys are computed only while iterating,
  // one call per element, six in all here.
  EXPECT_EQ(key_calls, 0);

  std::vector<std::string> out;
  for (const auto& word : unique) out.push_back(word);
  EXPECT_EQ(out, (std::vector<std::string>{"apple", "banana", "cherry"}));
  EXPECT_EQ(key_calls, 6);
}

TEST(UniqueByKey, StopsEarlyWhenTheConsumerStops) {
  std::vector<int> numbers = {1, 1, 2, 3, 3, 4};
  int key_calls = 0;
  auto unique = unique_by_key(numbers, [&](int n) {
    ++key_calls;
    return n;
  });
  auto it = unique.begin();
  EXPECT_EQ(*it, 1);
  ++it;
  EXPECT_EQ(*it, 2);
  // Three calls: 1, the repeated 1 (skipped), and 2. Nothing after the second yielded element has
  // been keyed yet.
  EXPECT_EQ(key_calls, 3);
}

}  // namespace
}  // namespace vexl_retrieval::utils
