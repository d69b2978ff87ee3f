#pragma once
// Definitions behind TypeSpec and ModelSpec handles; for the library's own
// source files.

#include "vexl_model/types.hpp"

namespace vexl_model {

struct TypeNode {
  TypeSpec::Kind kind = TypeSpec::Kind::any;
  std::vector<TypeSpec> args = {};
  bool parametrised = false;
  std::vector<Json> values = {};
  TypeSpec::UnionStyle style = TypeSpec::UnionStyle::pipe;
  std::shared_ptr<const ModelData> model = {};
  std::vector<ModelSpec> tagged = {};
  std::string name = {};  // enum or opaque class name; discriminator of a tagged union
  std::string description = {};
};

struct ModelData {
  std::string name = {};
  std::vector<Field> fields = {};
  ModelOptions options = {};
  std::shared_ptr<const ModelData> base = {};
};

}  // namespace vexl_model
