#pragma once
// The word tokens that the local embedding and the in-memory store's
// fulltext search share, so that both see the same words.

#include <string>
#include <string_view>
#include <vector>

namespace vexl_inference {

// Case-folded word tokens of `text`: the text is folded (NFKC, case folding,
// accents removed), then split into runs of letters and digits. Each CJK
// ideograph or kana is a token of its own, since those scripts do not put
// spaces between words. Bytes that are not valid UTF-8 separate tokens.
std::vector<std::string> word_tokens(std::string_view text);

}  // namespace vexl_inference
