#pragma once
// Python's view of JSON values: how the host language prints and compares
// them. Messages that show a value, and checks that compare values, go through
// these so that `'text'`, `None`, `True`, `1.0` and `True == 1` read and behave
// the same across the library.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vexl_model {

// Python's repr(): strings quoted, None/True/False, floats as the shortest
// repr that round-trips (1.0, 1e-05, inf), lists and dicts in Python syntax.
std::string py_repr(const nlohmann::ordered_json& value);

// Python's str(): a string is itself, anything else its repr.
std::string py_str(const nlohmann::ordered_json& value);

// Python's ==: True == 1 == 1.0 (compared exactly, not through a rounded
// float), object key order ignored, NaN equal to nothing.
bool py_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Python's ordering of two numbers (booleans excluded; 64-bit integers and
// floats compared exactly) or of two strings (by code point): -1, 0 or 1, or
// nothing when Python would refuse the comparison or a NaN is involved.
std::optional<int> py_compare(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Python's truth test, negated: None, False, zero, and an empty string, list
// or object are falsy.
bool is_falsy(const nlohmann::ordered_json& value);

// Python's repr() of one float.
std::string py_float_repr(double value);

// Python's repr() of one string.
std::string py_string_repr(std::string_view text);

}  // namespace vexl_model
