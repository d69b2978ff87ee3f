// The JSON Schema of types and models (validation against a schema is
// jsonschema.hpp), in the host data-model layer's style:
// models under "$defs" and referred to with "$ref", optional values as
// "anyOf" with null, one-value literals as "const", tagged unions as "oneOf"
// with a "discriminator"; keys sorted except inside "properties" and "default".

#include "vexl_model/type_nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace vexl_model {
namespace {

using Kind = TypeSpec::Kind;

// Shared state for one schema generation. `defs` is written in place. `names` maps a model's data
// or an enum node to its chosen def name, so each is defined once. `used` holds every name already
// taken. `stack` holds the models whose fields are being rendered, which lets `self` resolve.
// `top` is the model rendered at the root. `top_referenced` records whether anything points back
// at `top`.
struct SchemaCtx {
  Json& defs;
  std::map<const void*, std::string> names;  // model data or enum node -> def name
  std::set<std::string> used;
  std::vector<const ModelData*> stack;
  const ModelData* top = nullptr;
  bool top_referenced = false;
  // A caller's "$defs" may already hold definitions of earlier calls; a
  // model whose name is there is taken to be that definition.
  bool reuse_existing = false;
};

Json schema_of(const TypeSpec& type, SchemaCtx& ctx);
Json model_schema(const ModelData& model, SchemaCtx& ctx);

std::string ref_path(const std::string& name) { return "#/$defs/" + name; }

// The def name of a definition; a second, different definition with the same
// name gets a numbered one.
std::pair<std::string, bool> def_name(SchemaCtx& ctx, const void* key, const std::string& name) {
  // A key seen before returns its name with fresh false, so the caller builds no second
  // definition. This is what ends recursion for a model that refers to itself.
  if (auto it = ctx.names.find(key); it != ctx.names.end()) return {it->second, false};
  // The match is by name only, so a different model with an equal name reuses the existing
  // definition.
  if (ctx.reuse_existing && ctx.defs.contains(name)) {
    ctx.names.emplace(key, name);
    return {name, false};
  }
  std::string chosen = name;
  // Suffixes start at 2: the first "Meta" keeps its name, the next becomes "Meta__2", then
  // "Meta__3". Only `used` is checked, so names preloaded from the caller's defs are avoided as
  // well.
  for (int n = 2; ctx.used.count(chosen); ++n) chosen = fmt::format("{}__{}", name, n);
  ctx.used.insert(chosen);
  ctx.names.emplace(key, chosen);
  return {chosen, true};
}

Json ref_to_model(const ModelData& model, SchemaCtx& ctx) {
  // ModelSpec::json_schema has already registered `top` in `names`, so `def_name` returns fresh
  // false and the ref uses the root's name without building a definition here.
  if (&model == ctx.top) ctx.top_referenced = true;
  auto [name, fresh] = def_name(ctx, &model, model.name);
  if (fresh) {
    ctx.defs[name] = Json::object();  // holds the place while the model refers to itself
    // `model_schema` may define further models first, so those definitions are in defs before this
    // one is stored.
    ctx.defs[name] = model_schema(model, ctx);
  }
  return {{"$ref", ref_path(name)}};
}

// The checks run in this order so that integers and floats map to distinct types; any kind not
// matched falls through to "object".
const char* json_type_of(const Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  if (v.is_string()) return "string";
  if (v.is_null()) return "null";
  if (v.is_array()) return "array";
  return "object";
}

// One value gives "const", several give "enum". "type" is added only when all values share one
// JSON type: {true} gives const with "type":"boolean", while {1,"a"} gives an enum with no type.
// No values gives an empty enum with no type.
Json literal_schema(const std::vector<Json>& values) {
  Json out = Json::object();
  if (values.size() == 1) {
    out["const"] = values[0];
  } else {
    out["enum"] = Json(values);
  }
  std::set<std::string> types;
  for (const auto& v : values) types.insert(json_type_of(v));
  if (types.size() == 1) out["type"] = *types.begin();
  return out;
}

Json schema_of(const TypeSpec& type, SchemaCtx& ctx) {
  const auto& n = type.node();
  switch (n.kind) {
    case Kind::any: return Json::object();
    case Kind::none: return {{"type", "null"}};
    case Kind::str: return {{"type", "string"}};
    case Kind::integer: return {{"type", "integer"}};
    case Kind::number: return {{"type", "number"}};
    case Kind::boolean: return {{"type", "boolean"}};
    case Kind::date: return {{"format", "date"}, {"type", "string"}};
    case Kind::datetime: return {{"format", "date-time"}, {"type", "string"}};
    case Kind::literal: return literal_schema(n.values);
    case Kind::list:
      // An unparametrised list accepts any items, rendered as an empty schema.
      return {{"items", n.parametrised ? schema_of(n.args[0], ctx) : Json::object()}, {"type", "array"}};
    case Kind::union_: {
      Json any_of = Json::array();
      // The arms keep their declared order. An optional type appears as an anyOf whose null arm is
      // {"type":"null"}.
      for (const auto& m : n.args) any_of.push_back(schema_of(m, ctx));
      return {{"anyOf", std::move(any_of)}};
    }
    case Kind::model: return ref_to_model(*n.model, ctx);
    case Kind::self:
      // `self` resolves to the innermost model whose fields are being rendered. With no such model
      // it throws.
      if (ctx.stack.empty()) throw std::logic_error("TypeSpec::self() used outside a model");
      return ref_to_model(*ctx.stack.back(), ctx);
    case Kind::tagged_union: {
      Json one_of = Json::array();
      Json mapping = Json::object();
      // Each tagged model is defined through `ref_to_model` first. Then every value of its literal
      // tag field maps to that ref. A string tag is used as is, while another tag is keyed by its
      // JSON text, so 1 becomes "1". A model whose tag field is not a literal still appears in
      // oneOf but adds no mapping entry.
      for (const auto& m : n.tagged) {
        Json ref = ref_to_model(*m.data(), ctx);
        const Field* field = m.field(n.name);
        if (field->type && field->type->kind() == Kind::literal)
          for (const auto& tag : field->type->values())
            mapping[tag.is_string() ? tag.get<std::string>() : tag.dump()] = ref["$ref"];
        one_of.push_back(std::move(ref));
      }
      return {{"discriminator", {{"mapping", std::move(mapping)}, {"propertyName", n.name}}},
              {"oneOf", std::move(one_of)}};
    }
    case Kind::dict: {
      if (!n.parametrised) return {{"type", "object"}};
      // Only the value type is rendered, not the key type. A value type of any gives `true` rather
      // than {}.
      Json values = n.args[1].kind() == Kind::any ? Json(true) : schema_of(n.args[1], ctx);
      return {{"additionalProperties", std::move(values)}, {"type", "object"}};
    }
    case Kind::set:
      return {{"items", schema_of(n.args[0], ctx)}, {"type", "array"}, {"uniqueItems", true}};
    case Kind::tuple: {
      Json items = Json::array();
      for (const auto& a : n.args) items.push_back(schema_of(a, ctx));
      // A tuple has a fixed length: one integer argument gives minItems = maxItems = 1.
      return {{"maxItems", n.args.size()}, {"minItems", n.args.size()}, {"prefixItems", std::move(items)},
              {"type", "array"}};
    }
    case Kind::str_enum: {
      // Keyed by the node's address, so an enum used by several fields is defined once.
      auto [name, fresh] = def_name(ctx, &n, n.name);
      if (fresh) {
        Json def = {{"enum", Json(n.values)}, {"title", n.name}, {"type", "string"}};
        if (!n.description.empty()) def["description"] = n.description;
        ctx.defs[name] = std::move(def);
      }
      return {{"$ref", ref_path(name)}};
    }
    case Kind::opaque:
      // This aborts the whole generation, even when the opaque type sits deep inside a model.
      throw SchemaGenerationError(fmt::format(
          "Cannot generate a JsonSchema for core_schema.IsInstanceSchema ({})", type.repr()));
  }
  return Json::object();
}

// "top_k" -> "Top K", as the host titles fields.
std::string field_title(const std::string& name) {
  // A letter after a letter is lowercased, a letter after anything else is uppercased, and '_'
  // becomes a space. Digits count as non-letters, so "x2y" becomes "X2Y" and "topK" becomes
  // "Topk".
  std::string out;
  bool prev_letter = false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      out += prev_letter ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c)
                         : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else {
      out += c == '_' ? ' ' : c;
    }
    prev_letter = letter;
  }
  return out;
}

bool is_sequence(Kind k) { return k == Kind::list || k == Kind::set || k == Kind::tuple; }

Json field_schema(const Field& field, SchemaCtx& ctx) {
  Json schema = field.type ? schema_of(*field.type, ctx) : Json::object();
  // Bounds belong to the value, not to its None alternative.
  Json* target = &schema;
  TypeSpec value_type = field.type ? field.type->without_none() : TypeSpec::any();
  // This applies when dropping None leaves a single non-union type. The loop then aims at the last
  // arm that is not none: an optional int with ge=0 gives anyOf
  // [{"minimum":0,"type":"integer"},{"type":"null"}].
  if (field.type && field.type->kind() == Kind::union_ && value_type.kind() != Kind::union_) {
    for (std::size_t i = 0; i < field.type->args().size(); ++i)
      if (field.type->args()[i].kind() != Kind::none) target = &schema["anyOf"][i];
  }
  if (field.gt) (*target)["exclusiveMinimum"] = *field.gt;
  if (field.ge) (*target)["minimum"] = *field.ge;
  if (field.lt) (*target)["exclusiveMaximum"] = *field.lt;
  if (field.le) (*target)["maximum"] = *field.le;
  // For list, set and tuple values the length bounds count items; for any other kind they count
  // characters.
  const bool items = is_sequence(value_type.kind());
  if (field.min_length) (*target)[items ? "minItems" : "minLength"] = *field.min_length;
  if (field.max_length) (*target)[items ? "maxItems" : "maxLength"] = *field.max_length;

  // A model field's schema stays a bare {"$ref":...} with no title. A default or description is
  // still added beside the $ref.
  if (!schema.contains("$ref")) schema["title"] = field_title(field.name);
  if (field.default_value) schema["default"] = *field.default_value;
  if (field.description) schema["description"] = *field.description;
  if (field.json_schema_extra.is_object())
    for (const auto& [k, v] : field.json_schema_extra.items()) schema[k] = v;
  return schema;
}

Json model_schema(const ModelData& model, SchemaCtx& ctx) {
  // The model is pushed before its fields are rendered so that `self` inside them resolves to it.
  // It is popped before any sibling model is handled.
  ctx.stack.push_back(&model);
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& field : model.fields) {
    properties[field.name] = field_schema(field, ctx);
    // "required" follows field order and is omitted when every field has a default.
    if (field.required()) required.push_back(field.name);
  }
  ctx.stack.pop_back();
  Json out = {{"properties", std::move(properties)}, {"title", model.name}, {"type", "object"}};
  if (!required.empty()) out["required"] = std::move(required);
  if (model.options.description) out["description"] = *model.options.description;
  if (model.options.forbid_extra) out["additionalProperties"] = false;
  return out;
}

// Object keys are sorted, except directly under "properties" or "default", where insertion order
// is kept. Arrays pass their parent key on to their elements, so objects inside a default list
// keep their order too.
Json sorted(const Json& value, const std::string& parent_key = {}) {
  if (value.is_object()) {
    Json out = Json::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    if (parent_key != "properties" && parent_key != "default") std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) out[k] = sorted(value[k], k);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted(v, parent_key));
    return out;
  }
  return value;
}

Json with_defs(Json schema, Json defs) {
  // "$defs" appears only when something was defined. It sorts ahead of lowercase keys, so it comes
  // first.
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return sorted(schema);
}

}  // namespace

Json TypeSpec::json_schema(Json& defs) const {
  // Anything that is not an object is replaced by an empty object before definitions are added.
  if (!defs.is_object()) defs = Json::object();
  SchemaCtx ctx{defs, {}, {}, {}, nullptr, false, true};
  // Names already in the caller's defs are reserved, so a new model with a clashing name gets a
  // numbered name. Definitions added here are not passed through `sorted`. A model type comes back
  // as a bare $ref.
  for (const auto& [k, v] : defs.items()) ctx.used.insert(k);
  return sorted(schema_of(*this, ctx));
}

Json TypeSpec::json_schema() const {
  // A model type is rendered inline at the root rather than as a $ref, by delegating to the
  // model's own json_schema.
  if (auto model = model_spec()) return model->json_schema();
  Json defs = Json::object();
  SchemaCtx ctx{defs, {}, {}, {}, nullptr, false, false};
  Json schema = schema_of(*this, ctx);
  return with_defs(std::move(schema), std::move(defs));
}

Json ModelSpec::json_schema() const {
  Json defs = Json::object();
  SchemaCtx ctx{defs, {}, {}, {}, data_.get(), false, false};
  // The root's name is reserved first, so it keeps the plain name. Refs back to it then reuse that
  // name without defining it twice.
  def_name(ctx, data_.get(), data_->name);
  Json schema = model_schema(*data_, ctx);
  // When something refers back to the root, as a self-referencing tree does, the root's schema
  // moves into $defs and the root becomes a $ref to it. Otherwise it stays inline.
  if (ctx.top_referenced) {
    defs[ctx.names[data_.get()]] = std::move(schema);
    return with_defs({{"$ref", ref_path(ctx.names[data_.get()])}}, std::move(defs));
  }
  return with_defs(std::move(schema), std::move(defs));
}

}  // namespace vexl_model
