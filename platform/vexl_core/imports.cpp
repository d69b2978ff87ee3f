#include "vexl_core/imports.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "vexl_core/logging.hpp"

#ifndef VEXL_WITH_CROSS_ENCODER
#define VEXL_WITH_CROSS_ENCODER 0
#endif

namespace vexl_core {

namespace {

struct OptionalPackage {
  std::string_view package;
  std::string_view option;  // empty: always built
  bool built;
};

// The packages the components ask for, and what provides them here. The
// Bedrock client and the graph interfaces are our own code, always built.
constexpr std::array<OptionalPackage, 5> packages{{
    {"FlagEmbedding", "VEXL_WITH_CROSS_ENCODER", VEXL_WITH_CROSS_ENCODER != 0},
    {"cohere", "", true},
    {"graphiti_core", "", true},
    {"lightrag", "", true},
    {"llama_index", "", true},
}};

}  // namespace

void check_optional_packages(std::string_view package, std::string_view extras) {
  for (const auto& known : packages) {
    if (known.package != package) continue;
    if (known.built) return;
    throw OptionalPackageError(fmt::format(
        "The optional package '{}' (extra '{}') is not part of this build. Configure with -D{}=ON and retry.",
        package, extras, known.option));
  }
  throw OptionalPackageError(fmt::format(
      "The optional package '{}' (extra '{}') is not known to this build. Use a supported package and retry.",
      package, extras));
}

void deprecated(std::string_view name, const Deprecation& deprecation) {
  static const Logger logger = LoggerManager().get_logger("vexl_core.imports");
  logger.warning("{} is deprecated since {} and will be removed in {}. {}", name, deprecation.deprecated_in,
                 deprecation.removed_in, deprecation.details);
}

}  // namespace vexl_core
