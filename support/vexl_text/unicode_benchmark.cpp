/*
 * Uses Google Benchmark to time strip, lower, splitlines and a Regex sub that matches every word.
 * The sample text grows from 64 bytes to 64 KiB, and the reported bytes per second show whether
 * cost grows faster than the text.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "vexl_text/regex.hpp"
#include "vexl_text/unicode.hpp"

namespace {

// Mixed ASCII and multi-byte text with white space around it, `n` bytes or so.
std::string sample(std::size_t n) {
  // Mixes ASCII, two-byte and three-byte characters; the capital Greek sigmas give lower's
  // final-sigma check work, and the newline gives splitlines lines to cut. The ideographic space
  // and tab in front, and the paragraph separator and newline behind, give strip white space at
  // both ends.
  const std::string unit = "Stra\u00dfe \u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3 caf\u00e9 \u65e5\u672c\u8a9e\nLine two. ";
  std::string text = "\u3000 \t";
  while (text.size() < n) text += unit;
  return text + " \u2029\n";
}

void BM_Strip(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_text::strip(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Strip)->Range(64, 64 << 10);

void BM_Lower(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_text::lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Lower)->Range(64, 64 << 10);

void BM_Splitlines(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_text::splitlines(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Splitlines)->Range(64, 64 << 10);

// Many matches per subject: the cost of walking matches should grow with the
// text, not with its square.
void BM_RegexSub(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  // The pattern is compiled outside the timed loop, so only sub is measured; the template refers
  // to the named group w.
  const vexl_text::Regex words(R"((?P<w>\w+))");
  for (auto _ : state) benchmark::DoNotOptimize(words.sub(R"(<\g<w>>)", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexSub)->Range(64, 64 << 10);

}  // namespace
