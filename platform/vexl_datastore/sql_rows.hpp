#pragma once
// The row rules every SQL store shares: `max_rows` cuts the table quietly
// (rows past it are never read), while the store's row cap refuses a table
// that would be larger, so no caller mistakes a cut table for a whole one.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexl_datastore {

class RowBudget {
 public:
  // Raises `DataStoreTypeError` for a negative `max_rows`.
  RowBudget(std::optional<std::int64_t> max_rows, std::int64_t row_cap);

  // Whether a table holding `rows` rows is complete, so reading stops; raises
  // `DataStoreValueError` naming the cap when another row would pass it.
  bool complete(std::size_t rows) const;
  // The most rows worth fetching: `max_rows`, else the cap plus one (to see
  // that the cap is passed).
  std::int64_t fetch_limit() const noexcept;

 private:
  std::optional<std::int64_t> max_rows_;
  std::int64_t row_cap_;
};

// Raises `DataStoreValueError` unless `row_cap` is at least 1.
void check_row_cap(std::int64_t row_cap);

}  // namespace vexl_datastore
