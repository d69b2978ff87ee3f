// JSON POSTs to a loopback server, one at a time and 32 at once; requests per
// second show as items_per_second.
//
// With VEXL_HTTP_BENCH_URL set, the requests go to that server instead of one
// started in-process; `--serve` starts only the server and prints its URL and
// the request body, for bench/http/compare_aiohttp.py.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "vexl_core/gather.hpp"
#include "vexl_http/client_session.hpp"
#include "vexl_testing/http_bench.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei.hpp"

namespace {

namespace asio = boost::asio;
using vexl_core::awaitable;
using vexl_testing::run_on;
using vexl_http::ClientResponse;
using vexl_http::ClientSession;

// A rerank request of 16 short passages, and its reply.
nlohmann::ordered_json payload() {
  // Builds 16 passages, each "passage i:" followed by fifteen " lorem", so every request carries
  // the same body and iterations differ only in transport and parsing.
  auto texts = nlohmann::ordered_json::array();
  for (int i = 0; i < 16; ++i) {
    std::string text = "passage " + std::to_string(i) + ":";
    for (int word = 0; word < 15; ++word) text += " lorem";
    texts.push_back(text);
  }
  return {{"query", "what keeps a sourdough starter healthy?"}, {"texts", texts}};
}

void add_routes(vexl_testing::HttpServer& server) {
  std::vector<std::pair<std::size_t, double>> ranked;
  // Pairs index 15 - i with score 1.0 - 0.05 * i: i = 0 gives (15, 1.0) and i = 15 gives (0,
  // 0.25), so the reply lists scores in falling order.
  for (std::size_t i = 0; i < 16; ++i) ranked.emplace_back(15 - i, 1.0 - 0.05 * static_cast<double>(i));
  server.on("/rerank", vexl_testing::tei::ranks(ranked));
}

const std::string& target_url() {
  // The static local runs this lambda once per process, so the shared server gets its route added
  // a single time even though every request calls target_url(); with the environment variable set
  // no in-process server is touched.
  static const std::string url = [] {
    if (const char* external = std::getenv("VEXL_HTTP_BENCH_URL")) return std::string(external);
    auto& server = vexl_testing::HttpServer::shared();
    add_routes(server);
    return server.url("/rerank");
  }();
  return url;
}

awaitable<void> post_once(ClientSession& session, const nlohmann::ordered_json& body) {
  auto response = co_await session.post(target_url(), body);
  // A non-200 reply throws, so a misbehaving server stops the run instead of being timed as fast
  // errors.
  if (response.status() != 200) throw std::runtime_error("unexpected status");
  // Parsing the reply counts as measured work; DoNotOptimize keeps the parsed value from being
  // thrown away unused.
  benchmark::DoNotOptimize(response.json());
}

void BM_SequentialJsonPosts(benchmark::State& state) {
  asio::io_context context;
  // One context and one session serve all iterations, so a connection kept by one iteration can be
  // reused by the next.
  ClientSession session({.timeout = {.total = std::chrono::seconds(10)}});
  auto body = payload();
  for (auto _ : state) run_on(context, post_once(session, body));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequentialJsonPosts)->UseRealTime();

awaitable<void> post_together(ClientSession& session, const nlohmann::ordered_json& body, int count) {
  std::vector<awaitable<void>> posts;
  // All coroutines are built before gather starts them together, so up to `count` requests are in
  // flight on one session, within its max_connections of 100 by default.
  for (int i = 0; i < count; ++i) posts.push_back(post_once(session, body));
  co_await vexl_core::gather(std::move(posts));
}

void BM_ConcurrentJsonPosts(benchmark::State& state) {
  asio::io_context context;
  ClientSession session({.timeout = {.total = std::chrono::seconds(10)}});
  auto body = payload();
  auto count = static_cast<int>(state.range(0));
  for (auto _ : state) run_on(context, post_together(session, body, count));
  // Items are requests: each iteration sends `count` of them, 32 with the registered argument.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ConcurrentJsonPosts)->Arg(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vexl_testing::benchmark_main(argc, argv, [](vexl_testing::HttpServer& server) {
    add_routes(server);
    std::cout << server.url("/rerank") << "\n" << payload().dump() << std::endl;
  });
}
