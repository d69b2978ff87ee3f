/*
 * Renders nlohmann JSON values as Python's repr() and str() print them, and compares them by
 * Python's == and ordering rules. append_repr walks a value recursively, passing floats to
 * py_float_repr and strings and object keys to py_string_repr. For comparison, booleans and 64-bit
 * integers of either sign become a sign-and-magnitude Integral, so integers are compared exactly
 * with each other and with floats, never through a rounded double. py_equal and py_compare both
 * route numbers through compare_numbers, whose empty result for NaN makes NaN unequal and
 * unordered.
 */
#include "vexl_model/pyvalue.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "vexl_text/unicode.hpp"

namespace vexl_model {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits of value, most significant first and zero-padded; bits above
// them are dropped. For value 0xA0 and digits 2, shift 4 gives 'a' and shift 0 gives '0', so "a0"
// is appended.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Python's str.isprintable() for one non-ASCII code point.
bool is_printable(std::uint32_t cp) {
  // Control, format, surrogate, private-use and unassigned code points, and every separator
  // category, are escaped; all other categories are copied through. Only py_string_repr calls
  // this, and only for non-ASCII code points, so the ASCII space being a separator never matters
  // here.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Appends the Python repr of value to out, recursing into arrays and objects so nested containers
// build into one buffer. Object members come out in ordered_json's stored order, and keys always
// print as quoted strings.
void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // nlohmann's discarded state also prints as None.
    case Json::value_t::discarded:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += py_float_repr(value.get<double>());
      return;
    case Json::value_t::string:
      out += py_string_repr(value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_string_repr(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    // Binary prints as a bytes literal in single quotes: backslash and quote are escaped,
    // printable ASCII 0x20..0x7E is kept, and every other byte, tab and newline included, becomes
    // \xNN.
    case Json::value_t::binary: {
      out += "b'";
      for (auto byte : value.get_binary()) {
        if (byte == '\\' || byte == '\'') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
          out += static_cast<char>(byte);
        } else {
          out += "\\x";
          append_hex(out, byte, 2);
        }
      }
      out += '\'';
      return;
    }
  }
}

// An integer (int, unsigned or bool) as sign and magnitude, so that every
// 64-bit value of either signedness compares exactly.
struct Integral {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Booleans become 0 or 1 and unsigned values keep their magnitude; anything else is read as a
// signed 64-bit integer, so callers pass only integral JSON values.
Integral integral(const Json& v) {
  if (v.is_boolean()) return {false, v.get<bool>() ? 1U : 0U};
  if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
  const auto i = v.get<std::int64_t>();
  // Negating i directly would overflow for the int64 minimum, so the magnitude is -(i + 1) + 1:
  // for -9223372036854775808 that is 9223372036854775807 + 1, which fits in uint64.
  if (i < 0) return {true, static_cast<std::uint64_t>(-(i + 1)) + 1};
  return {false, static_cast<std::uint64_t>(i)};
}

int compare_integral(Integral a, Integral b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  if (a.magnitude == b.magnitude) return 0;
  return (a.magnitude < b.magnitude) != a.negative ? -1 : 1;
}

// An integer against a float that is not NaN, exactly.
int compare_integral_float(Integral a, double d) {
  // The integer comes first and the result is its order against d; infinities lie beyond every
  // integer.
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  const double whole = std::trunc(d);
  // At 2**64 or beyond, d exceeds every uint64 and int64 magnitude; these bounds also keep the
  // cast below in range.
  if (whole >= 18446744073709551616.0) return -1;
  if (whole <= -18446744073709551616.0) return 1;
  const bool negative = whole < 0;
  // -0.0 is not below zero, so it becomes unsigned magnitude 0 and equals integer 0.
  const Integral b{negative, static_cast<std::uint64_t>(negative ? -whole : whole)};
  // Integer parts decide first, and only a tie lets the fraction decide. For 2 vs 2.5 the parts
  // are equal and the fraction 0.5 is positive, so -1; for -2 vs -2.5 the fraction is -0.5, so 1.
  if (const int c = compare_integral(a, b); c != 0) return c;
  const double fraction = d - whole;
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// Three-way comparison of two numbers or booleans; nothing when one is NaN.
std::optional<int> compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_number_float()) {
    const double x = a.get<double>();
    if (std::isnan(x)) return std::nullopt;
    // compare_integral_float orders its integer argument against the float, so the sign flips when
    // the float is the left operand.
    return -compare_integral_float(integral(b), x);
  }
  if (b.is_number_float()) {
    const double y = b.get<double>();
    if (std::isnan(y)) return std::nullopt;
    return compare_integral_float(integral(a), y);
  }
  // Neither side is a float, so integers, unsigned values and booleans all go through Integral,
  // and -1 correctly orders below uint64 max.
  return compare_integral(integral(a), integral(b));
}

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

}  // namespace

// std::to_chars without a precision gives the shortest digits that round-trip, and the code then
// re-lays them out. Like Python, it switches to exponent form when the decimal exponent is below
// -4 or at least 16.
std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then laid out as Python's repr does.
  char buf[64];
  // The scientific form is one digit, an optional point and more digits, then 'e', a sign and the
  // exponent, e.g. 1.5e-07 or 1e+16.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is emitted once and stripped so the layout below works on the magnitude; -0.0 thus
  // ends as -0.0.
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // digits holds the significand without its point: 1.5e-07 gives "15" with exponent -7.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // A single digit gets no point, and the exponent is padded to at least two digits: 1e-05,
  // 1.5e-07, 1e+16, 1.2345e+100.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  // Exponent -4 with digits "1" gives "0.", three zeros, then "1": 0.0001.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // int_len is the count of digits before the point. 1e15 has digits "1" and int_len 16, so
  // fifteen zeros and ".0" follow. 123456789012345.6 has 16 digits and int_len 15, so the point
  // goes before the final 6.
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

std::string py_string_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes unless the text has a single quote and no double quote. Only the chosen quote is
  // escaped, so text with both keeps its double quotes bare.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (byte == static_cast<unsigned char>(quote) || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        append_hex(out, byte, 2);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    char32_t cp = 0;
    const auto len = vexl_text::decode_utf8(text, i, cp);
    if (len == 0) {
      // Not UTF-8: show the byte rather than pass on a broken sequence.
      out += "\\x";
      append_hex(out, byte, 2);
      // Advancing one byte lets decoding resume right after the bad byte, so the valid text that
      // follows is still shown.
      ++i;
      continue;
    }
    if (is_printable(cp)) {
      // Printable code points are copied as their original UTF-8 bytes, not re-encoded.
      out.append(text.substr(i, len));
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string py_repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_str(const Json& value) {
  // Only a top-level string comes out unquoted; strings nested in arrays or objects still go
  // through repr.
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

bool py_equal(const Json& a, const Json& b) {
  // Booleans are the integers 0 and 1.
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b) == 0;
  // Past the numeric case, values of different JSON types are never equal, e.g. null and false.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!py_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // With equal sizes, every key of a found in b means the key sets agree, so member order is
      // ignored.
      for (const auto& [key, item] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || !py_equal(item, *it)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::optional<int> py_compare(const Json& a, const Json& b) {
  // is_number excludes booleans, so True against 1 yields nothing rather than an order.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) {
    // Byte order of UTF-8 is code point order.
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

bool is_falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Integers become double only for the zero test; no nonzero 64-bit integer converts to 0.0, and
  // -0.0 == 0.0 holds.
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();  // arrays and objects; false for anything else
}

}  // namespace vexl_model
