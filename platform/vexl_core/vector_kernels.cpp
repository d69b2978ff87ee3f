#include "vexl_core/vector_kernels.hpp"

namespace vexl_core {

namespace {

// Independent sums, as many as keep the variant's multiply-adds busy, added
// pairwise at the end.
template <std::size_t Lanes>
[[gnu::always_inline]] inline double finish(double (&sums)[Lanes], double tail) {
  for (std::size_t width = Lanes / 2; width > 0; width /= 2) {
    for (std::size_t j = 0; j < width; ++j) sums[j] += sums[j + width];
  }
  return sums[0] + tail;
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline double dot_body(const float* v, const double* q, std::size_t n) {
  double sums[Lanes] = {};
  std::size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    for (std::size_t j = 0; j < Lanes; ++j) sums[j] += static_cast<double>(v[i + j]) * q[i + j];
  }
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(v[i]) * q[i];
  return finish(sums, tail);
}

template <std::size_t Lanes>
[[gnu::always_inline]] inline DotAndSquaredNorm dot_and_norm_body(const float* v, const double* q, std::size_t n) {
  double dots[Lanes] = {};
  double norms[Lanes] = {};
  std::size_t i = 0;
  for (; i + Lanes <= n; i += Lanes) {
    for (std::size_t j = 0; j < Lanes; ++j) {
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

double dot_portable(const float* v, const double* q, std::size_t n) { return dot_body<8>(v, q, n); }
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
VEXL_AVX512 double dot_avx512(const float* v, const double* q, std::size_t n) { return dot_body<32>(v, q, n); }
VEXL_AVX512 DotAndSquaredNorm dot_and_norm_avx512(const float* v, const double* q, std::size_t n) {
  return dot_and_norm_body<32>(v, q, n);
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

double dot_product(const float* v, const double* q, std::size_t n) { return best().dot_product(v, q, n); }

DotAndSquaredNorm dot_and_squared_norm(const float* v, const double* q, std::size_t n) {
  return best().dot_and_squared_norm(v, q, n);
}

std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

std::vector<detail::VectorKernels> detail::runnable_vector_kernels() { return runnable(); }

}  // namespace vexl_core
