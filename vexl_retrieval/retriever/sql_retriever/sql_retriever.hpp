#pragma once
// The contract of the older SQL retrievers, kept for applications that still
// use it; new code uses `BaseSQLRetriever` of sql_retriever_v2.hpp, which
// also takes lists of statements, bind parameters and row limits.
//
// Constructing one reports the deprecation (since 0.6.5, removed in 0.7.0).

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vexl_core/component.hpp"
#include "vexl_core/event.hpp"
#include "vexl_datastore/sql_data_store.hpp"
#include "vexl_retrieval/retriever/sql_retriever_core.hpp"

namespace vexl_retrieval::retriever::sql_retriever {

struct SqlRetrieveOptions {
  // Accepted; nothing is emitted.
  std::shared_ptr<vexl_core::EventEmitter> event_emitter = nullptr;
  // Extra prompt variables of a repair: null or a JSON object.
  nlohmann::ordered_json prompt_kwargs = nullptr;
  // Truth-tested: when true, the result carries the SQL text.
  nlohmann::ordered_json return_query = false;
};

using retriever::BaseSQLRetrieverOptions;

class BaseSQLRetriever : public vexl_core::Component, public SqlRetrieverCore {
 public:
  // Abstract. The base's body raises `RetrievalValueError` for a blank
  // query, else `RetrievalNotImplementedError`.
  virtual vexl_core::awaitable<SqlResult> retrieve(std::string query, SqlRetrieveOptions options) = 0;
  vexl_core::awaitable<SqlResult> retrieve(std::string query);

  // Held for the retriever's life, never closed by it.
  const std::shared_ptr<vexl_datastore::BaseSQLDataStore>& sql_data_store() const noexcept { return sql_data_store_; }

 protected:
  explicit BaseSQLRetriever(std::shared_ptr<vexl_datastore::BaseSQLDataStore> sql_data_store,
                            BaseSQLRetrieverOptions options = {});

 private:
  std::shared_ptr<vexl_datastore::BaseSQLDataStore> sql_data_store_;
};

}  // namespace vexl_retrieval::retriever::sql_retriever
