#include "vexl_core/vector_kernels.hpp"

namespace vexl_core {

namespace {

// Sixteen independent sums in every variant, so the variants add in the same
// order and the compiler may keep them in vector registers.
constexpr std::size_t lanes = 16;

[[gnu::always_inline]] inline double finish(const double (&sums)[lanes], double tail) {
  double total = 0;
  for (double s : sums) total += s;
  return total + tail;
}

[[gnu::always_inline]] inline double dot_body(const float* a, const float* b, std::size_t n) {
  double sums[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t j = 0; j < lanes; ++j) sums[j] += static_cast<double>(a[i + j]) * b[i + j];
  }
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(a[i]) * b[i];
  return finish(sums, tail);
}

[[gnu::always_inline]] inline DotAndSquaredNorm dot_and_norm_body(const float* v, const float* q, std::size_t n) {
  double dots[lanes] = {};
  double norms[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t j = 0; j < lanes; ++j) {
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

double dot_portable(const float* a, const float* b, std::size_t n) { return dot_body(a, b, n); }
DotAndSquaredNorm dot_and_norm_portable(const float* v, const float* q, std::size_t n) {
  return dot_and_norm_body(v, q, n);
}

#if defined(__x86_64__)
// 512-bit registers, which both compilers would otherwise avoid.
#if defined(__clang__)
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl"), clang::min_vector_width(512)]]
#else
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl,prefer-vector-width=512")]]
#endif

[[gnu::target("avx2,fma")]] double dot_avx2(const float* a, const float* b, std::size_t n) {
  return dot_body(a, b, n);
}
[[gnu::target("avx2,fma")]] DotAndSquaredNorm dot_and_norm_avx2(const float* v, const float* q, std::size_t n) {
  return dot_and_norm_body(v, q, n);
}
VEXL_AVX512 double dot_avx512(const float* a, const float* b, std::size_t n) { return dot_body(a, b, n); }
VEXL_AVX512 DotAndSquaredNorm dot_and_norm_avx512(const float* v, const float* q, std::size_t n) {
  return dot_and_norm_body(v, q, n);
}
#undef VEXL_AVX512
#endif

std::vector<detail::VectorKernels> runnable() {
  std::vector<detail::VectorKernels> kernels = {{"portable", dot_portable, dot_and_norm_portable}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.push_back({"avx2", dot_avx2, dot_and_norm_avx2});
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    kernels.push_back({"avx512", dot_avx512, dot_and_norm_avx512});
  }
#endif
  return kernels;
}

// The widest variant, chosen on first use.
const detail::VectorKernels& best() {
  static const detail::VectorKernels kernels = runnable().back();
  return kernels;
}

}  // namespace

double dot_product(const float* a, const float* b, std::size_t n) { return best().dot_product(a, b, n); }

DotAndSquaredNorm dot_and_squared_norm(const float* v, const float* q, std::size_t n) {
  return best().dot_and_squared_norm(v, q, n);
}

std::vector<detail::VectorKernels> detail::runnable_vector_kernels() { return runnable(); }

}  // namespace vexl_core
