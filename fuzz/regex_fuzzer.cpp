// Regular expressions: pattern, NUL, subject, NUL, one byte of flags (or the
// whole input as pattern and subject). Anything but the library's own errors
// escaping is a finding.
#include "fuzz_input.hpp"
#include "vexl_text/regex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexl_text;
  const auto [pattern, rest] = vexl_fuzz::two_parts(vexl_fuzz::text(data, size));
  auto [subject, tail] = vexl_fuzz::two_parts(rest);
  RegexFlag flags = RegexFlag::none;
  if (tail.data() != subject.data() && !tail.empty()) flags = static_cast<RegexFlag>(tail[0] & 0xF);
  std::optional<Regex> re;
  try {
    re.emplace(pattern, flags);
  } catch (const vexl_core::Error&) {
    return 0;
  }
  try {
    if (auto m = re->search(subject)) {
      (void)m->group_list();
      (void)m->groupdict();
      (void)m->expand("\\g<0>");
    }
    (void)re->match(subject);
    (void)re->fullmatch(subject);
    (void)re->finditer(subject);
    (void)re->split(subject, 3);
    (void)re->sub("<\\g<0>>", subject);
    (void)re->groupindex();
    (void)escape(subject);
  } catch (const vexl_core::Error&) {
  }
  return 0;
}
