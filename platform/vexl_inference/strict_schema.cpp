/*
 * Rewrites a JSON Schema into its strict form, and strips from a reply the nulls that stand for
 * unset optional properties. strict walks the schema tree: it copies data keywords verbatim,
 * recurses into sub-schemas and closes every object schema. drop_unset walks a reply value
 * alongside the original schema. Both use resolve to follow local `$ref` pointers against the
 * root, and both use accepts_null on the original property to decide whether it already admits
 * null. Because they share that test, the nulls drop_unset removes belong to properties that
 * strict turned into null unions.
 */
#include "vexl_inference/strict_schema.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

// Beyond this depth a reply is left to validation as it is, and `$ref`
// chains are not followed further (they could loop).
constexpr int max_depth = 256;

// Linear search over a short keyword list.
bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Keywords whose value is data, not a schema.
bool holds_data(std::string_view key) {
  // Values under these keys are copied as they are. An `enum` entry or a `default` object that
  // happens to contain "properties" is therefore never rewritten as a schema.
  return is_one_of(key, {"enum", "const", "default", "examples", "required", "title", "description", "$ref",
                         "discriminator", "type", "format", "pattern"});
}

// Keywords whose value maps names to schemas.
bool holds_named_schemas(std::string_view key) {
  // Each member of these maps is made strict on its own. The map itself gets no `required` and no
  // `additionalProperties`.
  return is_one_of(key, {"properties", "$defs", "definitions", "patternProperties", "dependentSchemas"});
}

// Either marker is enough: a schema with `properties` but no `type` is still closed.
bool is_object_schema(const Json& node) {
  if (node.contains("properties")) return true;
  const auto type = node.find("type");
  return type != node.end() && *type == "object";
}

// The schema a local reference ("#/$defs/Name") points to, else `node`.
const Json& resolve(const Json& node, const Json& root) {
  // Follows chains such as A -> B -> C for at most max_depth hops. It stops at anything that is
  // not an object holding a string `$ref` that starts with "#/", or at a pointer that does not
  // resolve, and returns the last schema reached.
  const Json* current = &node;
  for (int hops = 0; hops < max_depth && current->is_object(); ++hops) {
    const auto ref = current->find("$ref");
    if (ref == current->end() || !ref->is_string()) break;
    const std::string& target = ref->get_ref<const std::string&>();
    if (target.rfind("#/", 0) != 0) break;
    try {
      // substr(1) drops the "#", leaving a JSON Pointer such as "/$defs/Name" to look up in root.
      current = &root.at(Json::json_pointer(target.substr(1)));
    } catch (const Json::exception&) {
      break;
    }
  }
  return *current;
}

// Returns true when it cannot tell (too deep, or not an object). Otherwise null passes only if
// each constraint present allows it: the type, the const, the enum, at least one anyOf branch, at
// least one oneOf branch, and every allOf branch.
bool accepts_null(const Json& node, const Json& root, int depth = 0) {
  if (depth > max_depth) return true;
  const Json& schema = resolve(node, root);
  // The boolean schema true admits anything, including null; false admits nothing.
  if (schema.is_boolean()) return schema.get<bool>();
  if (!schema.is_object()) return true;
  if (const auto type = schema.find("type"); type != schema.end()) {
    // Matches "type": "null" or an array type that contains "null", such as ["string", "null"].
    const bool null_type = *type == "null" ||
                           (type->is_array() && std::find(type->begin(), type->end(), Json("null")) != type->end());
    if (!null_type) return false;
  }
  // A const of null admits null; any other const excludes it.
  if (const auto value = schema.find("const"); value != schema.end() && !value->is_null()) return false;
  // An enum without a null entry excludes null.
  if (const auto values = schema.find("enum"); values != schema.end() && values->is_array() &&
                                               std::find(values->begin(), values->end(), Json()) == values->end()) {
    return false;
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    if (const auto branches = schema.find(key); branches != schema.end() && branches->is_array()) {
      if (std::none_of(branches->begin(), branches->end(),
                       [&](const Json& branch) { return accepts_null(branch, root, depth + 1); })) {
        return false;
      }
    }
  }
  if (const auto branches = schema.find("allOf"); branches != schema.end() && branches->is_array()) {
    return std::all_of(branches->begin(), branches->end(),
                       [&](const Json& branch) { return accepts_null(branch, root, depth + 1); });
  }
  // Nothing excluded null, as with {} or a schema holding only a description.
  return true;
}

// `prop` or null: the annotations stay outside the union.
Json nullable(const Json& prop) {
  // For example, {"type":"string","default":"","description":"free text"} becomes
  // {"anyOf":[{"type":"string"},{"type":"null"}],"default":"","description":"free text"}.
  Json outside = Json::object();
  Json inside = Json::object();
  for (const auto& [key, value] : prop.items()) {
    (is_one_of(key, {"title", "description", "default", "examples"}) ? outside : inside)[key] = value;
  }
  Json out = {{"anyOf", Json::array({std::move(inside), {{"type", "null"}}})}};
  for (auto& [key, value] : outside.items()) out[key] = std::move(value);
  return out;
}

// Arrays are mapped item by item and scalars pass through unchanged.
Json strict(const Json& node, const Json& root) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(strict(item, root));
    return out;
  }
  if (!node.is_object()) return node;
  Json out = Json::object();
  // A oneOf paired with a discriminator is renamed anyOf and the discriminator is dropped. A oneOf
  // without a discriminator keeps its name.
  const bool tagged = node.contains("oneOf") && node.contains("discriminator");
  for (const auto& [key, value] : node.items()) {
    if (tagged && key == "discriminator") continue;
    const std::string name = tagged && key == "oneOf" ? "anyOf" : key;
    if (holds_named_schemas(key) && value.is_object()) {
      Json named = Json::object();
      for (const auto& [member, schema] : value.items()) named[member] = strict(schema, root);
      out[name] = std::move(named);
    } else if (holds_data(key)) {
      out[name] = value;
    } else {
      // Any other key, such as items, anyOf or additionalProperties, is treated as a schema and
      // recursed into.
      out[name] = strict(value, root);
    }
  }
  if (is_object_schema(node)) {
    Json required = Json::array();
    if (auto properties = out.find("properties"); properties != out.end() && properties->is_object()) {
      // Reads `required` and each property from the original node, because out's properties may
      // already have been rewritten.
      const Json given = node.value("required", Json::array());
      for (auto& [name, prop] : properties->items()) {
        const bool was_required = std::find(given.begin(), given.end(), Json(name)) != given.end();
        // Only a property that was optional and does not admit null becomes a null union. Required
        // properties, and ones that already admit null, keep their strict form unchanged.
        if (!was_required && !accepts_null(node.at("properties").at(name), root)) prop = nullable(prop);
        // Every property is listed in `properties` order, whether it was required or not.
        required.push_back(name);
      }
    }
    // This replaces any given `required` list, and closes the object even if the original allowed
    // extra properties.
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
  }
  return out;
}

// Walks value and schema together. A property that is present, null, not required and does not
// admit null is erased; any other present property is descended into. Array items descend through
// `items`. Every anyOf, oneOf and allOf branch is applied to the same value.
void drop_unset(Json& value, const Json& node, const Json& root, int depth) {
  if (depth > max_depth) return;
  const Json& schema = resolve(node, root);
  // Boolean schemas and non-objects hold nothing to drop.
  if (!schema.is_object()) return;
  if (const auto properties = schema.find("properties"); value.is_object() && properties != schema.end() &&
                                                          properties->is_object()) {
    const Json required = schema.value("required", Json::array());
    for (const auto& [name, prop] : properties->items()) {
      const auto found = value.find(name);
      if (found == value.end()) continue;
      if (found->is_null() && std::find(required.begin(), required.end(), Json(name)) == required.end() &&
          !accepts_null(prop, root)) {
        value.erase(found);
      } else {
        drop_unset(*found, prop, root, depth + 1);
      }
    }
  }
  if (const auto items = schema.find("items"); value.is_array() && items != schema.end()) {
    for (auto& item : value) drop_unset(item, *items, root, depth + 1);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (const auto branches = schema.find(key); branches != schema.end() && branches->is_array()) {
      for (const auto& branch : *branches) drop_unset(value, branch, root, depth + 1);
    }
  }
}

}  // namespace

// The schema is its own root, so `$ref` targets resolve against the top document.
Json strict_json_schema(const Json& schema) { return strict(schema, schema); }

// Takes the original schema. In the strict form every property is required, so nothing would be
// dropped.
void drop_unset_optionals(Json& value, const Json& schema) { drop_unset(value, schema, schema, 0); }

}  // namespace vexl_inference
