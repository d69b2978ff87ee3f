// Filters and query options read from JSON, then matched against a chunk
// whose metadata is the same JSON. Anything but the library's own errors
// escaping is a finding.
#include "fuzz_input.hpp"
#include "vexl_core/exceptions.hpp"
#include "vexl_datastore/filters.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexl_datastore;
  const auto json = vexl_fuzz::json_input(vexl_fuzz::text(data, size));
  if (json.is_discarded()) return 0;
  try {
    const auto filter = optional_filter_from_json(json);
    if (filter) {
      // What was read writes back to the same filter.
      if (filter_from_json(filter_to_json(*filter)) != *filter) throw std::logic_error("filter does not round-trip");
      vexl_core::Chunk chunk{.id = "fuzz", .content = "fuzz", .metadata = json.is_object() ? json : vexl_fuzz::Json::object()};
      filter_matches(*filter, chunk);
    }
  } catch (const vexl_core::Error&) {
  }
  try {
    optional_query_options_from_json(json);
  } catch (const vexl_core::Error&) {
  }
  if (json.is_array() && json.size() == 2) {
    const auto order = compare_values(json[0], json[1]);
    const auto reverse = compare_values(json[1], json[0]);
    if (order.has_value() != reverse.has_value() || (order && *order != -*reverse))
      throw std::logic_error("compare_values is not antisymmetric");
  }
  return 0;
}
