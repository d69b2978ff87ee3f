#include "vexl_datastore/sql_rows.hpp"

#include <fmt/format.h>

#include "vexl_datastore/exceptions.hpp"

namespace vexl_datastore {

RowBudget::RowBudget(std::optional<std::int64_t> max_rows, std::int64_t row_cap)
    : max_rows_(max_rows), row_cap_(row_cap) {
  if (max_rows && *max_rows < 0) {
    throw DataStoreTypeError(
        fmt::format("max_rows must be zero or more, got {}. Pass a row count and retry.", *max_rows));
  }
}

bool RowBudget::complete(std::size_t rows) const {
  const auto held = static_cast<std::int64_t>(rows);
  if (max_rows_) return held >= *max_rows_;
  if (held > row_cap_) {
    throw DataStoreValueError(fmt::format(
        "The statement returned more than {} rows, the store's row cap. Add a LIMIT to the statement or pass "
        "max_rows, then retry.",
        row_cap_));
  }
  return false;
}

std::int64_t RowBudget::fetch_limit() const noexcept { return max_rows_ ? *max_rows_ : row_cap_ + 1; }

void check_row_cap(std::int64_t row_cap) {
  if (row_cap < 1) throw DataStoreValueError(fmt::format("The row cap must be at least 1, got {}.", row_cap));
}

}  // namespace vexl_datastore
