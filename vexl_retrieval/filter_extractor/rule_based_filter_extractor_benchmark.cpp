// Rule-based extraction per query: one query rule and six field rules (an
// int, a bool, a literal with allowed values, a `list[str]` field under
// ARRAY_CONTAINS, a date and a callable), resolved against a catalog, over
// 1,000 generated queries.
//
// With VEXL_RULE_EXTRACTION_INPUT=<file> (one query per line) the binary
// also extracts that file's queries; the Python comparison in
// bench/python_reference uses it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vexl_retrieval/filter_extractor/rule_based_filter_extractor.hpp"
#include "vexl_testing/run.hpp"

namespace {

using namespace vexl_retrieval::filter_extractor;
using vexl_datastore::FilterOperator;
using vexl_model::TypeSpec;

// Builds the same queries on every run from a fixed-seed xorshift generator, so the in-process
// benchmark and the file-driven run can be compared on identical input; some rules match only part
// of the time.
std::vector<std::string> make_queries(std::size_t count) {
  const char* topics[] = {"security audit", "quarterly revenue", "hiring plan", "incident review"};
  const char* depts[] = {"HR", "InfoSec", "Finance", "Legal"};
  const char* tags[] = {"urgent", "internal", "draft", "public"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string q = "find ";
    q += topics[next() % 4];
    q += " year=" + std::to_string(2000 + next() % 25);
    // About half the queries carry an archived word, in mixed case ("yes", "No"), so the lowercase
    // bool matching is exercised.
    if (next() % 2) q += std::string(" archived=") + (next() % 2 ? "yes" : "No");
    q += std::string(" dept=") + depts[next() % 4];
    // A tag appears when next() % 3 is non-zero, in about two thirds of the queries; without one,
    // the tags rule yields no clause.
    if (next() % 3) q += std::string(" tag:") + tags[next() % 4];
    // Builds a date such as 2023-05-17, with month 01–09 and day 10–19, so both always have the
    // two digits the since pattern requires.
    q += " since " + std::to_string(2020 + next() % 5) + "-0" + std::to_string(1 + next() % 9) + "-1" +
         std::to_string(next() % 10);
    // Only about half the queries name an author, so for the rest the callable returns nothing.
    if (next() % 2) q += " by @author" + std::to_string(next() % 100);
    out.push_back(std::move(q));
  }
  return out;
}

RuleBasedFilterExtractor make_extractor() {
  const MetadataCatalog catalog{.fields = {
                                    FieldDescriptor("year", TypeSpec::integer()),
                                    FieldDescriptor("archived", TypeSpec::boolean()),
                                    FieldDescriptor("dept", TypeSpec::literal({"HR", "InfoSec", "Finance", "Legal"})),
                                    FieldDescriptor("tags", TypeSpec::list(TypeSpec::str())),
                                    FieldDescriptor("since", TypeSpec::date()),
                                    FieldDescriptor("author", TypeSpec::str()),
                                }};
  // Takes the text after the first '@' up to the next space or the end, e.g. "by @author42" gives
  // "author42".
  FieldRuleFn author = [](const std::string& input) -> std::optional<Json> {
    const auto at = input.find('@');
    if (at == std::string::npos) return std::nullopt;
    const auto end = input.find(' ', at);
    return Json(input.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  };
  // The lazy value group of the query pattern takes the text between "find " and " year=", e.g.
  // "security audit".
  return RuleBasedFilterExtractor(
      {.query = std::string(R"(find (?P<value>.+?) year=)"),
       .query_filter = {{"year", {std::string(R"(year=(\d+))"), FilterOperator::GTE}},
                        {"archived", {std::string(R"(archived=(\w+))"), FilterOperator::EQ}},
                        {"dept", {std::string(R"(dept=(\w+))"), FilterOperator::EQ}},
                        {"tags", {std::string(R"(tag:(\w+))"), FilterOperator::ARRAY_CONTAINS}},
                        {"since", {std::string(R"(since (\d{4}-\d{2}-\d{2}))"), FilterOperator::GTE}},
                        {"author", {std::move(author), FilterOperator::EQ}}}},
      catalog);
}

// One event loop for the whole batch, as an application would have.
vexl_core::awaitable<std::size_t> extract_batch(RuleBasedFilterExtractor& extractor,
                                                const std::vector<std::string>& queries) {
  std::size_t clauses = 0;
  for (const auto& q : queries) {
    const auto result = co_await extractor.extract(q);
    // Counting clauses gives the loop a result for DoNotOptimize to keep.
    clauses += result.query_filter ? result.query_filter->filters.size() : 0;
  }
  co_return clauses;
}

void extract_all(benchmark::State& state, const std::vector<std::string>& queries) {
  // The extractor is built once, outside the timed loop, so regex compilation and catalog checks
  // are not measured.
  RuleBasedFilterExtractor extractor = make_extractor();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vexl_testing::run(extract_batch(extractor, queries)));
  }
  // Throughput is counted in queries, not batches.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries.size()));
}

void BM_RuleBasedExtraction(benchmark::State& state) {
  // The vector is static, so the queries are generated once rather than on each benchmark
  // repetition.
  static const std::vector<std::string> queries = make_queries(1000);
  extract_all(state, queries);
}
BENCHMARK(BM_RuleBasedExtraction)->Unit(benchmark::kMillisecond);

void BM_RuleBasedExtraction_FromFile(benchmark::State& state) {
  const char* path = std::getenv("VEXL_RULE_EXTRACTION_INPUT");
  if (!path) {
    state.SkipWithError("VEXL_RULE_EXTRACTION_INPUT is not set");
    return;
  }
  std::vector<std::string> queries;
  std::ifstream in(path);
  // Every line becomes a query, in file order.
  for (std::string line; std::getline(in, line);) queries.push_back(line);
  extract_all(state, queries);
}
BENCHMARK(BM_RuleBasedExtraction_FromFile)->Unit(benchmark::kMillisecond);

}  // namespace
