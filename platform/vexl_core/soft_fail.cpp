#include "vexl_core/soft_fail.hpp"

#include <exception>
#include <typeinfo>

#include "vexl_core/type_name.hpp"

namespace vexl_core {

std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string current_error_type() {
  try {
    throw;
  } catch (const std::exception& error) {
    return bare_class_name(typeid(error));
  } catch (...) {
    return "unknown error";
  }
}

std::string redact(std::string text, std::span<const Secret> secrets) {
  constexpr std::string_view mask = "[redacted]";
  for (const Secret& secret : secrets) {
    const std::string& value = secret.reveal();
    if (value.empty()) continue;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + mask.size())) {
      text.replace(at, value.size(), mask);
    }
  }
  return text;
}

}  // namespace vexl_core
