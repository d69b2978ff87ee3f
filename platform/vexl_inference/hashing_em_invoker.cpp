/*
 * Turns text into a fixed-length vector of unit length by hashing its features into signed
 * buckets, with no model file or network call. `embed` splits the text into word tokens and may
 * drop stop words. For each word it adds the word itself, the pair it forms with the next word,
 * and the character n-grams of the word framed in angle brackets. Each feature goes through
 * `add_feature`, which hashes the feature kind and text to pick a bucket and a sign. The
 * constructor checks the options first, so `embed` can rely on a nonzero dimension count and a
 * non-empty n-gram range; `_invoke` only runs `embed` over a batch.
 */
#include "vexl_inference/hashing_em_invoker.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/text_tokens.hpp"

namespace vexl_inference {

namespace {

// FNV-1a: stable across platforms and runs, unlike std::hash.
std::uint64_t fnv1a(std::string_view kind, std::string_view feature) {
  // Starting from the offset basis and multiplying by the prime after each XOR is the 64-bit
  // FNV-1a scheme; the hash is unsigned, so the multiply wraps modulo 2^64 instead of overflowing.
  std::uint64_t hash = 14695981039346656037ULL;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  };
  mix(kind);
  // Hashing the kind first keeps the word "bread" and an n-gram with the same bytes in different
  // buckets; the separator byte keeps the kind's bytes from running into the feature's.
  mix("\x1f");
  mix(feature);
  return hash;
}

// Byte offsets of the code points of a valid UTF-8 string, plus its end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits, and every other byte starts a code
    // point. For example, "<é>" is the bytes '<', 0xC3, 0xA9, '>', so it gives offsets 0, 1 and 3,
    // then the end 4.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  // With the end offset appended, `offsets[start + n]` can close the last piece, and
  // `offsets.size() - 1` is the code point count.
  offsets.push_back(text.size());
  return offsets;
}

bool is_stop_word(std::string_view word) {
  // The set is built once, on the first call. Its views point at string literals, which live for
  // the whole program. The lookup is an exact byte match.
  static const std::unordered_set<std::string_view> words{
      "a",     "about", "after",  "again", "all",   "also",  "am",    "an",    "and",   "any",   "are",  "as",
      "at",    "be",    "been",   "being", "but",   "by",    "can",   "could", "did",   "do",    "does", "doing",
      "for",   "from",  "had",    "has",   "have",  "having", "he",   "her",   "here",  "hers",  "him",  "his",
      "how",   "i",     "if",     "in",    "into",  "is",    "it",    "its",   "just",  "me",    "more", "most",
      "my",    "no",    "nor",    "not",   "of",    "off",   "on",    "once",  "only",  "or",    "other", "our",
      "out",   "own",   "same",   "she",   "should", "so",   "some",  "such",  "than",  "that",  "the",  "their",
      "them",  "then",  "there",  "these", "they",  "this",  "those", "to",    "too",   "up",    "very", "was",
      "we",    "were",  "what",   "when",  "where", "which", "while", "who",   "whom",  "why",   "will", "with",
      "would", "you",   "your",   "yours"};
  return words.count(word) != 0;
}

}  // namespace

HashingEMInvoker::HashingEMInvoker(HashingEMInvokerOptions options) : options_(options) {
  if (options_.dimensions == 0) {
    throw InvokerValueError("The embedding needs at least one dimension. Pass a positive dimension count and retry.");
  }
  // A minimum of 0 would allow empty n-grams. A minimum above the maximum would leave `embed` with
  // no n-gram lengths to loop over.
  if (options_.min_char_ngram == 0 || options_.min_char_ngram > options_.max_char_ngram) {
    throw InvokerValueError(
        "The character n-gram range is empty. Pass a minimum of at least 1 that is not above the maximum and "
        "retry.");
  }
  // Writing `!(w >= 0)` also rejects NaN, because every comparison with NaN is false.
  if (!(options_.word_weight >= 0) || !(options_.word_pair_weight >= 0) || !(options_.char_ngram_weight >= 0)) {
    throw InvokerValueError("The feature weights must not be negative. Pass weights of zero or more and retry.");
  }
}

void HashingEMInvoker::add_feature(Vector& out, std::string_view kind, std::string_view feature,
                                   double weight) const {
  auto hash = fnv1a(kind, feature);
  // The bucket comes from the hash modulo the dimension count, and the sign comes from its top
  // bit, so one hash decides both.
  auto bucket = static_cast<std::size_t>(hash % options_.dimensions);
  // The sign keeps colliding features from always adding up.
  double sign = (hash >> 63) != 0 ? -1.0 : 1.0;
  out[bucket] += static_cast<float>(sign * weight);
}

Vector HashingEMInvoker::embed(std::string_view text) const {
  Vector out(options_.dimensions, 0.0F);
  auto words = word_tokens(text);
  if (options_.skip_stop_words) {
    // The stop words are removed before the loop, so pairs form between the words that remain:
    // "feed a sourdough" gives the pair "feed sourdough".
    std::erase_if(words, [](const std::string& word) { return is_stop_word(word); });
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    if (options_.word_weight > 0) add_feature(out, "w", word, options_.word_weight);
    if (options_.word_pair_weight > 0 && i + 1 < words.size()) {
      add_feature(out, "p", word + ' ' + words[i + 1], options_.word_pair_weight);
    }
    // This skips only the n-grams; the word and pair features of this word are already added.
    if (options_.char_ngram_weight <= 0) continue;
    std::string framed = '<' + word + '>';
    auto offsets = code_point_offsets(framed);
    // The length counts code points and includes the two frame characters. For "bread", "<bread>"
    // has length 7, so with n from 3 to 4 the count is 5 + 4 = 9, and each n-gram gets weight 1/9.
    std::size_t length = offsets.size() - 1;
    std::size_t count = 0;
    for (std::size_t n = options_.min_char_ngram; n <= options_.max_char_ngram && n <= length; ++n) {
      count += length - n + 1;
    }
    // The count is 0 when the minimum exceeds the framed length, for example a minimum of 5 for
    // "<a>" (3 code points); skipping avoids dividing by zero.
    if (count == 0) continue;
    double each = options_.char_ngram_weight / static_cast<double>(count);
    for (std::size_t n = options_.min_char_ngram; n <= options_.max_char_ngram && n <= length; ++n) {
      for (std::size_t start = 0; start + n <= length; ++start) {
        auto piece = std::string_view(framed).substr(offsets[start], offsets[start + n] - offsets[start]);
        add_feature(out, "c", piece, each);
      }
    }
  }
  double norm = 0;
  for (float v : out) norm += static_cast<double>(v) * v;
  // The norm is zero only when every bucket is zero, as for a text of stop words only. Such a
  // vector stays all zeros instead of being divided by zero.
  if (norm > 0) {
    auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : out) v *= scale;
  }
  return out;
}

vexl_core::awaitable<std::vector<Vector>> HashingEMInvoker::_invoke(std::vector<EMContent> contents) {
  std::vector<Vector> vectors;
  vectors.reserve(contents.size());
  // Each content gives one vector, in input order, by the same `embed` used directly.
  for (const auto& content : contents) vectors.push_back(embed(content.text()));
  co_return vectors;
}

}  // namespace vexl_inference
