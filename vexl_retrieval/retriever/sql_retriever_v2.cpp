/*
 * Implements the entry points of the SQL retriever contract. Each statement is checked before
 * anything runs. The SQL options are then packed into the generic options' extra keywords and
 * handed to the shared single or batch driver. On the hook side, `_sql_options` takes those same
 * four keywords back out, so a subclass gets typed options plus only the caller's own extras.
 */
#include "vexl_retrieval/retriever/sql_retriever_v2.hpp"
#include "vexl_retrieval/retriever/retriever_impl.hpp"

#include <utility>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::retriever {

// Pairs with the `extern template` in the header, so this translation unit is the one place where
// `BaseRetriever<SqlResult>` is instantiated.
template class BaseRetriever<SqlResult>;

namespace {

// The SQL options ride in the contract's options so that `_retrieve_batch`
// hands them to every statement's hook.
RetrieveOptions packed(SqlRetrieveOptions options) {
  // A caller keyword that repeats one of the four names is refused here, so it can never overwrite
  // a packed value.
  auto extra = checked_extra_keywords(std::move(options.extra), {"return_query", "params", "max_rows", "prompt_kwargs"});
  extra["return_query"] = std::move(options.return_query);
  extra["params"] = std::move(options.params);
  // An absent limit travels as JSON null, which `_sql_options` reads back as no limit.
  extra["max_rows"] = options.max_rows ? nlohmann::ordered_json(*options.max_rows) : nlohmann::ordered_json();
  extra["prompt_kwargs"] = std::move(options.prompt_kwargs);
  RetrieveOptions retrieve_options;
  retrieve_options.extra = std::move(extra);
  return retrieve_options;
}

// Removes the keyword as it reads it, so that whatever stays in `extra` afterwards is exactly what
// the caller added; a missing name yields `absent`.
nlohmann::ordered_json take(vexl_core::Kwargs& extra, const char* name, nlohmann::ordered_json absent) {
  auto found = extra.find(name);
  if (found == extra.end()) return absent;
  nlohmann::ordered_json value = std::move(*found);
  extra.erase(found);
  return value;
}

}  // namespace

BaseSQLRetriever::BaseSQLRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                                   BaseSQLRetrieverOptions options)
    : SqlRetrieverCore(std::move(options)),
      data_store_(std::move(data_store)) {}

vexl_core::awaitable<SqlResult> BaseSQLRetriever::retrieve(std::optional<std::string> query,
                                                           SqlRetrieveOptions options) {
  _check_query(query);
  // Only the single-statement path logs this, so a batch with a filter stays silent.
  if (options.query_filter) _logger().debug("query_filter is not used in SQL retrieval and will be ignored.");
  return vexl_core::main(_retrieve_single(std::move(query), packed(std::move(options))));
}

vexl_core::awaitable<std::vector<SqlResult>> BaseSQLRetriever::retrieve(std::vector<std::string> queries,
                                                                        SqlRetrieveOptions options) {
  // Every statement is checked before the batch starts, so a blank third item stops the first two
  // from reaching the store.
  for (const auto& query : queries) _check_query(query);
  return vexl_core::main(_retrieve_batch(std::move(queries), packed(std::move(options))));
}

vexl_core::awaitable<SqlResult> BaseSQLRetriever::retrieve(std::optional<std::string> query) {
  return retrieve(std::move(query), SqlRetrieveOptions());
}

vexl_core::awaitable<std::vector<SqlResult>> BaseSQLRetriever::retrieve(std::vector<std::string> queries) {
  return retrieve(std::move(queries), SqlRetrieveOptions());
}

vexl_core::awaitable<SqlResult> BaseSQLRetriever::_retrieve_single(std::optional<std::string>, RetrieveOptions) {
  throw RetrievalNotImplementedError();
  // Never reached; it makes the body a coroutine that matches the awaitable return type.
  co_return SqlResult{};
}

SqlRetrieveOptions BaseSQLRetriever::_sql_options(RetrieveOptions options) {
  // No names are reserved on this side, because the four SQL keys are exactly the ones expected
  // here.
  auto extra = checked_extra_keywords(std::move(options.extra), {});
  SqlRetrieveOptions sql;
  sql.return_query = take(extra, "return_query", false);
  sql.params = take(extra, "params", nullptr);
  const auto max_rows = take(extra, "max_rows", nullptr);
  // Only integers and null pass: an extra of {"max_rows": 3} gives 3, while "3" as a string
  // raises. `return_query` is not type-checked, so "yes" is accepted and truth-tested later.
  if (max_rows.is_number_integer()) {
    sql.max_rows = max_rows.get<std::int64_t>();
  } else if (!max_rows.is_null()) {
    throw RetrievalTypeError(
        "max_rows must be an integer or null. Pass a whole number of rows (or none) and retry.");
  }
  sql.prompt_kwargs = take(extra, "prompt_kwargs", nullptr);
  sql.extra = std::move(extra);
  return sql;
}

}  // namespace vexl_retrieval::retriever
