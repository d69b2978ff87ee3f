#pragma once
// Dot products of float vectors with a query held in double (converted once
// by the caller, then read for every vector), exact products summed in
// double. The loops run in the widest vector unit the processor offers
// (AVX-512, AVX2 with FMA, or the portable build), chosen once at run time;
// the variants agree to about 1e-15 relative (they add in other orders).

#include <cstddef>
#include <string_view>
#include <vector>

namespace vexl_core {

// The sum of v[i] * q[i] over n elements.
double dot_product(const float* v, const double* q, std::size_t n);

struct DotAndSquaredNorm {
  double dot = 0;           // sum of v[i] * q[i]
  double squared_norm = 0;  // sum of v[i] * v[i]
};

// Both sums in one pass over `v`, for cosines against a fixed `q`.
DotAndSquaredNorm dot_and_squared_norm(const float* v, const double* q, std::size_t n);

// dot_product of each of `count` rows of `n` floats laid one after another
// from `rows`, into out[0, count): the same values as one call per row, at
// the speed the memory streams the rows in.
void dot_products(const float* rows, std::size_t count, const double* q, std::size_t n, double* out);

// `v` in double, for the query arguments above.
std::vector<double> to_double(const std::vector<float>& v);

namespace detail {
// Every variant this processor can run, the portable one first; for tests.
struct VectorKernels {
  std::string_view name;
  double (*dot_product)(const float* v, const double* q, std::size_t n);
  DotAndSquaredNorm (*dot_and_squared_norm)(const float* v, const double* q, std::size_t n);
  void (*dot_products)(const float* rows, std::size_t count, const double* q, std::size_t n, double* out);
};
std::vector<VectorKernels> runnable_vector_kernels();
}  // namespace detail

}  // namespace vexl_core
