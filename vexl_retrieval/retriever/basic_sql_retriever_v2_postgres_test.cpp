// The SQL retriever on the PostgreSQL store, end to end: a statement the
// server rejects is repaired by the scripted model and the repair runs, while
// a repair that writes is refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/postgres/postgres_data_store.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retriever/basic_sql_retriever_v2.hpp"
#include "vexl_retrieval/retriever/sql_retriever_test_support.hpp"
#include "vexl_testing/postgres_cluster.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retriever {
namespace {

using namespace testing;
using vexl_testing::PostgresCluster;
using vexl_testing::run_fn;

// Assumes a live PostgreSQL cluster from the test harness. The model's repair must run with its
// positional parameter, and a repair that deletes rows must fail without touching the table.
TEST(BasicSQLRetrieverOnPostgres, RunsTheModelsRepairAndRefusesARepairThatWrites) {
  auto* const cluster = PostgresCluster::shared();
  // Skipped rather than failed when no cluster is available.
  if (!cluster) GTEST_SKIP() << PostgresCluster::missing_reason();
  // The reader role gets only SELECT, so any writing repair is rejected by the server itself.
  cluster->admin(
      "CREATE TABLE dish (id int PRIMARY KEY, name text NOT NULL);"
      "INSERT INTO dish VALUES (1, 'tea'), (2, 'cake'), (3, 'jam');"
      "CREATE ROLE dish_reader LOGIN; GRANT SELECT ON dish TO dish_reader;");
  vexl_core::Secret reader(cluster->connection_string("dish_reader"));
  auto store = std::make_shared<vexl_datastore::PostgresDataStore>(std::move(reader));

  // The reply is wrapped in a sql code fence, and the result below shows the fence stripped before
  // the statement runs.
  RepairModel model({ScriptedLMReply::text("```sql\nSELECT name FROM dish WHERE id >= $1 ORDER BY id\n```")});
  // One retry gives two attempts: the misspelled one, then the repair.
  BasicSQLRetriever retriever(store, {.lm_request_processor = model.processor, .max_retries = 1});
  const auto result = run_fn([&] {
    // Ids 2 and 3 match `$1 = 2`, but `max_rows` 1 leaves only "cake".
    SqlRetrieveOptions options{.return_query = true, .params = Json::array({2}), .max_rows = 1};
    return retriever.retrieve("SELECT nme FROM dish WHERE id >= $1", std::move(options));
  });
  EXPECT_EQ(result.query, "SELECT name FROM dish WHERE id >= $1 ORDER BY id");
  EXPECT_EQ(result.frame.columns, std::vector<std::string>{"name"});
  EXPECT_EQ(result.frame.rows, std::vector<Json>{Json::array({"cake"})});
  ASSERT_EQ(model.calls(), 1U);
  // The repair prompt carries the server's error text, which names the misspelled column.
  EXPECT_NE(model.variables(0)["error_message"].get<std::string>().find("nme"), std::string::npos)
      << model.variables(0)["error_message"];

  // A data-modifying CTE that reads like a SELECT; it fails for lack of DELETE privilege.
  RepairModel writer({ScriptedLMReply::text("WITH gone AS (DELETE FROM dish RETURNING id) SELECT count(*) FROM gone")});
  BasicSQLRetriever careless(store, {.lm_request_processor = writer.processor, .max_retries = 1});
  try {
    run_fn([&] { return careless.retrieve("SELECT nme FROM dish"); });
    ADD_FAILURE();
  } catch (const RetrievalValueError& error) {
    // The cause is the second attempt's store error, not the first misspelling.
    EXPECT_THROW(std::rethrow_exception(error.cause()), vexl_datastore::DataStoreValueError);
  }
  // Still 3 rows, proving the DELETE removed nothing.
  EXPECT_EQ(cluster->admin("SELECT count(*) FROM dish"), (std::vector<std::vector<std::string>>{{"3"}}));
}

}  // namespace
}  // namespace vexl_retrieval::retriever
