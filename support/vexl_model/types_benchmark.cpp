/*
 * Times three operations on the retrieval schema model from the test helpers: the model's own
 * validate, a JSON Schema validator built from the model's generated schema checking the same
 * input, and schema generation itself. The two validation benchmarks build their input with
 * parameters, whose filter count is the benchmark range (1 to 1024).
 */
#include "vexl_model/jsonschema.hpp"
#include "vexl_model/types.hpp"

#include "test_models_test.hpp"

#include <benchmark/benchmark.h>

namespace vexl_model {
namespace {

// Builds a fixed query with n filter objects whose "value" runs 0, 1, ..., n-1, so the input grows
// linearly with the range argument.
Json parameters(std::int64_t filters) {
  Json out = {{"query", "annual report"}, {"filters", Json::array()}, {"limit", 5}};
  for (std::int64_t i = 0; i < filters; ++i)
    out["filters"].push_back({{"field", "year"}, {"operator", "gte"}, {"value", i}});
  return out;
}

void BM_ModelValidate(benchmark::State& state) {
  const auto& model = testing::default_retrieval_schema();
  const Json input = parameters(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(model.validate(input));
  // Counting filters as items reports throughput per filter, which lets the two validation paths
  // be compared at every input size.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelValidate)->Range(1, 1024);

// The same check through a JSON Schema document, for comparison.
void BM_JsonSchemaValidate(benchmark::State& state) {
  Json schema = testing::default_retrieval_schema().json_schema();
  const jsonschema::Validator validator(schema);
  const Json input = parameters(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(validator.is_valid(input));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonSchemaValidate)->Range(1, 1024);

void BM_ModelJsonSchema(benchmark::State& state) {
  const auto& model = testing::default_retrieval_schema();
  for (auto _ : state) benchmark::DoNotOptimize(model.json_schema());
}
BENCHMARK(BM_ModelJsonSchema);

}  // namespace
}  // namespace vexl_model
