/*
 * Tests `Safetensors::load` against files that each test writes itself. One test loads a
 * well-formed file holding F32, F16, BF16 and empty tensors plus metadata. The other walks a table
 * of malformed files, and each error must name both the file and the fault. The fixture gives
 * every test case a temporary directory. Its two `write` helpers lay out the bytes by hand (8-byte
 * length, JSON header, data), so a test can declare a length that disagrees with the real header.
 */
#include "vexl_cross_encoder/safetensors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_cross_encoder {
namespace {

namespace fs = std::filesystem;

// A file of its own per test case, removed with the fixture.
class SafetensorsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel test binaries and separate test cases out of each
    // other's directory. `create_directories` does not fail when a leftover directory of that name
    // is already there.
    dir_ = fs::temp_directory_path() /
           ("vexl_safetensors_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // `remove_all` deletes the directory and every file written into it, whether or not the test
  // passed.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to `load`.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The 8-byte little-endian length, the header, then the data.
  fs::path write(const std::string& name, const nlohmann::json& header, const std::string& data,
                 std::uint64_t declared_size = std::numeric_limits<std::uint64_t>::max()) {
    const std::string text = header.dump();
    // The maximum `uint64` is the default and means "the real header length". Any other value is
    // written as the declared length. That is how the cases with a header past the end (1000, more
    // than header and data together) and over the cap (2^62) are built.
    const std::uint64_t size = declared_size == std::numeric_limits<std::uint64_t>::max() ? text.size() : declared_size;
    std::string bytes;
    // Byte i holds bits 8i to 8i+7, lowest byte first. A length of 5 becomes the byte 05 followed
    // by seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return write(name, bytes + text + data);
  }

  fs::path dir_;
};

std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // `bit_cast` copies the float's bit pattern without any conversion, so values round-trip
    // exactly and can be compared with `EXPECT_EQ`.
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    // Stores the four bytes lowest first, which makes them little-endian whatever the host's byte
    // order.
    for (int b = 0; b < 4; ++b) out[4 * i + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::string u16_bytes(const std::vector<std::uint16_t>& values) {
  std::string out;
  for (auto v : values) {
    // Low byte then high byte: the little-endian order in which F16 and BF16 values sit in the
    // data.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

nlohmann::json entry(const std::string& dtype, const std::vector<std::uint64_t>& shape, std::uint64_t begin,
                     std::uint64_t end) {
  // One header record. The offsets count from the start of the data section, not from the start of
  // the file.
  return {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
}

TEST_F(SafetensorsTest, ReadsF32F16AndBf16AsFloat) {
  // F16: 1.0, -2.0, 0.5, a subnormal (2^-24); BF16: 1.0, -3.0.
  const std::string data = f32_bytes({1.5f, -2.25f, 0.0f, 3.0f, 4.0f, 5.0f}) +
                           u16_bytes({0x3C00, 0xC000, 0x3800, 0x0001}) + u16_bytes({0x3F80, 0xC040});
  // The ranges chain end to start: 24 bytes for the 2x3 F32 tensor (6 x 4), 8 for four F16 values
  // and 4 for two BF16 values. The zero-element shape {0, 5} has the empty range [36, 36] and must
  // still load.
  const auto path = write("ok.safetensors",
                          {{"__metadata__", {{"format", "pt"}}},
                           {"w", entry("F32", {2, 3}, 0, 24)},
                           {"h", entry("F16", {4}, 24, 32)},
                           {"b", entry("BF16", {1, 2}, 32, 36)},
                           {"empty", entry("F32", {0, 5}, 36, 36)}},
                          data);
  const auto file = Safetensors::load(path);
  EXPECT_EQ(file.metadata().at("format"), "pt");
  EXPECT_EQ(file.at("w").shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(file.at("w").values, (std::vector<float>{1.5f, -2.25f, 0.0f, 3.0f, 4.0f, 5.0f}));
  // Floats are compared exactly, so the F16 subnormal must come back at its full value and not be
  // flushed to zero.
  EXPECT_EQ(file.at("h").values, (std::vector<float>{1.0f, -2.0f, 0.5f, 5.9604645e-08f}));
  EXPECT_EQ(file.at("b").values, (std::vector<float>{1.0f, -3.0f}));
  EXPECT_TRUE(file.at("empty").values.empty());
  // A missing name must raise `KeyError`, not `ValueError`, and its message must carry both the
  // tensor name and the file path.
  try {
    (void)file.at("missing");
    ADD_FAILURE() << "found a missing tensor";
  } catch (const vexl_core::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
  }
}

TEST_F(SafetensorsTest, MalformedFilesGiveClearErrorsNamingFileAndTensor) {
  const std::string eight = f32_bytes({1, 2});
  struct Case {
    std::string name;
    fs::path path;
    std::string expected;  // in the message, besides the file name
  };
  // 2^40 cubed is 2^120, so the shape product itself overflows. The later case with one dimension
  // of 2^62 fits in 64 bits, but 2^62 times 4 bytes is 2^64, so only the byte size overflows.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  // Every case gets a file of its own, and the missing file's path is never written. The
  // reversed-offsets case uses shape {0}, which needs no bytes, so only the offset order can be at
  // fault. In the overlap case, b's range [4, 8] lies inside a's range [0, 8].
  const std::vector<Case> cases = {
      {"truncated", write("truncated", std::string("\x05\x00\x00", 3)), "shorter than the 8-byte header length"},
      {"header past the end", write("past", {{"w", entry("F32", {2}, 0, 8)}}, eight, 1000), "runs past the end"},
      {"header over the cap", write("cap", {{"w", entry("F32", {2}, 0, 8)}}, eight, std::uint64_t{1} << 62),
       "more than the"},
      {"header not JSON", write("notjson", std::string("\x03\0\0\0\0\0\0\0{x}", 11)), "header is not JSON"},
      {"header not an object", write("array", nlohmann::json::array({1, 2}), ""), "not a JSON object"},
      {"offsets outside the data", write("outside", {{"w", entry("F32", {4}, 0, 16)}}, eight),
       "tensor 'w': data_offsets [0, 16] lie outside"},
      {"offsets reversed", write("reversed", {{"w", entry("F32", {0}, 8, 0)}}, eight), "tensor 'w': data_offsets"},
      {"overlapping", write("overlap", {{"a", entry("F32", {2}, 0, 8)}, {"b", entry("F32", {1}, 4, 8)}}, eight),
       "tensor 'b': data overlaps tensor 'a'"},
      {"size differs from shape", write("size", {{"w", entry("F32", {3}, 0, 8)}}, eight),
       "tensor 'w': shape needs 3 elements"},
      {"unknown dtype", write("dtype", {{"w", entry("I64", {1}, 0, 8)}}, eight), "tensor 'w': dtype 'I64'"},
      {"overflowing shape", write("overflow", {{"w", entry("F32", {huge, huge, huge}, 0, 8)}}, eight),
       "tensor 'w': shape product overflows"},
      {"product times width overflows", write("wide", {{"w", entry("F32", {std::uint64_t{1} << 62}, 0, 8)}}, eight),
       "tensor 'w': shape needs"},
      {"negative dimension", write("negative", {{"w", {{"dtype", "F32"}, {"shape", {-1}}, {"data_offsets", {0, 8}}}}},
                                   eight),
       "tensor 'w': shape holds"},
      {"bad metadata", write("metadata", {{"__metadata__", {{"k", 1}}}}, ""), "'__metadata__' value of 'k'"},
      {"missing file", dir_ / "absent.safetensors", "Cannot read"},
  };
  // A file that loads is reported by its case name, and the loop still runs the remaining cases.
  for (const auto& c : cases) {
    try {
      (void)Safetensors::load(c.path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const vexl_core::ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.expected), std::string::npos) << c.name << ": " << what;
      // The path must appear in every message, including the one for the unreadable, missing file.
      EXPECT_NE(what.find(c.path.string()), std::string::npos) << c.name << ": " << what;
    }
  }
}

}  // namespace
}  // namespace vexl_cross_encoder
