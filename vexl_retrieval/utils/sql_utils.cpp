#include "vexl_retrieval/utils/sql_utils.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <pg_query.h>
#include <sqlite3.h>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::utils {
namespace {

constexpr std::string_view kOpeningFence = "```sql";
constexpr std::string_view kClosingFence = "```";

// Parses `query` with PostgreSQL's grammar; returns the number of statements.
// Splitting builds the tree but never serialises it: a long chain such as
// 1+1+...+1 nests deeply, and walking it recursively would overflow the stack.
std::size_t count_postgres_statements(const std::string& query) {
  struct SplitResult {
    PgQuerySplitResult value;
    ~SplitResult() { pg_query_free_split_result(value); }
  } result{pg_query_split_with_parser(query.c_str())};
  if (result.value.error != nullptr) {
    const PgQueryError& error = *result.value.error;
    std::optional<std::size_t> position;
    if (error.cursorpos > 0) position = static_cast<std::size_t>(error.cursorpos - 1);
    throw SqlParseError(error.message != nullptr ? error.message : "the query does not parse", "postgres", position);
  }
  return static_cast<std::size_t>(std::max(result.value.n_stmts, 0));
}

// SQLite compiles a statement recursively, up to about 0.8 KB of stack per
// level of expression nesting. These bounds (SQLite's own are 1000 and 500)
// keep the check within about 100 KB of stack; no query a model writes for
// an answer comes near them.
constexpr int kSqliteMaxExprDepth = 100;
constexpr int kSqliteMaxCompoundSelect = 100;

// SQLite reports grammar faults and the bounds of its parser with these
// texts; anything else it reports (an unknown table, column or function)
// comes after the statement parsed.
bool is_sqlite_syntax_error(std::string_view message) {
  return message.find("syntax error") != std::string_view::npos || message.starts_with("incomplete input") ||
         message.starts_with("unrecognized token") || message.starts_with("parser stack overflow") ||
         message.starts_with("Expression tree is too large") ||
         message.starts_with("too many terms in compound SELECT");
}

// Parses `query` with SQLite's parser on an empty in-memory database;
// returns the number of statements, stopping once it has seen two.
std::size_t count_sqlite_statements(const std::string& query) {
  sqlite3* raw = nullptr;
  const int open_rc =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (open_rc != SQLITE_OK) throw std::bad_alloc();
  sqlite3_limit(db.get(), SQLITE_LIMIT_EXPR_DEPTH, kSqliteMaxExprDepth);
  sqlite3_limit(db.get(), SQLITE_LIMIT_COMPOUND_SELECT, kSqliteMaxCompoundSelect);

  if (query.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqlParseError("the query is too long for the SQLite parser", "sqlite");
  }
  std::size_t statements = 0;
  const char* begin = query.c_str();
  const char* end = begin + query.size();
  const char* pos = begin;
  while (pos < end && statements < 2) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db.get(), pos, static_cast<int>(end - pos), &stmt, &tail);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db.get());
      if (is_sqlite_syntax_error(message)) {
        std::optional<std::size_t> position;
        if (const int offset = sqlite3_error_offset(db.get()); offset >= 0) {
          position = static_cast<std::size_t>(pos - begin) + static_cast<std::size_t>(offset);
        }
        throw SqlParseError(message, "sqlite", position);
      }
      ++statements;
    } else if (stmt != nullptr) {
      ++statements;
    }
    if (tail == nullptr || tail <= pos) break;  // only comments or white space were left
    pos = tail;
  }
  return statements;
}

}  // namespace

SqlParseError::SqlParseError(std::string message, std::string dialect, std::optional<std::size_t> position)
    : vexl_core::Error(std::move(message)), dialect_(std::move(dialect)), position_(position) {}

std::string format_sql_query(std::string_view query) {
  // A reply cut inside a character is still a reply: keep its bytes.
  std::string text = vexl_text::strip_lenient(query);
  if (text.starts_with(kOpeningFence)) text.erase(0, kOpeningFence.size());
  if (text.ends_with(kClosingFence)) text.erase(text.size() - kClosingFence.size());
  return vexl_text::strip_lenient(text);
}

void validate_query(std::string_view query, std::string_view dialect) {
  if (dialect != "postgres" && dialect != "sqlite") {
    throw RetrievalValueError(fmt::format(
        "The SQL dialect '{}' is not supported. Use \"postgres\" or \"sqlite\" and retry.", dialect));
  }
  try {
    // Both parsers stop at a NUL byte and would check only the text before it.
    if (const auto nul = query.find('\0'); nul != std::string_view::npos) {
      throw SqlParseError("the query contains a NUL character", std::string(dialect), nul);
    }
    const std::string text(query);
    const std::size_t statements =
        dialect == "postgres" ? count_postgres_statements(text) : count_sqlite_statements(text);
    if (statements == 0) throw SqlParseError("the query holds no statement", std::string(dialect));
    if (statements > 1) throw SqlParseError("the query holds more than one statement", std::string(dialect));
  } catch (const SqlParseError&) {
    throw RetrievalValueError(fmt::format("Invalid SQL query generated: {}. Fix the SQL syntax and retry.", query),
                              std::current_exception());
  }
}

}  // namespace vexl_retrieval::utils
