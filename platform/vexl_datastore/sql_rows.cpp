#include "vexl_datastore/sql_rows.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vexl_datastore/exceptions.hpp"

namespace vexl_datastore {

namespace {

using Json = nlohmann::ordered_json;

// What the allocator adds to each block it hands out (its header and
// rounding), about.
constexpr std::size_t block_overhead = 16;

}  // namespace

ResultBudget::ResultBudget(std::optional<std::int64_t> max_rows, std::int64_t row_cap, std::int64_t byte_cap)
    : max_rows_(max_rows), row_cap_(row_cap), bytes_left_(byte_cap), byte_cap_(byte_cap) {
  if (max_rows && *max_rows < 0) {
    throw DataStoreTypeError(
        fmt::format("max_rows must be zero or more, got {}. Pass a row count and retry.", *max_rows));
  }
}

bool ResultBudget::complete(std::size_t rows) const {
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

void ResultBudget::charge(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(bytes_left_)) {
    throw DataStoreRuntimeError(fmt::format(
        "The statement's result held more than {} bytes, the store's byte cap. Select fewer or shorter values, "
        "add a LIMIT or pass max_rows, then retry.",
        byte_cap_));
  }
  bytes_left_ -= static_cast<std::int64_t>(bytes);
}

void ResultBudget::count_scalar() { charge(sizeof(Json)); }

void ResultBudget::count_text(std::size_t bytes) {
  // The string lives in a block of its own, and a text too long for the
  // string's inline buffer in another.
  static const std::size_t inline_capacity = std::string().capacity();
  const std::size_t string = sizeof(Json) + sizeof(std::string) + block_overhead;
  const std::size_t text = std::min(bytes, std::numeric_limits<std::size_t>::max() / 2) + 1 + block_overhead;
  charge(bytes <= inline_capacity ? string : string + text);
}

// Its node in the table, the array in a block of its own, and the block that
// holds its values' nodes.
void ResultBudget::count_row() { charge(sizeof(Json) + sizeof(Json::array_t) + 2 * block_overhead); }

std::int64_t ResultBudget::fetch_limit() const noexcept { return max_rows_ ? *max_rows_ : row_cap_ + 1; }

bool json_deeper_than(std::string_view text, std::size_t depth) noexcept {
  std::size_t level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return true;
    } else if (c == ']' || c == '}') {
      if (level > 0) --level;
    }
  }
  return false;
}

void check_row_cap(std::int64_t row_cap) {
  if (row_cap < 1) throw DataStoreValueError(fmt::format("The row cap must be at least 1, got {}.", row_cap));
}

void check_byte_cap(std::int64_t byte_cap) {
  if (byte_cap < 1) throw DataStoreValueError(fmt::format("The byte cap must be at least 1, got {}.", byte_cap));
}

}  // namespace vexl_datastore
