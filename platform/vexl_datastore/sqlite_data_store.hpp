#pragma once
// The embedded SQL store: runs one read-only statement at a time against an
// existing SQLite file.
//
// The statement may come from a language model, so the connection holds the
// least rights SQLite offers: the file is opened read-only, writes and schema
// changes are off, no database can be attached, and an allow-list admits only
// reading, recursive queries and functions (not the ones that touch files or
// load code, nor json_patch, whose one call may cost the product of its
// inputs' sizes). A statement runs on the caller's thread under a time
// budget; the store's own instr, replace, trim, ltrim and rtrim stand in for
// SQLite's (same results, in linear time), and LIKE and GLOB patterns are
// held short (32 bytes at the default value cap), so that no single step of
// a statement costs more than its values' size allows.
//
//   SqliteDataStore store("catalog.db");
//   const nlohmann::ordered_json params = {{"id", 7}};
//   auto frame = co_await store.query("SELECT name FROM item WHERE id = :id", params, std::nullopt);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vexl_datastore/sql_data_store.hpp"
#include "vexl_datastore/sql_rows.hpp"

namespace vexl_datastore {

struct SqliteDataStoreOptions {
  // How long one statement may run; SQLite runs on the event loop, so this
  // also bounds how long the loop is held.
  std::chrono::milliseconds time_budget = std::chrono::seconds(2);
  // The most rows a statement without `max_rows` may return; more is an error.
  std::int64_t row_cap = 10'000;
  // The most bytes one result may take in memory (values, their JSON nodes
  // and strings, rows); more is an error.
  std::int64_t byte_cap = default_byte_cap;
  // The longest text or blob (and table row) a statement may make or read,
  // in bytes; SQLite's own limit is 1 GB. It bounds what one call or
  // operation costs: SQLite looks at the time budget between rows and loop
  // steps, not between the calls within one row, so a statement may run past
  // its budget by one row's work. LIKE and GLOB patterns are held to 2^27
  // bytes divided by this cap (16 to 50,000), as a match costs the product.
  std::int64_t value_cap = std::int64_t{4} << 20;
};

class SqliteDataStore : public BaseSQLDataStore {
 public:
  // Opens the database at `path` read-only. A missing path or a file that is
  // not a SQLite database raises `DataStoreValueError` naming the path; so do
  // a budget, row cap, byte cap or value cap below 1 (or a value cap past
  // SQLite's limit).
  explicit SqliteDataStore(std::string path, SqliteDataStoreOptions options = {});
  ~SqliteDataStore() override;

  // `params` is null or a JSON object whose keys name the statement's `:name`
  // parameters (null, booleans, numbers and text; bound, never spliced).
  // Values keep their storage class; a BLOB comes back as base64 text.
  vexl_core::awaitable<DataFrame> query(std::string sql, nlohmann::ordered_json params,
                                        std::optional<std::int64_t> max_rows) override;
  using BaseSQLDataStore::query;

  const std::string& path() const noexcept { return path_; }
  std::string class_name() const override { return "SqliteDataStore"; }

 private:
  struct Connection;

  std::string path_;
  SqliteDataStoreOptions options_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace vexl_datastore
