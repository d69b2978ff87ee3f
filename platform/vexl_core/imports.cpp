/*
 * Turns an optional package's build flag into either a return or an OptionalPackageError naming
 * the CMake option to turn on, and logs deprecation warnings through one shared logger.
 */
#include "vexl_core/imports.hpp"

#include <fmt/format.h>

#include "vexl_core/logging.hpp"

namespace vexl_core {

void check_optional_packages(const OptionalPackage& provided, std::string_view extras) {
  if (provided.built) return;
  throw OptionalPackageError(fmt::format(
      "The optional package '{}' (extra '{}') is not part of this build. Configure with -D{}=ON and retry.",
      provided.package, extras, provided.option));
}

void deprecated(std::string_view name, const Deprecation& deprecation) {
  // Built on the first call only.
  static const Logger logger = LoggerManager().get_logger("vexl_core.imports");
  logger.warning("{} is deprecated since {} and will be removed in {}. {}", name, deprecation.deprecated_in,
                 deprecation.removed_in, deprecation.details);
}

}  // namespace vexl_core
