#pragma once
// A fast hash of byte strings for in-memory tables (not for anything stored
// or shared: the values may change between versions). Sixteen bytes a step,
// where Boost's string hash takes one.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vexl_core {

namespace detail {

inline std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

__extension__ using HashProduct = unsigned __int128;

// The 128-bit product of `a` and `b`, folded to 64 bits.
inline std::uint64_t hash_mix(std::uint64_t a, std::uint64_t b) {
  const HashProduct product = static_cast<HashProduct>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t hash_k0 = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t hash_k1 = 0xC2B2AE3D27D4EB4FULL;

}  // namespace detail

// The first and last eight bytes of a string of 8 bytes or more (overlapping),
// the first and last four in each word for 4 to 7, or three sampled bytes
// below: with the length, they determine a string of up to 16 bytes.
struct StringWords {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};

inline StringWords string_words(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 4) {
    // Four-byte loads at offsets worked out without a branch on the length,
    // which ids of mixed lengths would mispredict; from 8 bytes on, the same
    // words as two eight-byte loads.
    const std::size_t third = (n - 8) & (0 - static_cast<std::size_t>(n >= 8));
    const std::size_t second = n - 4 - third;
    return {detail::load32(p) | detail::load32(p + second) << 32,
            detail::load32(p + third) | detail::load32(p + n - 4) << 32};
  }
  if (n == 0) return {};
  return {std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
              std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1]),
          0};
}

// The hash of `s` given its `words` (the words of its first and last bytes).
inline std::uint64_t string_hash(std::string_view s, StringWords words) {
  using detail::hash_k0, detail::hash_k1, detail::hash_mix, detail::load64;
  std::uint64_t hash = hash_mix(words.head ^ hash_k0, words.tail ^ hash_k1 ^ s.size());
  // The bytes between the first and the last eight, sixteen at a time.
  const char* p = s.data();
  std::size_t i = 8;
  for (; i + 24 <= s.size(); i += 16) hash = hash_mix(hash ^ load64(p + i), load64(p + i + 8) ^ hash_k1);
  for (; i + 8 < s.size(); i += 8) hash = hash_mix(hash ^ load64(p + i), hash_k1);
  return hash;
}

inline std::uint64_t string_hash(std::string_view s) { return string_hash(s, string_words(s)); }

// For hash tables keyed by strings or views of them.
struct StringHash {
  using is_transparent = void;
  using is_avalanching = void;
  std::size_t operator()(std::string_view s) const noexcept { return string_hash(s); }
};

}  // namespace vexl_core
