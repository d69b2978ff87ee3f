// Time of one SELECT through the SQLite store as the table grows, beside the
// same statement stepped with SQLite's C API into the same JSON rows: the gap
// is what the store's checks (authorizer, tail, read-only test) and budget
// cost per statement. Then the store's own instr, replace and trim beside
// SQLite's, on short names and on the long texts where SQLite's cost grows
// with the square of their length.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vexl_datastore/sqlite_data_store.hpp"
#include "vexl_testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kSelect = "SELECT id, name, price FROM item WHERE id <= ?1";

// A database of 10,000 items in a scratch directory, removed at exit.
const std::string& database() {
  static const struct Database {
    Database() {
      std::string pattern = (fs::temp_directory_path() / "vexl-sqlite-bench-XXXXXX").string();
      dir = mkdtemp(pattern.data());
      path = (fs::path(dir) / "shop.db").string();
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db,
                   "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
                   "INSERT INTO item SELECT i, 'item ' || i, i * 0.5 FROM n;",
                   nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    ~Database() { fs::remove_all(dir); }
    std::string dir;
    std::string path;
  } db;
  return db.path;
}

// `sql` through the store with :n bound to the benchmark's argument; each
// run counts as `items_per_n` items per unit of :n.
void run_through_store(benchmark::State& state, const std::string& sql, std::int64_t items_per_n) {
  vexl_datastore::SqliteDataStore store(database());
  const Json params = {{"n", state.range(0)}};
  for (auto _ : state) {
    auto frame = vexl_testing::run(store.query(sql, params, std::nullopt));
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * items_per_n);
}

void BM_SqliteDataStoreSelect(benchmark::State& state) {
  run_through_store(state, "SELECT id, name, price FROM item WHERE id <= :n", 1);
}
BENCHMARK(BM_SqliteDataStoreSelect)->RangeMultiplier(10)->Range(1, 10000);

void BM_SqliteCApiSelect(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, state.range(0));
    std::vector<Json> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back(Json::array({sqlite3_column_int64(statement, 0),
                                  reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                                  sqlite3_column_double(statement, 2)}));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteCApiSelect)->RangeMultiplier(10)->Range(1, 10000);

// A statement that runs many instructions for one row: what the store's
// clock checks cost beside SQLite alone.
constexpr const char* kJoinCount = "SELECT count(*) FROM item a, item b WHERE a.id <= ?1 AND a.price < b.price";

void BM_SqliteDataStoreJoinCount(benchmark::State& state) {
  run_through_store(state, "SELECT count(*) FROM item a, item b WHERE a.id <= :n AND a.price < b.price", 10000);
}
BENCHMARK(BM_SqliteDataStoreJoinCount)->Arg(10)->Arg(100);

// `sql` (with ?1) stepped to its end with SQLite's C API on a plain
// connection, so with SQLite's own functions.
void run_through_c_api(benchmark::State& state, const char* sql, std::int64_t items_per_n) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, state.range(0));
    while (sqlite3_step(statement) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * state.range(0) * items_per_n);
}

void BM_SqliteCApiJoinCount(benchmark::State& state) { run_through_c_api(state, kJoinCount, 10000); }
BENCHMARK(BM_SqliteCApiJoinCount)->Arg(10)->Arg(100);

// Three calls on each of :n names: a call costs about the same either way.
void BM_SqliteDataStoreTextFunctions(benchmark::State& state) {
  run_through_store(state,
                    "SELECT sum(instr(name, '99')), sum(length(replace(name, 'item', 'it'))), "
                    "sum(length(trim(name, 'i9'))) FROM item WHERE id <= :n",
                    1);
}
BENCHMARK(BM_SqliteDataStoreTextFunctions)->Arg(10000);

void BM_SqliteCApiTextFunctions(benchmark::State& state) {
  run_through_c_api(state,
                    "SELECT sum(instr(name, '99')), sum(length(replace(name, 'item', 'it'))), "
                    "sum(length(trim(name, 'i9'))) FROM item WHERE id <= ?1",
                    1);
}
BENCHMARK(BM_SqliteCApiTextFunctions)->Arg(10000);

// A text of :n bytes searched for a needle of half its length that fails at
// its last byte, then trimmed by a set of as many characters: linear in :n
// through the store, the square of :n with SQLite's own.
void BM_SqliteDataStoreLongTextFunctions(benchmark::State& state) {
  run_through_store(state,
                    "SELECT instr(printf('%.*c', :n, 'a'), printf('%.*c', :n / 2, 'a') || 'b'), "
                    "length(trim(printf('%.*c', :n, 'a'), printf('%.*c', :n, 'b') || 'a'))",
                    1);
}
BENCHMARK(BM_SqliteDataStoreLongTextFunctions)->RangeMultiplier(4)->Range(1 << 12, 1 << 20);

void BM_SqliteCApiLongTextFunctions(benchmark::State& state) {
  run_through_c_api(state,
                    "SELECT instr(printf('%.*c', ?1, 'a'), printf('%.*c', ?1 / 2, 'a') || 'b'), "
                    "length(trim(printf('%.*c', ?1, 'a'), printf('%.*c', ?1, 'b') || 'a'))",
                    1);
}
BENCHMARK(BM_SqliteCApiLongTextFunctions)->RangeMultiplier(4)->Range(1 << 12, 1 << 14);

}  // namespace
