#pragma once
// The result rules every SQL store shares: `max_rows` cuts the table quietly
// (rows past it are never read), while the store's row cap refuses a table
// that would be larger, so no caller mistakes a cut table for a whole one.
// The byte cap bounds what one result may hold, whatever its row count: a
// single value can be huge.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexl_datastore {

// The most bytes one result may take in memory unless a store is told
// otherwise: far more than a prompt can use, far less than a process can.
inline constexpr std::int64_t default_byte_cap = std::int64_t{64} << 20;

class ResultBudget {
 public:
  // Raises `DataStoreTypeError` for a negative `max_rows`.
  ResultBudget(std::optional<std::int64_t> max_rows, std::int64_t row_cap, std::int64_t byte_cap);

  // Whether a table holding `rows` rows is complete, so reading stops; raises
  // `DataStoreValueError` naming the cap when another row would pass it.
  bool complete(std::size_t rows) const;
  // Each count charges what the store is about to build costs in memory (a
  // JSON node, a string and its text, the row's array), before it builds it,
  // and raises `DataStoreRuntimeError` naming the byte cap when the table
  // would pass it. A NULL or an empty text costs its node too, so a table
  // within the cap holds at most about the cap in memory.
  //
  // A null, boolean or number.
  void count_scalar();
  // A text of `bytes` bytes (a blob counts as the text it becomes, a value a
  // server sends as text counts as that text).
  void count_text(std::size_t bytes);
  // A row's own array, before its values are counted.
  void count_row();
  // The most rows worth fetching: `max_rows`, else the cap plus one (to see
  // that the cap is passed).
  std::int64_t fetch_limit() const noexcept;

 private:
  void charge(std::size_t bytes);

  std::optional<std::int64_t> max_rows_;
  std::int64_t row_cap_;
  std::int64_t bytes_left_;
  std::int64_t byte_cap_;
};

// How deep a JSON value a store parses: deeper arrays and objects come back
// as their text, since nlohmann's dump, comparisons and copies recurse once
// per level and would run a caller's stack out.
inline constexpr std::size_t json_depth_cap = 256;

// Whether the JSON text nests arrays and objects more than `depth` levels
// deep (brackets inside strings do not count).
bool json_deeper_than(std::string_view text, std::size_t depth) noexcept;

// Raise `DataStoreValueError` unless the cap is at least 1.
void check_row_cap(std::int64_t row_cap);
void check_byte_cap(std::int64_t byte_cap);

}  // namespace vexl_datastore
