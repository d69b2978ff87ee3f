#pragma once
// A SQL store on a PostgreSQL server: runs one read-only SELECT at a time.
//
// The statement may come from a language model, so it runs with the least
// rights the server offers: the parser must find exactly one plain SELECT,
// which then runs inside `BEGIN READ ONLY` under the store's time budget and
// is always rolled back. A superuser connection is refused (a superuser can
// run programs and read files even in a read-only transaction): connect as a
// role that may only read. The connection string is a `Secret` and is never
// shown in messages or logs. TLS verifies the server: without an sslmode the
// store asks for verify-full (a Unix socket uses no TLS), and the modes that
// skip the check (allow, prefer, require) are refused.
//
// Every network step is awaited on the caller's executor; one connection is
// opened on the first query, statements share it one after another, and a
// cancelled or failed connection is closed and opened again by the next query.
//
//   PostgresDataStore store(vexl_core::Secret("host=db user=reader dbname=shop"));
//   const nlohmann::ordered_json params = {7};
//   auto frame = co_await store.query("SELECT name FROM item WHERE id = $1", params, std::nullopt);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vexl_core/secret.hpp"
#include "vexl_datastore/sql_data_store.hpp"
#include "vexl_datastore/sql_rows.hpp"

namespace vexl_datastore {

struct PostgresDataStoreOptions {
  // How long one statement may run on the server (its statement_timeout).
  // A statement the store gives up on (its caller cancels, a cap is passed,
  // the server stops answering for the budget plus 5 s) ends for the caller
  // at once; the store closes the connection, and the server ends the
  // statement within 100 ms (PostgreSQL 14 and later; before, at the budget).
  std::chrono::milliseconds time_budget = std::chrono::seconds(2);
  // The most rows a statement without `max_rows` may return; more is an error.
  std::int64_t row_cap = 10'000;
  // The most bytes of values one result may hold; more is an error.
  std::int64_t byte_cap = default_byte_cap;
  // How long opening the connection may take.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

class PostgresDataStore : public BaseSQLDataStore {
 public:
  // Connects lazily; raises `DataStoreValueError` for an empty or malformed
  // connection string, an sslmode that skips verifying the server, a row cap
  // or byte cap below 1, or a budget or timeout outside 1 ms to 2^31 - 1 ms.
  explicit PostgresDataStore(vexl_core::Secret connection_string, PostgresDataStoreOptions options = {});
  ~PostgresDataStore() override;

  // `params` is null or a JSON array whose items fill `$1`, `$2`, ... in order
  // (bound, never spliced; arrays and objects as their JSON text). int, float,
  // bool, json and jsonb values come back as JSON (json nested deeper than
  // `json_depth_cap` levels as its text), every other type as the server's
  // text. A lost or unreachable connection, or a spent budget, raises
  // `DataStoreRuntimeError`.
  vexl_core::awaitable<DataFrame> query(std::string sql, nlohmann::ordered_json params,
                                        std::optional<std::int64_t> max_rows) override;
  using BaseSQLDataStore::query;

  std::string class_name() const override { return "PostgresDataStore"; }

 private:
  struct Connection;

  PostgresDataStoreOptions options_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace vexl_datastore
