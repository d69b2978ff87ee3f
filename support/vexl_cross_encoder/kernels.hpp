#pragma once
// The arithmetic of the cross-encoder's forward pass: matrix products over
// weights packed in panels, the row softmax of attention, GELU and the
// residual layer norm. Each runs in the widest vector unit the processor
// offers (AVX-512, AVX2 with FMA, or the portable build), chosen once at run
// time; the variants agree to float rounding (they add in other orders and
// the wide ones fuse multiply and add).

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace vexl_cross_encoder::kernels {

// Floats on whole cache lines, so that vector loads never straddle two.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t size);  // zero-filled
  float* data() noexcept { return data_.get(); }
  const float* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }

 private:
  struct Free {
    void operator()(float* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t size_ = 0;
};

// The right operand of a product, b[depth][cols], as panels of `width`
// columns, each depth x width floats in row order; columns past `cols` are 0.
struct Panels {
  const float* data = nullptr;
  std::size_t depth = 0;
  std::size_t cols = 0;
  std::size_t width = 0;
  std::size_t count() const noexcept { return (cols + width - 1) / width; }
};

// The floats `pack_*` writes for `cols` columns of `depth` rows.
std::size_t packed_size(std::size_t depth, std::size_t cols, std::size_t width);
// b[k][j] = src[j * ld + k]: a weight matrix [out][in] as written by PyTorch
// (`cols` = out, `depth` = in), or the keys of attention.
void pack_transposed(const float* src, std::size_t ld, std::size_t depth, std::size_t cols, std::size_t width,
                     float* dst);
// b[k][j] = src[k * ld + j]: the values of attention.
void pack_rows(const float* src, std::size_t ld, std::size_t depth, std::size_t cols, std::size_t width, float* dst);

// c[i][j] = bias[j] + sum over k of a[i * lda + k] * b[k][j], for rows
// [row_begin, row_end) and the columns of panels [panel_begin, panel_end);
// no bias adds nothing. Columns past `b.cols` are left alone.
struct Product {
  const float* a = nullptr;
  std::size_t lda = 0;
  Panels b = {};
  const float* bias = nullptr;  // b.cols floats, or null
  float* c = nullptr;
  std::size_t ldc = 0;
};

struct Kernels {
  std::string_view name;
  std::size_t width;  // the columns of one panel
  void (*multiply)(const Product& p, std::size_t row_begin, std::size_t row_end, std::size_t panel_begin,
                   std::size_t panel_end);
  // Each of `rows` rows of `n` floats, `ld` apart: softmax(scale * row).
  void (*softmax)(float* x, std::size_t rows, std::size_t n, std::size_t ld, float scale);
  // The erf form of GELU, in place.
  void (*gelu)(float* x, std::size_t n);
  // x = layer_norm(x + y) over each of `rows` rows of `n` floats.
  void (*add_layer_norm)(float* x, const float* y, std::size_t rows, std::size_t n, const float* weight,
                         const float* bias, float eps);
};

// The widest variant this processor runs, chosen on first use.
const Kernels& best();

namespace detail {
// Every variant this processor can run, the portable one first; for tests.
std::vector<Kernels> runnable();
}  // namespace detail

}  // namespace vexl_cross_encoder::kernels
