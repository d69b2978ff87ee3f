/*
 * Checks the hashing embedding through its public calls. The tests check that `invoke` and `embed`
 * agree, that vectors have unit length and that one small vector stays pinned across releases.
 * They also check that related texts outrank unrelated ones, that texts with no remaining words
 * give the zero vector, that batches keep their order, and that bad options and attachments are
 * refused.
 */
#include "vexl_inference/hashing_em_invoker.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vexl_inference/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

double cosine(const Vector& a, const Vector& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  // This dot product is the cosine only for unit vectors; for the zero vector it gives 0.
  return dot;  // both are unit vectors
}

double norm(const Vector& v) { return std::sqrt(cosine(v, v)); }

TEST(HashingEMInvoker, GivesTheSameUnitVectorForTheSameText) {
  HashingEMInvoker invoker;
  auto a = vexl_testing::run(invoker.invoke("Feed the sourdough starter daily"));
  // The coroutine path and the direct call must give bit-equal vectors, since `EXPECT_EQ` compares
  // every float exactly.
  auto b = HashingEMInvoker().embed("Feed the sourdough starter daily");
  ASSERT_EQ(a.size(), 1024U);
  EXPECT_EQ(a, b);
  EXPECT_NEAR(norm(a), 1.0, 1e-6);
}

TEST(HashingEMInvoker, PinsOneVectorSoEmbeddingsStayStableAcrossReleases) {
  // Stored embeddings would silently stop matching new queries if the
  // features or the hash changed.
  HashingEMInvoker invoker({.dimensions = 8});
  const Vector expected{0.0F, -0.123091F, 0.0F, 0.0F, 0.0F, 0.0F, 0.123091F, 0.984732F};
  // Both spellings are checked against the same pinned values, so changing the case must not
  // change the vector.
  for (const auto* text : {"bread", "BREAD"}) {
    auto v = invoker.embed(text);
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], expected[i], 1e-5) << text << " at " << i;
  }
}

TEST(HashingEMInvoker, RanksRelatedTextsAboveUnrelatedOnes) {
  HashingEMInvoker invoker;
  auto query = invoker.embed("how to feed a sourdough starter");
  auto related = invoker.embed("Feed your sourdough starter with flour and water every day.");
  // This text shares no whole word or pair with "starter feeding" ("starters" is not "starter"),
  // so only shared character n-grams can lift its score.
  auto inflected = invoker.embed("Starters need feeding");
  auto unrelated = invoker.embed("Inflate bicycle tyres to the pressure printed on the sidewall.");
  EXPECT_GT(cosine(query, related), cosine(query, unrelated));
  EXPECT_GT(cosine(invoker.embed("starter feeding"), inflected), cosine(invoker.embed("starter feeding"), unrelated));
}

TEST(HashingEMInvoker, EmbedsATextWithoutWordsAsTheZeroVector) {
  HashingEMInvoker invoker({.dimensions = 16});
  EXPECT_EQ(invoker.embed(" ... "), Vector(16, 0.0F));
  // "How", "do" and "I" are all stop words, so no feature is added and normalisation is skipped.
  EXPECT_EQ(invoker.embed("How do I?"), Vector(16, 0.0F));  // stop words only
  EXPECT_NE(HashingEMInvoker({.dimensions = 16, .skip_stop_words = false}).embed("How do I?"), Vector(16, 0.0F));
}

TEST(HashingEMInvoker, AnswersABatchInInputOrder) {
  HashingEMInvoker invoker;
  auto vectors = vexl_testing::run(invoker.invoke(std::vector<EMContent>{"alpha", "beta"}));
  ASSERT_EQ(vectors.size(), 2U);
  EXPECT_EQ(vectors[0], invoker.embed("alpha"));
  EXPECT_EQ(vectors[1], invoker.embed("beta"));
}

TEST(HashingEMInvoker, RefusesAttachmentsAndBadOptions) {
  HashingEMInvoker invoker;
  EXPECT_TRUE(invoker._supported_attachments().empty());
  Attachment image{.data = "\x89PNG", .mime_type = "image/png"};
  // An image attachment must be refused with `InvokerValueError`, matching the empty attachment
  // list above.
  EXPECT_THROW(vexl_testing::run(invoker.invoke(image)), InvokerValueError);
  EXPECT_THROW(HashingEMInvoker({.dimensions = 0}), InvokerValueError);
  EXPECT_THROW(HashingEMInvoker({.min_char_ngram = 5, .max_char_ngram = 4}), InvokerValueError);
  EXPECT_THROW(HashingEMInvoker({.word_weight = -1}), InvokerValueError);
}

}  // namespace
}  // namespace vexl_inference
