// Time of one SELECT through the PostgreSQL store as the result grows, beside
// the same statement through libpq's PQexecParams into the same JSON rows, on
// a private cluster over its Unix socket: the gap is what the store's checks,
// its read-only transaction, its cursor and its clean-up cost per statement.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/postgres/postgres_data_store.hpp"
#include "vexl_testing/postgres_cluster.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSelect = "SELECT id, name, price FROM item WHERE id <= $1";

// The process's cluster with 10,000 items and a role that may only read them.
vexl_testing::PostgresCluster* cluster() {
  static auto* const shared = [] {
    auto* started = vexl_testing::PostgresCluster::shared();
    if (started) {
      started->admin(
          "CREATE TABLE item (id int PRIMARY KEY, name text, price float8);"
          "INSERT INTO item SELECT i, 'item ' || i, i * 0.5 FROM generate_series(1, 10000) AS i; ANALYZE item;"
          "CREATE ROLE bench_reader LOGIN; GRANT SELECT ON item TO bench_reader;");
    }
    return started;
  }();
  return shared;
}

void BM_PostgresDataStoreSelect(benchmark::State& state) {
  if (!cluster()) return state.SkipWithError(vexl_testing::PostgresCluster::missing_reason().c_str());
  vexl_datastore::PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("bench_reader")));
  const std::string sql = kSelect;
  const Json params = {state.range(0)};
  // One event loop running all statements, as an application has.
  boost::asio::io_context context;
  auto statements = [&]() -> vexl_core::awaitable<void> {
    for (auto _ : state) {
      auto frame = co_await store.query(sql, params, std::nullopt);
      benchmark::DoNotOptimize(frame);
    }
  };
  boost::asio::co_spawn(context, statements(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostgresDataStoreSelect)->Arg(1)->Arg(100)->Arg(1000);

// The process's resident and peak resident memory, in bytes.
std::pair<double, double> resident() {
  std::ifstream status("/proc/self/status");
  double now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) * 1024;
  }
  return {now, peak};
}

// One row of 400 MB against the default 64 MiB byte cap: what the refused
// statement costs at its peak (libpq holds the row whole) and what stays
// resident once the next statement has run.
void BM_PostgresDataStoreWideRow(benchmark::State& state) {
  if (!cluster()) return state.SkipWithError(vexl_testing::PostgresCluster::missing_reason().c_str());
  vexl_datastore::PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("bench_reader")),
                                          {.time_budget = std::chrono::seconds(30)});
  boost::asio::io_context context;
  double before = 0, peak = 0, after = 0;
  auto statements = [&]() -> vexl_core::awaitable<void> {
    co_await store.query("SELECT 1", nullptr, std::nullopt);
    before = resident().first;
    for (auto _ : state) {
      std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from here
      try {
        co_await store.query("SELECT repeat(repeat('x', 10000), 40000)", nullptr, std::nullopt);
      } catch (const vexl_datastore::DataStoreRuntimeError& e) {
        if (e.message().find("byte cap") == std::string::npos) state.SkipWithError(e.message().c_str());
      }
      co_await store.query("SELECT 1", nullptr, std::nullopt);
      std::tie(after, peak) = resident();
    }
  };
  boost::asio::co_spawn(context, statements(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
  state.counters["peak_MiB"] = (peak - before) / (1 << 20);
  state.counters["kept_MiB"] = (after - before) / (1 << 20);
}
BENCHMARK(BM_PostgresDataStoreWideRow)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibpqSelect(benchmark::State& state) {
  if (!cluster()) return state.SkipWithError(vexl_testing::PostgresCluster::missing_reason().c_str());
  PGconn* conn = PQconnectdb(cluster()->connection_string("bench_reader").c_str());
  const std::string limit = std::to_string(state.range(0));
  const char* values[] = {limit.c_str()};
  for (auto _ : state) {
    PGresult* result = PQexecParams(conn, kSelect, 1, nullptr, values, nullptr, nullptr, 0);
    std::vector<Json> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      const char* id = PQgetvalue(result, r, 0);
      std::int64_t number = 0;
      std::from_chars(id, id + PQgetlength(result, r, 0), number);
      rows.push_back(Json::array({number, PQgetvalue(result, r, 1), std::strtod(PQgetvalue(result, r, 2), nullptr)}));
    }
    PQclear(result);
    benchmark::DoNotOptimize(rows);
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LibpqSelect)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
