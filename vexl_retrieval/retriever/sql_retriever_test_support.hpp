#pragma once
// Shared by the SQL retriever tests of both generations: a scripted repair
// model behind a request processor, a scratch SQLite file, the debug lines of
// a logger, and a way to cancel a running retrieval.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_core/soft_fail.hpp"
#include "vexl_datastore/scripted_sql_data_store.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever::testing {

using Json = nlohmann::ordered_json;
using vexl_inference::ScriptedLMReply;

// A request processor whose model answers every call with the next reply
// (the last one again once they run out).
struct RepairModel {
  explicit RepairModel(std::vector<ScriptedLMReply> replies = {ScriptedLMReply::text("SELECT 'repaired'")})
      : invoker(std::make_shared<vexl_inference::ScriptedLMInvoker>()),
        processor(std::make_shared<vexl_inference::LMRequestProcessor>(
            vexl_inference::PromptTemplate(std::nullopt, "{query} failed: {error_message}"), invoker)) {
    auto queue = std::make_shared<std::deque<ScriptedLMReply>>(replies.begin(), replies.end());
    invoker->otherwise([queue](const vexl_inference::LMCall&) {
      ScriptedLMReply reply = queue->front();
      if (queue->size() > 1) queue->pop_front();
      return reply;
    });
  }

  std::size_t calls() const { return invoker->calls().size(); }
  const Json& variables(std::size_t call) const { return invoker->calls().at(call).variables; }

  std::shared_ptr<vexl_inference::ScriptedLMInvoker> invoker;
  std::shared_ptr<vexl_inference::LMRequestProcessor> processor;
};

// A store whose calls fail "error 1", "error 2", ... while `failing` calls
// remain, with errors of `kind`.
inline std::shared_ptr<vexl_datastore::ScriptedSqlDataStore> failing_store(
    std::size_t failing, vexl_datastore::DataStoreErrorKind kind = vexl_datastore::DataStoreErrorKind::VALUE) {
  auto store = std::make_shared<vexl_datastore::ScriptedSqlDataStore>();
  for (std::size_t n = 1; n <= failing; ++n) store->fail_next(1, kind, "error " + std::to_string(n));
  return store;
}

// A SQLite file made by `schema` in a fresh directory, removed afterwards.
struct ScratchDatabase {
  explicit ScratchDatabase(const char* schema) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexl-sql-retriever-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    path = (dir / "shop.db").string();
    sqlite3* db = nullptr;
    const bool made = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::string error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!made) throw std::runtime_error("cannot make the test database: " + error);
  }
  ~ScratchDatabase() { std::filesystem::remove_all(dir); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  std::filesystem::path dir;
  std::string path;
};

inline constexpr const char* kShopSchema =
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "INSERT INTO item VALUES (1, 'tea'), (2, 'cake'), (3, 'jam');";

inline std::vector<std::string> statements(const vexl_datastore::ScriptedSqlDataStore& store) {
  std::vector<std::string> out;
  for (const auto& call : store.calls) out.push_back(call.sql);
  return out;
}

inline std::vector<std::string> debug_lines(const vexl_core::LogCapture& capture, std::string_view logger) {
  std::vector<std::string> out;
  for (const auto& record : capture.records(vexl_core::LogLevel::debug)) {
    if (record.logger == logger) out.push_back(record.message);
  }
  return out;
}

inline std::string message_of(const std::exception_ptr& error) {
  if (!error) return "<none>";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return vexl_core::current_error_text();
  }
}

// How `call()` failed; null when it did not.
template <class Call>
std::exception_ptr failure_of(Call call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The message of the cause of `failure` ("<none>" without one).
inline std::string cause_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vexl_core::Error& error) {
    return message_of(error.cause());
  } catch (...) {
  }
  return "<none>";
}

// The debug lines of `attempts` failed attempts on a `failing_store`.
inline std::vector<std::string> failed_attempt_lines(std::size_t attempts) {
  std::vector<std::string> lines;
  for (std::size_t n = 0; n < attempts; ++n) {
    lines.push_back("Query execution failed on attempt " + std::to_string(n) + ": error " + std::to_string(n + 1));
  }
  return lines;
}

// One statement that fails on every attempt, run by a basic retriever of
// either generation.
struct AttemptCase {
  int max_retries;
  bool with_model;
  std::string message;  // of the error that reaches the caller
  std::string cause;    // its cause's message
  std::size_t store_calls;
  std::size_t model_calls;
};

// Checks the outcome, the calls and the debug lines of `c`; returns the
// store for further checks.
template <class Retriever>
std::shared_ptr<vexl_datastore::ScriptedSqlDataStore> expect_attempts(const AttemptCase& c) {
  SCOPED_TRACE(std::to_string(c.max_retries) + (c.with_model ? " with a model" : " without a model"));
  vexl_core::LogCapture capture;
  auto store = failing_store(10);
  RepairModel model;
  Retriever retriever(store, {.lm_request_processor = c.with_model ? model.processor : nullptr,
                              .max_retries = c.max_retries});
  const auto failure = failure_of([&] { vexl_testing::run_fn([&] { return retriever.retrieve("SELECT broken"); }); });
  EXPECT_EQ(message_of(failure), c.message);
  EXPECT_EQ(cause_of(failure), c.cause);
  EXPECT_EQ(store->calls.size(), c.store_calls);
  EXPECT_EQ(model.calls(), c.model_calls);
  EXPECT_EQ(debug_lines(capture, "BasicSQLRetriever"), failed_attempt_lines(c.store_calls));
  return store;
}

// Python's truth test as `return_query` sees it.
struct Truth {
  Json value;
  bool truthy;
};
inline const std::vector<Truth>& return_query_truths() {
  static const std::vector<Truth> truths = {
      {true, true},   {"yes", true},  {1, true},   {-0.5, true},  {Json::array({0}), true},
      {false, false}, {"", false},    {0, false},  {0.0, false},  {nullptr, false},
      {Json::array(), false},         {Json::object(), false},
  };
  return truths;
}

// Runs `make()`'s coroutine, cancels it after `after`, and returns how it
// ended (null when it finished first).
template <class Make>
std::exception_ptr cancelled_after(std::chrono::milliseconds after, Make make) {
  boost::asio::io_context context;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  boost::asio::co_spawn(context, make(),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                          outcome = e;
                        }));
  boost::asio::steady_timer later(context, after);
  later.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  context.run();
  return outcome;
}

}  // namespace vexl_retrieval::retriever::testing
