// SQL that a language model wrote: cleaned, then checked in both dialects.
// Anything but the library's own errors escaping is a finding.
#include "fuzz_input.hpp"
#include "vexl_retrieval/utils/sql_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vexl_fuzz::text(data, size);
  std::string query(input);
  try {
    query = vexl_retrieval::utils::format_sql_query(input);
  } catch (const vexl_core::Error&) {
  }
  for (const char* dialect : {"postgres", "sqlite"}) {
    try {
      vexl_retrieval::utils::validate_query(query, dialect);
    } catch (const vexl_core::Error&) {
    }
  }
  return 0;
}
