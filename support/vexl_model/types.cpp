/*
 * Builds and prints type descriptions and model specifications. A TypeSpec is a handle to a shared
 * TypeNode: simple kinds reuse one static node each, while the other factories allocate a node,
 * fill it and then only read it. union_of flattens nested unions and drops structurally equal
 * members. name, repr and tag render one tree as Python-style text or as a compact key. A
 * ModelSpec wraps shared ModelData; derive copies and overrides a parent's fields and links the
 * parent as base, which derives_from walks.
 */
#include "vexl_model/type_nodes.hpp"
#include "vexl_model/pyvalue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace vexl_model {
namespace {

using Kind = TypeSpec::Kind;

// Returns a mutable node so factories can fill its fields before wrapping it in a TypeSpec.
std::shared_ptr<TypeNode> make_node(Kind kind) {
  auto node = std::make_shared<TypeNode>();
  node->kind = kind;
  return node;
}

// One shared node per simple kind keeps identity comparisons meaningful.
const std::shared_ptr<const TypeNode>& simple_node(Kind kind) {
  // Built once on first use, one entry per simple kind; the switch indexes this array, so both
  // must keep the same order. Any kind not listed, self included, maps to the last entry.
  static const std::shared_ptr<const TypeNode> nodes[] = {
      make_node(Kind::any),     make_node(Kind::none),    make_node(Kind::str),
      make_node(Kind::integer), make_node(Kind::number),  make_node(Kind::boolean),
      make_node(Kind::date),    make_node(Kind::datetime), make_node(Kind::self),
  };
  switch (kind) {
    case Kind::any: return nodes[0];
    case Kind::none: return nodes[1];
    case Kind::str: return nodes[2];
    case Kind::integer: return nodes[3];
    case Kind::number: return nodes[4];
    case Kind::boolean: return nodes[5];
    case Kind::date: return nodes[6];
    case Kind::datetime: return nodes[7];
    default: return nodes[8];
  }
}

// Puts sep only between parts; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Structural equality, used to drop repeated union members (int | int is int).
bool same_type(const TypeSpec& a, const TypeSpec& b) {
  // Equal handles match at once. Otherwise kind, parametrisation, name, model pointer and literal
  // values must match, and args compare recursively. Union style and description are not compared,
  // so an enum with the same name and values but another description counts as the same.
  if (a == b) return true;
  const auto& x = a.node();
  const auto& y = b.node();
  if (x.kind != y.kind || x.parametrised != y.parametrised || x.args.size() != y.args.size() ||
      x.name != y.name || x.model != y.model || x.values.size() != y.values.size())
    return false;
  for (std::size_t i = 0; i < x.values.size(); ++i)
    if (x.values[i] != y.values[i]) return false;
  for (std::size_t i = 0; i < x.args.size(); ++i)
    if (!same_type(x.args[i], y.args[i])) return false;
  if (x.tagged.size() != y.tagged.size()) return false;
  // Tagged members compare through ModelSpec's ==, in order.
  for (std::size_t i = 0; i < x.tagged.size(); ++i)
    if (!(x.tagged[i] == y.tagged[i])) return false;
  return true;
}

// The printed form of a type inside another (list[str], not list[<class 'str'>]).
std::string inner_repr(const TypeSpec& type) {
  const auto& n = type.node();
  switch (n.kind) {
    case Kind::none: return "None";
    case Kind::str: return "str";
    case Kind::integer: return "int";
    case Kind::number: return "float";
    case Kind::boolean: return "bool";
    case Kind::date: return "datetime.date";
    case Kind::datetime: return "datetime.datetime";
    case Kind::list:
      // An unparametrised list or dict prints bare; a parametrised one falls through to repr, e.g.
      // list[str].
      if (!n.parametrised) return "list";
      break;
    case Kind::dict:
      if (!n.parametrised) return "dict";
      break;
    // Models, enums and opaque classes print by name alone. Any, literals, unions, self, set and
    // tuple use the full repr, so a list of Any prints as list[typing.Any].
    case Kind::model: return n.model->name;
    case Kind::str_enum:
    case Kind::opaque: return n.name;
    default: break;
  }
  return type.repr();
}

}  // namespace

// A default TypeSpec is Any and shares Any's node.
TypeSpec::TypeSpec() : node_(simple_node(Kind::any)) {}
TypeSpec TypeSpec::any() { return TypeSpec(simple_node(Kind::any)); }
TypeSpec TypeSpec::none() { return TypeSpec(simple_node(Kind::none)); }
TypeSpec TypeSpec::str() { return TypeSpec(simple_node(Kind::str)); }
TypeSpec TypeSpec::integer() { return TypeSpec(simple_node(Kind::integer)); }
TypeSpec TypeSpec::number() { return TypeSpec(simple_node(Kind::number)); }
TypeSpec TypeSpec::boolean() { return TypeSpec(simple_node(Kind::boolean)); }
TypeSpec TypeSpec::date() { return TypeSpec(simple_node(Kind::date)); }
TypeSpec TypeSpec::datetime() { return TypeSpec(simple_node(Kind::datetime)); }
TypeSpec TypeSpec::self() { return TypeSpec(simple_node(Kind::self)); }

// Values are stored as given, in order, with no duplicate check.
TypeSpec TypeSpec::literal(std::vector<Json> values) {
  auto node = make_node(Kind::literal);
  node->values = std::move(values);
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::list() { return TypeSpec(make_node(Kind::list)); }

TypeSpec TypeSpec::list(TypeSpec item) {
  auto node = make_node(Kind::list);
  node->args.push_back(std::move(item));
  node->parametrised = true;
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::union_of(std::vector<TypeSpec> members, UnionStyle style) {
  // Each union member contributes its own args, which union_of has already flattened. A part is
  // kept only if no kept part is same_type with it, so the first occurrence wins: int | str | int
  // becomes int | str.
  if (members.empty()) throw std::invalid_argument("a union needs at least one member");
  std::vector<TypeSpec> flat;
  for (auto& member : members) {
    std::vector<TypeSpec> parts;
    if (member.kind() == Kind::union_) {
      // A copy, because the member's node is shared and must stay unchanged.
      parts = member.args();
    } else {
      parts.push_back(std::move(member));
    }
    for (auto& part : parts) {
      const bool seen = std::any_of(flat.begin(), flat.end(),
                                    [&](const TypeSpec& t) { return same_type(t, part); });
      if (!seen) flat.push_back(std::move(part));
    }
  }
  // A single survivor is returned as itself, so union_of({int, int}) is int and optional(none())
  // is none; the style then has no effect.
  if (flat.size() == 1) return flat.front();
  auto node = make_node(Kind::union_);
  node->args = std::move(flat);
  // Only this call's style is kept; the styles of flattened inner unions are lost.
  node->style = style;
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::optional(TypeSpec inner, UnionStyle style) {
  // Making an optional type optional again still gives two members: flattening yields x, None,
  // None, and the second None is dropped.
  return union_of({std::move(inner), none()}, style);
}

TypeSpec TypeSpec::model(const ModelSpec& model) {
  auto node = make_node(Kind::model);
  node->model = model.data();
  return TypeSpec(std::move(node));
}

// Each member must declare a field named by the discriminator whose type is present and a literal,
// or invalid_argument names the model. Members keep their order with no deduplication, and the
// discriminator is stored in the node's name.
TypeSpec TypeSpec::tagged_union(std::vector<ModelSpec> members, std::string discriminator) {
  for (const auto& m : members) {
    const Field* field = m.field(discriminator);
    if (!field || !field->type || field->type->kind() != Kind::literal)
      throw std::invalid_argument(fmt::format("model {} needs a literal field {} to be told apart",
                                              m.name(), discriminator));
  }
  auto node = make_node(Kind::tagged_union);
  node->tagged = std::move(members);
  node->name = std::move(discriminator);
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::dict() { return TypeSpec(make_node(Kind::dict)); }

TypeSpec TypeSpec::dict(TypeSpec key, TypeSpec value) {
  auto node = make_node(Kind::dict);
  // args holds the key type first, then the value type.
  node->args = {std::move(key), std::move(value)};
  node->parametrised = true;
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::set(TypeSpec item) {
  auto node = make_node(Kind::set);
  node->args.push_back(std::move(item));
  node->parametrised = true;
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::tuple(std::vector<TypeSpec> items) {
  auto node = make_node(Kind::tuple);
  node->args = std::move(items);
  node->parametrised = true;
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::str_enum(std::string name, std::vector<std::string> values,
                            std::string description) {
  auto node = make_node(Kind::str_enum);
  node->name = std::move(name);
  // Enum values become JSON strings, so values() serves literals and enums alike.
  for (auto& v : values) node->values.emplace_back(std::move(v));
  node->description = std::move(description);
  return TypeSpec(std::move(node));
}

TypeSpec TypeSpec::opaque(std::string name) {
  auto node = make_node(Kind::opaque);
  node->name = std::move(name);
  return TypeSpec(std::move(node));
}

TypeSpec::Kind TypeSpec::kind() const { return node_->kind; }
const std::vector<TypeSpec>& TypeSpec::args() const { return node_->args; }
bool TypeSpec::parametrised() const { return node_->parametrised; }
const std::vector<Json>& TypeSpec::values() const { return node_->values; }
TypeSpec::UnionStyle TypeSpec::union_style() const { return node_->style; }
const std::vector<ModelSpec>& TypeSpec::tagged_members() const { return node_->tagged; }
const std::string& TypeSpec::discriminator() const { return node_->name; }

std::optional<ModelSpec> TypeSpec::model_spec() const {
  if (node_->kind != Kind::model) return std::nullopt;
  return ModelSpec(node_->model);
}

// None itself counts as optional, as does any union with a None member.
bool TypeSpec::is_optional() const {
  if (node_->kind == Kind::none) return true;
  if (node_->kind != Kind::union_) return false;
  return std::any_of(node_->args.begin(), node_->args.end(),
                     [](const TypeSpec& t) { return t.kind() == Kind::none; });
}

TypeSpec TypeSpec::without_none() const {
  // Anything that is not a union containing None comes back unchanged, None itself included.
  if (node_->kind != Kind::union_ || !is_optional()) return *this;
  std::vector<TypeSpec> rest;
  for (const auto& t : node_->args)
    if (t.kind() != Kind::none) rest.push_back(t);
  // One remaining member is returned directly: int | None gives int.
  if (rest.size() == 1) return rest.front();
  // The node is copied, keeping style and the other fields, because shared nodes are not changed
  // once built. Only args loses None: int | str | None gives int | str.
  auto node = std::make_shared<TypeNode>(*node_);
  node->args = std::move(rest);
  return TypeSpec(std::move(node));
}

std::string TypeSpec::name() const {
  const auto& n = *node_;
  switch (n.kind) {
    case Kind::any: return "Any";
    case Kind::none: return "NoneType";
    case Kind::str: return "str";
    case Kind::integer: return "int";
    case Kind::number: return "float";
    case Kind::boolean: return "bool";
    case Kind::date: return "date";
    case Kind::datetime: return "datetime";
    case Kind::literal: return "Literal";
    case Kind::list: return "list";
    case Kind::union_:
      // A pipe-style union is named by its repr, e.g. optional(int, pipe) gives "int | None".
      // Typing style gives "Optional" for one member plus None and "Union" otherwise.
      if (n.style == UnionStyle::pipe) return repr();
      return n.args.size() == 2 && is_optional() ? "Optional" : "Union";
    case Kind::model: return n.model->name;
    case Kind::tagged_union: return "Annotated";
    case Kind::self: return "Self";
    case Kind::dict: return "dict";
    case Kind::set: return "set";
    case Kind::tuple: return "tuple";
    case Kind::str_enum:
    case Kind::opaque: return n.name;
  }
  // Reached only for a kind value outside the listed enumerators.
  return "object";
}

std::string TypeSpec::repr() const {
  const auto& n = *node_;
  std::vector<std::string> inner;
  // The args' printed forms are built before the switch; kinds without args get an empty list.
  for (const auto& a : n.args) inner.push_back(inner_repr(a));
  switch (n.kind) {
    case Kind::any: return "typing.Any";
    case Kind::none: return "<class 'NoneType'>";
    case Kind::str: return "<class 'str'>";
    case Kind::integer: return "<class 'int'>";
    case Kind::number: return "<class 'float'>";
    case Kind::boolean: return "<class 'bool'>";
    case Kind::date: return "<class 'datetime.date'>";
    case Kind::datetime: return "<class 'datetime.datetime'>";
    case Kind::literal: {
      std::vector<std::string> vals;
      for (const auto& v : n.values) vals.push_back(py_repr(v));
      return "typing.Literal[" + join(vals, ", ") + "]";
    }
    case Kind::list:
      return n.parametrised ? "list[" + inner[0] + "]" : "<class 'list'>";
    case Kind::union_:
      if (n.style == UnionStyle::pipe) return join(inner, " | ");
      // In typing style, a two-member union with None prints as Optional of the other member, e.g.
      // typing.Optional[int].
      if (n.args.size() == 2 && is_optional())
        return "typing.Optional[" + inner_repr(without_none()) + "]";
      return "typing.Union[" + join(inner, ", ") + "]";
    case Kind::model: return "<class '" + n.model->name + "'>";
    case Kind::tagged_union: {
      std::vector<std::string> names;
      for (const auto& m : n.tagged) names.push_back(m.name());
      // Members are listed by model name and the discriminator goes through py_repr, so it prints
      // quoted, e.g. 'retriever_type'.
      return "typing.Annotated[typing.Union[" + join(names, ", ") +
             "], FieldInfo(annotation=NoneType, required=True, discriminator=" + py_repr(n.name) +
             ")]";
    }
    case Kind::self: return "typing.Self";
    case Kind::dict:
      return n.parametrised ? "dict[" + join(inner, ", ") + "]" : "<class 'dict'>";
    // The set factory always gives the node one arg, so inner[0] exists. A tuple with no items
    // prints as tuple[].
    case Kind::set: return "set[" + inner[0] + "]";
    case Kind::tuple: return "tuple[" + join(inner, ", ") + "]";
    case Kind::str_enum: return "<enum '" + n.name + "'>";
    case Kind::opaque: return "<class '" + n.name + "'>";
  }
  return "object";
}

// A compact key built from the args' tags, with commas and no spaces except in tuple.
// optional(int) gives union[int,none], and an unparametrised list gives list[any]. Unlisted kinds
// fall back to name(), e.g. "str" or a model's name.
std::string TypeSpec::tag() const {
  const auto& n = *node_;
  std::vector<std::string> inner;
  for (const auto& a : n.args) inner.push_back(a.tag());
  switch (n.kind) {
    case Kind::any: return "any";
    case Kind::none: return "none";
    case Kind::literal: {
      std::vector<std::string> vals;
      for (const auto& v : n.values) vals.push_back(py_repr(v));
      return "literal[" + join(vals, ",") + "]";
    }
    case Kind::list: return n.parametrised ? "list[" + inner[0] + "]" : "list[any]";
    case Kind::union_: return "union[" + join(inner, ",") + "]";
    case Kind::tagged_union: {
      std::vector<std::string> names;
      for (const auto& m : n.tagged) names.push_back(m.name());
      return "tagged-union[" + join(names, ",") + "]";
    }
    case Kind::dict: return n.parametrised ? "dict[" + join(inner, ",") + "]" : "dict[any,any]";
    case Kind::set: return "set[" + inner[0] + "]";
    case Kind::tuple: return "tuple[" + join(inner, ", ") + "]";
    default: return name();
  }
}

// ---- ModelSpec -------------------------------------------------------------

ModelSpec::ModelSpec(std::string name, std::vector<Field> fields, ModelOptions options) {
  // Every pair is checked before anything is allocated, so a duplicate field name throws and no
  // spec is made.
  for (std::size_t i = 0; i < fields.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (fields[i].name == fields[j].name)
        throw std::invalid_argument(fmt::format("model {} declares field {} twice", name,
                                                fields[i].name));
  auto data = std::make_shared<ModelData>();
  data->name = std::move(name);
  data->fields = std::move(fields);
  data->options = std::move(options);
  data_ = std::move(data);
}

ModelSpec ModelSpec::derive(std::string name, std::vector<Field> overrides,
                            ModelOptions options) const {
  // Starts from a copy of the parent's fields, so the parent's data stays untouched.
  std::vector<Field> fields = data_->fields;
  for (auto& field : overrides) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field& f) { return f.name == field.name; });
    // An override with an existing name replaces that field in place, while a new name is
    // appended. A second override with the same new name replaces the first, so no duplicate
    // reaches the constructor.
    if (it != fields.end()) {
      *it = std::move(field);
    } else {
      fields.push_back(std::move(field));
    }
  }
  // Unset before and after hooks are inherited from the parent; the description and any other
  // options are not.
  if (!options.before) options.before = data_->options.before;
  if (!options.after) options.after = data_->options.after;
  ModelSpec derived(std::move(name), std::move(fields), std::move(options));
  // data_ points to const, so a cast is needed to link base after construction; derived's data was
  // just created and no other handle holds it yet.
  std::const_pointer_cast<ModelData>(derived.data_)->base = data_;
  return derived;
}

const std::string& ModelSpec::name() const { return data_->name; }
const std::optional<std::string>& ModelSpec::description() const {
  return data_->options.description;
}
const std::vector<Field>& ModelSpec::fields() const { return data_->fields; }
const ModelOptions& ModelSpec::options() const { return data_->options; }

// Linear search returning the first match by name. The pointer refers into this spec's shared data
// and stays valid as long as that data lives.
const Field* ModelSpec::field(std::string_view name) const {
  for (const auto& f : data_->fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<ModelSpec> ModelSpec::base() const {
  if (!data_->base) return std::nullopt;
  return ModelSpec(data_->base);
}

bool ModelSpec::derives_from(const ModelSpec& other) const {
  // The walk starts at this model, so a spec derives from itself. Identity is by data pointer, so
  // a model built separately with the same fields does not count.
  for (const ModelData* d = data_.get(); d; d = d->base.get())
    if (d == other.data_.get()) return true;
  return false;
}

}  // namespace vexl_model
