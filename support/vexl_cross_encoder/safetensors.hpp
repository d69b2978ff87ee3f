#pragma once
// A reader of safetensors files (model weights), checked before use.
//
// The file is outside input: every size and offset is checked before any
// byte is read from it. The 8-byte header length must lie within the file
// and under `max_header_size`; the JSON header maps tensor names to
// {"dtype", "shape", "data_offsets"} ("__metadata__", a map of strings, is
// allowed); each tensor's shape product, computed without overflow, times
// its element size must equal its byte range, and the ranges must lie inside
// the data and not overlap. F32, F16 and BF16 are read, as float. Errors are
// `vexl_core::ValueError`s naming the file and, where one is at fault, the
// tensor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vexl_cross_encoder {

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major
};

class Safetensors {
 public:
  // The largest JSON header read (as the reference reader's limit).
  static constexpr std::uint64_t max_header_size = 100'000'000;

  // Reads and checks the whole file; raises `vexl_core::ValueError` naming
  // it when it is missing, unreadable or malformed.
  static Safetensors load(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }
  bool contains(const std::string& name) const { return tensors_.contains(name); }
  // Raises `vexl_core::KeyError` naming the file and the tensor.
  const Tensor& at(const std::string& name) const;
  const std::map<std::string, Tensor>& tensors() const noexcept { return tensors_; }
  const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, Tensor> tensors_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace vexl_cross_encoder
