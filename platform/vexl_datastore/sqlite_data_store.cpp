#include "vexl_datastore/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/sql_rows.hpp"

namespace vexl_datastore {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// SQLite parses a URI's path, so `?`, `#` and `%` in a file name must not
// reach it raw.
std::string file_uri(const std::string& path) {
  const auto absolute = std::filesystem::absolute(path).lexically_normal().string();
  std::string uri = "file:";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?mode=ro";
}

std::size_t base64_size(int size) { return 4 * ((static_cast<std::size_t>(size) + 2) / 3); }

std::string base64(const void* data, int size) {
  std::string encoded(base64_size(size), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     static_cast<const unsigned char*>(data), size);
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// Functions that read or write files, load code or register tokenizers by
// pointer; everything else a statement may call.
bool function_allowed(const char* name) {
  static constexpr std::array<std::string_view, 5> denied = {"load_extension", "readfile", "writefile", "edit",
                                                             "fts3_tokenizer"};
  if (!name) return false;
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto d : denied) {
    if (lower == d) return false;
  }
  return true;
}

struct Authorization {
  bool saw_select = false;  // a statement with nothing to authorize (REINDEX of no index) is no SELECT
};

int authorize(void* state, int action, const char*, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT: static_cast<Authorization*>(state)->saw_select = true; return SQLITE_OK;
    case SQLITE_READ:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_FUNCTION: return function_allowed(second) ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_DENY;
  }
}

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Whether SQLite's code means the run failed, not the statement.
bool is_runtime_failure(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB: return true;
    default: return false;
  }
}

}  // namespace

struct SqliteDataStore::Connection {
  sqlite3* db = nullptr;
  std::mutex mutex;  // one statement at a time, also across threads
  Clock::time_point deadline = Clock::time_point::max();
  bool out_of_time = false;
  Authorization authorization;

  ~Connection() { sqlite3_close_v2(db); }

  static int on_progress(void* self) {
    auto& connection = *static_cast<Connection*>(self);
    connection.out_of_time = Clock::now() >= connection.deadline;
    return connection.out_of_time ? 1 : 0;
  }

  std::string message() const { return sqlite3_errmsg(db); }
};

SqliteDataStore::SqliteDataStore(std::string path, SqliteDataStoreOptions options)
    : path_(std::move(path)), options_(options), connection_(std::make_unique<Connection>()) {
  check_row_cap(options_.row_cap);
  check_byte_cap(options_.byte_cap);
  if (options_.time_budget < std::chrono::milliseconds(1)) {
    throw DataStoreValueError(
        fmt::format("The time budget must be at least 1 ms, got {} ms.", options_.time_budget.count()));
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path_, error)) {
    throw DataStoreValueError(fmt::format(
        "The SQLite database '{}' {}. Pass the path of an existing database file and retry.", path_,
        std::filesystem::exists(path_, error) ? "is not a file" : "does not exist"));
  }
  auto& c = *connection_;
  const auto fail = [&](std::string_view what) {
    throw DataStoreValueError(fmt::format("The SQLite database '{}' could not be opened: {}. Pass the path of a "
                                          "SQLite database file and retry.",
                                          path_, what));
  };
  if (sqlite3_open_v2(file_uri(path_).c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    fail(c.db ? c.message() : "out of memory");
  }
  sqlite3_extended_result_codes(c.db, 1);
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
  sqlite3_limit(c.db, SQLITE_LIMIT_ATTACHED, 0);
  // Reading the schema here also tells a database from any other file.
  if (sqlite3_exec(c.db, "PRAGMA query_only = ON; SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    fail(c.message());
  }
  // Set after the schema is read, which may hold longer texts.
  const int most_sqlite_allows = sqlite3_limit(c.db, SQLITE_LIMIT_LENGTH, -1);
  if (options_.value_cap < 1 || options_.value_cap > most_sqlite_allows) {
    throw DataStoreValueError(fmt::format("The value cap must be between 1 and {} bytes, got {}.", most_sqlite_allows,
                                          options_.value_cap));
  }
  sqlite3_limit(c.db, SQLITE_LIMIT_LENGTH, static_cast<int>(options_.value_cap));
  sqlite3_set_authorizer(c.db, authorize, &c.authorization);
  // SQLite asks between instructions only, and one instruction may cost as
  // much as the value cap allows (randomblob of it): asking every few keeps
  // the overrun to a few such calls.
  sqlite3_progress_handler(c.db, 8, &Connection::on_progress, &c);
}

SqliteDataStore::~SqliteDataStore() = default;

vexl_core::awaitable<DataFrame> SqliteDataStore::query(std::string sql, nlohmann::ordered_json params,
                                                       std::optional<std::int64_t> max_rows) {
  ResultBudget budget(max_rows, options_.row_cap, options_.byte_cap);
  if (!params.is_null() && !params.is_object()) {
    throw DataStoreTypeError(fmt::format(
        "The SQL parameters must be a JSON object of :name values, got a JSON {}. Pass an object and retry.",
        params.type_name()));
  }
  if (sql.find('\0') != std::string::npos) {
    throw DataStoreValueError("The SQL statement holds a NUL byte. Remove it and retry.");
  }

  auto& c = *connection_;
  const std::scoped_lock lock(c.mutex);
  c.deadline = Clock::now() + options_.time_budget;
  c.out_of_time = false;
  const auto failure = [&](int code, std::string_view what) -> std::exception_ptr {
    if (c.out_of_time || (code & 0xff) == SQLITE_INTERRUPT) {
      return std::make_exception_ptr(DataStoreRuntimeError(fmt::format(
          "The SQL statement ran longer than the store's time budget of {} ms. Simplify the statement and retry.",
          options_.time_budget.count())));
    }
    if ((code & 0xff) == SQLITE_TOOBIG) {
      return std::make_exception_ptr(DataStoreRuntimeError(fmt::format(
          "The SQL statement made or read a value of more than {} bytes, the store's value cap. Work on shorter "
          "values and retry.",
          options_.value_cap)));
    }
    if ((code & 0xff) == SQLITE_AUTH) {
      return std::make_exception_ptr(DataStoreValueError(fmt::format(
          "The SQL statement was refused: {}. Only reading statements run on this store; write one SELECT and retry.",
          what)));
    }
    auto message = fmt::format("The SQL statement failed: {}. Fix the statement and retry.", what);
    if (is_runtime_failure(code)) return std::make_exception_ptr(DataStoreRuntimeError(std::move(message)));
    return std::make_exception_ptr(DataStoreValueError(std::move(message)));
  };

  const char* const end = sql.data() + sql.size();
  const char* tail = nullptr;
  sqlite3_stmt* raw = nullptr;
  c.authorization = {};
  int code = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  Statement statement(raw);
  if (code != SQLITE_OK) std::rethrow_exception(failure(code, c.message()));
  if (!statement) throw DataStoreValueError("The SQL statement is empty. Write one SELECT and retry.");
  // Comments and semicolons may follow the statement; another statement may not.
  for (const char* rest = tail; rest && rest < end;) {
    sqlite3_stmt* next = nullptr;
    const char* after = nullptr;
    const int next_code = sqlite3_prepare_v3(c.db, rest, static_cast<int>(end - rest), 0, &next, &after);
    sqlite3_finalize(next);
    if (next_code != SQLITE_OK || next) {
      throw DataStoreValueError("The SQL text holds more than one statement. Run one statement at a time and retry.");
    }
    if (after == rest) break;
    rest = after;
  }
  if (!c.authorization.saw_select || !sqlite3_stmt_readonly(statement.get())) {
    throw DataStoreValueError("The SQL statement was refused: it is not a query. Only reading statements run on "
                              "this store; write one SELECT and retry.");
  }

  const int parameters = sqlite3_bind_parameter_count(statement.get());
  for (int i = 1; i <= parameters; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement.get(), i);
    if (!name || name[0] != ':') {
      throw DataStoreValueError(fmt::format("The SQL statement uses the parameter '{}'; only :name parameters are "
                                            "bound. Name the parameter and retry.",
                                            name ? name : "?"));
    }
    const std::string key(name + 1);
    const auto found = params.is_object() ? params.find(key) : params.end();
    if (!params.is_object() || found == params.end()) {
      throw DataStoreValueError(
          fmt::format("The SQL statement uses the parameter '{}', which has no value. Pass it in params and retry.",
                      name));
    }
    const Json& value = *found;
    int bound = SQLITE_OK;
    switch (value.type()) {
      case Json::value_t::null: bound = sqlite3_bind_null(statement.get(), i); break;
      case Json::value_t::boolean: bound = sqlite3_bind_int(statement.get(), i, value.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer:
        bound = sqlite3_bind_int64(statement.get(), i, value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw DataStoreTypeError(fmt::format(
              "The SQL parameter '{}' is {}, past the 64-bit integer range. Pass a smaller number and retry.", key,
              number));
        }
        bound = sqlite3_bind_int64(statement.get(), i, static_cast<std::int64_t>(number));
        break;
      }
      case Json::value_t::number_float: bound = sqlite3_bind_double(statement.get(), i, value.get<double>()); break;
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) {
          throw DataStoreTypeError(
              fmt::format("The SQL parameter '{}' holds a NUL byte. Remove it and retry.", key));
        }
        bound = sqlite3_bind_text64(statement.get(), i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw DataStoreTypeError(fmt::format(
            "The SQL parameter '{}' is a JSON {}; pass null, a boolean, a number or text and retry.", key,
            value.type_name()));
    }
    if (bound != SQLITE_OK) std::rethrow_exception(failure(bound, c.message()));
  }

  DataFrame frame;
  const int columns = sqlite3_column_count(statement.get());
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement.get(), i);
    frame.columns.emplace_back(name ? name : "");
  }
  while (!budget.complete(frame.rows.size())) {
    code = sqlite3_step(statement.get());
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) std::rethrow_exception(failure(code, c.message()));
    auto row = Json::array();
    auto& values = row.get_ref<Json::array_t&>();
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(statement.get(), i)) {
        case SQLITE_INTEGER:
          budget.count_value(sizeof(std::int64_t));
          values.emplace_back(sqlite3_column_int64(statement.get(), i));
          break;
        case SQLITE_FLOAT:
          budget.count_value(sizeof(double));
          values.emplace_back(sqlite3_column_double(statement.get(), i));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), i));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), i));
          budget.count_value(size);
          values.emplace_back(std::string(text, size));
          break;
        }
        case SQLITE_BLOB: {
          // Sized first: reading a zeroblob's bytes would build it.
          const int size = sqlite3_column_bytes(statement.get(), i);
          budget.count_value(base64_size(size));
          values.emplace_back(base64(sqlite3_column_blob(statement.get(), i), size));
          break;
        }
        default: values.emplace_back(nullptr);
      }
    }
    frame.rows.push_back(std::move(row));
  }
  co_return frame;
}

}  // namespace vexl_datastore
