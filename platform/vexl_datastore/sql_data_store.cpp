/*
 * Sends the one-argument query to the three-argument form, with null params and no row limit.
 */
#include "vexl_datastore/sql_data_store.hpp"

namespace vexl_datastore {

vexl_core::awaitable<DataFrame> BaseSQLDataStore::query(std::string sql) {
  auto task = query(std::move(sql), nullptr, std::nullopt);
  co_return co_await std::move(task);
}

}  // namespace vexl_datastore
