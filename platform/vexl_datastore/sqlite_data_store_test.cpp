#include "vexl_datastore/sqlite_data_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_testing/hostile_sql.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A shop database of 30 items in a fresh directory, removed afterwards.
class SqliteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vexl-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir / "shop.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* schema = R"sql(
      CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, data BLOB, note TEXT);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
      INSERT INTO item SELECT i, 'item ' || i, i * 1.5, x'00ff10', NULL FROM n;
    )sql";
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  void TearDown() override { fs::remove_all(dir); }

  DataFrame run(SqliteDataStore& store, std::string sql, Json params = nullptr,
                std::optional<std::int64_t> max_rows = std::nullopt) {
    return vexl_testing::run(store.query(std::move(sql), std::move(params), max_rows));
  }

  fs::path dir;
  fs::path path;
};

TEST_F(SqliteStore, RefusesEveryStatementThatWouldChangeAnythingAndLeavesTheFileAsItWas) {
  SqliteDataStore store(path.string());
  const auto before = read_bytes(path);
  const auto files = files_in(dir);
  const auto in_dir = [&](const char* name) { return (dir / name).string(); };
  auto hostile = vexl_testing::hostile_sql(dir.string());
  for (std::string sql : {"REPLACE INTO item (id, name) VALUES (1, 'x')", "DETACH DATABASE main",
                          "PRAGMA writable_schema = ON", "SELECT fts3_tokenizer('simple')",
                          "SELECT readfile('/etc/passwd')", "REINDEX", "SAVEPOINT s"}) {
    hostile.push_back(sql);
  }
  hostile.push_back("SELECT writefile('" + in_dir("w") + "', 'x')");
  for (const auto& sql : hostile) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(run(store, sql), DataStoreValueError);
  }
  EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(files_in(dir), files);
}

TEST_F(SqliteStore, ReturnsColumnsInSelectOrderAndValuesInTheirStorageClass) {
  SqliteDataStore store(path.string());
  auto frame = run(store, "SELECT id, name, price, data, note FROM item WHERE id = 2 /* one */ ;  -- done\n");
  EXPECT_EQ(frame.columns, (std::vector<std::string>{"id", "name", "price", "data", "note"}));
  ASSERT_EQ(frame.rows.size(), 1U);
  EXPECT_EQ(frame.rows[0], (Json::array({2, "item 2", 3.0, "AP8Q", nullptr})));
  EXPECT_TRUE(frame.rows[0][2].is_number_float());
  EXPECT_EQ(vexl_testing::run(store.query("SELECT 1 AS one")), (DataFrame{{"one"}, {Json::array({1})}}));
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id > 99"), (DataFrame{{"name"}, {}}));
}

TEST_F(SqliteStore, BindsNamedParametersWithoutSplicingThem) {
  SqliteDataStore store(path.string());
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id = :id", {{"id", 3}}).rows,
            (std::vector<Json>{Json::array({"item 3"})}));
  EXPECT_TRUE(run(store, "SELECT id FROM item WHERE name = :name", {{"name", "x' OR '1'='1"}}).rows.empty());
  const Json typed = {{"i", 1}, {"u", 2U}, {"f", 0.5}, {"b", true}, {"t", "é"}, {"n", nullptr}, {"unused", 1}};
  EXPECT_EQ(run(store, "SELECT :i, :u, :f, :b, :t, :n", typed).rows.at(0),
            (Json::array({1, 2, 0.5, 1, "é", nullptr})));

  struct Case {
    const char* sql;
    Json params;
    bool type_kind;  // else value kind
  };
  const std::vector<Case> cases = {
      {"SELECT :id", Json::array({1}), true},
      {"SELECT :id", "1", true},
      {"SELECT :id", {{"id", {1, 2}}}, true},
      {"SELECT :id", {{"id", {{"a", 1}}}}, true},
      {"SELECT :id", {{"id", std::string("a\0b", 3)}}, true},
      {"SELECT :id", {{"id", 18446744073709551615ULL}}, true},
      {"SELECT :id", {{"other", 1}}, false},
      {"SELECT :id", nullptr, false},
      {"SELECT ?", {{"1", 1}}, false},
      {"SELECT @id", {{"id", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " " + c.params.dump());
    if (c.type_kind) {
      EXPECT_THROW(run(store, c.sql, c.params), DataStoreTypeError);
    } else {
      EXPECT_THROW(run(store, c.sql, c.params), DataStoreValueError);
    }
  }
  EXPECT_THROW(run(store, std::string("SELECT 1\0; DROP TABLE item", 26)), DataStoreValueError);
}

TEST_F(SqliteStore, CutsAtMaxRowsAndRefusesMoreRowsThanTheCap) {
  SqliteDataStore store(path.string(), {.row_cap = 5});
  vexl_testing::expect_row_limits([&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
    return run(store, std::move(sql), std::move(params), max_rows);
  });
}

TEST_F(SqliteStore, RefusesAResultPastTheByteCapAndRunsTheNextOne) {
  SqliteDataStore store(path.string(), {.byte_cap = 100});
  const auto query = [&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
    return run(store, std::move(sql), std::move(params), max_rows);
  };
  vexl_testing::expect_byte_cap(query);
  // A blob counts as the base64 text it becomes; one value alone can pass.
  EXPECT_EQ(run(store, "SELECT zeroblob(75) AS b").rows.at(0).at(0).get<std::string>().size(), 100U);
  EXPECT_THROW(run(store, "SELECT zeroblob(76)"), DataStoreRuntimeError);
  EXPECT_THROW(run(store, "SELECT id, price FROM item"), DataStoreRuntimeError);

  SqliteDataStore roomy(path.string());
  EXPECT_THROW(run(roomy, "SELECT zeroblob(1000000) FROM item a, item b LIMIT 100"), DataStoreRuntimeError);
  EXPECT_EQ(run(roomy, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
}

TEST_F(SqliteStore, RefusesStatementsNestedDeeperThanSqliteAllows) {
  SqliteDataStore store(path.string());
  std::string sum = "SELECT 0";
  for (int i = 0; i < 100'000; ++i) sum += "+1";
  const std::string nested = "SELECT " + std::string(5'000, '(') + "1" + std::string(5'000, ')');
  EXPECT_THROW(run(store, sum), DataStoreValueError);
  EXPECT_THROW(run(store, nested), DataStoreValueError);
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

TEST_F(SqliteStore, StopsAStatementAtTheTimeBudgetAndRunsTheNextOne) {
  SqliteDataStore store(path.string(), {.time_budget = std::chrono::milliseconds(50)});
  const auto endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";
  try {
    run(store, endless);
    FAIL();
  } catch (const DataStoreRuntimeError& e) {
    EXPECT_NE(e.message().find("time budget of 50 ms"), std::string::npos) << e.message();
  }
  EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
}

// One costly call per row used to run for as long as it liked: SQLite asked
// for the time every 1000 instructions, and a value could be 1 GB.
TEST_F(SqliteStore, BoundsWhatOneValueMayCostSoCostlyStatementsEndNearTheBudget) {
  using namespace std::chrono_literals;
  struct Case {
    std::string sql;
    std::int64_t value_cap;
    std::string error;
    std::chrono::milliseconds at_most;  // loose: far below what the statement would take unchecked
  };
  const auto default_cap = SqliteDataStoreOptions{}.value_cap;
  const std::vector<Case> cases = {
      {"SELECT sum(length(randomblob(60000000))) FROM item", default_cap,
       "value of more than 4194304 bytes, the store's value cap", 1s},
      {"SELECT zeroblob(1000000000)", default_cap, "value of more than 4194304 bytes", 1s},
      {"SELECT :big", 10, "value of more than 10 bytes", 1s},
      {"SELECT sum(length(randomblob(60000000))) FROM item", std::int64_t{64} << 20,
       "ran longer than the store's time budget of 1000 ms", 5s},
      {"SELECT sum(length(randomblob(4194304))) FROM item a, item b", default_cap,
       "ran longer than the store's time budget of 1000 ms", 2s},
      {"SELECT length(randomblob(4194304)) + length(randomblob(4194304)) + length(randomblob(4194304)) + "
       "length(randomblob(4194304)) + length(randomblob(4194304)) + length(randomblob(4194304)) FROM item a, item b",
       default_cap, "ran longer than the store's time budget of 1000 ms", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " with a value cap of " + std::to_string(c.value_cap));
    SqliteDataStore store(path.string(), {.time_budget = 1s, .value_cap = c.value_cap});
    const auto start = std::chrono::steady_clock::now();
    try {
      run(store, c.sql, {{"big", "more than ten bytes"}});
      ADD_FAILURE() << "no error";
    } catch (const DataStoreRuntimeError& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
    EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
  }
}

TEST_F(SqliteStore, OpensOnlyAnExistingDatabaseAndNamesThePathOtherwise) {
  const auto odd = dir / "a?b#c%d e.db";
  fs::copy_file(path, odd);
  EXPECT_EQ(run(*std::make_unique<SqliteDataStore>(odd.string()), "SELECT count(*) FROM item").rows.at(0),
            Json::array({30}));

  std::ofstream(dir / "notes.txt") << "not a database, just some text that is long enough to have a header";
  for (const auto& bad : {dir / "missing.db", dir / "notes.txt", dir}) {
    SCOPED_TRACE(bad.string());
    try {
      SqliteDataStore store(bad.string());
      FAIL();
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find("'" + bad.string() + "'"), std::string::npos) << e.message();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  EXPECT_THROW(SqliteDataStore(path.string(), {.row_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.byte_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.value_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.value_cap = std::int64_t{1} << 40}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.time_budget = std::chrono::milliseconds(0)}), DataStoreValueError);
}

}  // namespace
}  // namespace vexl_datastore
