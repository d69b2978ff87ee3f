#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vexl_retrieval::retriever::detail {

namespace {

// "ns::inner::VectorRetriever" -> "VectorRetriever"; template arguments and
// namespaces inside them are dropped too.
std::string bare_class_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  if (auto angle = name.find('<'); angle != std::string::npos) name.resize(angle);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

vexl_core::Logger logger_for(const vexl_core::Component& self) {
  return vexl_core::LoggerManager().get_logger(bare_class_name(typeid(self)));
}

}  // namespace vexl_retrieval::retriever::detail

namespace vexl_retrieval::retriever {
template class BaseRetriever<std::vector<vexl_core::Chunk>>;
}  // namespace vexl_retrieval::retriever
