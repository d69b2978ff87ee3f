/*
 * Scripts a SQL test store. Both query forms build a RecordedQuery, flagged by sql_only, and pass
 * it to serve. serve records the call, claims the next queued failure, counts the call in flight,
 * waits, and then raises that failure, raises any fail_if error, or answers. Queued failures are
 * consumed through an index that only grows, so each one is used once.
 */
#include "vexl_datastore/scripted_sql_data_store.hpp"

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/scripted_call.hpp"

namespace vexl_datastore {

// Any kind the switch does not return for falls through to the value error, as VALUE does.
std::exception_ptr make_data_store_error(DataStoreErrorKind kind, std::string message) {
  switch (kind) {
    case DataStoreErrorKind::RUNTIME: return std::make_exception_ptr(DataStoreRuntimeError(std::move(message)));
    case DataStoreErrorKind::TYPE: return std::make_exception_ptr(DataStoreTypeError(std::move(message)));
    case DataStoreErrorKind::VALUE: break;
  }
  return std::make_exception_ptr(DataStoreValueError(std::move(message)));
}

void ScriptedSqlDataStore::fail_next(std::size_t count, std::exception_ptr error) {
  // count copies of the same pointer are appended, so a count of 0 adds nothing and all the copies
  // share one exception object.
  pending_failures_.insert(pending_failures_.end(), count, error);
}

void ScriptedSqlDataStore::fail_next(std::size_t count, DataStoreErrorKind kind, std::string message) {
  fail_next(count, make_data_store_error(kind, std::move(message)));
}

vexl_core::awaitable<DataFrame> ScriptedSqlDataStore::query(std::string sql, nlohmann::ordered_json params,
                                                            std::optional<std::int64_t> max_rows) {
  RecordedQuery call{std::move(sql), std::move(params), max_rows, false};
  co_return co_await serve(std::move(call));
}

vexl_core::awaitable<DataFrame> ScriptedSqlDataStore::query(std::string sql) {
  RecordedQuery call{std::move(sql), nullptr, std::nullopt, true};
  co_return co_await serve(std::move(call));
}

vexl_core::awaitable<DataFrame> ScriptedSqlDataStore::serve(RecordedQuery call) {
  calls.push_back(call);
  // The failure is taken when the call starts, so overlapping calls fail in
  // call order whatever their delays.
  std::exception_ptr failure;
  // For example, after fail_next(2, ...) the first two calls fail and the third answers normally.
  // Once the index passes the end, calls take no queued failure until fail_next adds more.
  if (next_failure_ < pending_failures_.size()) failure = pending_failures_[next_failure_++];
  const auto wait = delay ? delay(call) : std::chrono::milliseconds(0);
  const CallInFlight counted(in_flight, max_in_flight, finished);
  co_await scripted_wait(wait);
  if (failure) std::rethrow_exception(failure);
  if (fail_if) {
    if (auto error = fail_if(call)) std::rethrow_exception(error);
  }
  if (answer) co_return answer(call);
  // The default table has one column named sql and a single row holding the statement text.
  co_return DataFrame{{"sql"}, {nlohmann::ordered_json::array({call.sql})}};
}

}  // namespace vexl_datastore
