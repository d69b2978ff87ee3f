// Lax validation of JSON values against TypeSpec / ModelSpec, following the
// host data-model layer's conversion table and error kinds.

#include "vexl_model/iso_datetime.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_model/type_nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vexl_model {
namespace {

using Kind = TypeSpec::Kind;

// Validation state for one top-level call. Functions return a bool and append to errors instead of
// throwing, so sibling fields and items keep being checked. strict is set only in the sub-contexts
// of a union's first pass. models is the stack of enclosing models that self() resolves against.
struct Ctx {
  bool strict = false;
  std::vector<const ModelData*> models;  // enclosing models, for TypeSpec::self()
  std::vector<ErrorDetail> errors;
};

// details defaults to an empty object; error holds the exception that a field or model check
// raised, if any.
void add_error(Ctx& ctx, const Location& loc, std::string type, std::string msg, const Json& input,
               Json details = Json::object(), std::exception_ptr error = nullptr) {
  ctx.errors.push_back(
      {loc, std::move(type), std::move(msg), input, std::move(details), std::move(error)});
}

// Declared ahead because run and run_model recurse into each other through containers, unions and
// tagged unions.
bool run(const TypeSpec& type, const Json& in, Json& out, Ctx& ctx, Location& loc);
bool run_model(const ModelData& model, const Json& in, Json& out, Ctx& ctx, Location& loc);

// Strips the ASCII whitespace set on both ends, so "  42 " gives "42"; an all-whitespace or empty
// input gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// plural(1, "item") gives "1 item"; plural(3, "item") gives "3 items".
std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'"
std::string expected_list(const std::vector<Json>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // For three values, index 1 is preceded by ", " and index 2 (the last) by " or ".
    if (i) out += i + 1 == values.size() ? " or " : ", ";
    out += py_repr(values[i]);
  }
  return out;
}

// ---- scalars ----------------------------------------------------------------

enum class IntParse { ok, bad, too_big };

// Integers as the host reads them from text: surrounding whitespace, a sign,
// digits with single underscores between them, and an all-zero fraction.
IntParse parse_int(std::string_view text, Json& out) {
  // The sign is taken before the fraction check, so "-42.0" parses as -42. A second sign fails
  // later as a non-digit.
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // "42.00" and "42." keep only "42" (an empty fraction has no non-zero digit). "42.5" and "1.0.0"
  // are refused, since the second dot is not '0'.
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const auto frac = text.substr(dot + 1);
    if (frac.find_first_not_of('0') != std::string_view::npos) return IntParse::bad;
    text = text.substr(0, dot);
  }
  std::string digits;
  // An underscore is accepted only between two digits: it cannot be first or last, cannot follow
  // another underscore, and must be followed by a digit. Any other character has already ended the
  // parse, so "_1", "1_" and "1__0" are bad.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_' &&
               text[i + 1] >= '0' && text[i + 1] <= '9') {
      continue;
    } else {
      return IntParse::bad;
    }
  }
  // Reached for "", "+", ".0" and similar inputs that contain no digits.
  if (digits.empty()) return IntParse::bad;
  std::uint64_t magnitude = 0;
  // digits holds only decimal digits, so from_chars can fail here only by overflowing uint64, i.e.
  // beyond 18446744073709551615.
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc()) return IntParse::too_big;
  if (!negative) {
    // Values up to the int64 maximum are stored as signed integers; larger values up to the uint64
    // maximum are stored as unsigned json numbers.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(magnitude);
    } else {
      out = magnitude;
    }
    return IntParse::ok;
  }
  // 2^63 is the magnitude of the int64 minimum. It cannot be negated as an int64, so it is
  // special-cased, and "-9223372036854775809" is reported as too big.
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return IntParse::too_big;
  out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
  return IntParse::ok;
}

bool validate_int(const Json& in, Json& out, Ctx& ctx, const Location& loc) {
  const auto type_error = [&] {
    add_error(ctx, loc, "int_type", "Input should be a valid integer", in);
    return false;
  };
  // Both signed and unsigned json integers are accepted unchanged, even in strict mode.
  if (in.is_number_integer()) {
    out = in;
    return true;
  }
  // Strict mode, used in a union's first pass, refuses booleans, floats and strings.
  if (ctx.strict) return type_error();
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
    return true;
  }
  if (in.is_number_float()) {
    const double d = in.get<double>();
    if (!std::isfinite(d)) {
      add_error(ctx, loc, "finite_number", "Input should be a finite number", in);
      return false;
    }
    // A float with a fractional part is refused rather than truncated: 42.5 fails, while 42.0
    // passes.
    if (std::trunc(d) != d) {
      add_error(ctx, loc, "int_from_float",
                "Input should be a valid integer, got a number with a fractional part", in);
      return false;
    }
    // The bounds are -2^63 and 2^63, the int64 range. Integral doubles from 2^63 up to 2^64 become
    // uint64, and anything larger is a size error.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
    if (d >= 0 && d < 18446744073709551616.0) {
      out = static_cast<std::uint64_t>(d);
      return true;
    }
    add_error(ctx, loc, "int_parsing_size",
              "Unable to parse input string as an integer, exceeded maximum size", in);
    return false;
  }
  if (in.is_string()) {
    switch (parse_int(in.get_ref<const std::string&>(), out)) {
      case IntParse::ok:
        return true;
      case IntParse::too_big:
        add_error(ctx, loc, "int_parsing_size",
                  "Unable to parse input string as an integer, exceeded maximum size", in);
        return false;
      case IntParse::bad:
        add_error(ctx, loc, "int_parsing",
                  "Input should be a valid integer, unable to parse string as an integer", in);
        return false;
    }
  }
  // null, arrays and objects fall through to here in lax mode.
  return type_error();
}

bool parse_float(std::string_view text, double& out) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // std::from_chars accepts a leading '-' but not '+', so without this check "--1" would parse as
  // -1 and then be negated again.
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  // The general format accepts exponents and "inf"/"nan", so "1e3" gives 1000.0.
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars leaves out unchanged on overflow, so strtod reads the value again.
  if (res.ec == std::errc::result_out_of_range) {
    // Python reads overflowing literals as inf and tiny ones as 0.0.
    out = std::strtod(std::string(text).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return false;
  }
  if (negative) out = -out;
  return true;
}

bool validate_float(const Json& in, Json& out, Ctx& ctx, const Location& loc) {
  // is_number covers integers too, so even in strict mode 3 becomes 3.0. native_match is what
  // keeps that from counting as an exact union match.
  if (in.is_number()) {
    out = in.get<double>();
    return true;
  }
  if (!ctx.strict && in.is_boolean()) {
    out = in.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (!ctx.strict && in.is_string()) {
    double d = 0;
    if (parse_float(in.get_ref<const std::string&>(), d)) {
      out = d;
      return true;
    }
    add_error(ctx, loc, "float_parsing", "Input should be a valid number, unable to parse string as a number", in);
    return false;
  }
  add_error(ctx, loc, "float_type", "Input should be a valid number", in);
  return false;
}

bool validate_bool(const Json& in, Json& out, Ctx& ctx, const Location& loc) {
  if (in.is_boolean()) {
    out = in;
    return true;
  }
  if (!ctx.strict) {
    std::optional<bool> value;
    bool convertible = true;
    // Only exactly 0 or 1 convert. 2 or 0.5 leave value empty and give bool_parsing.
    if (in.is_number_integer() || in.is_number_float()) {
      const double d = in.get<double>();
      if (d == 0.0) value = false;
      if (d == 1.0) value = true;
    } else if (in.is_string()) {
      std::string s = in.get<std::string>();
      // ASCII-only lowercasing with no trimming, so "Yes" matches but " yes" does not.
      for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (s == "0" || s == "off" || s == "f" || s == "false" || s == "n" || s == "no") value = false;
      if (s == "1" || s == "on" || s == "t" || s == "true" || s == "y" || s == "yes") value = true;
    } else {
      // null, arrays and objects are not candidates for conversion and give bool_type. In strict
      // mode every non-boolean also ends there.
      convertible = false;
    }
    if (value) {
      out = *value;
      return true;
    }
    if (convertible) {
      add_error(ctx, loc, "bool_parsing", "Input should be a valid boolean, unable to interpret input", in);
      return false;
    }
  }
  add_error(ctx, loc, "bool_type", "Input should be a valid boolean", in);
  return false;
}

bool validate_temporal(bool is_date, const Json& in, Json& out, Ctx& ctx, const Location& loc) {
  const std::string kind = is_date ? "date" : "datetime";
  iso::Parsed parsed;
  // Strings are parsed in strict mode as well, since they are the native form of dates. Error
  // types are built from kind, e.g. "date_parsing" or "datetime_parsing".
  if (in.is_string()) {
    const auto& text = in.get_ref<const std::string&>();
    parsed = is_date ? iso::parse_date(text) : iso::parse_datetime(text);
    if (!parsed.ok) {
      const auto msg = is_date
                           ? "Input should be a valid date in the format YYYY-MM-DD, " + parsed.error
                           : "Input should be a valid datetime, " + parsed.error;
      add_error(ctx, loc, kind + "_parsing", msg, in, {{"error", parsed.error}});
      return false;
    }
  } else if (!ctx.strict && in.is_number() ) {
    const double value = in.get<double>();
    parsed = is_date ? iso::date_from_timestamp(value) : iso::datetime_from_timestamp(value);
    // The "inexact" failure gets its own error type, as for a date timestamp one second past
    // midnight.
    if (!parsed.ok && parsed.error == "inexact") {
      add_error(ctx, loc, "date_from_datetime_inexact",
                "Datetimes provided to dates should have zero time - e.g. be exact dates", in);
      return false;
    }
    if (!parsed.ok) {
      const auto msg = is_date ? "Input should be a valid date or datetime, " + parsed.error
                               : "Input should be a valid datetime, " + parsed.error;
      add_error(ctx, loc, is_date ? "date_from_datetime_parsing" : "datetime_parsing", msg, in,
                {{"error", parsed.error}});
      return false;
    }
  } else {
    add_error(ctx, loc, kind + "_type", "Input should be a valid " + kind, in);
    return false;
  }
  out = parsed.value;
  return true;
}

// Literal members match by value and kind: 1 is not True, "1" is not 1.
bool literal_matches(const Json& expected, const Json& in) {
  // Booleans are settled first, so true never matches 1 and false never matches 0, whatever
  // py_equal does with them.
  if (expected.is_boolean() || in.is_boolean()) return expected.is_boolean() && in.is_boolean() && expected == in;
  // An integer and a float are compared by value, so 1.0 matches the literal 1.
  if (expected.is_number() && in.is_number()) return py_equal(expected, in);
  // Other kinds must share the JSON type, so "1" never matches 1.
  return expected.type() == in.type() && py_equal(expected, in);
}

// ---- containers ---------------------------------------------------------------

bool validate_items(const TypeSpec* item, const Json& in, Json& out, Ctx& ctx, Location& loc) {
  out = Json::array();
  bool ok = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Json value;
    // The index is pushed before the item runs and popped after, so nested errors read like
    // "values.1".
    loc.emplace_back(i);
    if (!item) {
      value = in[i];
    } else if (!run(*item, in[i], value, ctx, loc)) {
      ok = false;
    }
    loc.pop_back();
    // After the first failure, later values are no longer appended, but every item is still
    // validated so that all errors are collected.
    if (ok) out.push_back(std::move(value));
  }
  return ok;
}

// The JSON type that a kind takes without conversion.
bool native_match(const TypeSpec& type, const Json& in) {
  switch (type.kind()) {
    case Kind::str: case Kind::date: case Kind::datetime: case Kind::str_enum:
      return in.is_string();
    case Kind::integer: return in.is_number_integer();
    case Kind::number: return in.is_number_float();
    case Kind::boolean: return in.is_boolean();
    case Kind::none: return in.is_null();
    case Kind::list: case Kind::set: case Kind::tuple: return in.is_array();
    case Kind::model: case Kind::dict: case Kind::tagged_union: case Kind::self: return in.is_object();
    default: return true;
  }
}

bool validate_union(const TypeSpec& type, const Json& in, Json& out, Ctx& ctx, Location& loc) {
  std::vector<TypeSpec> members;
  // None is handled separately below. Leaving it out of members keeps it out of error reports.
  for (const auto& m : type.args())
    if (m.kind() != Kind::none) members.push_back(m);
  if (type.is_optional() && in.is_null()) {
    out = nullptr;
    return true;
  }
  // With one member left, that member runs in the caller's context, so its errors carry no union
  // tag.
  if (members.size() == 1) return run(members.front(), in, out, ctx, loc);

  // Smart mode: an exact match wins, then the first strict match, then the
  // first lax one.
  std::optional<Json> strict_match;
  for (const auto& m : members) {
    // Each strict attempt has its own error list, which is discarded, so failed strict tries never
    // reach the caller.
    Ctx sub{true, ctx.models, {}};
    Json value;
    if (run(m, in, value, sub, loc)) {
      if (native_match(m, in)) {
        out = std::move(value);
        return true;
      }
      // The first strict success whose JSON type is not native is kept as the fallback, e.g.
      // number for the input 3.
      if (!strict_match) strict_match = std::move(value);
    }
  }
  if (strict_match) {
    out = std::move(*strict_match);
    return true;
  }
  std::vector<ErrorDetail> errors;
  // In strict mode, as inside an enclosing union's first pass, no lax pass is run and a single
  // union_type error is reported.
  if (!ctx.strict) {
    for (const auto& m : members) {
      Ctx sub{false, ctx.models, {}};
      Json value;
      if (run(m, in, value, sub, loc)) {
        out = std::move(value);
        return true;
      }
      for (auto& e : sub.errors) {
        // The member's tag goes right after the union's own location, before any deeper parts, so
        // "site" becomes "site.str" or "site.list[str]".
        e.loc.insert(e.loc.begin() + static_cast<std::ptrdiff_t>(loc.size()), m.tag());
        errors.push_back(std::move(e));
      }
    }
  } else {
    add_error(ctx, loc, "union_type", "Input should match one of the union members", in);
    return false;
  }
  // Errors reach the caller only when every member has failed.
  for (auto& e : errors) ctx.errors.push_back(std::move(e));
  return false;
}

bool validate_tagged(const TypeSpec& type, const Json& in, Json& out, Ctx& ctx, Location& loc) {
  const auto& key = type.discriminator();
  if (!in.is_object()) {
    add_error(ctx, loc, "model_attributes_type",
              "Input should be a valid dictionary or object to extract fields from", in);
    return false;
  }
  const auto it = in.find(key);
  if (it == in.end()) {
    add_error(ctx, loc, "union_tag_not_found",
              fmt::format("Unable to extract tag using discriminator {}", py_repr(key)), in,
              {{"discriminator", py_repr(key)}});
    return false;
  }
  std::vector<Json> tags;
  // Members are tried in order, along with each literal value of their discriminator field. The
  // field is looked up and used directly, so every member must declare it. A member whose
  // discriminator field is not a literal adds no tags.
  for (const auto& member : type.tagged_members()) {
    const Field* field = member.field(key);
    std::vector<Json> values;
    if (field->type && field->type->kind() == Kind::literal) values = field->type->values();
    for (const auto& tag : values) {
      tags.push_back(tag);
      if (literal_matches(tag, *it)) {
        // The matched tag becomes part of the location of that member's errors.
        loc.emplace_back(py_str(tag));
        const bool ok = run_model(*member.data(), in, out, ctx, loc);
        loc.pop_back();
        return ok;
      }
    }
  }
  std::string expected;
  // Every tag seen is listed, joined with ", ", in member order.
  for (const auto& t : tags) expected += (expected.empty() ? "" : ", ") + py_repr(t);
  add_error(ctx, loc, "union_tag_invalid",
            fmt::format("Input tag {} found using {} does not match any of the expected tags: {}",
                        py_repr(*it), py_repr(key), expected),
            in, {{"discriminator", py_repr(key)}, {"tag", py_str(*it)}, {"expected_tags", expected}});
  return false;
}

bool run(const TypeSpec& type, const Json& in, Json& out, Ctx& ctx, Location& loc) {
  const auto& node = type.node();
  switch (node.kind) {
    case Kind::any:
    case Kind::opaque:
      out = in;
      return true;
    case Kind::none:
      if (in.is_null()) {
        out = nullptr;
        return true;
      }
      add_error(ctx, loc, "none_required", "Input should be None", in);
      return false;
    case Kind::str:
      if (in.is_string()) {
        out = in;
        return true;
      }
      add_error(ctx, loc, "string_type", "Input should be a valid string", in);
      return false;
    case Kind::integer: return validate_int(in, out, ctx, loc);
    case Kind::number: return validate_float(in, out, ctx, loc);
    case Kind::boolean: return validate_bool(in, out, ctx, loc);
    case Kind::date: return validate_temporal(true, in, out, ctx, loc);
    case Kind::datetime: return validate_temporal(false, in, out, ctx, loc);
    case Kind::literal:
    case Kind::str_enum:
      for (const auto& v : node.values)
        if (literal_matches(v, in)) {
          // Stores the declared value rather than the input, so 1.0 given to the literal 1 comes
          // back as the integer 1.
          out = v;
          return true;
        }
      add_error(ctx, loc, node.kind == Kind::literal ? "literal_error" : "enum",
                "Input should be " + expected_list(node.values), in,
                {{"expected", expected_list(node.values)}});
      return false;
    case Kind::list:
      if (!in.is_array()) {
        add_error(ctx, loc, "list_type", "Input should be a valid list", in);
        return false;
      }
      return validate_items(node.parametrised ? &node.args[0] : nullptr, in, out, ctx, loc);
    case Kind::set: {
      if (!in.is_array()) {
        add_error(ctx, loc, "set_type", "Input should be a valid set", in);
        return false;
      }
      Json items;
      // Items are converted first and then deduplicated with py_equal, keeping the first
      // occurrence in order. [1, "1", 2] becomes [1, 1, 2] and then [1, 2].
      if (!validate_items(&node.args[0], in, items, ctx, loc)) return false;
      out = Json::array();
      for (auto& item : items) {
        bool seen = false;
        for (const auto& kept : out) seen = seen || py_equal(kept, item);
        if (!seen) out.push_back(std::move(item));
      }
      return true;
    }
    case Kind::tuple: {
      if (!in.is_array()) {
        add_error(ctx, loc, "tuple_type", "Input should be a valid tuple", in);
        return false;
      }
      const auto n = node.args.size();
      // Arity is checked before any item runs. One expected item and two given produces "Tuple
      // should have at most 1 item after validation, not 2".
      if (in.size() != n) {
        const bool short_ = in.size() < n;
        add_error(ctx, loc, short_ ? "too_short" : "too_long",
                  fmt::format("Tuple should have at {} {} after validation, not {}",
                              short_ ? "least" : "most", plural(n, "item"), in.size()),
                  in);
        return false;
      }
      out = Json::array();
      bool ok = true;
      for (std::size_t i = 0; i < n; ++i) {
        Json value;
        loc.emplace_back(i);
        // run comes first, so every position is validated even after an earlier one failed.
        ok = run(node.args[i], in[i], value, ctx, loc) && ok;
        loc.pop_back();
        out.push_back(std::move(value));
      }
      return ok;
    }
    case Kind::dict: {
      if (!in.is_object()) {
        add_error(ctx, loc, "dict_type", "Input should be a valid dictionary", in);
        return false;
      }
      // An unparametrised dict returns the object unchanged.
      if (!node.parametrised) {
        out = in;
        return true;
      }
      out = Json::object();
      bool ok = true;
      for (const auto& [k, v] : in.items()) {
        Json key;
        Json value;
        loc.emplace_back(k);
        // Each key is validated as a JSON string under the key's own location, so a key error and
        // a value error for that entry share a location.
        if (!run(node.args[0], Json(k), key, ctx, loc)) {
          ok = false;
        } else if (run(node.args[1], v, value, ctx, loc)) {
          // The converted key is turned back into text for the object key. If two keys give the
          // same text, the later value replaces the earlier one.
          out[py_str(key)] = std::move(value);
        } else {
          ok = false;
        }
        loc.pop_back();
      }
      return ok;
    }
    case Kind::union_: return validate_union(type, in, out, ctx, loc);
    case Kind::model: return run_model(*node.model, in, out, ctx, loc);
    case Kind::tagged_union: return validate_tagged(type, in, out, ctx, loc);
    case Kind::self:
      // self() resolves against the models pushed by run_model; used outside any model it throws
      // instead of adding an error item.
      if (ctx.models.empty()) throw std::logic_error("TypeSpec::self() used outside a model");
      // The innermost enclosing model is the one being defined, which allows recursive fields.
      return run_model(*ctx.models.back(), in, out, ctx, loc);
  }
  return false;
}

// ---- models -------------------------------------------------------------------

// Runs a field or model check; a value error raised inside becomes an item.
bool run_check(const ValidatorFn& check, const Json& in, Json& out, const Json& reported_input,
               Ctx& ctx, const Location& loc) {
  // Only vexl_core::ValueError is turned into an item; any other exception propagates out of
  // validation.
  try {
    out = check(in);
    return true;
  } catch (const vexl_core::ValueError& e) {
    // reported_input lets a field report its raw input even when the check received an already
    // converted value.
    add_error(ctx, loc, "value_error", std::string("Value error, ") + e.what(), reported_input,
              {{"error", e.what()}}, std::current_exception());
    return false;
  }
}

// Booleans count as 0 and 1, so numeric bounds apply to them as well.
double as_double(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

bool check_bounds(const Field& field, const Json& value, const Json& raw, Ctx& ctx, const Location& loc) {
  if (value.is_number() || value.is_boolean()) {
    const double x = as_double(value);
    struct Bound {
      const std::optional<Json>& limit;
      bool (*holds)(double, double);
      const char* type;
      const char* words;
      const char* key;
    };
    const Bound bounds[] = {
        {field.gt, [](double a, double b) { return a > b; }, "greater_than", "greater than", "gt"},
        {field.ge, [](double a, double b) { return a >= b; }, "greater_than_equal", "greater than or equal to", "ge"},
        {field.lt, [](double a, double b) { return a < b; }, "less_than", "less than", "lt"},
        {field.le, [](double a, double b) { return a <= b; }, "less_than_equal", "less than or equal to", "le"},
    };
    // The bounds are checked in the order gt, ge, lt, le, and only the first one violated is
    // reported. With ge = 1 and input 0, the error is greater_than_equal, "Input should be greater
    // than or equal to 1".
    for (const auto& b : bounds) {
      if (b.limit && !b.holds(x, as_double(*b.limit))) {
        add_error(ctx, loc, b.type, fmt::format("Input should be {} {}", b.words, py_repr(*b.limit)), raw,
                  {{b.key, *b.limit}});
        return false;
      }
    }
    return true;
  }
  const bool is_text = value.is_string();
  // null and objects carry no bounds and pass.
  if (!is_text && !value.is_array()) return true;
  std::size_t length = value.size();
  if (is_text) {
    length = 0;
    // Skipping UTF-8 continuation bytes (10xxxxxx) counts code points rather than bytes, so "é"
    // has length 1.
    for (unsigned char c : value.get_ref<const std::string&>()) length += (c & 0xC0) != 0x80;
  }
  // min_length is checked before max_length, and at most one length error is reported.
  if (field.min_length && length < *field.min_length) {
    if (is_text) {
      add_error(ctx, loc, "string_too_short",
                fmt::format("String should have at least {}", plural(*field.min_length, "character")), raw,
                {{"min_length", *field.min_length}});
    } else {
      add_error(ctx, loc, "too_short",
                fmt::format("List should have at least {} after validation, not {}",
                            plural(*field.min_length, "item"), length),
                raw, {{"field_type", "List"}, {"min_length", *field.min_length}, {"actual_length", length}});
    }
    return false;
  }
  if (field.max_length && length > *field.max_length) {
    if (is_text) {
      add_error(ctx, loc, "string_too_long",
                fmt::format("String should have at most {}", plural(*field.max_length, "character")), raw,
                {{"max_length", *field.max_length}});
    } else {
      add_error(ctx, loc, "too_long",
                fmt::format("List should have at most {} after validation, not {}",
                            plural(*field.max_length, "item"), length),
                raw, {{"field_type", "List"}, {"max_length", *field.max_length}, {"actual_length", length}});
    }
    return false;
  }
  return true;
}

bool run_field(const Field& field, const Json& raw, Json& out, Ctx& ctx, Location& loc) {
  // The stages run in order: before-check on the raw input, then the type, then the bounds on the
  // converted value, then the after-check. The first failing stage ends the field, and its error
  // reports the raw input.
  Json value = raw;
  if (field.before && !run_check(field.before, raw, value, raw, ctx, loc)) return false;
  Json validated;
  if (field.type) {
    if (!run(*field.type, value, validated, ctx, loc)) return false;
  } else {
    validated = value;
  }
  if (!check_bounds(field, validated, raw, ctx, loc)) return false;
  if (field.after) return run_check(field.after, validated, out, raw, ctx, loc);
  out = std::move(validated);
  return true;
}

bool run_model(const ModelData& model, const Json& raw, Json& out, Ctx& ctx, Location& loc) {
  Json in = raw;
  // The model-level before-check sees the raw input and may turn it into the object that is
  // validated.
  if (model.options.before && !run_check(model.options.before, raw, in, raw, ctx, loc)) return false;
  if (!in.is_object()) {
    add_error(ctx, loc, "model_type",
              fmt::format("Input should be a valid dictionary or instance of {}", model.name), in,
              {{"class_name", model.name}});
    return false;
  }
  // Field failures are detected by comparing error counts, because the loop goes on after a
  // failing field so that every field is reported.
  const auto errors_before = ctx.errors.size();
  // Pushed only after the object check and popped before the extra-key check, so self() inside
  // this model's fields refers to this model.
  ctx.models.push_back(&model);
  Json result = Json::object();
  // The result follows field declaration order, whatever the input's key order. Keys naming no
  // field are left out.
  for (const auto& field : model.fields) {
    loc.emplace_back(field.name);
    const auto it = in.find(field.name);
    if (it != in.end()) {
      Json value;
      if (run_field(field, *it, value, ctx, loc)) result[field.name] = std::move(value);
    } else if (field.default_value) {
      // Defaults are copied without running the type, bounds or field checks.
      result[field.name] = *field.default_value;
    } else if (field.default_factory) {
      // The factory is called once for each validation in which the field is missing.
      result[field.name] = field.default_factory();
    } else {
      // The error sits at the field's location and carries the whole input object.
      add_error(ctx, loc, "missing", "Field required", in);
    }
    loc.pop_back();
  }
  ctx.models.pop_back();
  if (model.options.forbid_extra) {
    for (const auto& [key, value] : in.items()) {
      const bool known = std::any_of(model.fields.begin(), model.fields.end(),
                                     [&](const Field& f) { return f.name == key; });
      if (known) continue;
      loc.emplace_back(key);
      add_error(ctx, loc, "extra_forbidden", "Extra inputs are not permitted", value);
      loc.pop_back();
    }
  }
  if (ctx.errors.size() != errors_before) return false;
  // The model-level after-check runs only when every field passed. Its errors report the object
  // that came out of the before-check.
  if (model.options.after) return run_check(model.options.after, result, out, in, ctx, loc);
  out = std::move(result);
  return true;
}

}  // namespace

// A fresh context per call; the given location is copied so that the push and pop calls during the
// run leave the caller's value alone.
Json TypeSpec::validate(const Json& input, const Location& location) const {
  Ctx ctx;
  Location loc = location;
  Json out;
  if (!run(*this, input, out, ctx, loc))
    throw ValidationError(kind() == Kind::model ? node_->model->name : tag(), std::move(ctx.errors));
  return out;
}

Json ModelSpec::validate(const Json& input) const {
  Ctx ctx;
  Location loc;
  Json out;
  // Validation starts at the root with no location prefix, and the error title is the model's
  // name.
  if (!run_model(*data_, input, out, ctx, loc)) throw ValidationError(data_->name, std::move(ctx.errors));
  return out;
}

}  // namespace vexl_model
