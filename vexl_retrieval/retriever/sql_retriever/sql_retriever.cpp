/*
 * Builds the deprecated base retriever, reporting the deprecation before `SqlRetrieverCore` takes
 * the collaborators, and holds the store. Its own `retrieve` body only validates the query and
 * then refuses to run.
 */
#include "vexl_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <utility>

#include "vexl_core/imports.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever::sql_retriever {

namespace {

// Reports before anything is set, as a wrapped constructor would.
BaseSQLRetrieverOptions reported(BaseSQLRetrieverOptions options) {
  vexl_core::deprecated("BaseSQLRetriever",
                        {.deprecated_in = "0.6.5",
                         .removed_in = "0.7.0",
                         .details = "Use BaseSQLRetriever from vexl_retrieval.retriever.sql_retriever_v2 instead."});
  return options;
}

}  // namespace

// `reported` runs in the `SqlRetrieverCore` argument, so the report precedes every member's
// initialisation.
BaseSQLRetriever::BaseSQLRetriever(std::shared_ptr<vexl_datastore::BaseSQLDataStore> sql_data_store,
                                   BaseSQLRetrieverOptions options)
    : SqlRetrieverCore(reported(std::move(options))), sql_data_store_(std::move(sql_data_store)) {}

// A blank query raises `RetrievalValueError` first; any other query raises
// `RetrievalNotImplementedError`. The `co_return` makes this a coroutine body.
vexl_core::awaitable<SqlResult> BaseSQLRetriever::retrieve(std::string query, SqlRetrieveOptions) {
  _check_query(query);
  throw RetrievalNotImplementedError();
  co_return SqlResult{};
}

// Goes through the virtual overload, so a subclass's override runs with default options.
vexl_core::awaitable<SqlResult> BaseSQLRetriever::retrieve(std::string query) {
  return retrieve(std::move(query), SqlRetrieveOptions());
}

}  // namespace vexl_retrieval::retriever::sql_retriever
