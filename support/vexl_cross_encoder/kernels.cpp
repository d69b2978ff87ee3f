/*
 * Computes the model's kernels: weight matrices packed into zero-padded column panels, a
 * register-tiled matrix product over those panels, and row softmax, GELU and residual-add layer
 * norm. Each kernel is written once over vectors of W floats and stamped out per instruction-set
 * variant, each a `Kernels` table whose second field is its panel width W * NV. A product's `b`
 * must be packed with that same width by `pack_transposed` or `pack_rows`. `multiply` takes row
 * and panel ranges, so callers can split one product into disjoint parts. `runnable` lists the
 * variants this processor runs, narrowest first, and `best` keeps the widest.
 */
#include "vexl_cross_encoder/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vexl_cross_encoder::kernels {

// The buffer is 64-byte aligned and holds at least one float, so a size of 0 never asks for a
// zero-byte block; only the first `size` floats are zeroed.
AlignedFloats::AlignedFloats(std::size_t size)
    : data_(static_cast<float*>(::operator new[](std::max<std::size_t>(size, 1) * sizeof(float), std::align_val_t{64}))),
      size_(size) {
  std::fill_n(data_.get(), size, 0.0f);
}

// Columns round up to whole panels: depth 384, cols 100 and width 32 give 4 panels of 32 x 384,
// 49152 floats.
std::size_t packed_size(std::size_t depth, std::size_t cols, std::size_t width) {
  return (cols + width - 1) / width * width * depth;
}

// Column j of the product is row j of `src` (src[j * ld + k]), as in an out x in weight. Element
// (k, jj) of panel p lands at k * width + jj, and columns past `cols` are zero.
void pack_transposed(const float* src, std::size_t ld, std::size_t depth, std::size_t cols, std::size_t width,
                     float* dst) {
  const std::size_t panels = (cols + width - 1) / width;
  for (std::size_t p = 0; p < panels; ++p) {
    float* panel = dst + p * depth * width;
    for (std::size_t jj = 0; jj < width; ++jj) {
      const std::size_t j = p * width + jj;
      for (std::size_t k = 0; k < depth; ++k) panel[k * width + jj] = j < cols ? src[j * ld + k] : 0.0f;
    }
  }
}

// Here column j is read across row k (src[k * ld + j]), so each depth row copies as one run. With
// cols 100 and width 32, the last panel starts at 96: n is 4 and 28 zeros follow.
void pack_rows(const float* src, std::size_t ld, std::size_t depth, std::size_t cols, std::size_t width, float* dst) {
  const std::size_t panels = (cols + width - 1) / width;
  for (std::size_t p = 0; p < panels; ++p) {
    float* panel = dst + p * depth * width;
    const std::size_t first = p * width;
    const std::size_t n = std::min(width, cols - first);
    for (std::size_t k = 0; k < depth; ++k) {
      std::copy_n(src + k * ld + first, n, panel + k * width);
      std::fill(panel + k * width + n, panel + (k + 1) * width, 0.0f);
    }
  }
}

namespace {

// Everything below is written once over a vector of W floats (GNU vector
// extensions) and inlined into one function per variant, whose target
// attribute decides the registers. Vectors pass by reference only: by value
// their calling convention would depend on the variant.
template <int W>
struct Vec {
  typedef float F __attribute__((vector_size(W * sizeof(float))));
  // Same byte size as F, so the bit casts between them below are valid.
  typedef std::int32_t I __attribute__((vector_size(W * sizeof(float))));
};

// Through memcpy, so `p` need not be aligned to the vector size.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
  std::memcpy(&v, p, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline float sum_lanes(const V& v) {
  float s = 0;
  for (std::size_t i = 0; i < sizeof(V) / sizeof(float); ++i) s += v[i];
  return s;
}

// An R x (NV * W) block of c over `kc` steps of the depth: the register
// tile of every product. Starts from the bias, from c (`accumulate`) or
// from 0; reads and writes only the first `cols` columns.
template <int W, int R, int NV>
[[gnu::always_inline]] inline void tile(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c,
                                        std::size_t ldc, std::size_t cols, const float* bias, bool accumulate) {
  using V = typename Vec<W>::F;
  constexpr std::size_t width = W * NV;
  const bool whole = cols == width;
  // Sized for one full panel row: partial panels are padded and unpadded through it.
  float edge[width];
  V acc[R][NV];
  // Through `edge` when the panel has fewer than `width` columns.
  const auto row_of = [&](const float* from) {
    // The returned `edge` is overwritten by the next call, so each result is loaded before
    // `row_of` runs again.
    if (whole) return from;
    std::fill_n(edge, width, 0.0f);
    std::copy_n(from, cols, edge);
    return static_cast<const float*>(edge);
  };
  if (accumulate) {
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const float* from = row_of(c + i * ldc);
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) load(acc[i][j], from + j * W);
    }
  } else {
    // Zero when there is no bias.
    V start[NV] = {};
    if (bias) {
      const float* from = row_of(bias);
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) load(start[j], from + j * W);
    }
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) acc[i][j] = start[j];
  }
  // Row k of the packed panel starts at b + k * width; `a` is read one scalar per row and step.
  for (std::size_t k = 0; k < kc; ++k) {
    V bk[NV];
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) load(bk[j], b + k * width + j * W);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const V ai = a[i * lda + k] - V{};  // broadcast; x - 0 is x, so nothing is added
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) acc[i][j] += ai * bk[j];
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    // A partial panel stores all lanes into `edge` and copies back only `cols`, so columns of c
    // past the panel's end are never written.
    if (whole) {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) store(c + i * ldc + j * W, acc[i][j]);
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) store(edge + j * W, acc[i][j]);
      std::copy_n(edge, cols, c + i * ldc);
    }
  }
}

// The tile for the last `rows` < R rows, with a register block of its size.
template <int W, int R, int NV>
[[gnu::always_inline]] inline void tile_rows(std::size_t rows, const float* a, std::size_t lda, const float* b,
                                             std::size_t kc, float* c, std::size_t ldc, std::size_t cols,
                                             const float* bias, bool accumulate) {
  // Recurses down to a tile of exactly `rows` rows: R = 6 and rows = 4 end in tile<W, 4, NV>.
  if constexpr (R > 1) {
    if (rows < R) {
      tile_rows<W, R - 1, NV>(rows, a, lda, b, kc, c, ldc, cols, bias, accumulate);
      return;
    }
  }
  tile<W, R, NV>(a, lda, b, kc, c, ldc, cols, bias, accumulate);
}

// Depth blocks of at most 256 keep a panel's block (256 x width floats) in
// the first-level cache while row blocks of 8 tiles (their slice of a in
// the second level) pass under it.
template <int W, int R, int NV>
[[gnu::always_inline]] inline void multiply_body(const Product& p, std::size_t row_begin, std::size_t row_end,
                                                 std::size_t panel_begin, std::size_t panel_end) {
  constexpr std::size_t width = W * NV;
  constexpr std::size_t max_depth = 256;
  constexpr std::size_t block_rows = 8 * R;
  const std::size_t depth = p.b.depth;
  // Worked: depth 384 gives 2 blocks and a step of (192 + 7) / 8 * 8 = 192; depth 1536 gives 6
  // blocks of 256; depth 100 gives one block, step 104, kc 100.
  const std::size_t depth_blocks = std::max<std::size_t>(1, (depth + max_depth - 1) / max_depth);
  const std::size_t step = (depth / depth_blocks + 7) / 8 * 8;
  for (std::size_t rb = row_begin; rb < row_end; rb += block_rows) {
    const std::size_t re = std::min(row_end, rb + block_rows);
    std::size_t k0 = 0;
    // Runs at least once, so with depth 0 (step 0, kc 0) c still receives the bias or zeros.
    do {
      const std::size_t kc = std::min(step, depth - k0);
      for (std::size_t panel = panel_begin; panel < panel_end; ++panel) {
        const std::size_t col = panel * width;
        const float* b = p.b.data + (panel * depth + k0) * width;
        const std::size_t cols = std::min(width, p.b.cols - col);
        // The bias starts only the first depth block; later blocks add onto what c already holds,
        // through `accumulate` (k0 > 0).
        const float* bias = k0 == 0 && p.bias ? p.bias + col : nullptr;
        for (std::size_t r = rb; r < re; r += R) {
          // `a` is offset by k0 so the tile reads the same depth block as the panel slice `b`.
          tile_rows<W, R, NV>(std::min<std::size_t>(R, re - r), p.a + r * p.lda + k0, p.lda, b, kc,
                              p.c + r * p.ldc + col, p.ldc, cols, bias, k0 > 0);
        }
      }
      k0 += kc;
    } while (k0 < depth);
  }
}

// e^x for each lane (the Cephes single-precision scheme: x = n ln 2 + r,
// e^r by a polynomial, 2^n into the exponent), exact to about 2 ulp.
template <int W>
[[gnu::always_inline]] inline void exp_in_place(typename Vec<W>::F& x) {
  using V = typename Vec<W>::F;
  using I = typename Vec<W>::I;
  constexpr float round = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const V lo = -87.3f - V{}, hi = 88.3f - V{};
  // Clamping keeps n within the float exponent range, so the bits built below stay a normal power
  // of two.
  x = x < lo ? lo : x;
  x = x > hi ? hi : x;
  // t holds round(x log2 e) in its low mantissa bits, and n is that integer as a float.
  const V t = x * 1.44269504088896341f + round;
  const V n = t - round;
  // ln 2 is taken in two parts, a short one exact in float and a small correction, so r = x - n ln
  // 2 keeps its low bits.
  V r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V y = 1.9875691500e-4f - V{};
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * (r * r) + r + 1.0f;
  // t and `round` share an exponent, so their bit patterns differ by n; adding the bias 127 and
  // shifting into the exponent field gives 2^n. Worked: x = 1 gives n = 1, r ≈ 0.307, e^r ≈ 1.359,
  // and 2 * 1.359 ≈ 2.718.
  const I bits = (__builtin_bit_cast(I, t) - __builtin_bit_cast(std::int32_t, round) + 127) << 23;
  x = y * __builtin_bit_cast(V, bits);
}

// Applies `op` (on a vector of W floats, in place) to n floats; the tail
// goes through a padded copy.
template <int W, class Op>
[[gnu::always_inline]] inline void for_each_vector(float* x, std::size_t n, Op op) {
  using V = typename Vec<W>::F;
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    V v;
    load(v, x + i);
    op(v);
    store(x + i, v);
  }
  // The tail is zero-padded; `op` also runs on the padding, but only the n - i real floats are
  // copied back.
  if (i < n) {
    float tail[W] = {};
    std::copy(x + i, x + n, tail);
    V v;
    load(v, tail);
    op(v);
    store(tail, v);
    std::copy_n(tail, n - i, x + i);
  }
}

template <int W>
[[gnu::always_inline]] inline void softmax_body(float* x, std::size_t rows, std::size_t n, std::size_t ld,
                                                float scale) {
  using V = typename Vec<W>::F;
  // Each row has n values at stride `ld`; the scale is written back in place while the maximum is
  // found.
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * ld;
    V top = -INFINITY - V{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
      V v;
      load(v, row + i);
      v *= scale;
      store(row + i, v);
      top = v > top ? v : top;
    }
    float most = -INFINITY;
    for (std::size_t j = 0; j < W; ++j) most = std::max(most, top[j]);
    // Tail elements are scaled in the same pass as their maximum is taken.
    for (; i < n; ++i) most = std::max(most, row[i] *= scale);
    V sums = V{};
    // Subtracting the maximum puts every exponent at 0 or below, so no term overflows; the largest
    // becomes 1, so the sum is at least 1.
    for_each_vector<W>(row, n, [&](V& v) {
      v -= most;
      exp_in_place<W>(v);
    });
    // Re-reads the row, which now holds the exponentials.
    for (i = 0; i + W <= n; i += W) {
      V v;
      load(v, row + i);
      sums += v;
    }
    float sum = sum_lanes(sums);
    for (; i < n; ++i) sum += row[i];
    const float inverse = 1.0f / sum;
    for_each_vector<W>(row, n, [&](V& v) { v *= inverse; });
  }
}

// 0.5 x (1 + erf(x / sqrt 2)) = 0.5 x + 0.5 |x| erf(|x| / sqrt 2), with erf
// after Abramowitz and Stegun 7.1.26 (absolute error under 1.5e-7).
template <int W>
[[gnu::always_inline]] inline void gelu_body(float* x, std::size_t n) {
  using V = typename Vec<W>::F;
  using I = typename Vec<W>::I;
  for_each_vector<W>(x, n, [](V& v) {
    // Clears the sign bit: |x|.
    const V magnitude = __builtin_bit_cast(V, __builtin_bit_cast(I, v) & 0x7fffffff);
    const V z = magnitude * 0.70710678118654752f;
    const V t = 1.0f / (1.0f + 0.3275911f * z);
    V poly = 1.061405429f * t - 1.453152027f;
    poly = poly * t + 1.421413741f;
    poly = poly * t - 0.284496736f;
    poly = poly * t + 0.254829592f;
    poly *= t;
    V e = -(z * z);
    exp_in_place<W>(e);
    // erf(z) ≈ 1 - poly * e^(-z^2) for z ≥ 0.
    const V erf = 1.0f - poly * e;
    v = 0.5f * v + 0.5f * magnitude * erf;
  });
}

template <int W>
[[gnu::always_inline]] inline void add_layer_norm_body(float* x, const float* y, std::size_t rows, std::size_t n,
                                                       const float* weight, const float* bias, float eps) {
  using V = typename Vec<W>::F;
  // Rows of x and y are contiguous with stride n; x receives x + y, then that sum is normalised in
  // place.
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    const float* add = y + r * n;
    V sums = V{};
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
      V v, w;
      load(v, row + i);
      load(w, add + i);
      v += w;
      store(row + i, v);
      sums += v;
    }
    float sum = sum_lanes(sums);
    // Tail elements take the residual add and enter the sum in one step.
    for (; i < n; ++i) sum += row[i] += add[i];
    const float mean = sum / static_cast<float>(n);
    V squares = V{};
    for (i = 0; i + W <= n; i += W) {
      V v;
      load(v, row + i);
      v -= mean;
      squares += v * v;
    }
    float square_sum = sum_lanes(squares);
    for (; i < n; ++i) square_sum += (row[i] - mean) * (row[i] - mean);
    // Variance divides by n, not n - 1, then adds eps before the square root.
    const float inverse = 1.0f / std::sqrt(square_sum / static_cast<float>(n) + eps);
    for (i = 0; i + W <= n; i += W) {
      V v, w, b;
      load(v, row + i);
      load(w, weight + i);
      load(b, bias + i);
      v = (v - mean) * inverse * w + b;
      store(row + i, v);
    }
    for (; i < n; ++i) row[i] = (row[i] - mean) * inverse * weight[i] + bias[i];
  }
}

// One set of entry points per variant: W floats per vector, tiles of R rows
// by NV vectors (as many accumulators as the register file holds with room
// for the operands).
#define VEXL_KERNELS(NAME, TARGET, W, R, NV)                                                                        \
  TARGET void multiply_##NAME(const Product& p, std::size_t row_begin, std::size_t row_end,                        \
                              std::size_t panel_begin, std::size_t panel_end) {                                    \
    multiply_body<W, R, NV>(p, row_begin, row_end, panel_begin, panel_end);                                        \
  }                                                                                                                \
  TARGET void softmax_##NAME(float* x, std::size_t rows, std::size_t n, std::size_t ld, float scale) {              \
    softmax_body<W>(x, rows, n, ld, scale);                                                                        \
  }                                                                                                                \
  TARGET void gelu_##NAME(float* x, std::size_t n) { gelu_body<W>(x, n); }                                         \
  TARGET void add_layer_norm_##NAME(float* x, const float* y, std::size_t rows, std::size_t n, const float* weight, \
                                    const float* bias, float eps) {                                                \
    add_layer_norm_body<W>(x, y, rows, n, weight, bias, eps);                                                      \
  }                                                                                                                \
  constexpr Kernels NAME##_kernels = {#NAME, W * NV, multiply_##NAME, softmax_##NAME, gelu_##NAME,                 \
                                      add_layer_norm_##NAME};

// No target attribute: 4-float vectors and panels 8 wide. The avx2 variant's panels are 16 wide,
// avx512's 32, so packed weights must match the variant in use.
VEXL_KERNELS(portable, , 4, 6, 2)
#if defined(__x86_64__)
// 512-bit registers, which both compilers would otherwise avoid.
#if defined(__clang__)
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl,fma"), clang::min_vector_width(512)]]
#else
#define VEXL_AVX512 [[gnu::target("avx512f,avx512vl,fma,prefer-vector-width=512")]]
#endif
VEXL_KERNELS(avx2, [[gnu::target("avx2,fma")]], 8, 6, 2)
VEXL_KERNELS(avx512, VEXL_AVX512, 16, 12, 2)
#undef VEXL_AVX512
#endif
#undef VEXL_KERNELS

}  // namespace

// Always starts with the portable variant and adds wider ones in order, so the back is the widest
// this processor runs.
std::vector<Kernels> detail::runnable() {
  std::vector<Kernels> kernels = {portable_kernels};
#if defined(__x86_64__)
  // Initialises the CPU feature data that `__builtin_cpu_supports` reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back(avx2_kernels);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) kernels.push_back(avx512_kernels);
#endif
  return kernels;
}

// Chosen once, on the first call; later calls return the same table.
const Kernels& best() {
  static const Kernels kernels = detail::runnable().back();
  return kernels;
}

}  // namespace vexl_cross_encoder::kernels
