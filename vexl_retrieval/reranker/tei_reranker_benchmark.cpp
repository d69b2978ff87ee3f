// TEIReranker over a loopback server: 32 chunks of 200 bytes per rerank, one
// call at a time and 32 calls at once on one reranker; reranks per second
// show as items_per_second.
//
// With VEXL_TEI_BENCH_URL set, the calls go to that server instead of one
// started in-process; `--serve` starts only the server and prints its URL,
// for bench/python_reference/compare_tei_reranker.py, which makes the same
// calls with aiohttp to the same server.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "vexl_core/gather.hpp"
#include "vexl_retrieval/reranker/tei_reranker.hpp"
#include "vexl_testing/http_bench.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei.hpp"

namespace {

namespace asio = boost::asio;
using vexl_core::awaitable;
using vexl_testing::run_on;
using vexl_core::Chunk;
using vexl_retrieval::reranker::TEIReranker;

constexpr std::size_t chunk_count = 32;
constexpr std::size_t chunk_bytes = 200;
constexpr int concurrency = 32;

const std::string query = "what keeps a sourdough starter healthy?";

std::vector<Chunk> make_chunks() {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    std::string text = "passage " + std::to_string(i) + ":";
    while (text.size() < chunk_bytes) text += " lorem";
    text.resize(chunk_bytes);
    chunks.push_back(Chunk{.id = "c" + std::to_string(i), .content = std::move(text)});
  }
  return chunks;
}

// Scores by the passage number, so the reply reverses the input.
void add_routes(vexl_testing::HttpServer& server) {
  server.on("/rerank", vexl_testing::tei::rerank([](const std::string&, const std::string& text) {
              return std::stod(text.substr(8, text.find(':') - 8));
            }));
}

const std::string& base_url() {
  static const std::string url = [] {
    if (const char* external = std::getenv("VEXL_TEI_BENCH_URL")) return std::string(external);
    auto& server = vexl_testing::HttpServer::shared();
    add_routes(server);
    return server.url();
  }();
  return url;
}

awaitable<void> rerank_once(TEIReranker& reranker, const std::vector<Chunk>& chunks) {
  auto reranked = co_await reranker.rerank(chunks, query);
  if (reranked.size() != chunks.size()) throw std::runtime_error("unexpected reply");
  benchmark::DoNotOptimize(reranked);
}

awaitable<void> rerank_together(TEIReranker& reranker, const std::vector<Chunk>& chunks) {
  std::vector<awaitable<void>> calls;
  for (int i = 0; i < concurrency; ++i) calls.push_back(rerank_once(reranker, chunks));
  co_await vexl_core::gather(std::move(calls));
}

void BM_TeiRerankSequential(benchmark::State& state) {
  asio::io_context context;
  TEIReranker reranker(base_url());
  const auto chunks = make_chunks();
  for (auto _ : state) run_on(context, rerank_once(reranker, chunks));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TeiRerankSequential)->UseRealTime();

void BM_TeiRerankConcurrent(benchmark::State& state) {
  asio::io_context context;
  TEIReranker reranker(base_url());
  const auto chunks = make_chunks();
  for (auto _ : state) run_on(context, rerank_together(reranker, chunks));
  state.SetItemsProcessed(state.iterations() * concurrency);
}
BENCHMARK(BM_TeiRerankConcurrent)->UseRealTime();

}  // namespace

// Replaces benchmark_main's, which the linker then leaves out.
int main(int argc, char** argv) {
  return vexl_testing::benchmark_main(argc, argv, [](vexl_testing::HttpServer& server) {
    add_routes(server);
    std::cout << server.url() << std::endl;
  });
}
