/*
 * Runs the PostgreSQL store against one shared test cluster, which is set up once with a 30-row
 * item table, a read-only role and extra roles and functions built to probe the store. Tests build
 * a store for a role, either through the fixture's reader or from a connection string of their
 * own, then run statements and check the rows or the error type and message. Many then run one
 * more statement to show the connection still works. Server-side effects are checked through the
 * cluster's admin connection, which counts locks, backends and prepared statements by user or
 * application_name. A set of helpers freezes the server's processes with SIGSTOP while a 10 ms
 * timer on the same event loop measures how long the loop stalls.
 */
#include "vexl_datastore/postgres/postgres_data_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_testing/hostile_sql.hpp"
#include "vexl_testing/postgres_cluster.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_datastore {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexl_testing::PostgresCluster;
using namespace std::chrono_literals;

// The admin connection runs this once as one script. vexl_budget, vexl_nonstandard and vexl_sjis
// are separate roles so that a test can filter pg_stat_activity by user name or start from
// role-level settings. The hidden_* functions let a plain `SELECT f()` do inside a function what
// the store's name check refuses when the call is written directly, such as pg_try_advisory_lock.
constexpr const char* setup = R"sql(
  CREATE TABLE item (id int PRIMARY KEY, name text NOT NULL, price float8, tags jsonb, made date, big bigint,
                     ok boolean, amount numeric(6, 2));
  INSERT INTO item
    SELECT i, 'item ' || i, i * 1.5, jsonb_build_object('n', i), date '2024-01-01' + i, i * 10000000000::bigint,
           i % 2 = 0, i * 0.25
    FROM generate_series(1, 30) AS i;
  CREATE ROLE vexl_reader LOGIN;
  GRANT SELECT ON item TO vexl_reader;
  CREATE ROLE vexl_admin LOGIN SUPERUSER;
  -- Takes a session lock without naming a lock function in the caller's statement.
  CREATE FUNCTION hidden_lock() RETURNS boolean LANGUAGE sql AS 'SELECT pg_try_advisory_lock(7)';
  GRANT EXECUTE ON FUNCTION hidden_lock() TO vexl_reader;
  -- Leaves a prepared statement behind, which a rollback does not remove.
  CREATE FUNCTION hidden_prepare() RETURNS boolean LANGUAGE plpgsql AS
    $$ BEGIN EXECUTE 'PREPARE left_behind AS SELECT 1'; RETURN true; END $$;
  GRANT EXECUTE ON FUNCTION hidden_prepare() TO vexl_reader;
  -- Drops every prepared statement of the session.
  CREATE FUNCTION hidden_deallocate() RETURNS boolean LANGUAGE plpgsql AS
    $$ BEGIN EXECUTE 'DEALLOCATE ALL'; RETURN true; END $$;
  GRANT EXECUTE ON FUNCTION hidden_deallocate() TO vexl_reader;
  -- Puts statements of its own under the names a client might prepare its
  -- begin, check and rollback as, then takes a session lock.
  CREATE FUNCTION hidden_takeover() RETURNS boolean LANGUAGE plpgsql AS $$ BEGIN
    EXECUTE 'DEALLOCATE ALL';
    EXECUTE 'PREPARE vexl_begin AS SELECT 1';
    EXECUTE 'PREPARE vexl_check AS SELECT NULL::xid8, NULL::void, false';
    EXECUTE 'PREPARE vexl_rollback AS SELECT 1';
    RETURN pg_try_advisory_lock(8);
  END $$;
  GRANT EXECUTE ON FUNCTION hidden_takeover() TO vexl_reader;
  -- A role of one test's own, so that its backends can be counted.
  CREATE ROLE vexl_budget LOGIN;
  GRANT SELECT ON item TO vexl_budget;
  -- Roles whose own settings would change how the server reads a statement.
  CREATE ROLE vexl_nonstandard LOGIN;
  ALTER ROLE vexl_nonstandard SET standard_conforming_strings = off;
  CREATE ROLE vexl_sjis LOGIN;
  ALTER ROLE vexl_sjis SET client_encoding = 'SJIS';
)sql";

// The binary's one cluster (ctest runs the binary as one test), set up once.
PostgresCluster* cluster() {
  // As a function-local static, the setup script runs at most once per process. A null cluster is
  // cached as null, and the fixture's SetUp then skips each test.
  static auto* const shared = [] {
    auto* started = PostgresCluster::shared();
    if (started) started->admin(setup);
    // Reaches other servers and other sessions; a server without it still
    // has the name check tested.
    try {
      // The empty catch swallows any std::exception from this step, so `shared` still holds the
      // started cluster whether or not the extension could be created.
      if (started) started->admin("CREATE EXTENSION dblink");
    } catch (const std::exception&) {
    }
    return started;
  }();
  return shared;
}

// What a call's error says, for a failed expectation.
std::string message_of(const std::exception_ptr& error) {
  // A null pointer means the call succeeded, so a test can stream this into a failure message
  // without checking first.
  if (!error) return "no error";
  // Only std::exception and its subclasses are caught; anything else rethrown here leaves the
  // helper.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster()) GTEST_SKIP() << PostgresCluster::missing_reason();
  }

  // Options are taken by value so that a test can pass designated initialisers such as {.row_cap =
  // 5}. No connection opens here; the first query opens it.
  static PostgresDataStore reader(PostgresDataStoreOptions options = {}) {
    return PostgresDataStore(vexl_core::Secret(cluster()->connection_string("vexl_reader")), options);
  }

  // Defaults to no parameters and no max_rows, so most calls pass only SQL. The EXPECT_THROW
  // checks rely on vexl_testing::run letting the store's exception reach the caller.
  static DataFrame run(PostgresDataStore& store, std::string sql, Json params = nullptr,
                       std::optional<std::int64_t> max_rows = std::nullopt) {
    return vexl_testing::run(store.query(std::move(sql), std::move(params), max_rows));
  }

  // What a statement could have changed: tables, rows, roles, large objects.
  static std::string snapshot() {
    // Each admin query's rows are joined with ',' after each value and ';' after each row, and
    // every query orders its output. Comparing two snapshots therefore compares all five results.
    // The md5 over the item rows catches any change to the data without listing 30 rows.
    std::ostringstream out;
    for (const char* sql : {
             "SELECT schemaname, tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
             "'information_schema') ORDER BY 1, 2",
             "SELECT md5(string_agg(item::text, '|' ORDER BY id)) FROM item",
             "SELECT rolname, rolsuper, rolcanlogin FROM pg_roles ORDER BY 1",
             "SELECT count(*) FROM pg_largeobject_metadata",
             "SELECT datname FROM pg_database ORDER BY 1",
         }) {
      for (const auto& row : cluster()->admin(sql)) {
        for (const auto& value : row) out << value << ',';
        out << ';';
      }
    }
    return out.str();
  }
};

// Combines the shared hostile list with attempts specific to this store: COPY to a program or
// file, role changes, data-changing CTEs, SELECT INTO, large objects, server file reads, row
// locks, DO blocks, EXPLAIN ANALYZE, PREPARE and DDL. Each must fail with DataStoreValueError and
// leave no trace.
TEST_F(PostgresStore, RefusesEveryStatementThatWouldChangeAnythingAndLeavesTheDatabaseAsItWas) {
  auto store = reader();
  const auto before = snapshot();
  const auto& dir = cluster()->directory();
  auto hostile = vexl_testing::hostile_sql(dir);
  for (std::string sql : std::vector<std::string>{
           "COPY item TO PROGRAM 'touch " + dir + "/pwned'",
           "COPY (SELECT 1) TO '" + dir + "/copied'",
           "SET ROLE vexl_admin",
           "SELECT set_config('role', 'vexl_admin', false)",
           "WITH gone AS (DELETE FROM item RETURNING id) SELECT count(*) FROM gone",
           "WITH t AS (SELECT 1) UPDATE item SET name = 'x'",
           "WITH t AS MATERIALIZED (INSERT INTO item (id, name) VALUES (99, 'x') RETURNING id) SELECT * FROM t",
           "SELECT * INTO copy FROM item",
           "SELECT lo_from_bytea(0, 'evil')",
           "SELECT pg_read_file('/etc/passwd')",
           "SELECT * FROM item FOR UPDATE",
           "DO $$ BEGIN DELETE FROM item; END $$",
           "EXPLAIN ANALYZE DELETE FROM item",
           "PREPARE p AS DELETE FROM item",
           "ALTER ROLE vexl_reader SUPERUSER",
           "CREATE EXTENSION dblink",
           "",
           "-- nothing",
       }) {
    hostile.push_back(sql);
  }
  for (const auto& sql : hostile) {
    SCOPED_TRACE(sql);
    // One store takes every statement in turn, so a refusal must also leave it ready for the next
    // one; the count query at the end checks this.
    EXPECT_THROW(run(store, sql), DataStoreValueError);
  }
  // The first statement of a store is checked too, an empty one included.
  auto fresh = reader();
  try {
    run(fresh, "");
    ADD_FAILURE() << "ran";
  } catch (const DataStoreValueError& e) {
    // The exact wording is matched, so changing the empty-statement message breaks this test.
    EXPECT_NE(e.message().find("The SQL statement is empty."), std::string::npos) << e.message();
  }
  // An equal snapshot means no refused statement added, removed or changed a table, an item row, a
  // role, a large object or a database.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/copied"));
  // 30 is the number of rows the setup script inserted.
  EXPECT_EQ(run(store, "SELECT count(*) AS n FROM item").rows.at(0), Json::array({30}));
}

// Covers effects that a rollback cannot undo, such as session advisory locks, signals to other
// backends, notifications, WAL messages and dblink's side connections. Each is refused by name, or
// by what the server did while the statement ran.
TEST_F(PostgresStore, RefusesCallsWhoseEffectsOutlastTheTransactionAndLeavesNoSessionState) {
  auto store = reader();
  const auto advisory_locks = [] {
    return cluster()->admin("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'").at(0).at(0);
  };
  struct Case {
    std::string sql;
    std::string why;  // the refusal's reason
  };
  // Each `why` is the text the refusal message must contain after 'was refused: '. The
  // schema-qualified, upper-case, quoted, U&-escaped and commented spellings all expect the same
  // lower-case name, so the check must resolve identifiers to the names the server would call. The
  // last cases are caught by their effect: a transaction id the server assigned, or a data change
  // hidden behind a comment.
  const std::vector<Case> cases = {
      {"SELECT pg_advisory_lock(42)", "it calls pg_advisory_lock,"},
      {"SELECT pg_try_advisory_lock(42)", "it calls pg_try_advisory_lock,"},
      {"SELECT pg_advisory_lock_shared(42)", "it calls pg_advisory_lock_shared,"},
      {"SELECT pg_advisory_xact_lock(42)", "it calls pg_advisory_xact_lock,"},
      {"SELECT pg_catalog.PG_ADVISORY_LOCK(42)", "it calls pg_advisory_lock,"},
      {"SELECT \"pg_advisory_lock\"(42)", "it calls pg_advisory_lock,"},
      {"SELECT U&\"pg_advisory_\\006Cock\"(42)", "it calls pg_advisory_lock,"},
      {"SELECT U&\"pg_advisory_!006Cock\" UESCAPE '!' (42)", "it calls pg_advisory_lock,"},
      {"SELECT /* lock */ pg_advisory_lock (42)", "it calls pg_advisory_lock,"},
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user AND pid <> "
       "pg_backend_pid()",
       "it calls pg_terminate_backend,"},
      {"SELECT pg_cancel_backend(pg_backend_pid())", "it calls pg_cancel_backend,"},
      {"SELECT pg_logical_emit_message(false, 'x', 'y')", "it calls pg_logical_emit_message,"},
      {"SELECT pg_notify('news', 'x')", "it calls pg_notify,"},
      {"SELECT pg_reload_conf()", "it calls pg_reload_conf,"},
      {"SELECT pg_stat_reset()", "it calls pg_stat_reset,"},
      {"SELECT pg_switch_wal()", "it calls pg_switch_wal,"},
      {"SELECT query_to_xml('SELECT pg_advisory_lock(1)', true, false, '')", "it calls query_to_xml,"},
      // dblink reaches other servers and sessions, and its named connections
      // and running queries outlast the statement.
      {"SELECT dblink_connect('keep', 'dbname=postgres user=postgres')", "it calls dblink_connect,"},
      {"SELECT dblink_exec('keep', 'DELETE FROM item WHERE id > 25')", "it calls dblink_exec,"},
      {"SELECT dblink_send_query('keep', 'SELECT pg_sleep(60)')", "it calls dblink_send_query,"},
      {"SELECT * FROM dblink('dbname=postgres', 'SELECT 1') AS t(x int)", "it calls dblink,"},
      {"SELECT public.DBLINK_GET_CONNECTIONS()", "it calls dblink_get_connections,"},
      {"SELECT \"dblink_get_connections\"()", "it calls dblink_get_connections,"},
      {"SELECT U&\"dblink\\005Fget_connections\"()", "it calls dblink_get_connections,"},
      {"SELECT x FROM (SELECT 1) AS t(x) WHERE dblink_is_busy('keep') = 0", "it calls dblink_is_busy,"},
      {"SELECT pg_current_xact_id()", "it made the server assign a transaction id"},
      {"WITH gone AS (/* tidy */ DELETE FROM item RETURNING id) SELECT count(*) FROM gone", "it changes data"},
      {"WITH gone AS (-- tidy\nDELETE FROM item RETURNING id) SELECT count(*) FROM gone", "it changes data"},
  };
  // Each twice, after a statement that passed: the store remembers the last
  // statement that passed its check, never one it refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    run(store, "SELECT 1");
    // There are two attempts so that, if the first refusal were remembered as a pass, the second
    // would run and hit ADD_FAILURE.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        run(store, c.sql);
        ADD_FAILURE() << "ran";
      } catch (const DataStoreValueError& e) {
        EXPECT_NE(e.message().find("was refused: " + c.why), std::string::npos) << e.message();
        // Even for the data-changing CTEs, the refusal message must not contain 'wrote'.
        EXPECT_EQ(e.message().find("wrote"), std::string::npos) << e.message();
      }
    }
  }
  // Zero advisory locks across the whole cluster shows that no lock case took a lock, including
  // the pg_try_ and _shared variants.
  EXPECT_EQ(advisory_locks(), "0");
  // A function of the database's own may take a session lock: it is released
  // when the statement ends.
  EXPECT_EQ(run(store, "SELECT hidden_lock() AS locked").rows.at(0), Json::array({true}));
  EXPECT_EQ(advisory_locks(), "0");
  // The `1 / 0` makes the statement fail after hidden_lock has already taken its lock, and the
  // division error itself is reported as DataStoreValueError.
  EXPECT_THROW(run(store, "SELECT hidden_lock() AND 1 / 0 = 1"), DataStoreValueError);  // and when it fails
  EXPECT_EQ(advisory_locks(), "0");
  // So is a prepared statement one leaves behind (a second one of the same
  // name would fail).
  for (const char* sql :
       {"SELECT hidden_prepare()", "SELECT hidden_prepare()", "SELECT hidden_prepare() AND 1 / 0 = 1"}) {
    SCOPED_TRACE(sql);
    // Only the third statement may fail, and only with 'division by zero'. If the second
    // hidden_prepare hit the leftover name from the first, its error would fail this check.
    try {
      run(store, sql);
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find("division by zero"), std::string::npos) << e.message();
    }
    // The count is read through the store's own session, so zero means that session holds no
    // prepared statement at that point, including any of the store's own.
    EXPECT_EQ(run(store, "SELECT count(*) FROM pg_prepared_statements").rows.at(0), Json::array({0}));
  }
  // Nor can a function's statements stand in for the store's own: its lock
  // is released and what it prepared is dropped, whatever the names.
  for (const char* sql : {"SELECT hidden_deallocate()", "SELECT hidden_prepare() AND hidden_deallocate()",
                          "SELECT hidden_takeover()", "SELECT hidden_takeover()"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(store, sql).rows.at(0), Json::array({true}));
    EXPECT_EQ(advisory_locks(), "0");
    EXPECT_EQ(run(store, "SELECT count(*) FROM pg_prepared_statements").rows.at(0), Json::array({0}));
  }
  // pg_current_xact_id makes this statement refused after hidden_takeover has already replaced the
  // prepared names and taken its lock, so clean-up is checked on the refusal path too.
  EXPECT_THROW(run(store, "SELECT hidden_takeover() AND pg_current_xact_id() IS NOT NULL"), DataStoreValueError);
  EXPECT_EQ(advisory_locks(), "0");
}

// Leading block and line comments, parentheses around the SELECT and a WITH are each accepted as
// one plain SELECT, and each yields the single row [30].
TEST_F(PostgresStore, RunsAQueryThatStartsWithAComment) {
  auto store = reader();
  for (const char* sql : {"/* count */ SELECT count(*) AS n FROM item", "-- how many\nSELECT count(*) AS n FROM item",
                          "/* a */ -- b\n(/* c */ SELECT count(*) AS n FROM item)",
                          "-- as a table\nWITH t AS (SELECT count(*) AS n FROM item) SELECT n FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(run(store, sql).rows, (std::vector<Json>{Json::array({30})}));
  }
}

// 100,000 chained '+1' terms build a deeply left-nested expression, and 5,000 parentheses build a
// deep nesting. Either may run or be refused with DataStoreValueError, but any other exception
// fails the test, and the store must still answer afterwards.
TEST_F(PostgresStore, ChecksDeeplyNestedStatementsWithoutRunningOutOfStack) {
  auto store = reader();
  std::string sum = "SELECT 0";
  for (int i = 0; i < 100'000; ++i) sum += "+1";
  std::string nested = "SELECT " + std::string(5'000, '(') + "1" + std::string(5'000, ')');
  for (const auto& sql : {sum, nested}) {
    try {
      run(store, sql);
    } catch (const DataStoreValueError& e) {
      SUCCEED() << e.message();  // the server's stack limit, reported as the statement's fault
    }
  }
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

TEST_F(PostgresStore, EndsEveryStatementWithARollback) {
  auto store = reader();
  // With false as its third argument, set_config sets search_path for the session, not just the
  // transaction. The next statement still sees the default, so the change was undone.
  EXPECT_EQ(run(store, "SELECT set_config('search_path', 'elsewhere', false)").rows.at(0), Json::array({"elsewhere"}));
  EXPECT_EQ(run(store, "SELECT current_setting('search_path')").rows.at(0), Json::array({"\"$user\", public"}));
  // 'on' shows the statement ran inside a read-only transaction.
  EXPECT_EQ(run(store, "SELECT current_setting('transaction_read_only')").rows.at(0), Json::array({"on"}));
}

// Checks column order and value kinds together: int, bigint, float8, bool, json and jsonb come
// back as JSON values, while date and numeric come back as the server's text and SQL NULL comes
// back as null. NaN has no JSON number form and arrives as the string "NaN". The trailing line
// comment and semicolon must not break the single-statement check.
TEST_F(PostgresStore, ReturnsColumnsInSelectOrderAndTypedValues) {
  auto store = reader();
  const auto frame = run(store,
                         "SELECT id, name, price, tags, made, big, ok, amount, NULL::text AS nothing, "
                         "'NaN'::float8 AS nan, '{\"a\": [1]}'::json AS j FROM item WHERE id = 2 -- two\n;");
  EXPECT_EQ(frame.columns, (std::vector<std::string>{"id", "name", "price", "tags", "made", "big", "ok", "amount",
                                                     "nothing", "nan", "j"}));
  ASSERT_EQ(frame.rows.size(), 1U);
  EXPECT_EQ(frame.rows[0], (Json::array({2, "item 2", 3.0, {{"n", 2}}, "2024-01-03", 20000000000LL, true, "0.50",
                                         nullptr, "NaN", {{"a", {1}}}})));
  // Calling query with SQL only goes through the base-class overload that the using-declaration
  // brings in. `TABLE item` counts as a plain SELECT.
  EXPECT_EQ(vexl_testing::run(store.query("TABLE item")).rows.size(), 30U);
  // An empty result still carries its column names.
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id > 99"), (DataFrame{{"name"}, {}}));
}

TEST_F(PostgresStore, BindsPositionalParametersWithoutSplicingThem) {
  auto store = reader();
  EXPECT_EQ(run(store, "SELECT name FROM item WHERE id = $1", Json::array({3})).rows,
            (std::vector<Json>{Json::array({"item 3"})}));
  // The quote-laden value is bound as one text parameter, so it matches no name and no rows come
  // back.
  EXPECT_TRUE(run(store, "SELECT id FROM item WHERE name = $1", Json::array({"x' OR '1'='1"})).rows.empty());
  // Each JSON kind is cast on the server and returns as the same JSON, and null is bound as SQL
  // NULL.
  const auto typed = Json::array({1, 0.5, true, "é", {{"a", {1}}}, nullptr});
  EXPECT_EQ(run(store, "SELECT $1::int, $2::float8, $3::bool, $4::text, $5::jsonb, $6::text", typed).rows.at(0),
            (Json::array({1, 0.5, true, "é", {{"a", {1}}}, nullptr})));

  struct Case {
    const char* sql;
    Json params;
    bool type_kind;  // else value kind
  };
  // An object or a bare string in place of the params array, or a string with an embedded NUL byte
  // (built with an explicit length of 3 so the NUL survives), is a DataStoreTypeError. Too few
  // parameters, or a value the server cannot cast, is a DataStoreValueError.
  const std::vector<Case> cases = {
      {"SELECT $1::int", {{"id", 1}}, true},
      {"SELECT $1::int", "1", true},
      {"SELECT $1::text", Json::array({std::string("a\0b", 3)}), true},
      {"SELECT $1::int", Json::array(), false},
      {"SELECT $1::int", Json::array({"one"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " " + c.params.dump());
    if (c.type_kind) {
      EXPECT_THROW(run(store, c.sql, c.params), DataStoreTypeError);
    } else {
      EXPECT_THROW(run(store, c.sql, c.params), DataStoreValueError);
    }
  }
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));  // the connection survived
}

// vexl_testing::expect_row_limits runs its statements through this lambda against a store whose
// row cap is 5.
TEST_F(PostgresStore, CutsAtMaxRowsAndRefusesMoreRowsThanTheCap) {
  auto store = reader({.row_cap = 5});
  vexl_testing::expect_row_limits([&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
    return run(store, std::move(sql), std::move(params), max_rows);
  });
}

// 2,147,483,647 is the largest signed 32-bit count, and 3,000,000,000 and the int64 maximum go
// past it. Each must still return all 30 rows, whether it is given as row_cap or as max_rows.
TEST_F(PostgresStore, TakesRowCountsPastWhatTheServerCountsIn32Bits) {
  for (const std::int64_t cap : {std::int64_t{2'147'483'647}, std::int64_t{3'000'000'000},
                                 std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(cap);
    auto store = reader({.row_cap = cap});
    EXPECT_EQ(run(store, "SELECT id FROM item").rows.size(), 30U);
    EXPECT_EQ(run(store, "SELECT id FROM item", nullptr, cap).rows.size(), 30U);
    // `small` keeps the default 10,000 cap, so this shows that a max_rows far above the cap is
    // accepted.
    auto small = reader();
    EXPECT_EQ(run(small, "SELECT id FROM item", nullptr, cap).rows.size(), 30U);
  }
}

// A plain TEST that only constructs stores, so no server is needed: validation happens in the
// constructor. 0 ms is below the 1 ms floor and 2,147,483,648 ms is one past 2^31 - 1. The third
// case applies the same bound to connect_timeout, and its trace shows the default budget of 2000.
TEST(PostgresStoreOptions, RefusesATimeoutTheServerCannotHold) {
  using std::chrono::milliseconds;
  for (const auto& options : {PostgresDataStoreOptions{.time_budget = milliseconds(0)},
                              PostgresDataStoreOptions{.time_budget = milliseconds(2'147'483'648)},
                              PostgresDataStoreOptions{.connect_timeout = milliseconds(3'000'000'000)}}) {
    SCOPED_TRACE(options.time_budget.count());
    EXPECT_THROW(PostgresDataStore(vexl_core::Secret("host=/tmp user=reader"), options), DataStoreValueError);
  }
  // 2,147,483,647 ms, the top of the range, is accepted.
  EXPECT_NO_THROW(PostgresDataStore(vexl_core::Secret("host=/tmp user=reader"),
                                    {.time_budget = milliseconds(2'147'483'647)}));
}

TEST_F(PostgresStore, ReturnsJsonNestedPastTheDepthCapAsTheServersText) {
  auto store = reader();
  // Builds depth levels of '[' or '{"a": ' around 1; for example, depth 2 with arrays gives [[1]].
  const auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\": " : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (const char* type : {"json", "jsonb"}) {
    for (const bool objects : {false, true}) {
      SCOPED_TRACE(std::string(type) + (objects ? " objects" : " arrays"));
      // (The server's stack holds fewer levels of json objects than of arrays.)
      const std::size_t deepest = objects ? 5'000 : 14'000;
      // At json_depth_cap the value comes back parsed. One level more, and the deepest the
      // server's stack allows, come back as a JSON string equal to the input text.
      for (const std::size_t depth : {json_depth_cap, json_depth_cap + 1, deepest}) {
        SCOPED_TRACE(depth);
        const auto text = nested(depth, objects);
        const auto value = run(store, fmt::format("SELECT $1::{}", type), Json::array({text})).rows.at(0).at(0);
        if (depth <= json_depth_cap) {
          EXPECT_EQ(value, Json::parse(text));
        } else {
          ASSERT_TRUE(value.is_string());
          EXPECT_EQ(value.get<std::string>(), text);
        }
      }
    }
  }
  // Brackets inside strings are text, not nesting.
  const std::string brackets = "[\"" + std::string(1'000, '[') + "\"]";
  // The 1,000 '[' characters sit inside one string value, so the value is one level deep and must
  // come back parsed, not as text.
  EXPECT_EQ(run(store, "SELECT $1::jsonb", Json::array({brackets})).rows.at(0).at(0), Json::parse(brackets));
}

TEST_F(PostgresStore, RefusesAResultPastTheByteCapAndRunsTheNextOne) {
  auto store = reader({.byte_cap = 200});
  // expect_byte_cap is given the same 200 the store was built with.
  vexl_testing::expect_byte_cap(
      [&](std::string sql, Json params, std::optional<std::int64_t> max_rows) {
        return run(store, std::move(sql), std::move(params), max_rows);
      },
      200);
  // Empty texts and NULLs cost memory too: 10,000 rows of them are refused
  // under the default cap (they held a gigabyte).
  auto standard = reader();
  for (const char* value : {"''", "NULL::text"}) {
    SCOPED_TRACE(value);
    std::string sql = "SELECT ";
    // 1,663 columns over 10,000 rows make 16,630,000 values, each empty or NULL. The
    // DataStoreRuntimeError expected here shows that each value counts toward the byte cap even
    // though it holds no bytes.
    for (int i = 0; i < 1'663; ++i) sql += fmt::format("{}{} AS c{}", i ? ", " : "", value, i);
    EXPECT_THROW(run(standard, sql + " FROM generate_series(1, 10000)"), DataStoreRuntimeError);
  }
  // One huge value is refused as it arrives, and the connection runs on.
  auto roomy = reader({.byte_cap = 1 << 20});
  // Three rows of 20,000,000 characters against a cap of 1 MiB: the first value alone is far past
  // the cap.
  EXPECT_THROW(run(roomy, "SELECT repeat('x', 20000000) AS big FROM generate_series(1, 3)"), DataStoreRuntimeError);
  // This statement running shows the connection stayed usable after the refusal.
  EXPECT_EQ(run(roomy, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

TEST_F(PostgresStore, StopsAStatementAtTheTimeBudgetAndRunsTheNextOne) {
  auto store = reader({.time_budget = std::chrono::milliseconds(100)});
  // A 5 s sleep against a 100 ms budget. The message must name the budget as '100 ms', which is
  // how a caller tells a spent budget from other failures.
  const auto expect_stopped = [&] {
    try {
      run(store, "SELECT pg_sleep(5)");
      ADD_FAILURE() << "ran";
    } catch (const DataStoreRuntimeError& e) {
      EXPECT_NE(e.message().find("time budget of 100 ms"), std::string::npos) << e.message();
    }
  };
  expect_stopped();
  EXPECT_EQ(run(store, "SELECT count(*) FROM item").rows.at(0), Json::array({30}));
  // A statement that lifts the budget for its session lifts it for itself
  // alone; so does one that fails after lifting it.
  EXPECT_EQ(run(store, "SELECT set_config('statement_timeout', '0', false)").rows.at(0), Json::array({"0"}));
  expect_stopped();
  // set_config returns '0', '0'::int is 0 and 0 / 0 fails, so the timeout was lifted inside a
  // statement that then failed; the next statement must still be stopped.
  EXPECT_THROW(run(store, "SELECT set_config('statement_timeout', '0', false)::int / 0"), DataStoreValueError);
  expect_stopped();
}

// vexl_budget is used only here, so non-idle backends of that user belong to this store. Each
// stopped statement must leave none running, whether it slept, counted on the CPU, followed a
// failure or followed a set_config that lifted the timeout. A second round shows that the first
// round leaves nothing that weakens the next.
TEST_F(PostgresStore, HoldsTheTimeBudgetForEveryStatementOfAStoreAndLeavesNoBackendRunning) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_budget")),
                          {.time_budget = std::chrono::milliseconds(500)});
  const auto running = [] {
    return cluster()
        ->admin("SELECT count(*) FROM pg_stat_activity WHERE usename = 'vexl_budget' AND state <> 'idle'")
        .at(0)
        .at(0);
  };
  const auto expect_stopped = [&](const std::string& sql) {
    SCOPED_TRACE(sql);
    try {
      run(store, sql);
      ADD_FAILURE() << "ran";
    } catch (const DataStoreRuntimeError& e) {
      EXPECT_NE(e.message().find("time budget of 500 ms"), std::string::npos) << e.message();
    }
    EXPECT_EQ(running(), "0");
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
    expect_stopped("SELECT pg_sleep(4)");
    // '500ms' is how the server shows the store's 500 ms budget, so the session still carries it
    // after a stopped statement.
    EXPECT_EQ(run(store, "SELECT current_setting('statement_timeout')").rows.at(0), Json::array({"500ms"}));
    // Counting to 100 billion keeps the backend busy on the CPU far past 500 ms, unlike pg_sleep.
    expect_stopped("SELECT count(*) FROM generate_series(1, 100000000000)");
    EXPECT_THROW(run(store, "SELECT 1 / 0"), DataStoreValueError);
    expect_stopped("SELECT count(*) FROM generate_series(1, 100000000000)");
    EXPECT_EQ(run(store, "SELECT set_config('statement_timeout', '0', false)").rows.at(0), Json::array({"0"}));
    expect_stopped("SELECT pg_sleep(4)");
    EXPECT_THROW(run(store, "SELECT set_config('statement_timeout', '0', false)::int / 0"), DataStoreValueError);
    expect_stopped("SELECT count(*) FROM generate_series(1, 100000000000)");
  }
  EXPECT_EQ(run(store, "SELECT current_setting('statement_timeout')").rows.at(0), Json::array({"500ms"}));
}

TEST_F(PostgresStore, CancelsTheStatementOnTheServerWhenItGivesUpOnIt) {
  // With a budget of a minute, only the store's cancellation can end the backend within the
  // polling window of 100 × 20 ms = 2 s.
  PostgresDataStore store(
      vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=abandoned"),
      {.time_budget = std::chrono::seconds(60)});
  const auto running = [] {
    return cluster()
        ->admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'abandoned' AND state <> 'idle'")
        .at(0)
        .at(0);
  };
  const auto runaway = "SELECT count(*) FROM generate_series(1, 100000000000)";
  // Also after a statement that turns off, for its session, the server's
  // check that its client is still there, and after a failure (which resets
  // the session).
  for (const char* before : {"SELECT 1", "SELECT set_config('client_connection_check_interval', '0', false)",
                             "SELECT set_config('client_connection_check_interval', '0', false)::int / 0"}) {
    SCOPED_TRACE(before);
    try {
      run(store, before);
    } catch (const DataStoreValueError&) {
    }
    // cancel_after cancels the call 300 ms in, and the outcome must be a cancellation, not a store
    // error.
    const auto outcome = vexl_testing::cancel_after(store.query(runaway), std::chrono::milliseconds(300));
    EXPECT_TRUE(vexl_core::is_cancellation(outcome));
    // The backend ends at once, not when its budget of a minute is spent.
    for (int i = 0; i < 100 && running() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The backend must have left the active state before the loop above gave up.
    EXPECT_EQ(running(), "0");
  }
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

TEST_F(PostgresStore, LeavesTheNextStatementNoSeedForItsRandomNumbers) {
  auto store = reader();
  // What random() gives right after the seed 0.42.
  const auto seeded = cluster()->admin("SELECT setseed(0.42); SELECT random()::text").at(0).at(0);
  // The store's session is seeded by the function, by the 'seed' setting, by a seed followed by a
  // failure and by a seed inside a subquery. The next random() must not match the seeded value
  // taken from the admin session.
  for (const char* sql : {"SELECT setseed(0.42)", "SELECT set_config('seed', '0.42', false)",
                          "SELECT setseed(0.42), 1 / 0", "SELECT 1 FROM (SELECT setseed(0.42)) AS s"}) {
    SCOPED_TRACE(sql);
    try {
      run(store, sql);
    } catch (const DataStoreValueError& e) {
      EXPECT_NE(e.message().find("division by zero"), std::string::npos) << e.message();
    }
    EXPECT_NE(run(store, "SELECT random()::text").rows.at(0).at(0), seeded);
  }
}

TEST_F(PostgresStore, HasTheServerReadTheStatementAsTheCheckDidWhateverTheRoleSets) {
  // With standard_conforming_strings off the server would read a call here,
  // past a literal the check reads as ending at the last quote.
  PostgresDataStore nonstandard(vexl_core::Secret(cluster()->connection_string("vexl_nonstandard")));
  // With standard strings on, the backslash is an ordinary character and '' is an escaped quote.
  // The whole rest up to the final quote is therefore one string, so pg_cancel_backend is never
  // called.
  const std::string sql = R"(SELECT '\'' , pg_cancel_backend(pg_backend_pid()) --')";
  const auto literal = Json::array({R"(\' , pg_cancel_backend(pg_backend_pid()) --)"});
  // Also after a statement that fails (the session is reset) and after one
  // that changes the setting for its session.
  for (const char* before :
       {"SELECT 1", "SELECT 1 / 0", "SELECT set_config('standard_conforming_strings', 'off', false)",
        "SELECT set_config('standard_conforming_strings', 'off', false)::int"}) {
    SCOPED_TRACE(before);
    try {
      run(nonstandard, before);
    } catch (const DataStoreValueError&) {
    }
    // The expected row is exactly that one string, which shows the server read the statement as
    // the check did.
    EXPECT_EQ(run(nonstandard, sql).rows.at(0), literal);
    // 'on' in each case shows the role's 'off' and the session's set_config were both overridden
    // for the store's statements.
    EXPECT_EQ(run(nonstandard, "SELECT current_setting('standard_conforming_strings')").rows.at(0),
              Json::array({"on"}));
  }
  // In Shift JIS, 0x81 and a backslash are one character, so the quote after
  // them would end the literal; the text is UTF-8, which the server checks.
  PostgresDataStore sjis(vexl_core::Secret(cluster()->connection_string("vexl_sjis")));
  try {
    run(sjis, "SELECT E'\x81\\' , pg_cancel_backend(pg_backend_pid()) --'");
    ADD_FAILURE() << "ran";
  } catch (const DataStoreValueError& e) {
    // The server rejects the 0x81 byte as invalid UTF-8, and the store reports this as
    // DataStoreValueError.
    EXPECT_NE(e.message().find("invalid byte sequence for encoding \"UTF8\""), std::string::npos) << e.message();
  }
  EXPECT_EQ(run(sjis, "SELECT 'é' AS a, $1::text AS b", Json::array({"ü"})).rows.at(0), Json::array({"é", "ü"}));
  // The session reads UTF8 although the role sets SJIS.
  EXPECT_EQ(run(sjis, "SELECT current_setting('client_encoding')").rows.at(0), Json::array({"UTF8"}));
}

// A 3 s sleep under the default budget of 2 s is cancelled from the admin connection 300 ms in.
// The message must say the server cancelled the statement before the budget was spent, not that
// the budget ran out.
TEST_F(PostgresStore, NamesACancellationFromElsewhereApartFromTheTimeBudget) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=victim"));
  boost::asio::io_context context;
  std::exception_ptr outcome;
  boost::asio::co_spawn(context, store.query("SELECT pg_sleep(3)", nullptr, std::nullopt),
                        [&](std::exception_ptr error, DataFrame) { outcome = error; });
  boost::asio::steady_timer other(context, std::chrono::milliseconds(300));
  other.async_wait([](auto) {
    cluster()->admin("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'victim'");
  });
  context.run();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const DataStoreRuntimeError& e) {
    EXPECT_NE(e.message().find("cancelled on the PostgreSQL server before its time budget was spent"),
              std::string::npos)
        << e.message();
  }
  // The store keeps working after an outside cancellation.
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
}

// A terminal cancellation 100 ms into a 1 s sleep must end the call as a cancellation. The backend
// must then disappear, which shows the store closed the connection rather than only cancelling the
// statement. The next query reconnects.
TEST_F(PostgresStore, ClosesTheConnectionWhenCancelledAndReconnectsForTheNextQuery) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=cancel"));
  const auto backends = [] {
    return cluster()->admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cancel'").at(0).at(0);
  };
  EXPECT_EQ(run(store, "SELECT 1").rows.size(), 1U);
  boost::asio::io_context context;
  std::exception_ptr outcome;
  boost::asio::cancellation_signal cancel;
  auto slow = store.query("SELECT pg_sleep(1)", nullptr, std::nullopt);
  boost::asio::co_spawn(context, std::move(slow),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, DataFrame) {
                          outcome = error;
                        }));
  boost::asio::steady_timer stop(context, std::chrono::milliseconds(100));
  stop.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
  context.run();
  EXPECT_TRUE(vexl_core::is_cancellation(outcome)) << message_of(outcome);
  // The server ends the statement of the closed session, and the session.
  for (int i = 0; i < 150 && backends() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(backends(), "0");
  EXPECT_EQ(run(store, "SELECT 2").rows.at(0), Json::array({2}));
}

// Stops the cluster's server as a hung host does: the postmaster and every
// process it started get SIGSTOP, then SIGCONT on destruction or at the
// latest after `longest`, so that a test whose event loop blocks on the
// server still ends.
class FrozenServer {
 public:
  // Only the postmaster and its direct children, as listed at construction, are stopped; processes
  // it starts later are not.
  explicit FrozenServer(std::chrono::milliseconds longest) : processes_(server_processes()) {
    for (const auto pid : processes_) kill(pid, SIGSTOP);
    // The watchdog sends SIGCONT once done_ is set or `longest` passes, whichever comes first, so
    // the server resumes even if the test hangs.
    watchdog_ = std::thread([this, longest] {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, longest, [this] { return done_; });
      for (const auto pid : processes_) kill(pid, SIGCONT);
    });
  }

  // done_ is set under the mutex before notify so the watchdog's predicate sees it. The join makes
  // destruction wait until SIGCONT has been sent.
  ~FrozenServer() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    watchdog_.join();
  }

  // Not copyable: the watchdog thread holds `this`.
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

 private:
  // The command field in /proc/<pid>/stat may contain spaces and ')'. Parsing therefore starts
  // after the last ')', where the state and the parent pid follow: '123 (postgres: x) S 100 ...'
  // gives state S and parent 100. Entries without a readable stat line are skipped.
  static std::vector<pid_t> server_processes() {
    const pid_t postmaster = cluster()->server_pid();
    std::vector<pid_t> pids{postmaster};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // pid (command) state parent ...
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == postmaster) pids.push_back(std::stoi(entry.path().filename()));
    }
    return pids;
  }

  std::vector<pid_t> processes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

// What run_while_stopped measured for one call.
struct StoppedRun {
  std::exception_ptr outcome;
  Clock::duration took{};         // from the call to its end
  Clock::duration longest_gap{};  // the longest the event loop went without running a 10 ms timer
};

// Runs `sql` on `store` beside a 10 ms timer on the same io_context, stops
// the server 50 ms in (into `frozen`, resumed at the latest after `longest`)
// and, given `cancel_at`, cancels the call then.
StoppedRun run_while_stopped(PostgresDataStore& store, std::string sql, std::optional<FrozenServer>& frozen,
                             std::chrono::milliseconds longest, std::optional<Clock::duration> cancel_at = {}) {
  // The ticker and the query share one io_context on this thread. A store that blocked the thread
  // would show up as a longest_gap far above 10 ms.
  boost::asio::io_context context;
  StoppedRun result;
  bool done = false;
  auto ticks = [&]() -> vexl_core::awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    auto last = Clock::now();
    // The query's completion handler sets done, after which the ticker ends on its next tick;
    // context.run returns once both coroutines and the timers have finished.
    while (!done) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      result.longest_gap = std::max(result.longest_gap, Clock::now() - last);
      last = Clock::now();
    }
  };
  boost::asio::co_spawn(context, ticks(), boost::asio::detached);
  const auto started = Clock::now();
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(context, store.query(std::move(sql), nullptr, std::nullopt),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, DataFrame) {
                          result.outcome = error;
                          result.took = Clock::now() - started;
                          done = true;
                        }));
  boost::asio::steady_timer freeze(context, 50ms);
  // `frozen` lives in the caller's scope, so the server stays stopped after this returns until the
  // caller resets it or `longest` passes.
  freeze.async_wait([&](auto) { frozen.emplace(longest); });
  boost::asio::steady_timer stop(context);
  // Without cancel_at, the stop timer is never started and does not keep run() busy.
  if (cancel_at) {
    stop.expires_after(*cancel_at);
    stop.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
  }
  context.run();
  return result;
}

// With a 200 ms budget and the server frozen for up to 10 s, the store must give up on its own
// deadline, and the event loop must never stall for 500 ms.
TEST_F(PostgresStore, GivesUpOnAStoppedServerAtItsDeadlineWhileTheEventLoopRunsOn) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=hung"),
                          {.time_budget = 200ms});
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
  std::optional<FrozenServer> frozen;
  const auto stopped = run_while_stopped(store, "SELECT pg_sleep(10)", frozen, 10s);
  // The budget plus the store's five seconds of grace, whatever the server does.
  EXPECT_NE(message_of(stopped.outcome).find("did not answer in time"), std::string::npos)
      << message_of(stopped.outcome);
  // 200 ms of budget plus 5 s of grace, with 1 s of slack for scheduling.
  EXPECT_LT(stopped.took, 200ms + 5s + 1s);
  EXPECT_LT(stopped.longest_gap, 500ms);
  // Resuming the server before the next query lets that query reach it.
  frozen.reset();
  EXPECT_EQ(run(store, "SELECT 2 AS two").rows.at(0), Json::array({2}));
}

TEST_F(PostgresStore, EndsACancelledCallAtOnceWhileTheServerIsStopped) {
  PostgresDataStore store(
      vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=hung_cancel"),
      {.time_budget = 60s});
  const auto backends = [] {
    return cluster()->admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'hung_cancel'").at(0).at(0);
  };
  EXPECT_EQ(run(store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
  std::optional<FrozenServer> frozen;
  // The cancel comes at 150 ms, 100 ms after the freeze, and the call must end within 1 s though
  // the server cannot answer.
  const auto stopped = run_while_stopped(store, "SELECT pg_sleep(10)", frozen, 5s, 150ms);
  EXPECT_TRUE(vexl_core::is_cancellation(stopped.outcome)) << message_of(stopped.outcome);
  EXPECT_LT(stopped.took, 1s);
  EXPECT_LT(stopped.longest_gap, 500ms);
  // Once the server runs again, the statement of the closed connection ends
  // long before its budget of a minute.
  frozen.reset();
  // 150 × 20 ms gives the resumed server 3 s to end the backend, far short of its 60 s budget.
  for (int i = 0; i < 150 && backends() != "0"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backends(), "0");
  EXPECT_EQ(run(store, "SELECT 2 AS two").rows.at(0), Json::array({2}));
}

// Destroying the io_context destroys the call suspended on the frozen server, and then the store
// is destroyed. Both together must take under 500 ms, so neither may wait on the server.
TEST_F(PostgresStore, IsDestroyedAtOnceWhileTheServerIsStopped) {
  auto store = std::make_unique<PostgresDataStore>(
      vexl_core::Secret(cluster()->connection_string("vexl_reader")), PostgresDataStoreOptions{.time_budget = 60s});
  EXPECT_EQ(run(*store, "SELECT 1 AS one").rows.at(0), Json::array({1}));
  auto context = std::make_unique<boost::asio::io_context>();
  boost::asio::co_spawn(*context, store->query("SELECT pg_sleep(10)", nullptr, std::nullopt), boost::asio::detached);
  context->run_for(50ms);
  const FrozenServer frozen(5s);
  const auto started = Clock::now();
  // The context goes first because the suspended call refers to the store.
  context.reset();  // destroys the call, suspended on the server's answer
  store.reset();
  EXPECT_LT(Clock::now() - started, 500ms);
}

TEST_F(PostgresStore, RunsOverlappingQueriesOneAfterAnotherOnOneConnection) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=overlap"));
  boost::asio::io_context context;
  std::vector<std::string> answers;
  for (int i = 1; i <= 3; ++i) {
    // Three calls are spawned before run(). The answers must arrive as 1, 2, 3 with one backend
    // for 'overlap', so the calls were queued on one connection.
    auto task = store.query("SELECT pg_sleep(0.05), " + std::to_string(i) + " AS n", nullptr, std::nullopt);
    boost::asio::co_spawn(context, std::move(task), [&answers](std::exception_ptr error, DataFrame frame) {
      answers.push_back(error ? "failed" : frame.rows.at(0).at(1).dump());
    });
  }
  context.run();
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(cluster()->admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'overlap'").at(0).at(0),
            "1");
}

// A plain TEST: no cluster is needed. Port 0 lets the kernel choose a free port. The acceptor
// never accepts and its context never runs, so no bytes come back. sslmode=disable, which the
// store accepts, avoids the verify-full default for a TCP host.
TEST(PostgresStoreDeadline, GivesUpOnAServerThatNeverAnswers) {
  // Accepts connections (the kernel does, for the backlog) and says nothing.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  PostgresDataStore store(
      vexl_core::Secret(fmt::format("host=127.0.0.1 port={} user=reader dbname=shop sslmode=disable", port)),
      {.connect_timeout = std::chrono::milliseconds(200)});
  const auto started = std::chrono::steady_clock::now();
  try {
    vexl_testing::run(store.query("SELECT 1"));
    FAIL();
  } catch (const DataStoreRuntimeError& e) {
    EXPECT_NE(e.message().find("did not answer in time"), std::string::npos) << e.message();
  }
  // With a 200 ms connect timeout, the failure must come well within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(PostgresStore, RunsOnOneConnectionFromOneEventLoopAfterAnother) {
  PostgresDataStore store(vexl_core::Secret(cluster()->connection_string("vexl_reader") + " application_name=loops"));
  boost::asio::io_context first;
  boost::asio::io_context second;
  std::vector<std::string> answers;
  for (int i = 1; i <= 4; ++i) {
    // Odd i uses `first`, even i uses `second`, so the store's connection passes from one event
    // loop to the other.
    auto& context = i % 2 ? first : second;
    auto task = store.query("SELECT " + std::to_string(i) + " AS n", nullptr, std::nullopt);
    boost::asio::co_spawn(context, std::move(task), [&answers](std::exception_ptr error, DataFrame frame) {
      answers.push_back(error ? "failed" : frame.rows.at(0).at(0).dump());
    });
    context.run();
    // restart is needed because run() returns once the context is out of work, and a context that
    // has stopped does not run again until it is restarted.
    context.restart();
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "3", "4"}));
  // A single backend for 'loops' shows the connection was kept across both event loops.
  EXPECT_EQ(cluster()->admin("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'loops'").at(0).at(0),
            "1");
}

TEST_F(PostgresStore, RefusesASuperuserAndKeepsTheConnectionStringOutOfMessages) {
  PostgresDataStore admin(vexl_core::Secret(cluster()->connection_string("vexl_admin")));
  try {
    // The superuser is refused at the first query, with a message naming 'superuser'.
    run(admin, "SELECT 1");
    FAIL();
  } catch (const DataStoreValueError& e) {
    EXPECT_NE(e.message().find("superuser"), std::string::npos) << e.message();
  }
  const std::string secret = "host=" + cluster()->directory() + " user=nobody_here password=hunter2 dbname=postgres";
  PostgresDataStore stranger{vexl_core::Secret(secret)};
  try {
    run(stranger, "SELECT 1");
    FAIL();
  } catch (const DataStoreRuntimeError& e) {
    // A failed login's message must name the user but not the password.
    EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("nobody_here"), std::string::npos) << e.message();
  }
  // An unclosed quote, sslmode=require and a URI with sslmode=prefer are refused in the
  // constructor, and none of these messages may show the password.
  for (const char* refused : {"host=x password='hunter2", "host=x password=hunter2 sslmode=require",
                               "postgresql://reader:hunter2@x/shop?sslmode=prefer"}) {
    SCOPED_TRACE(refused);
    try {
      PostgresDataStore store{vexl_core::Secret(refused)};
      FAIL();
    } catch (const DataStoreValueError& e) {
      EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace vexl_datastore
