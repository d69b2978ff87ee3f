/*
 * Google Benchmark timings for vexl_text::Regex: compiling a case-insensitive rule, searching
 * growing multilingual prose for it, and searching a long run of a repeated alternation. Each
 * timed search reports the subject bytes per iteration, so results read as throughput.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "vexl_text/regex.hpp"

namespace {

// A rule of the kind users write for filter extraction.
constexpr const char* kRule = R"((?i)\b(?:from|since|after)\s+(?P<year>(?:19|20)\d{2})\b)";

// Repeats a unit with non-ASCII letters until at least `n` bytes, then appends "from 2021". That
// tail is the only place the rule can match, so each search walks the whole text first.
std::string prose(std::size_t n) {
  const std::string unit = "Reports written in Stra\u00dfe since the war, caf\u00e9 notes and \u03a3\u039f\u03a6\u0399\u0391. ";
  std::string text;
  while (text.size() < n) text += unit;
  return text + "from 2021";
}

void BM_RegexCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vexl_text::Regex(kRule));
}
BENCHMARK(BM_RegexCompile);

void BM_RegexIgnoreCaseSearch(benchmark::State& state) {
  const vexl_text::Regex rule(kRule);
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(rule.search(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Subject sizes step by powers of eight from 1 KiB to 1 MiB.
BENCHMARK(BM_RegexIgnoreCaseSearch)->Range(1 << 10, 1 << 20);

// Repeated alternations over long subjects stay linear.
void BM_RegexRepeatedAlternation(benchmark::State& state) {
  // The whole subject, "abcd" repeated and then 'x', is one match starting at offset 0, so the
  // repeat must iterate through the entire text.
  const vexl_text::Regex rx("(?:ab|cd)*x");
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "abcd";
  text += 'x';
  for (auto _ : state) benchmark::DoNotOptimize(rx.search(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexRepeatedAlternation)->Range(1 << 10, 4 << 20);

}  // namespace
