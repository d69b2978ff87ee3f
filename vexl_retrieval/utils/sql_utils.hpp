#pragma once
// Clean-up and checking of SQL text that a language model wrote.
//
// `format_sql_query` trims a model reply down to the bare statement: white
// space around it, one leading "```sql" tag and one closing "```" fence go.
// `validate_query` checks that the text is exactly one statement that parses
// in the given dialect, and raises `RetrievalValueError` otherwise:
//   "postgres"  PostgreSQL's own grammar (libpg_query)
//   "sqlite"    SQLite's parser; tables, columns and functions need not exist
// Empty text, text holding only comments, and text holding more than one
// statement are refused like a syntax error, because callers run the checked
// text whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vexl_core/exceptions.hpp"

namespace vexl_retrieval::utils {

// The parser's own report, kept as the cause of the `RetrievalValueError`
// that `validate_query` raises.
class SqlParseError : public virtual vexl_core::Error {
 public:
  SqlParseError(std::string message, std::string dialect, std::optional<std::size_t> position = std::nullopt);

  const std::string& dialect() const noexcept { return dialect_; }
  // Byte offset in the query where the parser stopped, when it says.
  const std::optional<std::size_t>& position() const noexcept { return position_; }

 private:
  std::string dialect_;
  std::optional<std::size_t> position_;
};

// Returns the cleaned statement; the argument is not changed.
std::string format_sql_query(std::string_view query);

// Raises `RetrievalValueError` ("Invalid SQL query generated: <query>. Fix the
// SQL syntax and retry.", the `SqlParseError` as its cause) when `query` is
// not one statement of `dialect`, and `RetrievalValueError` naming the
// supported dialects for any other dialect name.
void validate_query(std::string_view query, std::string_view dialect = "postgres");

}  // namespace vexl_retrieval::utils
