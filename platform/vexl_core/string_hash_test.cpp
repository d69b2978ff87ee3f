#include "vexl_core/string_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vexl_core {
namespace {

bool operator==(StringWords a, StringWords b) { return a.head == b.head && a.tail == b.tail; }

// Tables compare ids of up to 16 bytes by their words and length alone, so
// any two such strings of one length must differ in their words.
TEST(StringWords, TellApartStringsOfUpTo16BytesThatDifferInAnyByte) {
  for (std::size_t n = 1; n <= 16; ++n) {
    const std::string base(n, 'a');
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = base;
      other[at] = 'b';
      EXPECT_FALSE(string_words(base) == string_words(other)) << "length " << n << ", byte " << at;
    }
  }
}

// Words are read in place, whatever the string's alignment and wherever its
// end falls; eight bytes and more give the two overlapping eight-byte words.
TEST(StringWords, EightBytesAndMoreAreTheFirstAndLastEight) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 8; offset + n <= text.size(); ++n) {
      const std::string_view s(text.data() + offset, n);
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
      const auto words = string_words(s);
      EXPECT_EQ(words.head, head) << s;
      EXPECT_EQ(words.tail, tail) << s;
    }
  }
}

TEST(StringHash, EqualStringsHashAlikeWhereverTheyLie) {
  const std::string a = "doc-1234-extra-long-identifier";
  const std::string b = "xx" + a;
  for (std::size_t n = 0; n <= a.size(); ++n) {
    EXPECT_EQ(string_hash(std::string_view(a).substr(0, n)), string_hash(std::string_view(b).substr(2, n))) << n;
  }
}

}  // namespace
}  // namespace vexl_core
