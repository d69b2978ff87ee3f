// The tolerant JSON reader on any bytes: it never crashes, what it reads
// dumps as valid JSON, and text nlohmann accepts reads as nlohmann reads it.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "vexl_json/tolerant_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vexl_fuzz::text(data, size);
  vexl_fuzz::Json value;
  try {
    value = vexl_json::loads(input);
  } catch (const vexl_json::JSONDecodeError&) {
    return 0;
  }
  if (!vexl_fuzz::Json::accept(value.dump())) std::abort();
  const auto strict = vexl_fuzz::Json::parse(input, nullptr, false);
  if (!strict.is_discarded() && strict != value) std::abort();
  return 0;
}
