#include "vexl_core/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vexl_core {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string bare_class_name(std::string_view demangled) {
  // Drop every template argument list, then every qualifier before the last
  // "::", so a class nested in a template keeps its own name.
  std::string outer;
  int depth = 0;
  for (char c : demangled) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      outer.push_back(c);
    }
  }
  if (auto colon = outer.rfind("::"); colon != std::string::npos) outer.erase(0, colon + 2);
  return outer;
}

std::string bare_class_name(const std::type_info& type) { return bare_class_name(demangled_name(type)); }

}  // namespace vexl_core
