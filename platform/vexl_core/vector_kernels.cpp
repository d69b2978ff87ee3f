/*
 * Computes dot products of float vectors with double queries, in double precision, in a portable
 * variant and, on x86-64, AVX2 and AVX-512 variants that differ in how many independent sums they
 * keep. Each variant steps through Lanes elements at a time, sums the remainder apart and folds
 * the sums pairwise at the end; the row version also prefetches a later row while summing the
 * current one. runnable lists the variants the CPU supports from narrowest to widest, and best
 * keeps the last, through which each public function dispatches.
 */
#include "vexl_core/vector_kernels.hpp"

#include <algorithm>

namespace vexl_core {

namespace {

// Adds the upper half of the sums onto the lower, down to one sum; unrolled,
// so the sums stay in registers.
template <std::size_t Width, std::size_t Lanes>
[[gnu::always_inline]] inline void fold(double (&sums)[Lanes]) {
  // For Lanes 8: fold<4> adds sums[4..7] onto sums[0..3], then fold<2> and fold<1> leave the total
  // in sums[0]; Lanes must be a power of two for every sum to be reached.
  for (std::size_t j = 0; j < Width; ++j) sums[j] += sums[j + Width];
  if constexpr (Width > 1) fold<Width / 2>(sums);
}

// Independent sums, as many as keep the variant's multiply-adds busy, added
// pairwise at the end.
template <std::size_t Lanes>
[[gnu::always_inline]] inline double finish(double (&sums)[Lanes], double tail) {
  fold<Lanes / 2>(sums);
  return sums[0] + tail;
}

// With `ahead`, asks for the lines of that row, at the same offsets, while
// this one is summed: rows come from memory faster when asked for early.
template <std::size_t Lanes, bool Prefetch = false>
[[gnu::always_inline]] inline double dot_body(const float* v, const double* q, std::size_t n,
                                              const float* ahead = nullptr) {
  double sums[Lanes] = {};
  std::size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    if constexpr (Prefetch) {
      // One prefetch per 64-byte line of 16 floats: two per step for Lanes 32, one per step for
      // Lanes 8, which asks for each line twice.
      for (std::size_t line = 0; line < Lanes; line += 64 / sizeof(float)) __builtin_prefetch(ahead + i + line);
    }
    // Sum j takes every Lanes-th product, so the additions within one step do not wait on each
    // other.
    for (std::size_t j = 0; j < Lanes; ++j) sums[j] += static_cast<double>(v[i + j]) * q[i + j];
  }
  double tail = 0;
  // The n % Lanes elements left over, e.g. 3 for n 19 and Lanes 16.
  for (; i < n; ++i) tail += static_cast<double>(v[i]) * q[i];
  return finish(sums, tail);
}

// How far ahead of the row being summed its successors are asked for.
constexpr std::size_t kPrefetchBytes = 2048;

template <std::size_t Lanes>
[[gnu::always_inline]] inline void dot_rows(const float* rows, std::size_t count, const double* q, std::size_t n,
                                            double* out) {
  // Also keeps the division below from dividing by zero.
  if (n == 0) {
    std::fill(out, out + count, 0.0);
    return;
  }
  // Rows ahead so about kPrefetchBytes lie between: n 128 gives 2048/512 = 4 rows; rows over 2048
  // bytes give 0, raised to 1.
  const std::size_t ahead = std::max<std::size_t>(1, kPrefetchBytes / (n * sizeof(float)));
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = rows + r * n;
    // Rows lie one after another, n floats each; the last ahead rows prefetch themselves, so no
    // address past the last row is asked for.
    out[r] = dot_body<Lanes, true>(row, q, n, r + ahead < count ? row + ahead * n : row);
  }
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline DotAndSquaredNorm dot_and_norm_body(const float* v, const double* q, std::size_t n) {
  double dots[Lanes] = {};
  double norms[Lanes] = {};
  std::size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    for (std::size_t j = 0; j < Lanes; ++j) {
      // Converted once, for both the product and the square.
      const double x = v[i + j];
      dots[j] += x * q[i + j];
      norms[j] += x * x;
    }
  }
  double dot_tail = 0;
  double norm_tail = 0;
  for (; i < n; ++i) {
    const double x = v[i];
    dot_tail += x * q[i];
    norm_tail += x * x;
  }
  return {finish(dots, dot_tail), finish(norms, norm_tail)};
}

// Eight sums for the portable variant; the AVX2 and AVX-512 ones keep 16 and 32.
double dot_portable(const float* v, const double* q, std::size_t n) { return dot_body<8>(v, q, n); }
void dots_portable(const float* rows, std::size_t count, const double* q, std::size_t n, double* out) {
  dot_rows<8>(rows, count, q, n, out);
}
DotAndSquaredNorm dot_and_norm_portable(const float* v, const double* q, std::size_t n) {
  return dot_and_norm_body<8>(v, q, n);
}

#if defined(__x86_64__)
// 512-bit registers, which both compilers would otherwise avoid.
#if defined(__clang__)
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl"), clang::min_vector_width(512)]]
#else
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl,prefer-vector-width=512")]]
#endif

[[gnu::target("avx2,fma")]] double dot_avx2(const float* v, const double* q, std::size_t n) {
  return dot_body<16>(v, q, n);
}
[[gnu::target("avx2,fma")]] DotAndSquaredNorm dot_and_norm_avx2(const float* v, const double* q, std::size_t n) {
  return dot_and_norm_body<16>(v, q, n);
}
[[gnu::target("avx2,fma")]] void dots_avx2(const float* rows, std::size_t count, const double* q, std::size_t n,
                                           double* out) {
  dot_rows<16>(rows, count, q, n, out);
}
VEXL_AVX512 double dot_avx512(const float* v, const double* q, std::size_t n) { return dot_body<32>(v, q, n); }
VEXL_AVX512 DotAndSquaredNorm dot_and_norm_avx512(const float* v, const double* q, std::size_t n) {
  return dot_and_norm_body<32>(v, q, n);
}
VEXL_AVX512 void dots_avx512(const float* rows, std::size_t count, const double* q, std::size_t n, double* out) {
  dot_rows<32>(rows, count, q, n, out);
}
#undef VEXL_AVX512
#endif

std::vector<detail::VectorKernels> runnable() {
  // The portable variant comes first and is always listed, so the vector is never empty and back()
  // is the widest one supported.
  std::vector<detail::VectorKernels> kernels = {{"portable", dot_portable, dot_and_norm_portable, dots_portable}};
#if defined(__x86_64__)
  // Fills the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.push_back({"avx2", dot_avx2, dot_and_norm_avx2, dots_avx2});
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    kernels.push_back({"avx512", dot_avx512, dot_and_norm_avx512, dots_avx512});
  }
#endif
  return kernels;
}

// The widest variant, chosen on first use.
const detail::VectorKernels& best() {
  // A function-local static: the probe runs once, on the first call, and its initialisation is
  // thread-safe.
  static const detail::VectorKernels kernels = runnable().back();
  return kernels;
}

}  // namespace

double dot_product(const float* v, const double* q, std::size_t n) { return best().dot_product(v, q, n); }

DotAndSquaredNorm dot_and_squared_norm(const float* v, const double* q, std::size_t n) {
  return best().dot_and_squared_norm(v, q, n);
}

void dot_products(const float* rows, std::size_t count, const double* q, std::size_t n, double* out) {
  best().dot_products(rows, count, q, n, out);
}

std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Every variant this CPU can run, portable first, not only the one best() keeps.
std::vector<detail::VectorKernels> detail::runnable_vector_kernels() { return runnable(); }

}  // namespace vexl_core
