#pragma once
// Readable names of C++ types, for logs and messages.

#include <string>
#include <string_view>
#include <typeinfo>

namespace vexl_core {

// The demangled name: "ns::Holder<int>::Inner".
std::string demangled_name(const std::type_info& type);

// The innermost class name, without namespaces, enclosing classes or template
// arguments: "ns::Holder<ns::X>::Inner" -> "Inner", "ns::Outer<int>" -> "Outer".
std::string bare_class_name(std::string_view demangled);
std::string bare_class_name(const std::type_info& type);

}  // namespace vexl_core
