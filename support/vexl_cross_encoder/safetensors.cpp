/*
 * Parses a safetensors file held whole in memory. The file starts with an 8-byte little-endian
 * header length, then a JSON header, then the raw tensor data. The load function reads the file
 * and hands its bytes to Reader. Reader validates each header entry, converts F32, F16 and BF16
 * data to float vectors, and finally rejects tensors whose byte ranges overlap. The result is a
 * name-to-tensor map plus string metadata, and unknown names are looked up with a KeyError.
 */
#include "vexl_cross_encoder/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <string_view>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_cross_encoder {

namespace {

enum class DType { f32, f16, bf16 };

// F16 and BF16 both take two bytes per element.
std::size_t element_size(DType type) { return type == DType::f32 ? 4 : 2; }

// This widens IEEE half precision to float. Half has a 5-bit exponent with bias 15 and a 10-bit
// mantissa; float has an 8-bit exponent with bias 127 and a 23-bit mantissa.
float from_f16(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0x1F) {  // infinity or NaN
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Normal numbers rebias the exponent by 127 − 15 = 112 and move the mantissa to the top of
    // float's 23 bits. For example, 0x3C00 (1.0) has exponent 15, which becomes 127 and gives
    // 0x3F800000.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {  // subnormal: normalise
    // A subnormal half is shifted until its leading bit reaches the implicit-one position (0x400),
    // lowering the exponent once per shift. For the smallest, mantissa 1, ten shifts leave an
    // exponent of 103, which is 2^(103−127) = 2^-24.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  } else {
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

std::uint64_t read_le64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  // The value is assembled from the last byte down, so bytes[0] ends up least significant
  // regardless of the host's byte order.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

struct Parts {
  std::map<std::string, Tensor> tensors;
  std::map<std::string, std::string> metadata;
};

class Reader {
 public:
  Reader(std::filesystem::path path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw vexl_core::ValueError(fmt::format("Invalid safetensors file '{}': {}", path_.string(), what));
  }
  [[noreturn]] void fail(const std::string& tensor, const std::string& what) const {
    fail(fmt::format("tensor '{}': {}", tensor, what));
  }

  Parts read() {
    // The 8-byte length must be present before anything else can be read.
    if (bytes_.size() < 8) fail(fmt::format("{} bytes, shorter than the 8-byte header length", bytes_.size()));
    const std::uint64_t header_size = read_le64(reinterpret_cast<const unsigned char*>(bytes_.data()));
    if (header_size > Safetensors::max_header_size) {
      fail(fmt::format("header of {} bytes, more than the {} allowed", header_size, Safetensors::max_header_size));
    }
    // Since size ≥ 8 was checked above, bytes_.size() − 8 cannot wrap, and the comparison avoids
    // adding to a header_size that could overflow.
    if (header_size > bytes_.size() - 8) {
      fail(fmt::format("header of {} bytes runs past the end of the file ({} bytes)", header_size, bytes_.size()));
    }
    nlohmann::json header;
    try {
      header = nlohmann::json::parse(std::string_view(bytes_).substr(8, header_size));
    } catch (const nlohmann::json::exception& e) {
      fail(fmt::format("header is not JSON ({})", e.what()));
    }
    if (!header.is_object()) fail("header is not a JSON object");
    // data_offsets count from data_start, the first byte after the header.
    const std::size_t data_start = 8 + header_size;
    const std::size_t data_size = bytes_.size() - data_start;

    Parts parts;
    std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::string>>> ranges;
    // `__metadata__` is the only non-tensor key, and all its values must be strings. Every other
    // key is a tensor.
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") {
        if (!entry.is_object()) fail("'__metadata__' is not an object");
        for (const auto& [key, value] : entry.items()) {
          if (!value.is_string()) fail(fmt::format("'__metadata__' value of '{}' is not a string", key));
          parts.metadata.emplace(key, value.get<std::string>());
        }
        continue;
      }
      auto [tensor, begin, end] = describe(name, entry, data_size);
      ranges.push_back({begin, {end, name}});
      // `convert` receives an absolute position in bytes_. `describe` has already guaranteed end ≤
      // data_size, so every read stays inside the buffer.
      tensor.values = convert(name, entry["dtype"].get<std::string>(), data_start + begin, end - begin);
      parts.tensors.emplace(name, std::move(tensor));
    }
    // Sorting by start offset lets each range be compared with its predecessor only. A range that
    // starts before the previous one ends is an overlap. Gaps between tensors are not checked.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first < ranges[i - 1].second.first) {
        fail(ranges[i].second.second, fmt::format("data overlaps tensor '{}'", ranges[i - 1].second.second));
      }
    }
    return parts;
  }

 private:
  struct Described {
    Tensor tensor;
    std::uint64_t begin;
    std::uint64_t end;
  };

  // This validates one entry and returns its shape with its byte range, leaving values empty for
  // `convert` to fill.
  Described describe(const std::string& name, const nlohmann::json& entry, std::size_t data_size) const {
    if (!entry.is_object()) fail(name, "entry is not an object");
    if (!entry.contains("dtype") || !entry["dtype"].is_string()) fail(name, "no dtype");
    const auto dtype = dtype_of(name, entry["dtype"].get<std::string>());
    if (!entry.contains("shape") || !entry["shape"].is_array()) fail(name, "no shape list");
    if (!entry.contains("data_offsets") || !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2 ||
        !entry["data_offsets"][0].is_number_unsigned() || !entry["data_offsets"][1].is_number_unsigned()) {
      fail(name, "data_offsets is not a pair of non-negative integers");
    }
    Described out{{}, entry["data_offsets"][0].get<std::uint64_t>(), entry["data_offsets"][1].get<std::uint64_t>()};
    if (out.begin > out.end || out.end > data_size) {
      fail(name, fmt::format("data_offsets [{}, {}] lie outside the {} bytes of data", out.begin, out.end, data_size));
    }
    std::uint64_t count = 1;
    for (const auto& dimension : entry["shape"]) {
      if (!dimension.is_number_unsigned()) fail(name, "shape holds something other than a non-negative integer");
      const auto size = dimension.get<std::uint64_t>();
      // Each dimension must fit in int64_t, the element type of Tensor::shape. The division test
      // stops the element count from wrapping before it is multiplied.
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size)) {
        fail(name, "shape product overflows");
      }
      count *= size;
      out.tensor.shape.push_back(static_cast<std::int64_t>(size));
    }
    const auto width = element_size(dtype);
    // The byte length must match the shape exactly. For example, shape [30, 32] in F16 is 960
    // elements × 2 = 1920 bytes, so end − begin must be 1920.
    if (count > std::numeric_limits<std::uint64_t>::max() / width || count * width != out.end - out.begin) {
      fail(name, fmt::format("shape needs {} elements of {} bytes, but data_offsets hold {} bytes", count, width,
                             out.end - out.begin));
    }
    return out;
  }

  DType dtype_of(const std::string& name, const std::string& dtype) const {
    if (dtype == "F32") return DType::f32;
    if (dtype == "F16") return DType::f16;
    if (dtype == "BF16") return DType::bf16;
    // `fail` does not return, so no value is needed after it.
    fail(name, fmt::format("dtype '{}' is not supported (F32, F16, BF16)", dtype));
  }

  std::vector<float> convert(const std::string& name, const std::string& dtype_name, std::size_t at,
                             std::size_t size) const {
    const auto dtype = dtype_of(name, dtype_name);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data()) + at;
    std::vector<float> values(size / element_size(dtype));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (dtype == DType::f32) {
        std::uint32_t bits = 0;
        // F32 is read as little-endian from single bytes, so neither the host's byte order nor the
        // alignment of `at` matters.
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | data[4 * i + static_cast<std::size_t>(b)];
        values[i] = std::bit_cast<float>(bits);
      } else {
        const auto half = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // BF16 is the top half of a float, so shifting its bits up by 16 gives the float directly.
        values[i] = dtype == DType::f16 ? from_f16(half) : std::bit_cast<float>(static_cast<std::uint32_t>(half) << 16);
      }
    }
    return values;
  }

  std::filesystem::path path_;
  std::string bytes_;
};

}  // namespace

Safetensors Safetensors::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vexl_core::ValueError(fmt::format("Cannot read the safetensors file '{}'", path.string()));
  // The whole file is read into memory, because Reader parses from one contiguous buffer.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw vexl_core::ValueError(fmt::format("Cannot read the safetensors file '{}'", path.string()));
  // Reader takes the bytes by move and returns tensors that own their converted floats, so the
  // buffer is dropped once load returns.
  auto parts = Reader(path, std::move(bytes)).read();
  Safetensors out;
  out.path_ = path;
  out.tensors_ = std::move(parts.tensors);
  out.metadata_ = std::move(parts.metadata);
  return out;
}

const Tensor& Safetensors::at(const std::string& name) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) {
    // A missing name throws KeyError rather than ValueError, which separates a bad file from an
    // absent tensor.
    throw vexl_core::KeyError(fmt::format("The safetensors file '{}' has no tensor '{}'", path_.string(), name));
  }
  return found->second;
}

}  // namespace vexl_cross_encoder
