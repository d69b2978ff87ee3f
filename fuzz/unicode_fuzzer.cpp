// The Unicode helpers on any bytes. Anything but UnicodeError escaping, or a
// decode that does not encode back to the same bytes, is a finding.
#include "fuzz_input.hpp"
#include "vexl_text/unicode.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexl_text;
  const auto input = vexl_fuzz::text(data, size);
  try {
    const auto decoded = decode(input);
    if (encode(decoded) != input) throw std::logic_error("decode and encode do not round-trip");
    if (length(input) != decoded.size()) throw std::logic_error("length differs from the decoded size");
    (void)isspace(input);
    (void)strip(input);
    (void)lstrip(input);
    (void)rstrip(input);
    (void)lower(input);
    (void)splitlines(input);
    (void)splitlines(input, true);
    const auto n = static_cast<std::ptrdiff_t>(decoded.size());
    (void)slice(input, -n / 2, n / 3);
    (void)slice(input, 1);
  } catch (const UnicodeError&) {
  }
  return 0;
}
