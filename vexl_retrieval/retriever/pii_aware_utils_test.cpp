/*
 * Tests the PII-aware retriever's helpers on their own: which weights pass unchanged, which are
 * rescaled with one warning and which are refused. They also check the order in which weight and
 * retrieval settings are checked, and the ANY clause built for entities, including how a chunk's
 * metadata is matched against it.
 */
#include "vexl_retrieval/retriever/pii_aware_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {
namespace {

constexpr const char* kTwoWeights =
    "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry.";
constexpr const char* kPositive = "All `weights` must be positive numbers. Replace non-positive weights and retry.";

TEST(ValidateWeights, KeepsOrRescalesWithOneWarning) {
  struct Case {
    std::vector<double> weights;
    std::vector<double> expected;
    std::optional<std::string> warning;
  };
  // 0.5 + 0.500000002 is 2e-9 from 1.0, past the 1e-9 tolerance, so it is rescaled even though its
  // six-decimal sum prints as 1.000000. 1e308 + 1e308 overflows to infinity and prints as inf, yet
  // each weight still comes out as 0.5.
  const std::vector<Case> cases = {
      {{0.2, 0.8}, {0.2, 0.8}, std::nullopt},
      {{0.3, 0.7}, {0.3, 0.7}, std::nullopt},
      {{0.1, 0.9}, {0.1, 0.9}, std::nullopt},
      {{0.5, 0.5000000004}, {0.5, 0.5000000004}, std::nullopt},  // within the tolerance, not rescaled
      {{1, 3}, {0.25, 0.75}, "Weights sum to 4.000000 (not 1.0); normalizing to sum to 1.0."},
      {{0.25, 0.25}, {0.5, 0.5}, "Weights sum to 0.500000 (not 1.0); normalizing to sum to 1.0."},
      {{0.5, 0.500000002}, {0.5 / 1.000000002, 0.500000002 / 1.000000002},
       "Weights sum to 1.000000 (not 1.0); normalizing to sum to 1.0."},
      {{1e308, 1e308}, {0.5, 0.5}, "Weights sum to inf (not 1.0); normalizing to sum to 1.0."},
  };
  for (const auto& c : cases) {
    vexl_core::LogCapture capture;
    const vexl_core::Logger logger("test");
    const auto result = validate_weights(c.weights, &logger);
    ASSERT_EQ(result.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_DOUBLE_EQ(result[i], c.expected[i]) << c.weights[0];
    const auto warnings = capture.records(vexl_core::LogLevel::warning);
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1U) << *c.warning;
      EXPECT_EQ(warnings[0].message, *c.warning);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.weights[0];
    }
    // Without a logger the same result, silently.
    capture.clear();
    EXPECT_EQ(validate_weights(c.weights), result);
    EXPECT_TRUE(capture.records().empty());
  }
}

// {-1, 1, 1} holds a negative weight but gets the count message, so the count is checked first;
// NaN and infinity are refused as not positive numbers.
TEST(ValidateWeights, RefusesWrongCountsBeforeSigns) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> weights;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0.5}, kTwoWeights},   {{0.2, 0.3, 0.5}, kTwoWeights}, {{}, kTwoWeights}, {{-1, 1, 1}, kTwoWeights},
      {{0, 1}, kPositive},    {{-0.5, 1.5}, kPositive},       {{nan, 1}, kPositive}, {{1, inf}, kPositive},
  };
  for (const auto& c : cases) {
    try {
      validate_weights(c.weights);
      ADD_FAILURE() << "accepted " << c.weights.size() << " weights";
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(ValidateRetrievalParams, RankConstantIsCheckedFirst) {
  constexpr const char* kRank = "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry.";
  constexpr const char* kMin = "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry.";
  EXPECT_EQ(validate_retrieval_params(60, 1), std::make_pair(60, 1));
  // `true` converts to 1 on its way into the int parameters.
  EXPECT_EQ(validate_retrieval_params(true, true), std::make_pair(1, 1));
  struct Case {
    int rank_constant;
    int min_candidate;
    const char* message;
  };
  // {-1, 0} fails both checks but reports rank_constant.
  for (const auto& c : std::vector<Case>{{0, 1, kRank}, {-1, 0, kRank}, {60, 0, kMin}, {60, -3, kMin}}) {
    try {
      validate_retrieval_params(c.rank_constant, c.min_candidate);
      ADD_FAILURE() << "accepted " << c.rank_constant << ", " << c.min_candidate;
    } catch (const RetrievalValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(CreateEntityFilter, AnyClauseOnTheEntityField) {
  // The non-ASCII name passes into the clause as it is.
  const std::vector<std::string> entities = {"Ann Lee", "Zoë"};
  EXPECT_EQ(create_entity_filter(entities),
            (vexl_datastore::FilterClause{"metadata.entities", vexl_datastore::FilterOperator::ANY, entities}));
  EXPECT_EQ(create_entity_filter(entities, "metadata.people").key, "metadata.people");
  // The filter reads "metadata.entities" as the metadata entry "entities".
  const vexl_core::Chunk named{.id = "a", .metadata = {{"entities", {"Zoë", "Bo"}}}};
  const vexl_core::Chunk other{.id = "b", .metadata = {{"entities", {"Bo"}}}};
  // `named` matches through "Zoë" alone; `other` shares no name and is kept out.
  EXPECT_TRUE(vexl_datastore::filter_matches(create_entity_filter(entities), named));
  EXPECT_FALSE(vexl_datastore::filter_matches(create_entity_filter(entities), other));
}

}  // namespace
}  // namespace vexl_retrieval::retriever
