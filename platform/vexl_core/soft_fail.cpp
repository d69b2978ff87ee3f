/*
 * Implements the text and type of the error being handled and the check-and-log step of soft_fail:
 * an error outside a non-empty catches list is reported as not falling back, so the caller
 * rethrows it.
 */
#include "vexl_core/soft_fail.hpp"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "vexl_core/type_name.hpp"

namespace vexl_core {

std::string current_error_text() {
  try {
    // Rethrows the active exception to inspect it; with none active this terminates, hence the
    // catch-block precondition.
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

bool detail::soft_fail_logged(const Logger& logger, std::string_view prefix, const SoftFailOptions& options) {
  const auto error = std::current_exception();
  if (!options.catches.empty() &&
      std::none_of(options.catches.begin(), options.catches.end(), [&](const auto& matches) { return matches(error); })) {
    return false;
  }
  // A disabled level still falls back; it only skips building the line.
  if (!logger.enabled(options.level)) return true;
  const std::string text = redact(current_error_text(), options.secrets);
  std::string line(prefix);
  if (options.shows == SoftFailOptions::Shows::text) line += text;
  if (options.shows == SoftFailOptions::Shows::type) line += current_error_type();
  line += options.suffix;
  LogFields fields = options.fields;
  if (options.error_fields) {
    fields.value["error_type"] = current_error_type();
    fields.value["error"] = text;
  }
  logger.log(options.level, std::move(line), std::move(fields));
  return true;
}

}  // namespace vexl_core
