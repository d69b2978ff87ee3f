#pragma once
// The contract of SQL retrievers: SQL text in, the data store's table out,
// handed on unchanged.
//
// `retrieve` takes one statement or a list; every statement must be a
// non-blank string, and a list is checked whole before any of it runs. The
// statements of a list run concurrently and come back in input order.
//
//   BasicSQLRetriever retriever(store, {.lm_request_processor = fixer, .max_retries = 2});
//   SqlRetrieveOptions options{.return_query = true, .params = {{"city", "Oslo"}}};
//   SqlResult result = co_await retriever.retrieve(sql, std::move(options));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_datastore/data_store.hpp"
#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/sql_retriever_core.hpp"

namespace vexl_retrieval::retriever {

struct SqlRetrieveOptions {
  // Accepted for the retriever contract; SQL retrieval ignores it.
  std::optional<vexl_datastore::Filter> query_filter = {};
  // Truth-tested: when true, each result carries the SQL text that ran.
  nlohmann::ordered_json return_query = false;
  // Bind parameters of the statement, handed to the store unchanged (null: none).
  nlohmann::ordered_json params = nullptr;
  // A row limit, handed to the store unchanged.
  std::optional<std::int64_t> max_rows = std::nullopt;
  // Extra prompt variables of a repair: null or a JSON object.
  nlohmann::ordered_json prompt_kwargs = nullptr;
  // Further keywords: accepted and ignored.
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();
};

class BaseSQLRetriever : public BaseRetriever<SqlResult>, public SqlRetrieverCore {
 public:
  // Raise `RetrievalValueError` for a blank statement, or a list holding one,
  // before anything runs.
  vexl_core::awaitable<SqlResult> retrieve(std::optional<std::string> query, SqlRetrieveOptions options);
  vexl_core::awaitable<std::vector<SqlResult>> retrieve(std::vector<std::string> queries,
                                                        SqlRetrieveOptions options);
  // Without options; built here so that no temporary sits in the caller's co_await.
  vexl_core::awaitable<SqlResult> retrieve(std::optional<std::string> query);
  vexl_core::awaitable<std::vector<SqlResult>> retrieve(std::vector<std::string> queries);

  // Held for the retriever's life, never closed by it.
  const std::shared_ptr<vexl_datastore::BaseDataStore>& data_store() const noexcept { return data_store_; }

 protected:
  explicit BaseSQLRetriever(std::shared_ptr<vexl_datastore::BaseDataStore> data_store,
                            BaseSQLRetrieverOptions options = {});

  // One statement. The SQL options travel in `options.extra` (see
  // `_sql_options`). The base's body raises `RetrievalNotImplementedError`.
  vexl_core::awaitable<SqlResult> _retrieve_single(std::optional<std::string> query,
                                                   RetrieveOptions options) override = 0;

  // The SQL options as `retrieve` packed them into the contract's options;
  // any keyword they do not name stays in `extra`. Raises
  // `RetrievalTypeError` for a `max_rows` that is not an integer.
  static SqlRetrieveOptions _sql_options(RetrieveOptions options);

 private:
  std::shared_ptr<vexl_datastore::BaseDataStore> data_store_;
};

extern template class BaseRetriever<SqlResult>;

}  // namespace vexl_retrieval::retriever
