#pragma once
// A tolerant JSON reader for text that language models and services write:
// JSON wrapped in prose or code fences, cut short, or written loosely.
//
// `loads(text)` reads strict JSON exactly as nlohmann's strict parser does,
// blank text as the empty string "", and anything else through `repair`.
//
// `repair(text)` reads the first value it finds and ignores the text after it:
//   - prose and code fences before the first `[` or `{` are skipped; text with
//     no bracket may hold one string, number or literal at its start;
//   - missing, repeated and trailing commas are mended;
//   - strings may be single-quoted, keys unquoted, and string values unquoted
//     (they run to the next `,`, `]`, `}` or line end);
//   - `//` and `/* */` comments are skipped; `True`, `False` and `None` read
//     as true, false and null; `+1`, `.5` and `1.` read as numbers;
//   - a string, array or object left open is closed at the end of the text; a
//     key without a value reads as "";
//   - an escape JSON does not know is kept as written; a lone surrogate escape
//     becomes U+FFFD; control characters inside strings are kept.
// On strict JSON it gives the strict reading too.
//
// Both raise `JSONDecodeError` for text that is not valid UTF-8, for arrays and
// objects nested deeper than `MAX_DEPTH`, and for text that holds no readable
// value. Time and memory grow linearly with the length of the text.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_json {

inline constexpr std::size_t MAX_DEPTH = 1000;

// Text that cannot be read as JSON; `position` is the byte offset of the fault.
class JSONDecodeError : public virtual vexl_core::ValueError {
 public:
  JSONDecodeError(std::string message, std::size_t position)
      : vexl_core::Error(std::move(message)), position_(position) {}

  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

nlohmann::ordered_json loads(std::string_view text);

// The repairing reader alone, without the strict attempt first.
nlohmann::ordered_json repair(std::string_view text);

}  // namespace vexl_json
