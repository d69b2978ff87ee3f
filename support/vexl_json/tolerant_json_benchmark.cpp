// loads beside nlohmann's strict parse on the same arrays of records, and on
// damaged copies that only the repairing reader can read.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vexl_json/tolerant_json.hpp"

namespace {

// An array of context records of about `bytes` bytes.
std::string records(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ",\n";
    text += R"({"id": )" + std::to_string(i) +
            R"(, "entity": "Entity )" + std::to_string(i) +
            R"(", "type": "concept", "description": "A short description of the entity, with \"quotes\" and an \u00e9.", )"
            R"("rank": 0.)" + std::to_string(i % 97) + R"(, "tags": ["graph", "rag", null, true], "file_path": "docs/file.txt"})";
  }
  return text + "]";
}

// The same records written loosely: single quotes, trailing commas, the
// closing bracket missing, behind a code fence.
std::string damaged(std::size_t bytes) {
  std::string text = records(bytes);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) text[i] = '\'';
  }
  std::string out = "```json\n";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') out += ',';
    out += text[i];
  }
  out.pop_back();
  return out;
}

void BM_StrictNlohmann(benchmark::State& state) {
  const std::string text = records(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Loads(benchmark::State& state) {
  const std::string text = records(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_json::loads(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RepairAlone(benchmark::State& state) {
  const std::string text = records(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_json::repair(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LoadsDamaged(benchmark::State& state) {
  const std::string text = damaged(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vexl_json::loads(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Cut short at the end: the strict parser reads it all before it fails.
void BM_LoadsTruncated(benchmark::State& state) {
  std::string text = records(state.range(0));
  text.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(vexl_json::loads(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_StrictNlohmann)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_Loads)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_RepairAlone)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_LoadsDamaged)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_LoadsTruncated)->RangeMultiplier(32)->Range(1 << 10, 1 << 20);
