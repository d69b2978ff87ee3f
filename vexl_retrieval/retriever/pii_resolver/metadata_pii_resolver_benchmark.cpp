// Anonymising and restoring text of 64 KiB to 1 MiB with 50 entities; the
// cost should grow linearly with the text.
//
// With VEXL_PII_INPUT=<file> (a JSON object: "text", the anonymised
// "anonymized" and the entity map "pii_map") the binary also runs both steps
// on that file; bench/python_reference/compare_pii_resolver.py uses it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "vexl_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

namespace {

using json = nlohmann::ordered_json;
using vexl_retrieval::retriever::pii_resolver::EntityMap;
using vexl_retrieval::retriever::pii_resolver::MetadataPIIResolver;

// Opens the two protected steps, so the timings cover the text work alone, without the coroutines
// of process_query or deanonymize_chunk.
struct Resolver : MetadataPIIResolver {
  using MetadataPIIResolver::_anonymize_with_map;
  using MetadataPIIResolver::_deanonymize_text;
};

// Surnames repeat every seven people, but the numbered first names keep all fifty entities
// distinct.
constexpr int kEntities = 50;

EntityMap make_entities() {
  EntityMap map;
  for (int i = 0; i < kEntities; ++i) {
    // Entity i maps to "<PERSON_i>"; for i = 9, "Person9 Surname2" becomes "<PERSON_9>". Lengths
    // vary (16 bytes here, 17 for i = 10), so the longest-first order is exercised.
    map.emplace("Person" + std::to_string(i) + " Surname" + std::to_string(i % 7),
                "<PERSON_" + std::to_string(i) + ">");
  }
  return map;
}

// Inverts the entity map into the token -> entity object a chunk stores; a token shared by two
// entities would keep the later one.
json token_map(const EntityMap& entities) {
  json map = json::object();
  for (const auto& [entity, token] : entities) map[token] = entity;
  return map;
}

// Prose with an entity about every 200 bytes, the same on every run.
std::string make_text(std::size_t size, const EntityMap& entities) {
  // Some words hold multi-byte UTF-8 letters, so the Unicode word-character handling is part of
  // what is timed.
  static constexpr const char* kWords[] = {"the", "report", "was", "filed", "by", "our", "office", "in", "March",
                                           "and", "reviewed", "twice", "zoë", "naïve", "café", "done."};
  std::string text;
  // A shift-and-xor generator from a fixed seed; its sequence alone decides the text.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (text.size() < size) {
    // About one piece in 25 is an entity, chosen by a second draw; the loop stops only once the
    // size is reached, so the text can run one piece past it.
    if (next() % 25 == 0) {
      text += std::next(entities.begin(), static_cast<std::ptrdiff_t>(next() % entities.size()))->first;
    } else {
      text += kWords[next() % std::size(kWords)];
    }
    text += ' ';
  }
  return text;
}

void BM_Anonymize(benchmark::State& state) {
  const Resolver resolver;
  const EntityMap entities = make_entities();
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), entities);
  for (auto _ : state) {
    auto out = resolver._anonymize_with_map(text, entities);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
// Five sizes from 64 KiB to 1 MiB, doubling; Complexity() fits the time against the byte count set
// as N.
BENCHMARK(BM_Anonymize)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

void BM_Restore(benchmark::State& state) {
  const Resolver resolver;
  const EntityMap entities = make_entities();
  // The restore input is the anonymised text, so its byte count, and the throughput, refer to the
  // shorter tokenised text.
  const std::string text = resolver._anonymize_with_map(make_text(static_cast<std::size_t>(state.range(0)), entities),
                                                        entities);
  const json tokens = token_map(entities);
  for (auto _ : state) {
    auto out = resolver._deanonymize_text(text, tokens);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Restore)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

// The input of the Python comparison, read once.
const json& file_input() {
  // An unset variable or an unopenable file gives null, which the file benchmarks report as a
  // skip; a file that is not JSON makes parse throw.
  static const json input = [] {
    const char* path = std::getenv("VEXL_PII_INPUT");
    if (!path) return json();
    std::ifstream in(path);
    return in ? json::parse(in) : json();
  }();
  return input;
}

EntityMap file_entities() {
  EntityMap map;
  // Keeps the file's entity order, which decides between entities of equal length.
  for (const auto& [entity, token] : file_input()["pii_map"].items()) map.emplace(entity, token.get<std::string>());
  return map;
}

void BM_Anonymize_FromFile(benchmark::State& state) {
  if (file_input().is_null()) return state.SkipWithError("VEXL_PII_INPUT is not set");
  const Resolver resolver;
  const EntityMap entities = file_entities();
  const auto& text = file_input()["text"].get_ref<const std::string&>();
  // Checked once before timing, so the loop only runs on input that yields the expected text.
  if (resolver._anonymize_with_map(text, entities) != file_input()["anonymized"].get_ref<const std::string&>()) {
    return state.SkipWithError("the anonymised text differs from Python's");
  }
  for (auto _ : state) benchmark::DoNotOptimize(resolver._anonymize_with_map(text, entities).data());
}
BENCHMARK(BM_Anonymize_FromFile)->Unit(benchmark::kMillisecond);

void BM_Restore_FromFile(benchmark::State& state) {
  if (file_input().is_null()) return state.SkipWithError("VEXL_PII_INPUT is not set");
  const Resolver resolver;
  const json tokens = token_map(file_entities());
  const auto& text = file_input()["anonymized"].get_ref<const std::string&>();
  // Restoring the anonymised text must give the original back before any timing runs.
  if (resolver._deanonymize_text(text, tokens) != file_input()["text"].get_ref<const std::string&>()) {
    return state.SkipWithError("the restored text differs from the original");
  }
  for (auto _ : state) benchmark::DoNotOptimize(resolver._deanonymize_text(text, tokens).data());
}
BENCHMARK(BM_Restore_FromFile)->Unit(benchmark::kMillisecond);

}  // namespace
