// Cost of a three-level hierarchy (documents, sections, chunks; top_k
// 20/50/50), level by level.
//
// - BM_HierarchyOnStore/N runs the first N levels over in-memory stores of
//   1,000 documents, 10,000 sections and 100,000 chunks: the time of level N
//   is the difference between N and N-1. Each constrained level searches the
//   items whose parent id is among the earlier level's ids.
// - BM_HierarchyOwnWork/N runs the same levels on retrievers that answer
//   precomputed lists, so what is left is the hierarchy's own work per level
//   (constraint ids, filter, threshold, sort, cut).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_retrieval/retriever/hierarchical_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_testing/scripted_retriever.hpp"

namespace {

using vexl_core::Chunk;
using vexl_retrieval::retriever::ConstraintMode;
using vexl_retrieval::retriever::HierarchicalRetriever;
using vexl_retrieval::retriever::HierarchicalRetrieverConfig;
using vexl_retrieval::retriever::LevelConfig;

// These three factors nest the ids: document d owns sections d*10 to d*10+9, and section sn owns
// chunks sn*10 to sn*10+9, so the three stores hold 1,000, 10,000 and 100,000 items.
constexpr int kDocuments = 1000;
constexpr int kSectionsPerDocument = 10;
constexpr int kChunksPerSection = 10;
const char* const kWords[] = {"bread", "starter", "coffee", "grind", "bike", "chain", "tea", "steep",
                              "dough", "roast", "brake", "tyre", "kettle", "flour", "crema", "gear"};

// Picks six of the 16 words by index (n*7 + k*3) % 16, each followed by a space; e.g. n = 0 gives
// indexes 0, 3, 6, 9, 12, 15, so "bread grind tea roast kettle gear ", and n = 1 gives 7, 10, 13,
// 0, 3, 6.
std::string text_of(int n) {
  std::string out;
  for (int k = 0; k < 6; ++k) out += std::string(kWords[(n * 7 + k * 3) % 16]) + " ";
  return out;
}

// Each section carries its document's id under "doc_id" and each chunk its section's id under
// "section_id", the keys that the constrained levels of `levels_over` filter on.
struct Stores {
  std::shared_ptr<vexl_datastore::InMemoryDataStore> documents = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::shared_ptr<vexl_datastore::InMemoryDataStore> sections = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::shared_ptr<vexl_datastore::InMemoryDataStore> chunks = std::make_shared<vexl_datastore::InMemoryDataStore>();

  Stores() {
    std::vector<Chunk> docs, secs, leaves;
    for (int d = 0; d < kDocuments; ++d) {
      docs.push_back(Chunk{.id = "d" + std::to_string(d), .content = text_of(d)});
      for (int s = 0; s < kSectionsPerDocument; ++s) {
        // Global section number; e.g. d = 3, s = 4 gives sn = 34, id "s34", whose chunks are c340
        // to c349.
        const int sn = d * kSectionsPerDocument + s;
        secs.push_back(Chunk{.id = "s" + std::to_string(sn), .content = text_of(sn),
                             .metadata = {{"doc_id", "d" + std::to_string(d)}}});
        for (int c = 0; c < kChunksPerSection; ++c) {
          const int cn = sn * kChunksPerSection + c;
          leaves.push_back(Chunk{.id = "c" + std::to_string(cn), .content = text_of(cn),
                                 .metadata = {{"section_id", "s" + std::to_string(sn)}}});
        }
      }
    }
    // `run` drives each add to completion, so the stores are full before any timed iteration
    // starts.
    vexl_testing::run(documents->add_chunks(std::move(docs)));
    vexl_testing::run(sections->add_chunks(std::move(secs)));
    vexl_testing::run(chunks->add_chunks(std::move(leaves)));
  }
};

// The first level's filter_key "id" is never read, because the first level is unconstrained; the
// chunk level's threshold keeps results scored at least -1.0 and drops unscored ones, so that
// level also pays for the threshold step.
std::vector<LevelConfig> levels_over(std::shared_ptr<vexl_datastore::BaseDataStore> documents,
                                     std::shared_ptr<vexl_datastore::BaseDataStore> sections,
                                     std::shared_ptr<vexl_datastore::BaseDataStore> chunks) {
  using vexl_retrieval::retriever::VectorRetriever;
  return {
      {.name = "document", .retriever = std::make_shared<VectorRetriever>(documents), .top_k = 20, .filter_key = "id"},
      {.name = "section", .retriever = std::make_shared<VectorRetriever>(sections), .top_k = 50,
       .filter_key = "doc_id", .constrain_by = ConstraintMode::PREVIOUS},
      {.name = "chunk", .retriever = std::make_shared<VectorRetriever>(chunks), .top_k = 50,
       .filter_key = "section_id", .constrain_by = ConstraintMode::PREVIOUS, .score_threshold = -1.0},
  };
}

void run_levels(benchmark::State& state, std::vector<LevelConfig> levels) {
  // Keeps the first N levels, N being 1 to 3 from DenseRange, so the config never ends up with no
  // levels and /1 runs documents only.
  levels.resize(static_cast<std::size_t>(state.range(0)));
  // No output_level or final_top_k, so the answer is the last kept level's list at its own top_k.
  auto config = std::make_shared<HierarchicalRetrieverConfig>(HierarchicalRetrieverConfig{.levels = std::move(levels)});
  HierarchicalRetriever retriever(config);
  std::size_t results = 0;
  // Every iteration runs the whole hierarchy on the same query; `results` holds the size of the
  // last answer for the "results" counter.
  for (auto _ : state) {
    auto found = vexl_testing::run(retriever.retrieve("bread starter dough"));
    results = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(results);
}

void BM_HierarchyOnStore(benchmark::State& state) {
  // Function-local static: the stores are filled once, on the first call, and shared by all three
  // ranges, outside the timed loop.
  static const Stores stores;
  run_levels(state, levels_over(stores.documents, stores.sections, stores.chunks));
}
BENCHMARK(BM_HierarchyOnStore)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

// A level that answers a fixed list of `size` scored chunks.
std::shared_ptr<vexl_testing::ScriptedRetriever<Chunk>> precomputed(const std::string& prefix, int size) {
  auto retriever = std::make_shared<vexl_testing::ScriptedRetriever<Chunk>>();
  for (int i = 0; i < size; ++i) {
    // Scores are 1/(1 + (i*7919) % size); 7919 shares no factor with 20 or 50, so the remainders
    // cover 0..size-1 once each, giving distinct scores 1/1 to 1/size in a scrambled order; e.g.
    // size 20: i = 0 gives 1.0 and i = 1 gives remainder 19, score 0.05.
    retriever->items.push_back(Chunk{.id = prefix + std::to_string(i), .content = "a passage as stores return it",
                                     .score = 1.0 / (1 + (i * 7919) % size)});
  }
  return retriever;
}

void BM_HierarchyOwnWork(benchmark::State& state) {
  // With 50 chunks scored 1/k for k = 1..50, the chunk level's threshold 0.05 keeps k = 1..20
  // (1.0/20 equals 0.05), so 20 results reach its sort and cut.
  std::vector<LevelConfig> levels = {
      {.name = "document", .retriever = precomputed("d", 20), .top_k = 20, .filter_key = "id"},
      {.name = "section", .retriever = precomputed("s", 50), .top_k = 50, .filter_key = "doc_id",
       .constrain_by = ConstraintMode::PREVIOUS},
      {.name = "chunk", .retriever = precomputed("c", 50), .top_k = 50, .filter_key = "section_id",
       .constrain_by = ConstraintMode::PREVIOUS, .score_threshold = 0.05},
  };
  run_levels(state, std::move(levels));
}
BENCHMARK(BM_HierarchyOwnWork)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
