#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_fuzz {

using Json = nlohmann::ordered_json;

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first NUL: before and after, or the whole input twice.
inline std::pair<std::string_view, std::string_view> two_parts(std::string_view input) {
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, input};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

// The JSON parser only lets valid UTF-8 through, but values built in code can
// hold any bytes: "\\xNN" inside a parsed string or key becomes that byte.
inline std::string raw_bytes(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto hex = [](char c) { return std::string_view("0123456789abcdef").find(c); };
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) != std::string_view::npos &&
        hex(s[i + 3]) != std::string_view::npos) {
      out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The input as JSON (discarded when it is not JSON), with raw bytes as above.
// Walks without recursion: the input may nest deeply.
inline Json json_input(std::string_view input) {
  Json root = Json::parse(input, nullptr, false);
  if (root.is_discarded()) return root;
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* value = todo.back();
    todo.pop_back();
    if (value->is_string()) {
      *value = raw_bytes(value->get_ref<const std::string&>());
    } else if (value->is_array()) {
      for (auto& item : *value) todo.push_back(&item);
    } else if (value->is_object()) {
      bool raw_keys = false;
      for (const auto& [key, item] : value->items()) raw_keys = raw_keys || key.find("\\x") != std::string::npos;
      if (raw_keys) {
        Json renamed = Json::object();
        for (auto& [key, item] : value->items()) renamed[raw_bytes(key)] = std::move(item);
        *value = std::move(renamed);
      }
      for (auto& [key, item] : value->items()) todo.push_back(&item);
    }
  }
  return root;
}

}  // namespace vexl_fuzz
