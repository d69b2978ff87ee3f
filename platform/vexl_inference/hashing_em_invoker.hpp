#pragma once
// A deterministic local embedding that needs no model file.
//
// Each text becomes a bag of hashed features (its words, its word pairs and
// the character n-grams of each word) folded into a fixed number of signed
// buckets, then scaled to unit length. Texts that share words or word pieces
// get a high cosine similarity; the same text always gives the same vector on
// every machine. It embeds text only.
//
// Without a vocabulary there are no word frequencies to discount common
// words by; a short list of English function words is left out instead.

#include <cstddef>
#include <string_view>
#include <vector>

#include "vexl_inference/em_invoker.hpp"

namespace vexl_inference {

struct HashingEMInvokerOptions {
  std::size_t dimensions = 1024;
  // Character n-grams of each word, counted in code points, on the word
  // framed as "<word>".
  std::size_t min_char_ngram = 3;
  std::size_t max_char_ngram = 4;
  double word_weight = 1.0;
  double word_pair_weight = 0.5;
  // Shared by all n-grams of one word, so long words do not outweigh short ones.
  double char_ngram_weight = 1.0;
  // Leaves out common English function words ("the", "how", "my", ...),
  // which would otherwise make unrelated texts look alike.
  bool skip_stop_words = true;
};

class HashingEMInvoker : public BaseEMInvoker {
 public:
  // Raises `InvokerValueError` for zero dimensions, an empty or reversed
  // n-gram range, or a negative weight.
  explicit HashingEMInvoker(HashingEMInvokerOptions options = {});

  std::size_t dimensions() const noexcept { return options_.dimensions; }

  // The same vector `invoke` gives, computed at once.
  Vector embed(std::string_view text) const;

 protected:
  vexl_core::awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override;

 private:
  void add_feature(Vector& out, std::string_view kind, std::string_view feature, double weight) const;

  HashingEMInvokerOptions options_;
};

}  // namespace vexl_inference
