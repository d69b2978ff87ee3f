/*
 * Reads JSON in two passes. loads first tries nlohmann's strict SAX parser with StrictBuilder, and
 * only if that fails hands the text to repair, which checks UTF-8 and runs the recursive Scanner.
 * Both readers build objects through ObjectBuilder, so a repeated key keeps its last value at the
 * first key's position either way. StrictBuilder tracks open containers on a frame stack, while
 * Scanner passes depth down its recursion. Both stop at MAX_DEPTH: the builder fails quietly so
 * that Scanner raises the error with a byte position. The number and literal helpers serve
 * Scanner's bare tokens.
 */
#include "vexl_json/tolerant_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vexl_json {
namespace {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;
using Array = Json::array_t;

// Inserts members with the strict parser's rule for a repeated key (the last
// value, at the place of the first) in linear time: the ordered map searches
// linearly, so larger objects get a hash index of their own.
class ObjectBuilder {
 public:
  // ordered_map is built on a vector of key/value pairs; the builder writes into that vector
  // directly, so the object must outlive the builder and not change elsewhere meanwhile.
  explicit ObjectBuilder(Object& object) : items_(&static_cast<Object::Container&>(object)) {}

  // Returns the member's value for key, appending a null member when the key is new. Below 16
  // members it scans. From then on it builds the index once from the current items and updates it
  // for each new key.
  Json& slot(std::string&& key) {
    auto& items = *items_;
    if (items.size() < kIndexFrom) {
      for (auto& item : items) {
        if (item.first == key) return item.second;
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(hash(items[i].first), i);
      }
      const std::size_t h = hash(key);
      auto [first, last] = index_.equal_range(h);
      for (auto it = first; it != last; ++it) {
        // The index is keyed by hash alone, so colliding entries are told apart by comparing the
        // stored key.
        if (items[it->second].first == key) return items[it->second].second;
      }
      index_.emplace(h, items.size());
    }
    // The reference is invalidated by the next appending call, since emplace_back may reallocate;
    // callers fill it before asking for another key.
    items.emplace_back(std::move(key), Json());
    return items.back().second;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  Object::Container* items_;
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

// Builds the value from the strict parser's events.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each callback returns true to go on. Returning false makes sax_parse stop and report failure,
  // which is how binary values, parse errors and excess depth reach the repairing reader.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  // The number's source text is ignored; only the parsed double is kept.
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& key) {
    // pending_ points into the current object's member vector. It stays valid while a nested value
    // is built, because that vector grows only after the nested container closes.
    pending_ = &frames_.back().object->slot(std::move(key));
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false instead of throwing, so loads falls back to
  // repair.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  // Meaningful only after a successful parse, since a failed one leaves a partial tree.
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json* node;
    std::optional<ObjectBuilder> object;
  };

  // Gives where the next value goes: the root when nothing is open, the pending member slot inside
  // an object, or a new null element appended to an array.
  Json* place() {
    if (frames_.empty()) return &root_;
    Frame& top = frames_.back();
    if (top.object) return pending_;
    auto& items = top.node->get_ref<Array&>();
    items.emplace_back();
    return &items.back();
  }
  bool put(Json&& value) {
    *place() = std::move(value);
    return true;
  }
  bool open(Json&& container) {
    // With 1000 containers already open, the next one fails.
    if (frames_.size() == MAX_DEPTH) return false;  // the repairing reader reports where
    Json* at = place();
    *at = std::move(container);
    std::optional<ObjectBuilder> object;
    // Only objects get an ObjectBuilder; an engaged one is what marks a frame as an object in
    // place().
    if (at->is_object()) object.emplace(at->get_ref<Object&>());
    frames_.push_back(Frame{at, std::move(object)});
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  Json* pending_ = nullptr;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (!is_space(c)) return false;
  }
  return true;
}

// Throws at the first ill-formed sequence, with its lead byte's offset as position. Eight-byte
// words with no high bit are skipped at once; memcpy avoids an unaligned read.
void check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // For E0, ED, F0 and F4 the second byte's range is narrowed. For example, E0 needs A0–BF, so
    // the overlong E0 80 80 is refused.
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    // Lead bytes 80–C1 and F5–FF leave length 0 and are refused. A sequence cut off by the end
    // fails the bound test before any byte past the end is read.
    bool valid = length != 0 && i + length <= n && p[i + 1] >= low && p[i + 1] <= high;
    for (std::size_t k = 2; valid && k < length; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    if (!valid) throw JSONDecodeError("Invalid UTF-8 at byte " + std::to_string(i), i);
    i += length;
  }
}

// Its only caller is unicode_escape, which passes at most U+10FFFF with surrogates already
// replaced; e.g. U+00E9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An integer with nlohmann's typing: unsigned without a sign, signed with
// one, and a double when it does not fit.
std::optional<Json> integer(std::string_view digits, bool negative) {
  std::uint64_t value = 0;
  // from_chars for an unsigned type accepts no sign, so the caller strips '-'; leading zeros are
  // accepted, so "01" reads as 1.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return Json(value);
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  if (value > kMagnitudeOfMin) return std::nullopt;
  // 2^63 is allowed because 0 - 2^63 wraps to INT64_MIN; any larger magnitude, or a uint64
  // overflow, returns nullopt and number() reads it as a double.
  return Json(static_cast<std::int64_t>(0 - value));
}

// A decimal real number; out of range it becomes an infinity or a zero, as
// the C library reads it.
std::optional<Json> real(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On a range error from_chars still consumes the match, so the end test comes first; partial
  // matches such as "1e" or "1-2" are refused.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return Json(value);
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range means far beyond 1e308 or below 1e-324, so the sign of the
  // decimal exponent of the first significant digit tells which.
  const bool negative = text.front() == '-';
  std::int64_t integer_digits = 0, leading_fraction_zeros = 0;
  bool in_fraction = false, significant = false;
  std::size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c != '0') {
      significant = true;
      if (!in_fraction) ++integer_digits;
      if (in_fraction) break;
    } else if (significant && !in_fraction) {
      ++integer_digits;
    } else if (!significant && in_fraction) {
      ++leading_fraction_zeros;
    }
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // The cap keeps a huge written exponent from overflowing int64.
    for (; i < text.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  // place is the decimal exponent of the first significant digit. "123e400" gives 2 + 400 ≥ 0, so
  // infinity. "0.00012e-400" has three leading fraction zeros, giving -4 - 400, so zero.
  const std::int64_t place = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  const double magnitude = place + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return Json(negative ? -magnitude : magnitude);
}

// A number token as nlohmann reads it, or the looser forms `+1`, `.5`, `1.`
// and `01`; nothing else.
std::optional<Json> number(std::string_view token) {
  std::string_view t = token;
  // Only one leading '+' is stripped; from_chars accepts none.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  bool digits_only = true, has_digit = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      has_digit = true;
    } else if (c == '-' && i == 0) {
      continue;
    } else if (c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+') {
      digits_only = false;
    } else {
      return std::nullopt;
    }
  }
  // A token of only signs, dots or e's is not a number, and bare() reads it as an unquoted string.
  if (!has_digit) return std::nullopt;
  const bool negative = t.front() == '-';
  if (digits_only) {
    if (auto value = integer(t.substr(negative ? 1 : 0), negative)) return value;
  }
  return real(t);
}

std::optional<Json> literal(std::string_view token) {
  // Only these exact spellings are accepted; "TRUE" is not a literal.
  if (token == "true" || token == "True") return Json(true);
  if (token == "false" || token == "False") return Json(false);
  if (token == "null" || token == "None") return Json(nullptr);
  return std::nullopt;
}

// Ends a bare token: white space, a structural character or a quote.
bool ends_token(char c) {
  return is_space(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == '\'';
}

// Recursive-descent reader with one cursor i_ into s_. Each method moves i_ past what it consumed,
// and malformed structure is skipped or closed instead of reported.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Json top() {
    skip_space();
    // Blank or comment-only text gives "".
    if (at_end()) return Json("");
    const char c = s_[i_];
    if (c == '{' || c == '[' || c == '"' || c == '\'') return value(0);
    // Everything before the first '[' or '{' anywhere after the cursor is skipped as prose, so
    // "Here: {"a":1}" reads the object.
    const std::size_t bracket = s_.find_first_of("[{", i_);
    if (bracket != std::string_view::npos) {
      i_ = bracket;
      return value(0);
    }
    // With no bracket, only a literal or number at the start counts; "Answer: 1" throws with the
    // offset of "Answer:".
    const std::string_view token = s_.substr(i_, token_end() - i_);
    if (auto v = literal(token)) return *v;
    if (auto v = number(token)) return *v;
    throw JSONDecodeError("No JSON value in the text", i_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  void skip_space() {
    for (;;) {
      while (i_ < s_.size() && is_space(s_[i_])) ++i_;
      // An unterminated comment runs to the end of text. A lone '/', or one as the last character,
      // is left for the caller.
      if (i_ + 1 >= s_.size() || s_[i_] != '/') return;
      if (s_[i_ + 1] == '/') {
        const std::size_t end = s_.find('\n', i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_[i_ + 1] == '*') {
        const std::size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::size_t token_end() const {
    std::size_t end = i_;
    while (end < s_.size() && !ends_token(s_[end])) ++end;
    return end;
  }

  // The caller has skipped white space and stands on a value's first character.
  Json value(std::size_t depth) {
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
      case '\'':
        return Json(quoted());
      default:
        return bare();
    }
  }

  void enter(std::size_t depth) const {
    // The outermost container is depth 1, so the 1001st nested bracket throws; the position is
    // that bracket's, since i_ has not moved yet.
    if (depth > MAX_DEPTH) {
      throw JSONDecodeError(
          "Nesting deeper than " + std::to_string(MAX_DEPTH) + " levels at byte " + std::to_string(i_), i_);
    }
  }

  static bool ends_value(char c) { return c == ',' || c == '}' || c == ']'; }

  Json object(std::size_t depth) {
    enter(depth);
    ++i_;
    Json result = Json::object();
    ObjectBuilder members(result.get_ref<Object&>());
    for (;;) {
      skip_space();
      if (at_end()) return result;
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return result;
      }
      // Returning without consuming ']' lets the enclosing array close on it.
      if (c == ']') return result;  // left for the enclosing array
      if (c == ',') {
        ++i_;
        continue;
      }
      if (c == '{' || c == '[') {  // a value without a key
        // Read only to move past it; the value is discarded.
        value(depth);
        continue;
      }
      std::string key = c == '"' || c == '\'' ? quoted() : unquoted_key();
      skip_space();
      // The colon is optional, so "{a 1}" reads as {"a": 1}.
      if (!at_end() && s_[i_] == ':') {
        ++i_;
        skip_space();
      }
      // A key followed by ',', '}', ']' or the end gets "", so {"a"} gives {"a": ""}.
      Json member = at_end() || ends_value(s_[i_]) ? Json("") : value(depth);
      members.slot(std::move(key)) = std::move(member);
    }
  }

  Json array(std::size_t depth) {
    enter(depth);
    ++i_;
    Json result = Json::array();
    auto& items = result.get_ref<Array&>();
    for (;;) {
      skip_space();
      if (at_end()) return result;
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        return result;
      }
      if (c == '}') return result;  // left for the enclosing object
      if (c == ',') {
        ++i_;
        continue;
      }
      // Each pass reads one value, so a missing comma between items is mended.
      items.push_back(value(depth));
    }
  }

  // A literal, a number, or else an unquoted string up to the next `,`, `]`,
  // `}` or line end. Never empty: the caller stands on none of those.
  Json bare() {
    const std::size_t start = i_;
    const std::size_t end = token_end();
    const std::string_view token = s_.substr(start, end - start);
    if (!token.empty()) {
      if (auto v = literal(token)) {
        i_ = end;
        return *v;
      }
      if (auto v = number(token)) {
        i_ = end;
        return *v;
      }
    }
    // A token that is neither runs on to the next ',', ']', '}' or line break, so [hello world]
    // gives ["hello world"], with trailing spaces trimmed.
    std::size_t stop = s_.find_first_of(",]}\n\r", start);
    if (stop == std::string_view::npos) stop = s_.size();
    i_ = stop;
    return Json(std::string(rstrip(s_.substr(start, stop - start))));
  }

  std::string unquoted_key() {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == '\'' ||
          c == '\n' || c == '\r') {
        break;
      }
      ++i_;
    }
    // Spaces inside are kept and trailing ones trimmed, so {my key: 1} gives the key "my key"; a
    // ':' at the cursor gives the empty key.
    return std::string(rstrip(s_.substr(start, i_ - start)));
  }

  // A string in double or single quotes; one left open ends with the text.
  std::string quoted() {
    const char quote = s_[i_++];
    std::string out;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\\') ++i_;
      out.append(s_.data() + start, i_ - start);
      if (at_end()) return out;
      if (s_[i_] == quote) {
        ++i_;
        return out;
      }
      if (i_ + 1 >= s_.size()) {  // a backslash closing the text
        ++i_;
        out += '\\';
        return out;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case '\'':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          unicode_escape(out);
          break;
        default:
          // An unknown escape is kept with its backslash, so \x stays as two characters.
          out += '\\';
          out += e;
      }
    }
  }

  // Reads four hex digits at the given offset without moving the cursor; a short or non-hex run
  // gives nullopt.
  std::optional<std::uint32_t> hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // After `\u`: four hex digits, a surrogate pair as one code point, a lone
  // surrogate as U+FFFD; without four hex digits the escape stays as written.
  void unicode_escape(std::string& out) {
    const auto unit = hex4(i_);
    if (!unit) {
      out += "\\u";
      return;
    }
    i_ += 4;
    std::uint32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const auto low = i_ + 2 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? hex4(i_ + 2) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Json loads(std::string_view text) {
  if (is_blank(text)) return Json("");
  {
    StrictBuilder builder;
    // sax_parse is strict by default, rejecting comments and trailing text, so JSON wrapped in
    // prose goes to repair.
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return builder.take();
  }  // the part read so far is freed before the repair allocates again
  return repair(text);
}

Json repair(std::string_view text) {
  // The whole text is checked, including any part after the first value.
  check_utf8(text);
  return Scanner(text).top();
}

}  // namespace vexl_json
