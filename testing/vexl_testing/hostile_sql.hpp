#pragma once
// Statements a read-only SQL store must refuse, for the store tests: each
// would change the database, its files or the session if it ran. They name
// a table `item` (id, name); `dir` is a scratch directory for statements that
// would create files.

#include <string>
#include <vector>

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

}  // namespace vexl_testing
