#pragma once
// The one reader of the process environment: settings and keys that a
// caller leaves empty come from here.

#include <optional>
#include <string>

#include "vexl_core/secret.hpp"

namespace vexl_core {

// The value of the environment variable `name`; none when it is unset.
std::optional<std::string> environment_variable(const char* name);

// `given` unless it is empty, else the value of the environment variable
// `name` (empty when unset). The environment is read now, once.
Secret key_or_env(Secret given, const char* name);
std::string setting_or_env(std::string given, const char* name);

}  // namespace vexl_core
