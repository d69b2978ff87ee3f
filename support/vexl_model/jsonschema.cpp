/*
 * Validates JSON values against draft-7 JSON Schema documents. A `Validator` keeps its own copy of
 * the schema, and `Compiler` turns every subschema into a `Node` in one flat vector, where
 * children are referred to by index and nodes hold pointers into that copy. "$ref" targets are
 * resolved after the first pass, and loops that never move into the value are refused. `Checker`
 * then walks the nodes over an instance, either collecting every `Problem` with its path or
 * stopping at the first failure, and it uses quiet sub-checks for anyOf, oneOf, not, if and
 * contains. Schema faults raise SchemaError at construction, and failed values raise
 * ValidationError.
 */
#include "vexl_model/jsonschema.hpp"

#include "vexl_model/pyvalue.hpp"
#include "vexl_text/regex.hpp"
#include "vexl_text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

// Schemas and values are outside input: every walk over them is bounded, so a
// deep or self-referring document ends in SchemaError or ValidationError
// rather than in a stack overflow. Patterns run on the library's PCRE2
// engine, whose matcher keeps its backtracking state off the stack.

namespace vexl_model::jsonschema {
namespace {

constexpr int kMaxSchemaDepth = 128;  // nesting of the schema document
constexpr int kMaxValueDepth = 256;   // nesting of a validated value
// Counts `check` calls on the current chain, so "$ref" hops and combinators are counted, not only
// the nesting of the value.
constexpr int kMaxCheckDepth = 1024;  // nested checks, references and combinators included

// Bit flags, so a list under "type" becomes one mask; integer has its own bit because it is tested
// with `is_whole`, not as a JSON type.
enum Type : unsigned {
  kNull = 1U << 0,
  kBoolean = 1U << 1,
  kObject = 1U << 2,
  kArray = 1U << 3,
  kNumber = 1U << 4,
  kString = 1U << 5,
  kInteger = 1U << 6,
};
constexpr std::pair<std::string_view, Type> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
    {"number", kNumber}, {"string", kString},   {"integer", kInteger},
};

// Marks an absent child index.
constexpr int kNone = -1;

// One compiled (sub)schema. Indexes name other nodes; `const Json*` point into
// the validator's own copy of the schema document.
struct Node {
  std::string pointer;  // where it sits in the document, for messages
  const Json* schema = nullptr;
  // Set only for a boolean schema; every other field then stays unused.
  std::optional<bool> always;  // a boolean schema
  // Filled in after the first pass; when set, the checker looks at nothing else in the node.
  int ref = kNone;             // "$ref": the sibling keywords are ignored

  // A single "type" fills one bit, a list several; the value passes when any bit matches.
  unsigned types = 0;  // 0: any type
  // Kept so the message can show the names as written.
  const Json* type_names = nullptr;
  const Json* constant = nullptr;
  const Json* one_of_values = nullptr;  // "enum"
  const Json* multiple_of = nullptr;
  const Json* maximum = nullptr;
  const Json* exclusive_maximum = nullptr;
  const Json* minimum = nullptr;
  const Json* exclusive_minimum = nullptr;
  // Absent means no limit; values are whole and non-negative, and `count` clamps very large ones.
  std::optional<std::uint64_t> max_length, min_length, max_items, min_items, max_properties, min_properties;
  std::optional<vexl_text::Regex> pattern;

  int items = kNone;  // one schema for every item
  std::vector<int> item_list;
  // Tells the list form of "items" from an absent "items"; `child_list` refuses empty lists.
  bool has_item_list = false;
  int additional_items = kNone;
  bool unique_items = false;
  int contains = kNone;

  std::vector<std::string> required;
  // Kept in schema order; a name may also match pattern properties, and then all of the matching
  // schemas apply.
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::pair<vexl_text::Regex, int>> pattern_properties;
  int additional_properties = kNone;
  // Array-valued "dependencies": names that must be present when the key is present.
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, int>> dependent_schemas;
  int property_names = kNone;

  int if_ = kNone, then_ = kNone, else_ = kNone, not_ = kNone;
  std::vector<int> all_of, any_of, one_of;
};

// The pointer is printed after '#', so the root shows as '#'.
[[noreturn]] void refuse(std::string_view pointer, std::string_view message) {
  throw SchemaError(fmt::format("The schema is not a valid draft-7 JSON Schema: {} (at '#{}'). Fix the schema and retry.",
                                message, pointer));
}

// Whether `value` nests containers more than `limit` levels deep; stops there.
bool deeper_than(const Json& value, int limit) {
  if (!value.is_structured() || value.empty()) return false;
  if (limit == 0) return true;
  for (const auto& item : value)
    if (deeper_than(item, limit - 1)) return true;
  return false;
}

// JSON pointer escaping, with '~' handled before '/': "a/b" becomes "a~1b".
std::string escape_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// 2.0 counts as an integer; infinities and NaN do not.
bool is_whole(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// Takes a single bit; a combined mask falls to the default case.
bool has_type(const Json& v, unsigned type) {
  switch (type) {
    case kNull: return v.is_null();
    case kBoolean: return v.is_boolean();
    case kObject: return v.is_object();
    case kArray: return v.is_array();
    case kNumber: return v.is_number();
    case kString: return v.is_string();
    case kInteger: return is_whole(v);
    default: return false;
  }
}

// The validator's equality: Python's, except that booleans equal only
// booleans (false is not 0).
bool same(const Json& a, const Json& b) {
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) return py_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !same(item, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// Hex digit value, or -1 for any other character.
int percent_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the nodes of one schema document.
class Compiler {
 public:
  // Keeps references only: `root_` must be the validator's stored copy, because nodes point into
  // it.
  Compiler(const Json& root, std::vector<Node>& nodes) : root_(root), nodes_(nodes) {}

  // The document's depth is checked before it is copied.
  static void check_depth(const Json& document) {
    if (deeper_than(document, kMaxSchemaDepth))
      refuse("", fmt::format("the document is nested more than {} levels deep", kMaxSchemaDepth));
  }

  // Compiles from the root, then drains the pending references; `resolve` may compile new places
  // that push further references, so the loop runs until none are left. Cycle checking needs every
  // reference resolved first.
  void compile_document() {
    compile(root_, "", false);
    // Resolving may compile places that only a reference reaches, which may
    // hold references of their own.
    while (!pending_.empty()) {
      // Moved out before `pop_back` destroys the entry, and because `resolve` may push to
      // `pending_` and reallocate it. `resolve` may also grow `nodes_`; since C++17 the right side
      // of the assignment is evaluated first, so the index is taken after any growth.
      auto [node, ref, scoped] = std::move(pending_.back());
      pending_.pop_back();
      nodes_[static_cast<std::size_t>(node)].ref = resolve(nodes_[static_cast<std::size_t>(node)].pointer, ref, scoped);
    }
    refuse_cycles();
  }

 private:
  struct PendingRef {
    int node;
    std::string ref;
    bool scoped;
  };

  // Memoised by pointer: a place reached both directly and by reference compiles once. A reference
  // back into an ancestor gets that ancestor's index even while its slot is still a placeholder,
  // which is how recursive schemas compile.
  int compile(const Json& schema, const std::string& pointer, bool scoped) {
    if (const auto it = index_.find(pointer); it != index_.end()) return it->second;
    if (!schema.is_object() && !schema.is_boolean())
      refuse(pointer, fmt::format("{} is not of type 'object', 'boolean'", py_repr(schema)));
    const int index = static_cast<int>(nodes_.size());
    // The index is reserved before any child is compiled, so children take later indexes.
    index_.emplace(pointer, index);
    nodes_.emplace_back();
    // Children are compiled into nodes_ as we go, so the node is filled
    // aside and stored at the end.
    Node node;
    node.pointer = pointer;
    node.schema = &schema;
    if (schema.is_boolean()) {
      node.always = schema.get<bool>();
    } else {
      // A nested "$id" moves the base URI, which "#..." references would
      // then have to honour; they are refused below such a schema.
      if (const auto id = schema.find("$id"); id != schema.end()) {
        if (!id->is_string()) refuse(pointer, fmt::format("{} is not of type 'string'", py_repr(*id)));
        // A nested "$id" other than a fragment and without a sibling "$ref" marks the whole
        // subtree, and fragment references inside it are then refused by `resolve`.
        if (!pointer.empty() && !id->get_ref<const std::string&>().starts_with('#') && !schema.contains("$ref"))
          scoped = true;
      }
      fill(node, index, schema, pointer, scoped);
    }
    nodes_[static_cast<std::size_t>(index)] = std::move(node);
    return index;
  }

  // Example: key "a/b" under "/properties" gives "/properties/a~1b".
  int child(const Json& schema, const std::string& pointer, std::string_view key, bool scoped) {
    return compile(schema, pointer + "/" + escape_token(key), scoped);
  }

  std::vector<int> child_list(const Json& list, const std::string& pointer, bool scoped) {
    if (!list.is_array()) refuse(pointer, fmt::format("{} is not of type 'array'", py_repr(list)));
    // An empty list is refused as a schema error rather than accepted as matching everything.
    if (list.empty()) refuse(pointer, "[] should be non-empty");
    std::vector<int> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(child(list[i], pointer, std::to_string(i), scoped));
    return out;
  }

  // Refuses items that are not strings and duplicates; the duplicate check is quadratic over the
  // list.
  static std::vector<std::string> string_list(const Json& list, const std::string& pointer) {
    if (!list.is_array()) refuse(pointer, fmt::format("{} is not of type 'array'", py_repr(list)));
    std::vector<std::string> out;
    for (const auto& item : list) {
      if (!item.is_string()) refuse(pointer, fmt::format("{} is not of type 'string'", py_repr(item)));
      for (const auto& seen : out)
        if (seen == item.get_ref<const std::string&>()) refuse(pointer, fmt::format("{} has non-unique elements", py_repr(list)));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // Accepts floats when whole: 3.0 reads as 3, and anything at or above 2^64 clamps to the largest
  // uint64.
  static std::uint64_t count(const Json& value, const std::string& pointer) {
    if (!is_whole(value)) refuse(pointer, fmt::format("{} is not of type 'integer'", py_repr(value)));
    if (value.is_number_float()) {
      const double d = value.get<double>();
      if (d < 0) refuse(pointer, fmt::format("{} is less than the minimum of 0", py_repr(value)));
      return d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    const auto i = value.get<std::int64_t>();
    if (i < 0) refuse(pointer, fmt::format("{} is less than the minimum of 0", py_repr(value)));
    return static_cast<std::uint64_t>(i);
  }

  static const Json* number(const Json& value, const std::string& pointer) {
    if (!value.is_number()) refuse(pointer, fmt::format("{} is not of type 'number'", py_repr(value)));
    return &value;
  }

  // The regex constructor reports a bad pattern with a `vexl_core::Error`, which becomes a
  // SchemaError; `refuse` never returns, so no return follows it.
  static vexl_text::Regex regex(const std::string& pattern, const std::string& pointer) {
    try {
      return vexl_text::Regex(pattern);
    } catch (const vexl_core::Error& e) {
      refuse(pointer, fmt::format("{} is not a 'regex': {}", py_string_repr(pattern), e.what()));
    }
  }

  // Handles each keyword in document order, writing the result into `node`. Unknown keywords are
  // skipped, and annotation keywords are only type-checked.
  void fill(Node& node, int index, const Json& schema, const std::string& pointer, bool scoped) {
    for (const auto& [key, value] : schema.items()) {
      const std::string at = pointer + "/" + escape_token(key);
      if (key == "$ref") {
        if (!value.is_string()) refuse(at, fmt::format("{} is not of type 'string'", py_repr(value)));
        // Deferred, because the target may not be compiled yet; the sibling keywords are still
        // compiled and checked.
        pending_.push_back({index, value.get<std::string>(), scoped});
      } else if (key == "type") {
        // Unknown type names are refused; for a list, `string_list` has already refused
        // non-strings and duplicates.
        const auto add = [&](const Json& name) {
          if (name.is_string()) {
            for (const auto& [text, type] : kTypeNames) {
              if (name.get_ref<const std::string&>() == text) {
                node.types |= type;
                return;
              }
            }
          }
          refuse(at, fmt::format("{} is not valid under any of the given schemas", py_repr(value)));
        };
        if (value.is_array()) {
          if (value.empty()) refuse(at, "[] should be non-empty");
          string_list(value, at);
          for (const auto& name : value) add(name);
        } else {
          add(value);
        }
        node.type_names = &value;
      } else if (key == "enum") {
        if (!value.is_array()) refuse(at, fmt::format("{} is not of type 'array'", py_repr(value)));
        node.one_of_values = &value;
      } else if (key == "const") {
        node.constant = &value;
      } else if (key == "multipleOf") {
        node.multiple_of = number(value, at);
        // Refused unless the value compares above 0, which is what lets `is_multiple` divide
        // without a zero check.
        if (py_compare(value, Json(0)) != 1) refuse(at, fmt::format("{} is less than or equal to the minimum of 0", py_repr(value)));
      } else if (key == "maximum") {
        node.maximum = number(value, at);
      } else if (key == "exclusiveMaximum") {
        node.exclusive_maximum = number(value, at);
      } else if (key == "minimum") {
        node.minimum = number(value, at);
      } else if (key == "exclusiveMinimum") {
        node.exclusive_minimum = number(value, at);
      } else if (key == "maxLength") {
        node.max_length = count(value, at);
      } else if (key == "minLength") {
        node.min_length = count(value, at);
      } else if (key == "maxItems") {
        node.max_items = count(value, at);
      } else if (key == "minItems") {
        node.min_items = count(value, at);
      } else if (key == "maxProperties") {
        node.max_properties = count(value, at);
      } else if (key == "minProperties") {
        node.min_properties = count(value, at);
      } else if (key == "pattern") {
        if (!value.is_string()) refuse(at, fmt::format("{} is not of type 'string'", py_repr(value)));
        node.pattern = regex(value.get<std::string>(), at);
      } else if (key == "items") {
        if (value.is_array()) {
          node.item_list = child_list(value, at, scoped);
          node.has_item_list = true;
        } else {
          node.items = compile(value, at, scoped);
        }
      } else if (key == "additionalItems") {
        node.additional_items = compile(value, at, scoped);
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) refuse(at, fmt::format("{} is not of type 'boolean'", py_repr(value)));
        node.unique_items = value.get<bool>();
      } else if (key == "contains") {
        node.contains = compile(value, at, scoped);
      } else if (key == "required") {
        node.required = string_list(value, at);
      } else if (key == "properties" || key == "patternProperties" || key == "definitions" || key == "dependencies") {
        if (!value.is_object()) refuse(at, fmt::format("{} is not of type 'object'", py_repr(value)));
        for (const auto& [name, sub] : value.items()) {
          if (key == "dependencies" && sub.is_array()) {
            node.dependent_required.emplace_back(name, string_list(sub, at + "/" + escape_token(name)));
            continue;
          }
          const int sub_index = child(sub, at, name, scoped);
          if (key == "properties") node.properties.emplace_back(name, sub_index);
          // Each property name here is compiled as a regex, so a bad pattern is a schema error.
          if (key == "patternProperties") node.pattern_properties.emplace_back(regex(name, at), sub_index);
          if (key == "dependencies") node.dependent_schemas.emplace_back(name, sub_index);
        }
      } else if (key == "additionalProperties") {
        node.additional_properties = compile(value, at, scoped);
      } else if (key == "propertyNames") {
        node.property_names = compile(value, at, scoped);
      } else if (key == "if") {
        node.if_ = compile(value, at, scoped);
      } else if (key == "then") {
        node.then_ = compile(value, at, scoped);
      } else if (key == "else") {
        node.else_ = compile(value, at, scoped);
      } else if (key == "not") {
        node.not_ = compile(value, at, scoped);
      } else if (key == "allOf") {
        node.all_of = child_list(value, at, scoped);
      } else if (key == "anyOf") {
        node.any_of = child_list(value, at, scoped);
      } else if (key == "oneOf") {
        node.one_of = child_list(value, at, scoped);
      } else if (key == "$schema" || key == "$comment" || key == "title" || key == "description" || key == "format" ||
                 key == "contentMediaType" || key == "contentEncoding") {
        if (!value.is_string()) refuse(at, fmt::format("{} is not of type 'string'", py_repr(value)));
      } else if (key == "readOnly") {
        if (!value.is_boolean()) refuse(at, fmt::format("{} is not of type 'boolean'", py_repr(value)));
      } else if (key == "examples") {
        if (!value.is_array()) refuse(at, fmt::format("{} is not of type 'array'", py_repr(value)));
      }
      // "format" stays an annotation, as the host validator has it by default.
    }
  }

  // A "#" fragment of the document: a JSON pointer, percent-encoded.
  int resolve(const std::string& from, const std::string& ref, bool scoped) {
    if (!ref.empty() && ref.front() != '#')
      refuse(from, fmt::format("the reference {} points outside the schema, and nothing is fetched", py_string_repr(ref)));
    if (scoped)
      refuse(from, fmt::format("the reference {} is relative to a nested \"$id\", which is not supported",
                               py_string_repr(ref)));
    std::string fragment;
    for (std::size_t i = 1; i < ref.size(); ++i) {
      // A '%' without two hex digits after it is kept as it is.
      if (ref[i] == '%' && i + 2 < ref.size() && percent_digit(ref[i + 1]) >= 0 && percent_digit(ref[i + 2]) >= 0) {
        fragment += static_cast<char>(percent_digit(ref[i + 1]) * 16 + percent_digit(ref[i + 2]));
        i += 2;
      } else {
        fragment += ref[i];
      }
    }
    // A fragment not starting with '/' is a plain-name anchor.
    if (!fragment.empty() && fragment.front() != '/')
      refuse(from, fmt::format("the reference {} names an anchor, which is not supported", py_string_repr(ref)));
    const Json* target = &root_;
    std::string pointer;
    // For an empty fragment the loop is skipped: the target is the root and the pointer is "",
    // which returns node 0 from the memo.
    std::size_t pos = fragment.empty() ? std::string::npos : 1;
    while (pos != std::string::npos) {
      const std::size_t slash = fragment.find('/', pos);
      const std::string raw = fragment.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      pos = slash == std::string::npos ? slash : slash + 1;
      std::string token;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only ~0 and ~1 are decoded; any other '~' stays literal.
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += raw[i];
        }
      }
      const Json* next = nullptr;
      if (target->is_object()) {
        if (const auto it = target->find(token); it != target->end()) next = &*it;
      } else if (target->is_array() && !token.empty() && token.size() < 10 &&
                 token.find_first_not_of("0123456789") == std::string::npos && (token == "0" || token[0] != '0')) {
        if (const auto i = std::stoul(token); i < target->size()) next = &(*target)[i];
      }
      if (next == nullptr) refuse(from, fmt::format("the reference {} does not resolve", py_string_repr(ref)));
      target = next;
      // The pointer is rebuilt from the decoded tokens and re-escaped, so it equals the pointer a
      // direct compile would use and the memo matches.
      pointer += "/" + escape_token(token);
    }
    // Not scoped: the target was reached from the root.
    return compile(*target, pointer, false);
  }

  // References and combinators that apply to the value itself; a loop of them
  // would never end.
  static std::vector<int> in_place(const Node& node) {
    if (node.ref != kNone) return {node.ref};
    std::vector<int> out = node.all_of;
    out.insert(out.end(), node.any_of.begin(), node.any_of.end());
    out.insert(out.end(), node.one_of.begin(), node.one_of.end());
    for (const int n : {node.not_, node.if_, node.then_, node.else_})
      if (n != kNone) out.push_back(n);
    for (const auto& [name, n] : node.dependent_schemas) out.push_back(n);
    return out;
  }

  // Three-colour depth-first search: reaching an open node closes a loop. For example {"$ref":
  // "#"} refers to itself directly, and {"allOf": [{"$ref": "#"}]} goes 0 to 1 to 0; both are
  // refused.
  void refuse_cycles() const {
    enum class Mark : char { unseen, open, done };
    std::vector<Mark> marks(nodes_.size(), Mark::unseen);
    for (std::size_t start = 0; start < nodes_.size(); ++start) {
      if (marks[start] != Mark::unseen) continue;
      // Iterative depth-first search: the chain of references can be long.
      std::vector<std::pair<int, std::vector<int>>> stack;
      stack.emplace_back(static_cast<int>(start), in_place(nodes_[start]));
      marks[start] = Mark::open;
      while (!stack.empty()) {
        // The binding is taken again on every pass, because `emplace_back` below may reallocate
        // the stack and leave it dangling.
        auto& [node, next] = stack.back();
        if (next.empty()) {
          marks[static_cast<std::size_t>(node)] = Mark::done;
          stack.pop_back();
          continue;
        }
        const int to = next.back();
        next.pop_back();
        const auto mark = marks[static_cast<std::size_t>(to)];
        if (mark == Mark::open)
          refuse(nodes_[static_cast<std::size_t>(to)].pointer,
                 "the schema refers back to itself without going into the value, which would never end");
        if (mark == Mark::unseen) {
          marks[static_cast<std::size_t>(to)] = Mark::open;
          stack.emplace_back(to, in_place(nodes_[static_cast<std::size_t>(to)]));
        }
      }
    }
  }

  const Json& root_;
  std::vector<Node>& nodes_;
  // Maps a JSON pointer to its node index; this is the memo behind `compile`.
  std::map<std::string, int> index_;
  std::vector<PendingRef> pending_;
};

// Formats the "type" keyword for messages, whether it is one name or a list.
std::string type_list(const Json& names) {
  if (names.is_string()) return py_repr(names);
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + py_repr(name);
  return out;
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// One validation: collects problems, or stops at the first one when no list
// is given.
class Checker {
 public:
  // A null list means quiet: no problems are recorded, and the check stops at the first failure.
  Checker(const std::vector<Node>& nodes, std::vector<Problem>* problems) : nodes_(nodes), problems_(problems) {}

  // Past the limit the check fails with a problem instead of going deeper.
  bool check(int index, const Json& value) {
    if (depth_ >= kMaxCheckDepth)
      return fail(fmt::format("The value is nested too deeply to validate (more than {} checks deep).", kMaxCheckDepth));
    ++depth_;
    const bool ok = check_node(nodes_[static_cast<std::size_t>(index)], value);
    --depth_;
    return ok;
  }

 private:
  // Always returns false, so it is written as `passed || fail(...)` and the message is only built
  // on failure. The path reads like "<root>.a[2]".
  bool fail(std::string message) {
    if (problems_ != nullptr) {
      std::string path = "<root>";
      for (const auto& part : path_) path += part;
      problems_->push_back({std::move(path), std::move(message)});
    }
    return false;
  }

  // A check of the same value whose own problems are not reported.
  bool passes(int index, const Json& value) {
    Checker quiet(nodes_, nullptr);
    quiet.depth_ = depth_;
    return quiet.check(index, value);
  }

  bool at(std::string part, int index, const Json& value) {
    path_.push_back(std::move(part));
    const bool ok = check(index, value);
    path_.pop_back();
    return ok;
  }

  bool check_node(const Node& node, const Json& value) {
    // A false schema refuses every value with one message.
    if (node.always) return *node.always || fail(fmt::format("False schema does not allow {}", py_repr(value)));
    // A reference replaces the node: no sibling keyword is checked.
    if (node.ref != kNone) return check(node.ref, value);
    bool ok = true;
    // Each step returns whether to go on: on the first failure when nobody
    // collects the problems.
    const auto step = [&](bool passed) {
      ok = ok && passed;
      return passed || problems_ != nullptr;
    };
    if (node.types != 0) {
      bool typed = false;
      for (const auto& [name, type] : kTypeNames) typed = typed || ((node.types & type) != 0 && has_type(value, type));
      if (!step(typed || fail(fmt::format("{} is not of type {}", py_repr(value), type_list(*node.type_names)))))
        return false;
    }
    if (node.constant && !step(same(value, *node.constant) || fail(fmt::format("{} was expected", py_repr(*node.constant)))))
      return false;
    if (node.one_of_values) {
      bool found = false;
      for (const auto& option : *node.one_of_values) found = found || same(value, option);
      if (!step(found || fail(fmt::format("{} is not one of {}", py_repr(value), py_repr(*node.one_of_values)))))
        return false;
    }
    // Keywords apply only to values of their kind: maxLength does nothing for a number, and
    // maximum does nothing for a string.
    if (value.is_number() && !check_number(node, value, step)) return false;
    if (value.is_string() && !check_string(node, value.get_ref<const std::string&>(), step)) return false;
    if (value.is_array() && !check_array(node, value, step)) return false;
    if (value.is_object() && !check_object(node, value, step)) return false;
    if (!check_combinators(node, value, step)) return false;
    return ok;
  }

  template <class Step>
  bool check_number(const Node& node, const Json& value, const Step& step) {
    const auto bound = [&](const Json* limit, auto holds, std::string_view text) {
      if (limit == nullptr) return true;
      // When `py_compare` gives no result, the bound counts as failed.
      const auto c = py_compare(value, *limit);
      return step((c && holds(*c)) || fail(fmt::format("{} is {} {}", py_repr(value), text, py_repr(*limit))));
    };
    // c <= 0 means the value is at most the limit; the other bounds read the same way.
    if (!bound(node.maximum, [](int c) { return c <= 0; }, "greater than the maximum of")) return false;
    if (!bound(node.exclusive_maximum, [](int c) { return c < 0; }, "greater than or equal to the maximum of"))
      return false;
    if (!bound(node.minimum, [](int c) { return c >= 0; }, "less than the minimum of")) return false;
    if (!bound(node.exclusive_minimum, [](int c) { return c > 0; }, "less than or equal to the minimum of"))
      return false;
    if (node.multiple_of && !step(is_multiple(value, *node.multiple_of) ||
                                  fail(fmt::format("{} is not a multiple of {}", py_repr(value), py_repr(*node.multiple_of)))))
      return false;
    return true;
  }

  // The divisor is positive (checked when the schema is built). Integers
  // divide exactly; with a float the host's float arithmetic decides.
  static bool is_multiple(const Json& value, const Json& divisor) {
    // With two integers, exact unsigned remainders avoid float rounding. The magnitude of the
    // smallest int64 is built as -(i + 1) + 1 so the negation cannot overflow.
    if (value.is_number_integer() && divisor.is_number_integer()) {
      const auto magnitude = [](const Json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        const auto i = v.get<std::int64_t>();
        return i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
      };
      return magnitude(value) % magnitude(divisor) == 0;
    }
    const double x = value.get<double>();
    const double d = divisor.get<double>();
    // An integer divisor with a float value uses the float remainder.
    if (!divisor.is_number_float()) return std::fmod(x, d) == 0;
    const double quotient = x / d;
    // When the quotient overflows, the remainder decides; otherwise the quotient must be whole, so
    // 0.3 with divisor 0.1 gives 2.9999999999999996 and fails.
    if (!std::isfinite(quotient)) return std::isfinite(x) && std::fmod(x, d) == 0;
    return std::trunc(quotient) == quotient;
  }

  template <class Step>
  bool check_string(const Node& node, const std::string& text, const Step& step) {
    // Without these keywords the length is never computed, so invalid UTF-8 passes here.
    if (!node.max_length && !node.min_length && !node.pattern) return true;
    std::size_t length = 0;
    try {
      // Invalid UTF-8 makes `vexl_text::length` throw, and that is recorded as a problem rather
      // than passed on.
      length = vexl_text::length(text);
    } catch (const vexl_text::UnicodeError&) {
      return step(fail(fmt::format("{} is not valid UTF-8 text.", py_string_repr(text))));
    }
    if (node.max_length && !step(length <= *node.max_length || fail(fmt::format("{} is too long", py_string_repr(text)))))
      return false;
    if (node.min_length && !step(length >= *node.min_length || fail(fmt::format("{} is too short", py_string_repr(text)))))
      return false;
    if (node.pattern) {
      const auto found = search(*node.pattern, text);
      // The engine failure has already been recorded inside `search`.
      if (!found) return step(false);
      if (!step(*found || fail(fmt::format("{} does not match {}", py_string_repr(text),
                                           py_string_repr(node.pattern->pattern())))))
        return false;
    }
    return true;
  }

  // Whether the pattern occurs in the text; nothing (after reporting) when
  // the engine gives up on it.
  std::optional<bool> search(const vexl_text::Regex& pattern, const std::string& text) {
    try {
      return pattern.search(text).has_value();
    } catch (const vexl_core::Error& e) {
      fail(fmt::format("{} could not be matched against {}: {}", py_string_repr(text),
                       py_string_repr(pattern.pattern()), e.what()));
      return std::nullopt;
    }
  }

  template <class Step>
  bool check_array(const Node& node, const Json& value, const Step& step) {
    const auto size = static_cast<std::uint64_t>(value.size());
    if (node.max_items && !step(size <= *node.max_items || fail(fmt::format("{} is too long", py_repr(value)))))
      return false;
    if (node.min_items && !step(size >= *node.min_items || fail(fmt::format("{} is too short", py_repr(value)))))
      return false;
    if (node.unique_items) {
      // Pairwise, so quadratic in the array size; `same` makes 1 and 1.0 duplicates, but not true
      // and 1.
      bool unique = true;
      for (std::size_t i = 0; unique && i < value.size(); ++i)
        for (std::size_t j = i + 1; unique && j < value.size(); ++j) unique = !same(value[i], value[j]);
      if (!step(unique || fail(fmt::format("{} has non-unique elements", py_repr(value))))) return false;
    }
    // A single "items" schema covers every item. The list form covers positions, and the rest go
    // to "additionalItems", which is only used in the list form.
    if (node.items != kNone) {
      for (std::size_t i = 0; i < value.size(); ++i)
        if (!step(at(fmt::format("[{}]", i), node.items, value[i]))) return false;
    } else if (node.has_item_list) {
      const std::size_t listed = std::min(value.size(), node.item_list.size());
      for (std::size_t i = 0; i < listed; ++i)
        if (!step(at(fmt::format("[{}]", i), node.item_list[i], value[i]))) return false;
      if (node.additional_items != kNone && value.size() > listed) {
        const auto& extra = nodes_[static_cast<std::size_t>(node.additional_items)];
        // A false "additionalItems" gives one message listing every extra item instead of one
        // "False schema" message each.
        if (extra.always == false) {
          std::vector<std::string> shown;
          for (std::size_t i = listed; i < value.size(); ++i) shown.push_back(py_repr(value[i]));
          if (!step(fail(fmt::format("Additional items are not allowed ({} {} unexpected)", repr_list(shown),
                                     shown.size() == 1 ? "was" : "were"))))
            return false;
        } else {
          for (std::size_t i = listed; i < value.size(); ++i)
            if (!step(at(fmt::format("[{}]", i), node.additional_items, value[i]))) return false;
        }
      }
    }
    if (node.contains != kNone) {
      bool found = false;
      // Quiet checks, and the scan skips the rest once an item passes.
      for (const auto& item : value) found = found || passes(node.contains, item);
      if (!step(found || fail(fmt::format("None of {} are valid under the given schema", py_repr(value))))) return false;
    }
    return true;
  }

  template <class Step>
  bool check_object(const Node& node, const Json& value, const Step& step) {
    const auto size = static_cast<std::uint64_t>(value.size());
    if (node.max_properties &&
        !step(size <= *node.max_properties || fail(fmt::format("{} has too many properties", py_repr(value)))))
      return false;
    if (node.min_properties &&
        !step(size >= *node.min_properties || fail(fmt::format("{} does not have enough properties", py_repr(value)))))
      return false;
    for (const auto& name : node.required)
      if (!step(value.contains(name) || fail(fmt::format("{} is a required property", py_string_repr(name))))) return false;
    for (const auto& [name, needed] : node.dependent_required) {
      if (!value.contains(name)) continue;
      for (const auto& other : needed)
        if (!step(value.contains(other) ||
                  fail(fmt::format("{} is a dependency of {}", py_string_repr(other), py_string_repr(name)))))
          return false;
    }
    // Dependent schemas apply to the whole object, so no path part is added.
    for (const auto& [name, index] : node.dependent_schemas)
      if (value.contains(name) && !step(check(index, value))) return false;

    std::vector<std::string> extras;
    for (const auto& [name, item] : value.items()) {
      // Each property's problems are reported under ".name".
      const std::string part = "." + name;
      bool known = false;
      for (const auto& [property, index] : node.properties) {
        if (property != name) continue;
        known = true;
        if (!step(at(part, index, item))) return false;
      }
      for (const auto& [pattern, index] : node.pattern_properties) {
        const auto found = search(pattern, name);
        // An engine failure ends the object check; the problem is already recorded.
        if (!found) return step(false);
        if (!*found) continue;
        known = true;
        if (!step(at(part, index, item))) return false;
      }
      // The name itself is checked as a string value, at that property's path.
      if (node.property_names != kNone && !step(at(part, node.property_names, Json(name)))) return false;
      // Only names that match neither "properties" nor "patternProperties" reach
      // "additionalProperties".
      if (known || node.additional_properties == kNone) continue;
      // A false schema collects the names for one combined message after the loop.
      if (nodes_[static_cast<std::size_t>(node.additional_properties)].always == false) {
        extras.push_back(py_string_repr(name));
      } else if (!step(at(part, node.additional_properties, item))) {
        return false;
      }
    }
    if (!extras.empty()) {
      std::string message;
      // The wording names the regexes when pattern properties exist.
      if (node.pattern_properties.empty()) {
        message = fmt::format("Additional properties are not allowed ({} {} unexpected)", repr_list(extras),
                              extras.size() == 1 ? "was" : "were");
      } else {
        std::vector<std::string> patterns;
        for (const auto& [pattern, index] : node.pattern_properties) patterns.push_back(py_string_repr(pattern.pattern()));
        message = fmt::format("{} {} not match any of the regexes: {}", repr_list(extras),
                              extras.size() == 1 ? "does" : "do", repr_list(patterns));
      }
      if (!step(fail(std::move(message)))) return false;
    }
    return true;
  }

  template <class Step>
  bool check_combinators(const Node& node, const Json& value, const Step& step) {
    // allOf branches are checked normally, so their problems appear at the current path.
    for (const int index : node.all_of)
      if (!step(check(index, value))) return false;
    if (!node.any_of.empty()) {
      bool any = false;
      for (const int index : node.any_of) {
        // Quiet, and it stops at the first passing branch; a failure gives one generic message.
        if (passes(index, value)) {
          any = true;
          break;
        }
      }
      if (!step(any || fail(fmt::format("{} is not valid under any of the given schemas", py_repr(value))))) return false;
    }
    if (!node.one_of.empty()) {
      std::vector<int> valid;
      // Every branch is tried, because both zero and more than one passing branch fail.
      for (const int index : node.one_of)
        if (passes(index, value)) valid.push_back(index);
      if (valid.empty() && !step(fail(fmt::format("{} is not valid under any of the given schemas", py_repr(value)))))
        return false;
      if (valid.size() > 1) {
        std::vector<std::string> shown;
        for (const int index : valid) shown.push_back(py_repr(*nodes_[static_cast<std::size_t>(index)].schema));
        if (!step(fail(fmt::format("{} is valid under each of {}", py_repr(value), repr_list(shown))))) return false;
      }
    }
    // The negated schema runs quietly: its failures are what make this keyword pass.
    if (node.not_ != kNone && passes(node.not_, value) &&
        !step(fail(fmt::format("{} should not be valid under {}", py_repr(value),
                               py_repr(*nodes_[static_cast<std::size_t>(node.not_)].schema)))))
      return false;
    if (node.if_ != kNone) {
      // The condition runs quietly; with no matching then or else, the result adds nothing.
      const int branch = passes(node.if_, value) ? node.then_ : node.else_;
      if (branch != kNone && !step(check(branch, value))) return false;
    }
    return true;
  }

  const std::vector<Node>& nodes_;
  std::vector<Problem>* problems_;
  std::vector<std::string> path_;
  int depth_ = 0;
};

// The first problem is the headline, followed by every problem with its path.
std::string render(const std::vector<Problem>& problems) {
  std::string out = problems.empty() ? "The value does not match the schema." : problems.front().message;
  for (const auto& p : problems) out += fmt::format("\n  {}: {}", p.path, p.message);
  return out;
}

}  // namespace

// Built once per Validator and held through a shared pointer, so `run` only reads it.
struct Validator::Impl {
  Json document;
  std::vector<Node> nodes;  // nodes[0] is the document's root

  // The value's depth is checked first, so the checker's recursion stays bounded. In quiet mode
  // the checker records nothing, so a generic problem is added; an empty list then always means
  // valid.
  std::vector<Problem> run(const Json& instance, bool collect) const {
    std::vector<Problem> problems;
    if (deeper_than(instance, kMaxValueDepth)) {
      problems.push_back({"<root>", fmt::format("The value is nested more than {} levels deep.", kMaxValueDepth)});
      return problems;
    }
    Checker checker(nodes, collect ? &problems : nullptr);
    if (!checker.check(0, instance) && problems.empty()) problems.push_back({"<root>", "The value does not match the schema."});
    return problems;
  }
};

ValidationError::ValidationError(std::vector<Problem> problems)
    : vexl_core::Error(render(problems)), problems_(std::move(problems)) {}

// The depth is checked before copying; the nodes are compiled against the stored copy so their
// pointers stay valid as long as the Validator. If compiling throws, nothing is kept.
Validator::Validator(const Json& schema) {
  Compiler::check_depth(schema);
  auto impl = std::make_shared<Impl>();
  impl->document = schema;
  Compiler(impl->document, impl->nodes).compile_document();
  impl_ = std::move(impl);
}

void Validator::validate(const Json& instance) const {
  auto problems = impl_->run(instance, true);
  if (!problems.empty()) throw ValidationError(std::move(problems));
}

// Quiet mode: stops at the first failure and builds no messages.
bool Validator::is_valid(const Json& instance) const { return impl_->run(instance, false).empty(); }

// Compiles the schema again on every call; keep a `Validator` to reuse it.
void validate(const Json& instance, const Json& schema) { Validator(schema).validate(instance); }

}  // namespace vexl_model::jsonschema
