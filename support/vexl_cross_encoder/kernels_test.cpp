/*
 * Runs each kernel variant this processor supports against a reference computed in double on the
 * same inputs. Products are checked over awkward shapes, partial row ranges and panel ranges, with
 * a sentinel that proves nothing is written outside them. Softmax, GELU and the residual layer
 * norm each get their own test. A separate test pins the order that `detail::runnable` returns and
 * its link to `best`.
 */
#include "vexl_cross_encoder/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vexl_cross_encoder::kernels {
namespace {

// Values are uniform in [-scale, scale). Each test seeds its own generator, so a failure repeats
// exactly from run to run.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Every variant this processor runs is checked against sums in double;
// the portable one runs everywhere.
class EveryVariant : public testing::TestWithParam<Kernels> {};

// The variant's name becomes the parameter's name, so a failure reports which vector unit produced
// it rather than an index.
INSTANTIATE_TEST_SUITE_P(Kernels, EveryVariant, testing::ValuesIn(detail::runnable()),
                         [](const auto& info) { return std::string(info.param.name); });

// `best` must equal the last entry of `runnable`, so the list has to run from narrowest to widest.
TEST(Kernels, ThePortableVariantIsAlwaysThereAndTheBestIsTheWidest) {
  const auto all = detail::runnable();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().name, "portable");
  EXPECT_EQ(best().name, all.back().name);
}

// Shapes around the tile and block edges: rows not a multiple of a tile,
// depths over one depth block, panels of a few columns, strides wider than
// the rows; columns past the product's and rows outside the range keep
// their sentinel.
TEST_P(EveryVariant, ProductsMatchSumsInDouble) {
  const Kernels& k = GetParam();
  struct Case {
    std::size_t rows, depth, cols, row_begin, row_end;
    bool bias;
  };
  // The fields are rows, depth, cols, row_begin, row_end and bias. Only the fifth case runs a
  // partial range: rows 3 to 37 of 40, so rows 0–2 and 38–39 must stay at 42. Cols of 1, 17 and 33
  // leave the last panel mostly padding.
  const Case cases[] = {{1, 1, 1, 0, 1, true},      {5, 7, 3, 0, 5, false},     {13, 32, 33, 0, 13, true},
                        {30, 300, 70, 0, 30, true}, {40, 513, 17, 3, 38, false}, {97, 384, 96, 0, 97, true},
                        {12, 8, 128, 0, 12, false}};
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.depth) + "x" + std::to_string(c.cols);
    // Both strides are wider than the data they hold, so the loop below also checks that columns
    // cols..ldc-1 of every row keep the sentinel.
    const std::size_t lda = c.depth + 3, ldc = c.cols + 5;
    const auto a = random_floats(c.rows * lda, rng);
    const auto w = random_floats(c.cols * c.depth, rng);  // [cols][depth], as a weight
    const auto bias = random_floats(c.cols, rng);
    AlignedFloats packed(packed_size(c.depth, c.cols, k.width));
    // `w` is laid out [cols][depth], like a PyTorch weight, so its leading dimension is depth.
    pack_transposed(w.data(), c.depth, c.depth, c.cols, k.width, packed.data());
    std::vector<float> out(c.rows * ldc, 42.0f);
    const Product p{a.data(), lda, {packed.data(), c.depth, c.cols, k.width}, c.bias ? bias.data() : nullptr,
                    out.data(), ldc};
    // Every panel is covered. With a width of 16, cols 33 gives count() = (33 + 15) / 16 = 3
    // panels, the last holding one real column.
    k.multiply(p, c.row_begin, c.row_end, 0, p.b.count());
    for (std::size_t i = 0; i < c.rows; ++i) {
      for (std::size_t j = 0; j < ldc; ++j) {
        const float got = out[i * ldc + j];
        if (i < c.row_begin || i >= c.row_end || j >= c.cols) {
          ASSERT_EQ(got, 42.0f) << what << " row " << i << " col " << j;
          continue;
        }
        double expected = c.bias ? bias[j] : 0.0;
        for (std::size_t d = 0; d < c.depth; ++d) expected += double(a[i * lda + d]) * w[j * c.depth + d];
        // The tolerance grows with the square root of depth, because float rounding accumulates
        // over the sum. For depth 384 it is 1e-5 × 19.6 + 1e-6 ≈ 2e-4.
        ASSERT_NEAR(got, expected, 1e-5 * std::sqrt(double(c.depth)) + 1e-6) << what << " row " << i << " col " << j;
      }
    }
  }
}

// A range of panels writes only its own columns; the values of attention
// (packed as rows) give the same products as their transpose.
TEST_P(EveryVariant, PanelRangesAndRowPackingAgree) {
  const Kernels& k = GetParam();
  std::mt19937 rng(2);
  // Cols of 3 × width + 2 gives four panels, the last holding only two real columns.
  const std::size_t rows = 20, depth = 50, cols = 3 * k.width + 2;
  const auto a = random_floats(rows * depth, rng);
  const auto b = random_floats(depth * cols, rng);  // [depth][cols]
  AlignedFloats by_rows(packed_size(depth, cols, k.width));
  // `b` is [depth][cols], so its row stride is cols. The transposed copy below is [cols][depth]
  // and uses depth as its stride.
  pack_rows(b.data(), cols, depth, cols, k.width, by_rows.data());
  std::vector<float> transposed(cols * depth);
  for (std::size_t d = 0; d < depth; ++d)
    for (std::size_t j = 0; j < cols; ++j) transposed[j * depth + d] = b[d * cols + j];
  AlignedFloats by_columns(packed_size(depth, cols, k.width));
  pack_transposed(transposed.data(), depth, depth, cols, k.width, by_columns.data());
  std::vector<float> whole(rows * cols), pieces(rows * cols, 0.0f);
  // `whole` covers all four panels from the column-packed weights. It serves as the reference for
  // the row-packed pieces.
  k.multiply({a.data(), depth, {by_columns.data(), depth, cols, k.width}, nullptr, whole.data(), cols}, 0, rows, 0, 4);
  const Product p{a.data(), depth, {by_rows.data(), depth, cols, k.width}, nullptr, pieces.data(), cols};
  // Only panels 1 and 2 run, so only columns width to 3 × width − 1 change. `pieces` was
  // zero-filled, so every other column must still read 0.
  k.multiply(p, 0, rows, 1, 3);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const bool inside = j >= k.width && j < 3 * k.width;
      EXPECT_EQ(pieces[i * cols + j], inside ? whole[i * cols + j] : 0.0f) << i << " " << j;
    }
  }
  // Panels 0 and 3 complete the product. The equality check that follows is exact, not
  // approximate. It therefore needs both packings to produce identical panel floats, and each
  // column's sum must not depend on which panel range a call covers.
  k.multiply(p, 0, rows, 0, 1);
  k.multiply(p, 0, rows, 3, 4);
  EXPECT_EQ(pieces, whole);
}

TEST_P(EveryVariant, SoftmaxScalesAndNormalisesEachRow) {
  const Kernels& k = GetParam();
  std::mt19937 rng(3);
  // The row lengths include a single element, lengths on and just past 16, and a long row, each
  // with a stride 4 wider than the row.
  for (const std::size_t n : {1u, 5u, 16u, 17u, 130u}) {
    const std::size_t rows = 3, ld = n + 4;
    auto x = random_floats(rows * ld, rng, 30.0f);
    // Scaled by 0.25, this value becomes 125. Since exp(125) is far beyond the float range, the
    // kernel must subtract the row maximum before exponentiating.
    x[0] = 500.0f;  // far above the rest: exp must not overflow
    const auto original = x;
    k.softmax(x.data(), rows, n, ld, 0.25f);
    for (std::size_t r = 0; r < rows; ++r) {
      double top = -INFINITY, sum = 0;
      // The reference subtracts the scaled row maximum in double as well, which gives the same
      // quotient without overflow.
      for (std::size_t i = 0; i < n; ++i) top = std::max(top, 0.25 * original[r * ld + i]);
      for (std::size_t i = 0; i < n; ++i) sum += std::exp(0.25 * original[r * ld + i] - top);
      for (std::size_t i = 0; i < n; ++i) {
        const double expected = std::exp(0.25 * original[r * ld + i] - top) / sum;
        // The tolerance is relative (1e-6 of the expected value), plus a tiny floor for entries
        // that underflow towards zero.
        ASSERT_NEAR(x[r * ld + i], expected, 1e-6 * expected + 1e-12) << n << " " << r << " " << i;
      }
      // Floats between n and ld belong to no row and must come back untouched.
      for (std::size_t i = n; i < ld; ++i) ASSERT_EQ(x[r * ld + i], original[r * ld + i]);
    }
  }
}

TEST_P(EveryVariant, GeluIsTheErfForm) {
  const Kernels& k = GetParam();
  std::vector<float> x;
  // The loop covers about 2400 points from -12 to 12. Zero of both signs and 80 are added on, and
  // GELU(80) must come back as 80.
  for (float v = -12.0f; v <= 12.0f; v += 0.01f) x.push_back(v);
  x.push_back(0.0f);
  x.push_back(-0.0f);
  x.push_back(80.0f);
  const auto original = x;
  k.gelu(x.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = original[i];
    const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    // The error bound is 2e-7 absolute below magnitude 1 and 2e-7 relative above it.
    ASSERT_NEAR(x[i], expected, 2e-7 * std::max(1.0, std::abs(v))) << v;
  }
}

TEST_P(EveryVariant, AddLayerNormMatchesSumsInDouble) {
  const Kernels& k = GetParam();
  std::mt19937 rng(4);
  // With n = 1 the sum equals its own mean, so the variance is 0 and each output must equal
  // bias[0] exactly.
  for (const std::size_t n : {1u, 7u, 32u, 45u, 384u}) {
    const std::size_t rows = 4;
    auto x = random_floats(rows * n, rng, 3.0f);
    const auto y = random_floats(rows * n, rng, 3.0f);
    const auto weight = random_floats(n, rng);
    const auto bias = random_floats(n, rng);
    const auto original = x;
    k.add_layer_norm(x.data(), y.data(), rows, n, weight.data(), bias.data(), 1e-5f);
    for (std::size_t r = 0; r < rows; ++r) {
      double mean = 0, variance = 0;
      // The reference uses the population variance (dividing by n) of x + y, with eps added inside
      // the square root.
      for (std::size_t i = 0; i < n; ++i) mean += double(original[r * n + i]) + y[r * n + i];
      mean /= double(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double d = double(original[r * n + i]) + y[r * n + i] - mean;
        variance += d * d;
      }
      variance /= double(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double s = double(original[r * n + i]) + y[r * n + i];
        const double expected = (s - mean) / std::sqrt(variance + 1e-5) * weight[i] + bias[i];
        ASSERT_NEAR(x[r * n + i], expected, 2e-5) << n << " " << r << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vexl_cross_encoder::kernels
