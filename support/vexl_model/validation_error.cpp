/*
 * Builds the message text of a ValidationError: a header counting the details, then for each
 * detail its dotted location line and an indented line with message, type, shortened input repr
 * and host type name. format_location and py_type_name are also used on their own. The constructor
 * renders this text before the title and the details move into the members.
 */
#include "vexl_model/validation_error.hpp"

#include "vexl_model/pyvalue.hpp"

#include <fmt/format.h>

namespace vexl_model {
namespace {

// Long inputs are shortened in messages as the host does: head...tail.
std::string truncated_repr(const Json& value) {
  std::string repr = py_repr(value);
  constexpr std::size_t kMax = 50;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < repr.size(); ++i)
    if ((static_cast<unsigned char>(repr[i]) & 0xC0) != 0x80) starts.push_back(i);
  // For a 60-character repr, the first 25 and the last 24 characters are kept around "...".
  if (starts.size() <= kMax) return repr;
  const std::size_t head_end = starts[25];
  const std::size_t tail_start = starts[starts.size() - 24];
  return repr.substr(0, head_end) + "..." + repr.substr(tail_start);
}

std::string render(const std::string& title, const std::vector<ErrorDetail>& errors) {
  // For two details under "Config" this reads "2 validation errors for Config".
  std::string out = fmt::format("{} validation error{} for {}", errors.size(),
                                errors.size() == 1 ? "" : "s", title);
  for (const auto& e : errors) {
    // An empty location prints no location line.
    if (!e.loc.empty()) out += "\n" + format_location(e.loc);
    out += fmt::format("\n  {} [type={}, input_value={}, input_type={}]", e.msg, e.type,
                       truncated_repr(e.input), py_type_name(e.input));
  }
  return out;
}

}  // namespace

std::string format_location(const Location& location) {
  std::string out;
  for (const auto& item : location) {
    if (!out.empty()) out += '.';
    if (const auto* name = std::get_if<std::string>(&item)) {
      out += *name;
    } else {
      out += std::to_string(std::get<std::size_t>(item));
    }
  }
  return out;
}

std::string py_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
  }
  return "object";
}

// The virtual base is built first, so render sees title and errors before they are moved from.
ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : vexl_core::Error(render(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

}  // namespace vexl_model
