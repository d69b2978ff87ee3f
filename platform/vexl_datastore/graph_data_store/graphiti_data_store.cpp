/*
 * Writes a DateTime as ISO 8601 text, adding microseconds and a signed UTC offset only when they
 * are present and not zero.
 */
#include "vexl_datastore/graph_data_store/graphiti_data_store.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace vexl_datastore::graph_data_store {

std::string DateTime::isoformat() const {
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (microsecond != 0) text += fmt::format(".{:06}", microsecond);
  if (utc_offset) {
    const std::int64_t signed_us = utc_offset->count();
    const std::int64_t us = std::llabs(signed_us);
    const std::int64_t seconds = us / 1'000'000, fraction = us % 1'000'000;
    // The sign comes from the signed count and the digits from its absolute value: an offset of
    // -19'800'000'000 microseconds gives 19800 seconds, so "-05:30".
    text += fmt::format("{}{:02}:{:02}", signed_us < 0 ? '-' : '+', seconds / 3600, seconds / 60 % 60);
    if (seconds % 60 != 0 || fraction != 0) text += fmt::format(":{:02}", seconds % 60);
    if (fraction != 0) text += fmt::format(".{:06}", fraction);
  }
  return text;
}

}  // namespace vexl_datastore::graph_data_store
