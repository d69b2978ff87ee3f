#pragma once
// A SQL store for tests: records every statement it receives (both query
// forms), fails the next n calls with a chosen error, answers with a scripted
// function, and can wait on an Asio timer first so tests can see calls overlap
// or cancel them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexl_datastore/sql_data_store.hpp"

namespace vexl_datastore {

struct RecordedQuery {
  std::string sql = {};
  nlohmann::ordered_json params = nullptr;
  std::optional<std::int64_t> max_rows = std::nullopt;
  bool sql_only = false;  // true: the deprecated one-argument form
};

// The error kinds a store raises: `DataStoreValueError`,
// `DataStoreRuntimeError`, `DataStoreTypeError`.
enum class DataStoreErrorKind { VALUE, RUNTIME, TYPE };

// The error of `kind` with `message`, ready to be scripted.
std::exception_ptr make_data_store_error(DataStoreErrorKind kind, std::string message);

class ScriptedSqlDataStore : public BaseSQLDataStore {
 public:
  ScriptedSqlDataStore() = default;

  // Every call, in call order.
  std::vector<RecordedQuery> calls;
  // Gives the table of a call; by default one column "sql" holding the
  // statement that ran.
  std::function<DataFrame(const RecordedQuery&)> answer = {};
  // Raised by a call when it returns an error (checked after the scripted
  // failures); the call then gives no table.
  std::function<std::exception_ptr(const RecordedQuery&)> fail_if = {};
  // How long a call waits before it answers; no wait when unset.
  std::function<std::chrono::milliseconds(const RecordedQuery&)> delay = {};

  // The next `count` calls raise `error` (after they are recorded and have
  // waited); added to any failures still pending.
  void fail_next(std::size_t count, std::exception_ptr error);
  void fail_next(std::size_t count, DataStoreErrorKind kind, std::string message = "scripted failure");

  // Calls started and not yet ended, the most at one time, and those ended.
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t finished = 0;

  vexl_core::awaitable<DataFrame> query(std::string sql, nlohmann::ordered_json params,
                                        std::optional<std::int64_t> max_rows) override;
  vexl_core::awaitable<DataFrame> query(std::string sql) override;

  std::string class_name() const override { return "ScriptedSqlDataStore"; }

 private:
  vexl_core::awaitable<DataFrame> serve(RecordedQuery call);

  std::vector<std::exception_ptr> pending_failures_;  // front first
  std::size_t next_failure_ = 0;
};

}  // namespace vexl_datastore
