/*
 * Reads environment variables and falls back to them only when an explicit key or setting is
 * empty; an unset variable gives an empty value.
 */
#include "vexl_core/environment.hpp"

#include <cstdlib>
#include <utility>

namespace vexl_core {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Secret key_or_env(Secret given, const char* name) {
  if (!given.empty()) return given;
  return Secret(environment_variable(name).value_or(""));
}

std::string setting_or_env(std::string given, const char* name) {
  if (!given.empty()) return given;
  return environment_variable(name).value_or("");
}

}  // namespace vexl_core
