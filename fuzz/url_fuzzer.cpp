// URLs from configuration. Anything but the library's own errors escaping,
// or a parsed URL that does not parse again to itself, is a finding.
#include "fuzz_input.hpp"
#include "vexl_http/url.hpp"
#include "vexl_core/exceptions.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexl_http::Url url;
  try {
    url = vexl_http::parse_url(vexl_fuzz::text(data, size));
  } catch (const vexl_core::Error&) {
    return 0;
  }
  const auto again = vexl_http::parse_url(url.scheme + "://" + url.authority() + url.target);
  if (again.host != url.host || again.port != url.port || again.target != url.target)
    throw std::logic_error("a parsed URL does not parse to itself");
  (void)url.display();
  return 0;
}
