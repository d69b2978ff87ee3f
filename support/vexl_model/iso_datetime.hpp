#pragma once
// ISO-8601 dates and datetimes as the host's data-model layer reads them:
// strings in the usual forms and Unix timestamps (seconds, or milliseconds
// for large values). Results are normalised ISO strings.

#include <string>
#include <string_view>
#include <variant>

namespace vexl_model::iso {

// Either the normalised value or the reason it was refused.
struct Parsed {
  bool ok = false;
  std::string value = {};  // "2024-05-01", "2024-05-01T10:00:00Z"
  std::string error = {};  // "input is too short", ...
};

Parsed parse_date(std::string_view text);
Parsed parse_datetime(std::string_view text);
// Timestamps: a date must be an exact day.
Parsed date_from_timestamp(double seconds_or_ms);
Parsed datetime_from_timestamp(double seconds_or_ms);

}  // namespace vexl_model::iso
