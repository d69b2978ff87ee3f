#include "vexl_core/vector_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vexl_core {
namespace {

// Every variant this processor runs against the plain loop, on lengths that
// leave every remainder of the vector loop, with large and tiny values mixed.
TEST(VectorKernels, EveryVariantAgreesWithThePlainLoop) {
  std::mt19937 random(18);
  std::normal_distribution<float> normal;
  std::vector<std::size_t> lengths(40);
  for (std::size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  lengths.insert(lengths.end(), {384, 1024, 1031});
  const auto kernels = detail::runnable_vector_kernels();
  ASSERT_EQ(kernels.front().name, "portable");
  for (std::size_t n : lengths) {
    std::vector<float> v(n), q(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = normal(random) * (i % 7 == 0 ? 1e3f : 1.0f);
      q[i] = normal(random) * (i % 5 == 0 ? 1e-3f : 1.0f);
    }
    double dot = 0, squared_norm = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<double>(v[i]) * q[i];
      squared_norm += static_cast<double>(v[i]) * v[i];
    }
    const std::vector<double> query = to_double(q);
    for (const auto& kernel : kernels) {
      SCOPED_TRACE(std::string(kernel.name) + " n=" + std::to_string(n));
      EXPECT_NEAR(kernel.dot_product(v.data(), query.data(), n), dot, 1e-6 * std::max(1.0, std::abs(dot)));
      const auto both = kernel.dot_and_squared_norm(v.data(), query.data(), n);
      EXPECT_NEAR(both.dot, dot, 1e-6 * std::max(1.0, std::abs(dot)));
      EXPECT_NEAR(both.squared_norm, squared_norm, 1e-6 * std::max(1.0, squared_norm));
    }
  }
  EXPECT_EQ(dot_product(nullptr, nullptr, 0), 0.0);
}

// The batch gives each row exactly what one call per row gives, for batches
// shorter and longer than the distance it reads ahead, rows shorter than one
// vector step and with every remainder, and writes nothing past the last row.
TEST(VectorKernels, BatchScoresEachRowAsOneCallWould) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  struct Case {
    std::size_t rows;
    std::size_t n;
  };
  const Case cases[] = {{0, 384}, {1, 384}, {2, 384}, {3, 384}, {9, 384}, {4, 0},   {40, 1},
                        {33, 7},  {17, 31}, {12, 33}, {5, 1031}, {70, 16}, {300, 64}};
  const double sentinel = -12345.0;
  const auto kernels = detail::runnable_vector_kernels();
  for (const auto& c : cases) {
    std::vector<float> rows(c.rows * c.n);
    for (auto& x : rows) x = normal(random);
    std::vector<double> query(c.n);
    for (auto& x : query) x = normal(random);
    for (const auto& kernel : kernels) {
      SCOPED_TRACE(std::string(kernel.name) + " rows=" + std::to_string(c.rows) + " n=" + std::to_string(c.n));
      std::vector<double> out(c.rows + 1, sentinel);
      kernel.dot_products(rows.data(), c.rows, query.data(), c.n, out.data());
      for (std::size_t r = 0; r < c.rows; ++r) {
        const float* row = rows.data() + r * c.n;
        EXPECT_EQ(out[r], kernel.dot_product(row, query.data(), c.n)) << "row " << r;
        double dot = 0;
        for (std::size_t i = 0; i < c.n; ++i) dot += static_cast<double>(row[i]) * query[i];
        EXPECT_NEAR(out[r], dot, 1e-6 * std::max(1.0, std::abs(dot))) << "row " << r;
      }
      EXPECT_EQ(out[c.rows], sentinel);
    }
    std::vector<double> out(c.rows);
    dot_products(rows.data(), c.rows, query.data(), c.n, out.data());
    for (std::size_t r = 0; r < c.rows; ++r) EXPECT_EQ(out[r], dot_product(rows.data() + r * c.n, query.data(), c.n));
  }
}

}  // namespace
}  // namespace vexl_core
