#pragma once
// The error of a failed validation: every fault found in one input, each with
// where it is (location), what kind it is (type), a message and the input
// there. A value error, as data-model validation errors are in the host.

#include "vexl_core/exceptions.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace vexl_model {

using Json = nlohmann::ordered_json;

// A path into the input: field names and list positions.
using LocationItem = std::variant<std::string, std::size_t>;
using Location = std::vector<LocationItem>;

// "levels.0.top_k"
std::string format_location(const Location& location);

struct ErrorDetail {
  Location loc = {};
  std::string type = {};  // "int_parsing", "missing", "value_error", ...
  std::string msg = {};   // "Input should be a valid integer, unable to parse string as an integer"
  Json input = {};        // the input at `loc`
  Json ctx = Json::object();  // values that went into `msg` ("gt", "expected", "error", ...)
  // The error raised inside a field or model check ("value_error" items).
  std::exception_ptr error = nullptr;
};

class ValidationError : public virtual vexl_core::ValueError {
 public:
  // `title` names what was validated: a model's name or a type's short form.
  ValidationError(std::string title, std::vector<ErrorDetail> errors);

  const std::string& title() const noexcept { return title_; }
  const std::vector<ErrorDetail>& errors() const noexcept { return errors_; }
  std::size_t error_count() const noexcept { return errors_.size(); }

 private:
  std::string title_;
  std::vector<ErrorDetail> errors_;
};

// The host's type name of a JSON value in error reports: str, int, float,
// bool, NoneType, list, dict.
std::string py_type_name(const Json& value);

}  // namespace vexl_model
