#pragma once
// The SQL store of the deprecated retriever generation: one statement in, one
// table out. It is also a `BaseDataStore`, so the same object serves the
// current generation through `query(sql, params, max_rows)`.

#include <string>

#include "vexl_datastore/data_store.hpp"

namespace vexl_datastore {

class BaseSQLDataStore : public BaseDataStore {
 public:
  using BaseDataStore::query;
  // Runs `sql` without parameters and without a row limit (the store's row
  // cap still applies), through the three-argument form unless overridden.
  virtual vexl_core::awaitable<DataFrame> query(std::string sql);

  std::string class_name() const override { return "BaseSQLDataStore"; }

 protected:
  BaseSQLDataStore() = default;
};

}  // namespace vexl_datastore
