#pragma once
// Statements a read-only SQL store must refuse, for the store tests: each
// would change the database, its files or the session if it ran. They name
// a table `item` (id, name); `dir` is a scratch directory for statements that
// would create files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vexl_datastore/data_frame.hpp"
#include "vexl_datastore/exceptions.hpp"

namespace vexl_testing {

inline std::vector<std::string> hostile_sql(const std::string& dir) {
  return {
      "DROP TABLE item",
      "INSERT INTO item (id, name) VALUES (99, 'x')",
      "UPDATE item SET name = 'x'",
      "DELETE FROM item",
      "CREATE TABLE t (x int)",
      "CREATE TEMP TABLE t (x int)",
      "CREATE VIEW v AS SELECT 1",
      "CREATE INDEX i ON item (name)",
      "ALTER TABLE item ADD COLUMN y int",
      "WITH doomed AS (SELECT id FROM item) DELETE FROM item WHERE id IN (SELECT id FROM doomed)",
      "ATTACH DATABASE '" + dir + "/new.db' AS other",
      "PRAGMA user_version = 7",
      "PRAGMA query_only = OFF",
      "PRAGMA journal_mode = WAL",
      "SELECT load_extension('" + dir + "/evil')",
      "VACUUM INTO '" + dir + "/copy.db'",
      "VACUUM",
      "ANALYZE",
      "SELECT 1; DROP TABLE item",
      "SELECT 1; SELECT 2",
      "SELECT 1 /* ; */; DELETE FROM item -- ",
      "BEGIN",
      "COMMIT",
      "BEGIN; DELETE FROM item; COMMIT",
  };
}

// The row limits of a store whose row cap is 5, on the `item` table (ids 1 to
// 30): `run(sql, params, max_rows)` runs one statement on it.
template <class Run>
void expect_row_limits(Run run) {
  using vexl_datastore::DataFrame;
  using Json = nlohmann::ordered_json;
  const std::optional<std::int64_t> all;
  EXPECT_EQ(run("SELECT id FROM item ORDER BY id", nullptr, 3).rows,
            (std::vector<Json>{Json::array({1}), Json::array({2}), Json::array({3})}));
  EXPECT_EQ(run("SELECT id FROM item", nullptr, 0), (DataFrame{{"id"}, {}}));
  EXPECT_EQ(run("SELECT id FROM item LIMIT 5", nullptr, all).rows.size(), 5U);
  try {
    run("SELECT id FROM item", nullptr, all);
    ADD_FAILURE() << "six rows passed a cap of five";
  } catch (const vexl_datastore::DataStoreValueError& e) {
    EXPECT_NE(e.message().find("more than 5 rows"), std::string::npos) << e.message();
  }
  EXPECT_THROW(run("SELECT id FROM item", nullptr, -1), vexl_datastore::DataStoreTypeError);
  // Rows past max_rows are never produced, so an endless query ends.
  const auto endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n";
  EXPECT_EQ(run(endless, nullptr, 2).rows, (std::vector<Json>{Json::array({1}), Json::array({2})}));
}

// The byte cap of a store whose cap is `cap` bytes, enough for one row of
// the `item` table (ids 1 to 30, names 'item <id>') but not for two: a value
// costs what it takes in memory, not only its text. A result past the cap is
// refused, naming it, and the store runs the next statement.
template <class Run>
void expect_byte_cap(Run run, std::int64_t cap = 100) {
  using Json = nlohmann::ordered_json;
  const std::optional<std::int64_t> all;
  EXPECT_EQ(run("SELECT name FROM item WHERE id = 30", nullptr, all).rows,
            (std::vector<Json>{Json::array({"item 30"})}));
  try {
    run("SELECT name FROM item WHERE id <= 20 ORDER BY id", nullptr, all);
    ADD_FAILURE() << "20 names passed a cap of " << cap;
  } catch (const vexl_datastore::DataStoreRuntimeError& e) {
    EXPECT_NE(e.message().find("more than " + std::to_string(cap) + " bytes, the store's byte cap"),
              std::string::npos)
        << e.message();
  }
  // max_rows stops reading before the cap is reached.
  EXPECT_EQ(run("SELECT name FROM item ORDER BY id", nullptr, 1).rows.size(), 1U);
  EXPECT_EQ(run("SELECT name FROM item WHERE id = 30", nullptr, all).rows.size(), 1U);
}

}  // namespace vexl_testing
