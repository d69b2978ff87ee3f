/*
 * Tests SqliteDataStore against a fresh SQLite file of 30 items that each test makes in its own
 * scratch directory. The tests cover refused statements, column order and storage classes,
 * parameter binding, and the row, byte and value caps. They also cover the time budget and the
 * LIKE/GLOB pattern limit, and check that the store's instr, replace and trim give the same
 * results as SQLite's own on a plain connection. Every query goes through the fixture's `run`,
 * which drives the awaitable to its end. Many tests then run `SELECT count(*) FROM item` and
 * expect 30, which shows that a refused or stopped statement leaves the connection usable.
 */
#include "vexl_datastore/sqlite_data_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_testing/hostile_sql.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Reads the whole file as raw bytes, so a test can compare the database before and after its
// statements and find any change at all.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists only the names directly in `dir`, without recursion. Comparing two such sets shows whether
// any new file, such as a journal or one made by writefile, appeared beside the database.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A shop database of 30 items in a fresh directory, removed afterwards.
class SqliteStore : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in `pattern`'s own buffer, so after the call `pattern` holds the
  // new directory's path. The database is built with plain sqlite3 because the store opens files
  // read-only and cannot create them. Item i gets the name 'item i', the price i * 1.5, the same
  // 3-byte blob and a NULL note.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vexl-sqlite-XXXXXX").string();
    // mkdtemp returns null when it fails; an ASSERT in SetUp stops the test before it uses an
    // empty directory.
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
    // On failure, SQLite's own message is printed beside the assertion.
    ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs one statement to completion on the calling thread. The params default to null, which
  // stands for a statement without parameters.
  DataFrame run(SqliteDataStore& store, std::string sql, Json params = nullptr,
                std::optional<std::int64_t> max_rows = std::nullopt) {
    return vexl_testing::run(store.query(std::move(sql), std::move(params), max_rows));
  }

  fs::path dir;
  fs::path path;
};

// The file bytes and the directory listing are taken after the store has opened. The checks at the
// end therefore judge only what the refused statements did, not what opening did.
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
  // The writefile target lies inside `dir`, so a successful write would show up in `files_in` at
  // the end.
  hostile.push_back("SELECT writefile('" + in_dir("w") + "', 'x')");
  for (const auto& sql : hostile) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(run(store, sql), DataStoreValueError);
  }
  // After every refusal the store still answers, the table still holds 30 rows, and neither the
  // file nor the directory has changed.
  EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(files_in(dir), files);
}

TEST_F(SqliteStore, ReturnsColumnsInSelectOrderAndValuesInTheirStorageClass) {
  SqliteDataStore store(path.string());
  // The statement is followed by a block comment, one semicolon and a line comment; this tail is
  // accepted and does not count as a second statement.
  auto frame = run(store, "SELECT id, name, price, data, note FROM item WHERE id = 2 /* one */ ;  -- done\n");
  EXPECT_EQ(frame.columns, (std::vector<std::string>{"id", "name", "price", "data", "note"}));
  ASSERT_EQ(frame.rows.size(), 1U);
  // A price of 2 * 1.5 = 3.0 stays a REAL although it is whole, as the next line checks. The
  // 3-byte blob comes back as 4 characters of base64 text.
  EXPECT_EQ(frame.rows[0], (Json::array({2, "item 2", 3.0, "AP8Q", nullptr})));
  EXPECT_TRUE(frame.rows[0][2].is_number_float());
  // This is the shorter query overload that BaseSQLDataStore supplies through the
  // using-declaration in the header.
  EXPECT_EQ(vexl_testing::run(store.query("SELECT 1 AS one")), (DataFrame{{"one"}, {Json::array({1})}}));
  // An empty result still carries its column names.
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id > 99"), (DataFrame{{"name"}, {}}));
}

TEST_F(SqliteStore, BindsNamedParametersWithoutSplicingThem) {
  SqliteDataStore store(path.string());
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id = :id", {{"id", 3}}).rows,
            (std::vector<Json>{Json::array({"item 3"})}));
  // The quote-laden text is bound as one value and never spliced into the SQL, so it equals no
  // name and the result has no rows.
  EXPECT_TRUE(run(store, "SELECT id FROM item WHERE name = :name", {{"name", "x' OR '1'='1"}}).rows.empty());
  // An unused key is accepted. The unsigned 2 binds as an integer, true comes back as 1 because
  // SQLite has no boolean class, and non-ASCII text survives the round trip.
  const Json typed = {{"i", 1}, {"u", 2U}, {"f", 0.5}, {"b", true}, {"t", "é"}, {"n", nullptr}, {"unused", 1}};
  EXPECT_EQ(run(store, "SELECT :i, :u, :f, :b, :t, :n", typed).rows.at(0),
            (Json::array({1, 2, 0.5, 1, "é", nullptr})));

  struct Case {
    const char* sql;
    Json params;
    bool type_kind;  // else value kind
  };
  // The type errors cover params that are not an object, an array or object value, text with an
  // embedded NUL, and an unsigned value past int64's range. The value errors cover a missing key,
  // null params for a statement that has a parameter, and the `?` and `@name` forms, which the
  // store does not take.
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
  // The 26 bytes include a NUL at index 8. The text after it must be refused rather than silently
  // dropped by a reader that stops at the NUL.
  EXPECT_THROW(run(store, std::string("SELECT 1\0; DROP TABLE item", 26)), DataStoreValueError);
}

TEST_F(SqliteStore, CutsAtMaxRowsAndRefusesMoreRowsThanTheCap) {
  // The row checks are shared with other stores through a callback that runs one statement; here
  // the cap is 5 rows.
  SqliteDataStore store(path.string(), {.row_cap = 5});
  vexl_testing::expect_row_limits([&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
    return run(store, std::move(sql), std::move(params), max_rows);
  });
}

TEST_F(SqliteStore, RefusesAResultPastTheByteCapAndRunsTheNextOne) {
  SqliteDataStore store(path.string(), {.byte_cap = 200});
  vexl_testing::expect_byte_cap(
      [&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
        return run(store, std::move(sql), std::move(params), max_rows);
      },
      200);
  // Thirty rows of an integer and a real take more than the 200-byte cap.
  EXPECT_THROW(run(store, "SELECT id, price FROM item"), DataStoreRuntimeError);
  // A blob counts as the base64 text it becomes; one value alone can pass.
  SqliteDataStore kilobyte(path.string(), {.byte_cap = 1000});
  // 600 bytes become 600 / 3 * 4 = 800 base64 characters, which fit under 1,000. 750 bytes become
  // 1,000 characters, which together with the row's other costs pass the cap.
  EXPECT_EQ(run(kilobyte, "SELECT zeroblob(600) AS b").rows.at(0).at(0).get<std::string>().size(), 800U);
  EXPECT_THROW(run(kilobyte, "SELECT zeroblob(750)"), DataStoreRuntimeError);

  SqliteDataStore roomy(path.string());
  // Each 1,000,000-byte blob fits under the default value cap on its own, but 100 of them together
  // pass the default byte cap. The next statement still runs.
  EXPECT_THROW(run(roomy, "SELECT zeroblob(1000000) FROM item a, item b LIMIT 100"), DataStoreRuntimeError);
  EXPECT_EQ(run(roomy, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
}

// NULLs and empty texts used to cost nothing, so a result of a great many of
// them took many times the cap in memory.
TEST_F(SqliteStore, CountsWhatEachValueTakesInMemoryNullsAndEmptyTextsIncluded) {
  // Builds one statement of 1,999 copies of `value` as columns over `rows` rows. For example, NULL
  // at 100 rows makes 199,900 values; it is refused at a 1 MiB cap, so each value must count more
  // than about 5 bytes. NULL at 20 rows (39,980 values) still fits.
  const auto wide = [](const char* value, int rows) {
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(rows) + ") SELECT ";
    for (int i = 0; i < 1'999; ++i) sql += std::string(i ? ", " : "") + value;
    return sql + " FROM n";
  };
  struct Case {
    const char* value;
    int rows;
    std::int64_t byte_cap;
    bool refused;
  };
  const auto cap = SqliteDataStoreOptions{}.byte_cap;
  const std::vector<Case> cases = {
      {"NULL", 10'000, cap, true},     {"''", 10'000, cap, true},     {"NULL", 100, 1 << 20, true},
      {"''", 100, 1 << 20, true},      {"1", 100, 1 << 20, true},     {"NULL", 20, 1 << 20, false},
      {"''", 5, 1 << 20, false},       {"'some text'", 5, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " x " + std::to_string(c.rows) + " rows, cap " + std::to_string(c.byte_cap));
    // A roomy budget: this is about the cap, and sanitized builds are slow.
    SqliteDataStore store(path.string(), {.time_budget = std::chrono::minutes(1), .byte_cap = c.byte_cap});
    if (c.refused) {
      try {
        run(store, wide(c.value, c.rows));
        ADD_FAILURE() << "no error";
      } catch (const DataStoreRuntimeError& e) {
        // The message must name the byte cap, which shows that the refusal came from counting
        // bytes and not from some other limit.
        EXPECT_NE(e.message().find("bytes, the store's byte cap"), std::string::npos) << e.message();
      }
    } else {
      EXPECT_EQ(run(store, wide(c.value, c.rows)).rows.size(), static_cast<std::size_t>(c.rows));
    }
  }
}

// The first statement has 100,000 `+1` terms and the second has 5,000 nested parentheses. Both
// pass SQLite's depth limits and are refused as value errors, and a simple statement runs
// afterwards.
TEST_F(SqliteStore, RefusesStatementsNestedDeeperThanSqliteAllows) {
  SqliteDataStore store(path.string());
  std::string sum = "SELECT 0";
  for (int i = 0; i < 100'000; ++i) sum += "+1";
  const std::string nested = "SELECT " + std::string(5'000, '(') + "1" + std::string(5'000, ')');
  EXPECT_THROW(run(store, sum), DataStoreValueError);
  EXPECT_THROW(run(store, nested), DataStoreValueError);
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

// The recursive CTE has no end, so only the 50 ms budget stops it, and the message names that
// budget.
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
  // The default value cap is 4 << 20 = 4,194,304 bytes. A 60,000,000-byte blob is refused by that
  // cap, and so is a billion-byte zeroblob. A 19-byte bound text passes a cap of 10. With the cap
  // raised to 64 << 20, the 60 MB blobs are allowed, and 30 rows of them run into the 1 s budget
  // instead. The last two cases keep each value under the cap over 900 joined rows, so the budget,
  // checked between rows, ends them near one second.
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
      // Every case gets `big`, although only the third uses it; unused keys are accepted.
      run(store, c.sql, {{"big", "more than ten bytes"}});
      ADD_FAILURE() << "no error";
    } catch (const DataStoreRuntimeError& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
    // Each store still answers after its refusal or its stop.
    EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
  }
}

// SQLite's own instr, replace and trim compare at every position, and LIKE,
// GLOB and json_patch cost the product of their inputs' sizes. One call is one
// step, so the time budget never saw it: the trim below ran 35 s on a 2 s
// budget.
TEST_F(SqliteStore, EndsStatementsOfCallsThatCostTheSquareOfTheirInputsWithinTheBudget) {
  using namespace std::chrono_literals;
  struct Case {
    std::string sql;
    Json result;        // null when the statement is refused
    std::string error;  // part of the message, when refused
  };
  // `mib` is 1,048,576 'a's. `needle` is 524,287 'a's followed by 'b', 524,288 bytes in all.
  // Neither `needle` nor the pattern of 5,998 'a's below contains a 'b' that a run of 'a's could
  // match.
  const std::string mib = "printf('%.*c', 1048576, 'a')";
  const std::string needle = "printf('%.*c', 524287, 'a') || 'b'";
  const std::string keys = "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                           "SELECT json_group_object(:key || i, i) FROM n)";
  // Worked results: the instr of `mib || 'b'` matches at 1,048,577 - 524,288 + 1 = 524,290. The
  // replace there gives 1,048,577 - 524,288 + 1 = 524,290 bytes. Patterns are capped at 2^27 /
  // 4,194,304 = 32 bytes, so '%' + 30 'a's + '%' (32 bytes) passes and 31 'a's (33 bytes) is
  // refused. 'item 1' and 'item 10' to 'item 19' make the 11.
  const std::vector<Case> cases = {
      {"SELECT length(trim(printf('%.*c', 120000, 'a'), printf('%.*c', 120000, 'b') || 'a'))", 0, ""},
      {"SELECT length(ltrim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000000, 'b') || 'a'))", 0, ""},
      {"SELECT length(rtrim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000000, 'b') || 'a'))", 0, ""},
      {"SELECT instr(" + mib + ", " + needle + ")", 0, ""},
      {"SELECT instr(" + mib + " || 'b', " + needle + ")", 524290, ""},
      {"SELECT length(replace(" + mib + ", " + needle + ", 'x'))", 1048576, ""},
      {"SELECT length(replace(" + mib + " || 'b', " + needle + ", 'x'))", 524290, ""},
      {"SELECT " + mib + " LIKE '%' || printf('%.*c', 5998, 'a') || 'b%'", nullptr, "pattern is longer than 32 bytes, the store's limit"},
      {"SELECT " + mib + " GLOB '*' || printf('%.*c', 5998, 'a') || 'b*'", nullptr, "pattern is longer than 32 bytes, the store's limit"},
      {"SELECT length(json_patch(" + keys + ", " + keys + "))", nullptr, "not authorized"},
      {"SELECT count(*) FROM item WHERE name LIKE '%item 1%' AND name GLOB '*[0-9]'", 11, ""},
      {"SELECT 'x' LIKE '%" + std::string(30, 'a') + "%'", 0, ""},
      {"SELECT 'x' LIKE '%" + std::string(31, 'a') + "%'", nullptr, "pattern is longer than 32 bytes, the store's limit"},
      {"SELECT 'x' GLOB '*" + std::string(31, 'a') + "*'", nullptr, "pattern is longer than 32 bytes, the store's limit"},
  };
  SqliteDataStore store(path.string(), {.time_budget = 1s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 200));
    const auto start = std::chrono::steady_clock::now();
    try {
      // Only DataStoreValueError is caught. A runtime error, such as the time budget running out,
      // escapes the try block and fails the test.
      EXPECT_EQ(run(store, c.sql, {{"key", "k"}}).rows.at(0).at(0), c.result);
      EXPECT_TRUE(c.error.empty());
    } catch (const DataStoreValueError& e) {
      EXPECT_FALSE(c.error.empty()) << e.message();
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
    // Each case must end well before 5 s on its 1 s budget, whether it is answered or refused.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A smaller value cap leaves room for a longer pattern.
  SqliteDataStore small(path.string(), {.value_cap = 1 << 20});
  // With a cap of 1 << 20, the limit is 2^27 / 2^20 = 128 bytes: '%' + 126 'a's + '%' is 128 bytes
  // and passes, while 127 'a's make 129 bytes and are refused.
  EXPECT_EQ(run(small, "SELECT 'x' LIKE '%" + std::string(126, 'a') + "%'").rows.at(0).at(0), 0);
  EXPECT_THROW(run(small, "SELECT 'x' LIKE '%" + std::string(127, 'a') + "%'"), DataStoreValueError);
}

// The store's own functions look at the clock, so a row of many calls of
// them ends at the budget, though SQLite only asks between rows.
TEST_F(SqliteStore, StopsARowOfManyCostlyCallsAtTheTimeBudget) {
  using namespace std::chrono_literals;
  SqliteDataStore store(path.string(), {.time_budget = 200ms});
  // One row holds 1,999 replace calls on a 4,000,000-byte text. Each call stays within the value
  // cap, but together they far outrun 200 ms, so the stop must come from the store's replace
  // checking the clock within the row.
  std::string sql = "WITH t(x) AS (SELECT printf('%.*c', 4000000, 'a')) SELECT ";
  for (int i = 0; i < 1'999; ++i) sql += std::string(i ? ", " : "") + "length(replace(x, 'a', 'b'))";
  sql += " FROM t";
  const auto start = std::chrono::steady_clock::now();
  try {
    run(store, sql);
    ADD_FAILURE() << "no error";
  } catch (const DataStoreRuntimeError& e) {
    EXPECT_NE(e.message().find("time budget of 200 ms"), std::string::npos) << e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
}

// The store's instr, replace, trim, ltrim and rtrim against SQLite's own, on
// a plain connection: same type and bytes, or both an error.
class SqliteTextFunctions : public SqliteStore {
 protected:
  // The reference connection is in memory, with its length limit set to the same 10,000 bytes as
  // the store's value cap. That way both sides reach "too big" at the same size.
  void SetUp() override {
    SqliteStore::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &reference), SQLITE_OK);
    store = std::make_unique<SqliteDataStore>(path.string(), SqliteDataStoreOptions{.value_cap = 10'000});
    sqlite3_limit(reference, SQLITE_LIMIT_LENGTH, 10'000);
  }
  void TearDown() override {
    // The store is closed before the base TearDown removes the directory that holds its file.
    store.reset();
    sqlite3_close(reference);
    SqliteStore::TearDown();
  }

  // "<type> <hex>" of the expression's value, or "error".
  std::string on_store(const std::string& expression) {
    // Any store error maps to "error", just as any prepare or step failure does on the reference
    // side.
    try {
      const auto row = run(*store, select(expression)).rows.at(0);
      return row.at(0).get<std::string>() + " " + row.at(1).get<std::string>();
    } catch (const BaseDataStoreError&) {
      return "error";
    }
  }
  // Reads the first row's type and hex as text. sqlite3_finalize accepts a null statement, so a
  // failed prepare needs no separate branch.
  std::string on_sqlite(const std::string& expression) {
    sqlite3_stmt* statement = nullptr;
    const auto sql = select(expression);
    std::string out = "error";
    if (sqlite3_prepare_v2(reference, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " " +
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    }
    sqlite3_finalize(statement);
    return out;
  }
  // The expression is evaluated once in a subquery, and the outer SELECT reads its typeof and hex.
  // Two values of the same type and bytes therefore compare as equal strings.
  static std::string select(const std::string& expression) {
    return "SELECT typeof(r), hex(r) FROM (SELECT " + expression + " AS r)";
  }

  sqlite3* reference = nullptr;
  std::unique_ptr<SqliteDataStore> store;
};

TEST_F(SqliteTextFunctions, GiveWhatSqlitesOwnGiveOnATableOfCases) {
  // Casting a hex blob to TEXT yields byte sequences, such as stray continuation bytes or NULs,
  // that no text literal would give.
  const auto text = [](const char* hex) { return std::string("CAST(x'") + hex + "' AS TEXT)"; };
  // The last two cases check the cap: 2,500 * 4 = 10,000 bytes fits the 10,000-byte limit exactly,
  // while 3,000 * 4 = 12,000 passes it, and both sides must agree on each.
  std::vector<std::string> cases = {
      // instr: characters for texts, bytes for blobs, texts for a blob beside a text
      "instr('abc', 'b')", "instr('abc', 'c')", "instr('abc', 'd')", "instr('abc', '')", "instr('', '')",
      "instr('', 'a')", "instr(NULL, 'a')", "instr('a', NULL)", "instr('héllo', 'l')", "instr('héllo', 'llo')",
      "instr('ééé', 'é')", "instr(x'00ff10', x'10')", "instr(x'00ff10', x'')", "instr(x'', x'00')",
      "instr(12345, 34)", "instr(1.5, '.')", "instr('a1.5', 1.5)", "instr('héllo', CAST('l' AS BLOB))",
      "instr(x'68c3a96c6c6f', 'l')", "instr(zeroblob(4), x'0000')", "instr(zeroblob(4), '')",
      "instr(" + text("C3A9C3A9") + ", " + text("A9") + ")", "instr(" + text("A9C3A9") + ", " + text("A9") + ")",
      "instr(" + text("61006200") + ", " + text("0062") + ")", "instr('aaab', 'aab')",
      "instr(" + text("C3A9A9A961") + ", 'a')", "instr(" + text("80808061") + ", 'a')",
      // replace: bytes, the first match first; an empty (or NUL-led) pattern returns the value as it was
      "replace('abcabc', 'b', 'xy')", "replace('aaaa', 'aa', 'b')", "replace('aaa', 'aa', 'b')",
      "replace('abc', '', 'x')", "replace('abc', '', NULL)", "replace('abc', 'b', NULL)", "replace(NULL, 'a', 'b')",
      "replace('abc', NULL, 'x')", "replace(12345, 3, 9)", "replace(12345, '', 9)", "replace(12345, 7, 9)",
      "replace(1.5, '.', ',')", "replace(x'616263', 'b', 'X')", "replace(x'616263', x'', 'X')",
      "replace(" + text("610062") + ", " + text("00") + ", 'z')", "replace('héllo', 'é', 'e')",
      "replace('aaa', 'a', '')", "replace('', 'a', 'b')", "replace('abc', 'abcd', 'x')",
      "replace('abc', 'abc', '')", "replace(" + text("61006200") + ", " + text("6200") + ", 'z')",
      "replace(printf('%.*c', 300, 'a'), 'a', 'bbbb')", "replace(printf('%.*c', 300, 'a'), 'a', 'bbb')",
      "replace(printf('%.*c', 300, 'a'), 'aa', printf('%.*c', 7, 'b'))",
      // trim: characters as SQLite reads them (a lead byte with all the continuation bytes after it)
      "trim('  a  ')", "ltrim('  a  ')", "rtrim('  a  ')", "trim(NULL)", "trim('')", "trim('   ')",
      "trim('xxaxx', 'x')", "trim('abcba', 'ab')", "ltrim('abcba', 'ab')", "rtrim('abcba', 'ab')",
      "trim('hééh', 'é')", "trim('éaé', 'é')", "trim('abc', '')", "trim('abc', NULL)", "trim(NULL, 'a')",
      "trim(12321, 1)", "trim(1.5, 5)", "trim(-1.5, '-')", "trim(x'202020', ' ')", "trim(x'616263', x'61')",
      "trim('aXb', " + text("610062") + ")", "trim(" + text("00610061") + ", " + text("61") + ")",
      "trim(" + text("C3A9C3") + ", " + text("C3") + ")", "trim(" + text("C3A9C3") + ", " + text("C3A9") + ")",
      "rtrim(" + text("C3A9A9") + ", " + text("A9") + ")", "ltrim(" + text("A9A9C3") + ", " + text("A9") + ")",
      "ltrim(" + text("C3A9A9") + ", " + text("C3C3A9C3A9A9") + ")",
      "rtrim(" + text("C3A9A9") + ", " + text("C3C3A9C3A9A9") + ")",
      "ltrim(" + text("C3A9A9") + ", " + text("C3A9A9C3A9C3") + ")",
      "rtrim(" + text("C3A9A9") + ", " + text("C3A9A9C3A9C3") + ")",
      "trim(" + text("C3A9A9C3A9A9") + ", " + text("A9C3A9") + ")",
      "rtrim(" + text("61C3A9A9") + ", " + text("C3A9A9A9") + ")",
      "trim(" + text("E282ACE282AC61E282AC") + ", '€')", "trim('€a€', " + text("E282") + ")",
      "ltrim(" + text("A9A961") + ", " + text("C3A9") + ")", "rtrim(" + text("80") + ", " + text("80") + ")",
      "trim(" + text("F09F9880F09F98") + ", " + text("F09F9880F09F98") + ")",
      // past the value cap, as SQLite
      "length(replace(printf('%.*c', 2500, 'a'), 'a', 'aaaa'))",
      "length(replace(printf('%.*c', 3000, 'a'), 'a', 'aaaa'))",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(on_store(c), on_sqlite(c));
  }
}

// The fixed seed repeats the same 3,000 calls on every run. Each argument is 0 to 6 bytes long.
// One draw in eight gives a blob and one in eight an integer from -50 to 149; the rest give raw
// bytes cast to text. When NULs are allowed, each byte becomes a NUL with odds of one in sixteen.
TEST_F(SqliteTextFunctions, GiveWhatSqlitesOwnGiveOnRandomCases) {
  // Bytes that make characters of one to four bytes, stray continuation
  // bytes, and NULs; the narrow set makes characters that share their lead.
  const std::string wide = "ab \xC3\xA9\x80\xBF\xE2\x82\xAC\xF0\x9F";
  const std::string narrow = "a\xC3\xA9\x80";
  std::mt19937 random(53);
  const auto some = [&](bool nul) {
    const auto& bytes = random() % 2 ? wide : narrow;
    std::string hex;
    const int size = static_cast<int>(random() % 7);
    for (int i = 0; i < size; ++i) {
      auto byte = static_cast<unsigned char>(bytes[random() % bytes.size()]);
      if (nul && random() % 16 == 0) byte = 0;
      hex += fmt::format("{:02X}", byte);
    }
    switch (random() % 8) {
      case 0: return "x'" + hex + "'";
      case 1: return std::to_string(static_cast<int>(random() % 200) - 50);
      default: return "CAST(x'" + hex + "' AS TEXT)";
    }
  };
  const std::vector<std::string> functions = {"instr", "replace", "trim", "ltrim", "rtrim"};
  for (int i = 0; i < 3000; ++i) {
    const auto& function = functions[random() % functions.size()];
    std::string call = function + "(" + some(true);
    if (function == "instr") call += ", " + some(true);
    if (function == "replace") call += ", " + some(true) + ", " + some(true);
    // Trims get their second argument three times in four, and only half of those may contain
    // NULs.
    if (function.find("trim") != std::string::npos && random() % 4) call += ", " + some(random() % 2 == 0);
    call += ")";
    SCOPED_TRACE(call);
    // ASSERT stops at the first mismatch, so the trace names the single call that differs.
    ASSERT_EQ(on_store(call), on_sqlite(call));
  }
}

TEST_F(SqliteStore, OpensOnlyAnExistingDatabaseAndNamesThePathOtherwise) {
  // The copy's name holds ?, #, % and a space, which the store must take as a plain file name.
  const auto odd = dir / "a?b#c%d e.db";
  fs::copy_file(path, odd);
  EXPECT_EQ(run(*std::make_unique<SqliteDataStore>(odd.string()), "SELECT count(*) FROM item").rows.at(0),
            Json::array({30}));

  std::ofstream(dir / "notes.txt") << "not a database, just some text that is long enough to have a header";
  // A missing file, a text file and a directory are each refused with the path in quotes.
  for (const auto& bad : {dir / "missing.db", dir / "notes.txt", dir}) {
    SCOPED_TRACE(bad.string());
    try {
      SqliteDataStore store(bad.string());
      FAIL();
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find("'" + bad.string() + "'"), std::string::npos) << e.message();
    }
  }
  // A refused open does not create the missing file.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
  // Caps of zero, a value cap of 2^40 (past SQLite's 1 GB limit) and a zero budget are each
  // refused at construction.
  EXPECT_THROW(SqliteDataStore(path.string(), {.row_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.byte_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.value_cap = 0}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.value_cap = std::int64_t{1} << 40}), DataStoreValueError);
  EXPECT_THROW(SqliteDataStore(path.string(), {.time_budget = std::chrono::milliseconds(0)}), DataStoreValueError);
}

}  // namespace
}  // namespace vexl_datastore
