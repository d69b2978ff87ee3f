#pragma once
// Optional backends, and the report of deprecated constructors.
//
// Optional backends. A backend that needs an outside library (the local
// cross-encoder, for one) is compiled in only when its CMake option is on;
// components that use it call `check_optional_packages` in their constructor
// with what their own build provides, so a build without it fails there, with
// a message that says how to get it.

#include <string_view>

#include "vexl_core/exceptions.hpp"

namespace vexl_core {

VEXL_DEFINE_ERROR(OptionalPackageError, BaseError, ImportError, "VEXL-CORE-OPTIONAL-PACKAGE",
                  "An optional package is missing from this build. Build with the extra that provides it and retry.")

// An optional package as a component's own build provides it.
struct OptionalPackage {
  std::string_view package;
  // The CMake option that builds it; empty when it is always built.
  std::string_view option = {};
  bool built = true;
};

// Returns when `provided` is part of this build; otherwise raises
// `OptionalPackageError` naming the package, the extra and the CMake option
// that provides it.
void check_optional_packages(const OptionalPackage& provided, std::string_view extras = {});

// The versions and the replacement of a deprecated API.
struct Deprecation {
  std::string_view deprecated_in = {};
  std::string_view removed_in = {};
  // What to use instead.
  std::string_view details = {};
};

// Reports that `name` is deprecated: one warning on the "vexl_core.imports"
// logger per call, naming the versions and the details. A deprecated
// constructor calls it before anything else, so each construction reports
// once per deprecated class it passes through.
void deprecated(std::string_view name, const Deprecation& deprecation);

}  // namespace vexl_core
