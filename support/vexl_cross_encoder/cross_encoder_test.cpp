#include "vexl_cross_encoder/cross_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/kernels.hpp"
#include "vexl_cross_encoder/testdata_test.hpp"

namespace vexl_cross_encoder {
namespace {

using fixtures::testdata;

struct Reference {
  std::vector<Encoding> encodings;
  std::vector<std::vector<double>> logits;
};

// Encodings and the logits that make_tiny_models.py computed for them with
// its own NumPy forward pass; their lengths differ.
Reference reference(const std::string& name) {
  Reference out;
  for (const auto& c : fixtures::read_json(testdata() / name / "logits.json")) {
    out.encodings.push_back({c["input_ids"].get<std::vector<std::int64_t>>(),
                             c["token_type_ids"].get<std::vector<std::int64_t>>()});
    out.logits.push_back(c["logits"].get<std::vector<double>>());
  }
  return out;
}

void expect_near(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance,
                 const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " " << i;
}

// With every kernel variant this processor runs, against the reference and
// against the portable variant: tiles, panels and head sizes narrower than a
// panel take other paths in each.
TEST(CrossEncoderModel, LogitsOfBothTinyModelsMatchTheReferenceWithEveryKernelVariant) {
  const auto variants = kernels::detail::runnable();
  for (const std::string name : {"bert", "xlmr"}) {
    const auto ref = reference(name);
    ASSERT_GE(ref.encodings.size(), 2u) << name;
    const auto portable = CrossEncoderModel(testdata() / name, {}, variants.front()).logits(ref.encodings);
    for (const auto& variant : variants) {
      const std::string what = name + " " + std::string(variant.name);
      const CrossEncoderModel model(testdata() / name, {}, variant);
      const auto batch = model.logits(ref.encodings);
      for (std::size_t i = 0; i < ref.encodings.size(); ++i) {
        expect_near(model.logits(ref.encodings[i]), ref.logits[i], 1e-4, what);
        expect_near(batch[i], std::vector<double>(portable[i].begin(), portable[i].end()), 1e-5, what);
      }
    }
  }
}

// One pass over sequences of mixed lengths, each in several positions of the
// batch, gives what one pass per sequence gives.
TEST(CrossEncoderModel, ABatchOfMixedLengthsEqualsOnePassPerSequence) {
  for (const std::string name : {"bert", "xlmr"}) {
    const CrossEncoderModel model(testdata() / name);
    const auto ref = reference(name);
    std::vector<Encoding> batch;
    std::vector<std::size_t> source;
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < ref.encodings.size(); ++i) {
        const auto k = (i + round) % ref.encodings.size();
        batch.push_back(ref.encodings[k]);
        source.push_back(k);
      }
    }
    const auto logits = model.logits(batch);
    ASSERT_EQ(logits.size(), batch.size()) << name;
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const auto single = model.logits(batch[b]);
      expect_near(logits[b], std::vector<double>(single.begin(), single.end()), 1e-5, name + " vs single");
      expect_near(logits[b], ref.logits[source[b]], 1e-4, name + " vs reference");
    }
    EXPECT_TRUE(model.logits(std::vector<Encoding>{}).empty());
  }
}

// More pairs than one batch holds, of different lengths: the scores are the
// pairs' own logit 0, in order.
TEST(FlagReranker, ScoresArePairLogitsInOrderAcrossBatches) {
  FlagReranker reranker(testdata() / "bert");
  EXPECT_TRUE(reranker.use_fp16);
  EXPECT_FALSE(FlagReranker(testdata() / "bert", false).use_fp16);
  const CrossEncoderModel model(testdata() / "bert");
  const std::vector<std::string> passages = {"feed the starter", "paris is the capital",
                                             "bread needs flour water and salt and time", "the"};
  std::vector<TextPair> pairs;
  for (std::size_t i = 0; i < 2 * FlagReranker::batch_size + 5; ++i) pairs.emplace_back("starter", passages[i % 4]);
  const auto scores = reranker.compute_score(pairs);
  ASSERT_EQ(scores.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_NEAR(scores[i], model.logits(model.encode_pair(pairs[i])).at(0), 1e-5) << i;
  }
  EXPECT_NE(scores[0], scores[1]);
  EXPECT_TRUE(reranker.compute_score({}).empty());
}

// The threads split the work, never a sum: every thread count gives the
// same logits, bit for bit.
TEST(CrossEncoderModel, EveryThreadCountGivesTheSameLogits) {
  const auto ref = reference("bert");
  std::vector<Encoding> batch;
  for (std::size_t round = 0; round < 40; ++round) batch.push_back(ref.encodings[round % ref.encodings.size()]);
  const CrossEncoderModel one(testdata() / "bert", {.num_threads = 1});
  EXPECT_EQ(one.num_threads(), 1u);
  const auto expected = one.logits(batch);
  for (const std::size_t threads : {2u, 3u, 8u}) {
    const CrossEncoderModel model(testdata() / "bert", {.num_threads = threads});
    EXPECT_EQ(model.num_threads(), threads);
    EXPECT_EQ(model.logits(batch), expected) << threads;
  }
  EXPECT_GE(CrossEncoderModel(testdata() / "bert").num_threads(), 1u);
  EXPECT_THROW(CrossEncoderModel(testdata() / "bert", {.num_threads = 0}), vexl_core::ValueError);
}

TEST(CrossEncoderModel, IdsOutsideTheTablesAreRefused) {
  const CrossEncoderModel model(testdata() / "bert");
  EXPECT_THROW(model.logits(Encoding{{2, 100000, 3}, {0, 0, 0}}), vexl_core::ValueError);
  EXPECT_THROW(model.logits(Encoding{{2, 3}, {0, 7}}), vexl_core::ValueError);
  EXPECT_THROW(model.logits(Encoding{{}, {}}), vexl_core::ValueError);
  const std::vector<Encoding> batch = {{{2, 3}, {0, 0}}, {{2, -1}, {0, 0}}};
  EXPECT_THROW(model.logits(batch), vexl_core::ValueError);
}

}  // namespace
}  // namespace vexl_cross_encoder
