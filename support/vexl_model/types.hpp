#pragma once
// A small schema algebra for JSON values, after the host's data-model layer:
//
//   TypeSpec   a type (int, list[str], a literal, a union, a model, ...):
//              lax validation, JSON Schema, and the host's printed form of it
//              for messages. A type adapter is a TypeSpec.
//   ModelSpec  a model: a name, ordered fields with defaults, bounds and
//              descriptions, an optional base; validation fills defaults and
//              drops unknown keys; JSON Schema in the host's style.
//
// Values are JSON (nlohmann::ordered_json); dates and datetimes are ISO-8601
// strings. Both types are cheap to copy handles to immutable definitions.

#include "vexl_model/validation_error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexl_model {

class ModelSpec;
struct TypeNode;
struct ModelData;

// A type that has no JSON Schema (an opaque class) was asked for one.
class SchemaGenerationError : public virtual vexl_core::TypeError {
 public:
  explicit SchemaGenerationError(std::string message) : vexl_core::Error(std::move(message)) {}
};

// A check run on a field or a model: takes the value, returns the value to
// keep. A value error raised inside becomes a "value_error" item of the
// ValidationError, carrying the raised error; any other error passes through.
using ValidatorFn = std::function<Json(const Json&)>;

class TypeSpec {
 public:
  enum class Kind {
    any, none, str, integer, number, boolean, date, datetime,
    literal, list, union_, model, tagged_union, self,
    // Kinds a caller may need to name and refuse.
    dict, set, tuple, str_enum, opaque,
  };
  // How a union was written: `int | str` or `typing.Union[int, str]`.
  enum class UnionStyle { pipe, typing };

  TypeSpec();  // any

  static TypeSpec any();
  static TypeSpec none();
  static TypeSpec str();
  static TypeSpec integer();
  static TypeSpec number();  // the host's float
  static TypeSpec boolean();
  static TypeSpec date();
  static TypeSpec datetime();
  static TypeSpec literal(std::vector<Json> values);
  static TypeSpec list();  // unparametrised
  static TypeSpec list(TypeSpec item);
  // Nested unions are flattened, repeated members dropped; one member left is
  // that member itself.
  static TypeSpec union_of(std::vector<TypeSpec> members, UnionStyle style = UnionStyle::pipe);
  // `typing.Optional[inner]` (UnionStyle::typing) or `inner | None`.
  static TypeSpec optional(TypeSpec inner, UnionStyle style = UnionStyle::typing);
  static TypeSpec model(const ModelSpec& model);
  // A union of models told apart by the value of one literal field.
  static TypeSpec tagged_union(std::vector<ModelSpec> members, std::string discriminator);
  // The model being defined, for recursive models.
  static TypeSpec self();
  static TypeSpec dict();  // unparametrised
  static TypeSpec dict(TypeSpec key, TypeSpec value);
  static TypeSpec set(TypeSpec item);
  static TypeSpec tuple(std::vector<TypeSpec> items);
  // A string enumeration class (members compare equal to their values).
  static TypeSpec str_enum(std::string name, std::vector<std::string> values,
                           std::string description = {});
  // A class the data-model layer knows nothing of: any value passes
  // validation unchecked; it has no JSON Schema.
  static TypeSpec opaque(std::string name);

  Kind kind() const;
  // Union members, list/set item, tuple items, dict key and value.
  const std::vector<TypeSpec>& args() const;
  bool parametrised() const;                // list[str] vs list
  const std::vector<Json>& values() const;  // literal values, enum values
  UnionStyle union_style() const;
  std::optional<ModelSpec> model_spec() const;
  const std::vector<ModelSpec>& tagged_members() const;
  const std::string& discriminator() const;
  // A union that admits None.
  bool is_optional() const;
  // The union without its None member (itself when there is none; the one
  // remaining member when only one is left).
  TypeSpec without_none() const;

  // The host's `__name__`: "int", "list", "Literal", "Meta", ...
  std::string name() const;
  // The host's printed form: "<class 'int'>", "typing.Literal['a', 'b']",
  // "list[str]", "int | str", "typing.Optional[int]".
  std::string repr() const;
  // The short form used as a union member's tag and a validation title:
  // "int", "list[str]", "literal['a','b']", "Meta".
  std::string tag() const;

  // Lax validation; returns the converted value or throws ValidationError.
  // `location` is put before every error's own location.
  Json validate(const Json& input, const Location& location = {}) const;
  // JSON Schema; models are put into `defs` (the "$defs" object) and referred to.
  Json json_schema(Json& defs) const;
  // JSON Schema with its "$defs" when any.
  Json json_schema() const;

  // Same definition (identity, not structure).
  friend bool operator==(const TypeSpec& a, const TypeSpec& b) { return a.node_ == b.node_; }
  const TypeNode& node() const { return *node_; }

 private:
  explicit TypeSpec(std::shared_ptr<const TypeNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const TypeNode> node_;
};

struct Field {
  std::string name = {};
  // Declared type; nullopt for a field declared without one (validated as any).
  std::optional<TypeSpec> type = TypeSpec::any();
  // Without a default or a factory the field is required. Json(nullptr) is a
  // default of None.
  std::optional<Json> default_value = {};
  std::function<Json()> default_factory = {};
  // Bounds of numbers (the values keep their JSON type for the schema).
  std::optional<Json> gt = {}, ge = {}, lt = {}, le = {};
  // Bounds of the length of strings and lists.
  std::optional<std::size_t> min_length = {}, max_length = {};
  std::optional<std::string> description = {};
  // Merged into the field's JSON Schema (an object, or null for none).
  Json json_schema_extra = nullptr;
  ValidatorFn before = {};  // on the raw input, before the type
  ValidatorFn after = {};   // on the validated value

  bool required() const { return !default_value && !default_factory; }
};

struct ModelOptions {
  std::optional<std::string> description = {};
  // Refuse keys that name no field (they are dropped by default).
  bool forbid_extra = false;
  ValidatorFn before = {};  // on the raw input object
  ValidatorFn after = {};   // on the validated object, once every field passed
};

class ModelSpec {
 public:
  ModelSpec(std::string name, std::vector<Field> fields, ModelOptions options = {});

  // A model made at run time from this one: this model's fields in their order
  // with `overrides` replacing same-named ones in place and adding new ones at
  // the end; it keeps this model's model-level checks, not its description.
  ModelSpec derive(std::string name, std::vector<Field> overrides, ModelOptions options = {}) const;

  const std::string& name() const;
  const std::optional<std::string>& description() const;
  const std::vector<Field>& fields() const;
  const Field* field(std::string_view name) const;  // nullptr when absent
  std::optional<ModelSpec> base() const;
  // True for this model and every model it was derived from.
  bool derives_from(const ModelSpec& other) const;
  const ModelOptions& options() const;

  // The model's validation of a JSON object: fields in order, defaults
  // filled, unknown keys dropped.
  Json validate(const Json& input) const;
  Json json_schema() const;
  TypeSpec type() const { return TypeSpec::model(*this); }

  friend bool operator==(const ModelSpec& a, const ModelSpec& b) { return a.data_ == b.data_; }
  const std::shared_ptr<const ModelData>& data() const { return data_; }
  explicit ModelSpec(std::shared_ptr<const ModelData> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<const ModelData> data_;
};

}  // namespace vexl_model
