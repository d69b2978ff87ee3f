/*
 * Checks that the component refuses a null invoker and forwards single and batch contents to its
 * invoker. It also checks that cosine scores are right for small hand cases, degenerate inputs,
 * mismatched lengths, and long random vectors compared with a double reference.
 */
#include "vexl_inference/em_component.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/scripted_em_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

// Inherits the constructor and re-exports the protected members so the tests can call them.
class Probe : public EMComponent {
 public:
  using EMComponent::EMComponent;
  using EMComponent::_calculate_similarities;
  using EMComponent::_invoke_em;
};

TEST(EMComponent, RefusesANullInvoker) { EXPECT_THROW(Probe(nullptr), InvokerValueError); }

TEST(EMComponent, EmbedsOneTextOrAListThroughItsInvoker) {
  auto invoker = std::make_shared<ScriptedEMInvoker>();
  // Each content embeds to a one-element vector holding its text length, so "abc" gives {3}.
  invoker->embed = [](const EMContent& c) { return Vector{static_cast<float>(c.text().size())}; };
  Probe probe(invoker);
  EXPECT_EQ(probe.em_invoker(), invoker);
  EXPECT_EQ(vexl_testing::run(probe._invoke_em("abc")), (Vector{3}));
  EXPECT_EQ(vexl_testing::run(probe._invoke_em(std::vector<EMContent>{"a", "bb"})), (std::vector<Vector>{{1}, {2}}));
  // The single call reaches the model as a one-element list, so two calls are recorded.
  ASSERT_EQ(invoker->calls.size(), 2u);
  EXPECT_EQ(invoker->calls[1], (std::vector<EMContent>{"a", "bb"}));
}

TEST(EMComponent, CalculatesOneCosinePerVector) {
  Probe probe(std::make_shared<ScriptedEMInvoker>());
  struct Case {
    std::string name;
    Vector vector;
    double expected;
  };
  const Vector query{1, 0, 0};
  const std::vector<Case> cases = {
      {"same", {1, 0, 0}, 1.0},
      {"same direction, longer", {3, 0, 0}, 1.0},
      {"orthogonal", {0, 2, 0}, 0.0},
      {"opposite", {-1, 0, 0}, -1.0},
      {"zero vector", {0, 0, 0}, 0.0},
      {"diagonal", {1, 1, 0}, 1 / std::sqrt(2.0)},
  };
  std::vector<Vector> vectors;
  for (const auto& c : cases) vectors.push_back(c.vector);
  const auto similarities = probe._calculate_similarities(query, vectors);
  ASSERT_EQ(similarities.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(similarities[i], cases[i].expected, 1e-12) << cases[i].name;
  }
  // A zero query makes the denominator zero, so the score is 0.0 whatever the other vector is.
  EXPECT_EQ(probe._calculate_similarities(Vector{0, 0, 0}, {{1, 2, 3}}), (std::vector<double>{0.0}));
  EXPECT_TRUE(probe._calculate_similarities(query, {}).empty());
}

TEST(EMComponent, RefusesVectorsOfAnotherLength) {
  Probe probe(std::make_shared<ScriptedEMInvoker>());
  // The first vector matches; the second has three dimensions against the query's two and throws.
  EXPECT_THROW(probe._calculate_similarities(Vector{1, 0}, {{1, 0}, {1, 0, 0}}), InvokerValueError);
}

TEST(EMComponent, LongVectorsMatchADoubleReference) {
  Probe probe(std::make_shared<ScriptedEMInvoker>());
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  // Lengths around the vectorised block, with and without a tail.
  for (std::size_t n : {15u, 16u, 17u, 1000u, 1024u}) {
    Vector query(n);
    Vector other(n);
    for (std::size_t i = 0; i < n; ++i) {
      query[i] = normal(rng);
      // Adding the query to the noise keeps each pair correlated, so the score is well away from
      // zero.
      other[i] = normal(rng) + query[i];
    }
    double dot = 0;
    double qq = 0;
    double oo = 0;
    // The reference sums products in double from the same float inputs.
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(query[i]) * other[i];
      qq += static_cast<double>(query[i]) * query[i];
      oo += static_cast<double>(other[i]) * other[i];
    }
    const auto similarities = probe._calculate_similarities(query, {other, query});
    // The tolerance allows for rounding differences between the two summations.
    EXPECT_NEAR(similarities[0], dot / std::sqrt(qq * oo), 1e-5) << n;
    // A vector scored against itself must give 1 to within rounding.
    EXPECT_NEAR(similarities[1], 1.0, 1e-6) << n;
  }
}

}  // namespace
}  // namespace vexl_inference
