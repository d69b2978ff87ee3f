#include "vexl_datastore/sqlite_data_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/sql_rows.hpp"

namespace vexl_datastore {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The longest LIKE or GLOB pattern, in bytes, for a value cap: a match costs
// up to the pattern's length times the text's, which this holds to about
// 2^27 character steps (a third of a second): 32 bytes at the default cap,
// a question's few words.
int like_pattern_cap(std::int64_t value_cap) {
  return static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 27) / value_cap, 16, 50'000));
}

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
// pointer, and json_patch (jsonb_patch in newer SQLite), whose one call
// costs the product of its two objects' sizes; everything else a statement
// may call.
bool function_allowed(const char* name) {
  static constexpr std::array<std::string_view, 7> denied = {
      "load_extension", "readfile", "writefile", "edit", "fts3_tokenizer", "json_patch", "jsonb_patch"};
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

// ---- Text functions in linear time --------------------------------------
//
// SQLite's own instr, replace and trim try the needle or every character of
// the set at every position, so one call costs the product of its inputs'
// sizes, all in one step of the statement, where the time budget never
// looks. These give the same results, byte for byte, in time linear in their
// inputs, and they look at the clock, so a row of many of them ends at the
// budget too.

// When the statement must end; shared by the progress handler and the
// functions below.
struct TimeBudget {
  Clock::time_point deadline = Clock::time_point::max();
  bool out_of_time = false;

  bool spent() {
    if (Clock::now() >= deadline) out_of_time = true;
    return out_of_time;
  }
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string_view bytes_of(const unsigned char* data, int size) {
  return size > 0 ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                  : std::string_view();
}

// Runs a function's body unless the budget is spent, and turns a failed
// allocation into SQLite's out-of-memory error and any other exception into
// an error of the statement (nothing may throw into C).
template <class Body>
void run_text_function(sqlite3_context* context, Body&& body) {
  if (static_cast<TimeBudget*>(sqlite3_user_data(context))->spent()) {
    sqlite3_result_error(context, "interrupted", -1);
    sqlite3_result_error_code(context, SQLITE_INTERRUPT);
    return;
  }
  try {
    body();
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// Finds a needle (not empty) by Knuth-Morris-Pratt: at most two comparisons
// a byte.
class NeedleFinder {
 public:
  NeedleFinder(const NeedleFinder&) = delete;
  NeedleFinder& operator=(const NeedleFinder&) = delete;

  explicit NeedleFinder(std::string_view needle) : needle_(needle) {
    if (needle_.size() > short_needle_.size()) {
      long_needle_.reset(new std::uint32_t[needle_.size()]);
      border_ = long_needle_.get();
    }
    border_[0] = 0;
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      border_[i] = static_cast<std::uint32_t>(k);
    }
  }

  // Where the needle first starts in `text` at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
      if (k == 0) {
        // Nothing matched yet: skip to the needle's first byte.
        i = text.find(needle_[0], i);
        if (i == std::string_view::npos) break;
      }
      while (k > 0 && text[i] != needle_[k]) k = border_[k - 1];
      if (text[i] == needle_[k] && ++k == needle_.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  // The longest proper border of each prefix; a short needle's in place.
  std::array<std::uint32_t, 32> short_needle_{};
  std::unique_ptr<std::uint32_t[]> long_needle_;
  std::uint32_t* border_ = short_needle_.data();
};

struct ValueFree {
  void operator()(sqlite3_value* value) const noexcept { sqlite3_value_free(value); }
};
using OwnedValue = std::unique_ptr<sqlite3_value, ValueFree>;

// instr(X, Y): the 1-based position of Y's first occurrence in X, counted
// in characters for texts and in bytes when both are blobs; a text beside a
// blob makes both texts.
void instr_function(sqlite3_context* context, int, sqlite3_value** argv) {
  run_text_function(context, [&] {
    const int haystack_type = sqlite3_value_type(argv[0]);
    const int needle_type = sqlite3_value_type(argv[1]);
    if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
    if (sqlite3_value_bytes(argv[1]) == 0) {
      sqlite3_result_int(context, 1);
      return;
    }
    const bool text = haystack_type != SQLITE_BLOB || needle_type != SQLITE_BLOB;
    OwnedValue haystack_copy;
    OwnedValue needle_copy;
    sqlite3_value* haystack_value = argv[0];
    sqlite3_value* needle_value = argv[1];
    if (text && (haystack_type == SQLITE_BLOB || needle_type == SQLITE_BLOB)) {
      // As SQLite does: read copies as text, leaving the arguments as they are.
      haystack_copy.reset(sqlite3_value_dup(argv[0]));
      needle_copy.reset(sqlite3_value_dup(argv[1]));
      if (!haystack_copy || !needle_copy) throw std::bad_alloc();
      haystack_value = haystack_copy.get();
      needle_value = needle_copy.get();
    }
    const auto read = [&](sqlite3_value* value) {
      const auto* data =
          text ? sqlite3_value_text(value) : static_cast<const unsigned char*>(sqlite3_value_blob(value));
      const int size = sqlite3_value_bytes(value);
      if (!data && size > 0) throw std::bad_alloc();
      return bytes_of(data, size);
    };
    const auto haystack = read(haystack_value);
    const auto needle = read(needle_value);
    if (needle.empty()) {
      sqlite3_result_int(context, 1);
      return;
    }
    std::size_t at = std::string_view::npos;
    if (needle.size() > haystack.size()) {
      // no room
    } else if (text && is_continuation(static_cast<unsigned char>(needle[0]))) {
      // Only a character's first byte is tried, and only the text's first
      // byte can be a continuation byte where one is tried.
      if (haystack.starts_with(needle)) at = 0;
    } else {
      at = NeedleFinder(needle).find(haystack, 0);
    }
    std::size_t position = 0;
    if (at != std::string_view::npos) {
      position = at + 1;
      if (text) {
        position = 1;
        for (std::size_t i = 1; i <= at; ++i) {
          if (!is_continuation(static_cast<unsigned char>(haystack[i]))) ++position;
        }
      }
    }
    sqlite3_result_int(context, static_cast<int>(position));
  });
}

// replace(X, Y, Z): X with every occurrence of Y, from the left and without
// overlap, replaced by Z; an empty Y (or one that starts with a NUL) leaves
// X as it was.
void replace_function(sqlite3_context* context, int, sqlite3_value** argv) {
  run_text_function(context, [&] {
    const unsigned char* source = sqlite3_value_text(argv[0]);
    if (!source) return;
    const auto text = bytes_of(source, sqlite3_value_bytes(argv[0]));
    const unsigned char* pattern_data = sqlite3_value_text(argv[1]);
    if (!pattern_data) return;
    if (pattern_data[0] == 0) {
      sqlite3_result_value(context, argv[0]);
      return;
    }
    const auto pattern = bytes_of(pattern_data, sqlite3_value_bytes(argv[1]));
    const unsigned char* with_data = sqlite3_value_text(argv[2]);
    if (!with_data) return;
    const auto with = bytes_of(with_data, sqlite3_value_bytes(argv[2]));
    const auto most =
        static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));

    const NeedleFinder finder(pattern);
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (auto at = finder.find(text, 0); at != std::string_view::npos; at = finder.find(text, done)) {
      out.append(text, done, at - done).append(with);
      done = at + pattern.size();
      if (out.size() + (text.size() - done) > most) {
        sqlite3_result_error_toobig(context);
        return;
      }
    }
    out.append(text, done);
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  });
}

// The characters of a trim set as SQLite reads them: a byte below 0xC0
// alone, or a lead byte with every continuation byte after it; the set ends
// at its first NUL. Where several characters of the set fit, the one that
// comes first in the set is taken.
class TrimSet {
 public:
  explicit TrimSet(const unsigned char* set) {
    std::uint32_t order = 0;
    for (const unsigned char* at = set; *at; ++order) {
      const unsigned char* begin = at;
      if (*at++ >= 0xC0) {
        while (is_continuation(*at)) ++at;
      }
      if (at - begin == 1) {
        if (!single_[*begin]) single_[*begin] = order + 1;
      } else {
        longer_.push_back({std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(at - begin)),
                           order + 1});
      }
    }
    std::sort(longer_.begin(), longer_.end(), [](const Longer& a, const Longer& b) {
      return a.bytes < b.bytes || (a.bytes == b.bytes && a.rank < b.rank);
    });
    longer_.erase(std::unique(longer_.begin(), longer_.end(),
                              [](const Longer& a, const Longer& b) { return a.bytes == b.bytes; }),
                  longer_.end());
  }

  // The rank (1 first) of the single-byte character `byte`, or 0.
  std::uint32_t single(unsigned char byte) const { return single_[byte]; }

  // Calls `found(length, rank)` for each character of two bytes or more
  // that starts `text`, shortest first; costs a binary search per byte of
  // the longest.
  template <class Found>
  void longer_at(std::string_view text, Found&& found) const {
    auto low = longer_.begin();
    auto high = longer_.end();
    for (std::size_t depth = 0; low != high; ++depth) {
      if (low->bytes.size() == depth) found(depth, (low++)->rank);
      if (low == high || depth == text.size()) break;
      const auto byte = static_cast<unsigned char>(text[depth]);
      const auto at = [depth](const Longer& c) { return static_cast<unsigned char>(c.bytes[depth]); };
      low = std::partition_point(low, high, [&](const Longer& c) { return at(c) < byte; });
      high = std::partition_point(low, high, [&](const Longer& c) { return at(c) == byte; });
    }
  }

  bool has_longer() const { return !longer_.empty(); }

 private:
  struct Longer {
    std::string_view bytes;
    std::uint32_t rank;
  };
  std::array<std::uint32_t, 256> single_{};
  std::vector<Longer> longer_;  // sorted by bytes, each once with its first rank
};

// trim, ltrim and rtrim: `Sides` 1 trims the left, 2 the right, 3 both.
template <int Sides>
void trim_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  run_text_function(context, [&] {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const unsigned char* source = sqlite3_value_text(argv[0]);
    if (!source) return;
    const auto text = bytes_of(source, sqlite3_value_bytes(argv[0]));
    static constexpr unsigned char space[] = " ";
    const unsigned char* set_data = argc == 1 ? space : sqlite3_value_text(argv[1]);
    if (!set_data) return;
    const TrimSet set(set_data);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    std::size_t begin = 0;
    std::size_t end = text.size();
    if (Sides & 1) {
      while (begin < end) {
        std::uint32_t rank = set.single(byte(begin));
        std::size_t length = 1;
        if (byte(begin) >= 0xC0) {
          set.longer_at(text.substr(begin, end - begin), [&](std::size_t size, std::uint32_t r) {
            if (!rank || r < rank) {
              rank = r;
              length = size;
            }
          });
        }
        if (!rank) break;
        begin += length;
      }
    }
    if (Sides & 2) {
      // A character of two bytes or more that ends the text is its last lead
      // byte and the continuation bytes after it, all of them: one walk of
      // the set per lead byte gives each shorter end's answer.
      std::vector<std::uint32_t> whole;
      while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && is_continuation(byte(lead))) --lead;
        whole.clear();
        if (byte(lead) >= 0xC0 && set.has_longer()) {
          set.longer_at(text.substr(lead, end - lead), [&](std::size_t size, std::uint32_t r) {
            whole.resize(size + 1, 0);
            whole[size] = r;
          });
        }
        bool took_whole = false;
        while (end > lead) {
          const std::uint32_t one = set.single(byte(end - 1));
          const std::size_t size = end - lead;
          const std::uint32_t all = size >= 2 && size < whole.size() ? whole[size] : 0;
          if (all && (!one || all < one)) {
            end = lead;
            took_whole = true;
            break;
          }
          if (!one) break;
          --end;
        }
        if (!took_whole && end > lead) break;
      }
    }
    // From `source`, never null, so that an empty text stays a text.
    sqlite3_result_text64(context, reinterpret_cast<const char*>(source) + begin, end - begin, SQLITE_TRANSIENT,
                          SQLITE_UTF8);
  });
}

void register_text_functions(sqlite3* db, TimeBudget* budget) {
  struct Function {
    const char* name;
    int arguments;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr std::array<Function, 8> functions = {{
      {"instr", 2, instr_function},
      {"replace", 3, replace_function},
      {"trim", 1, trim_function<3>},
      {"trim", 2, trim_function<3>},
      {"ltrim", 1, trim_function<1>},
      {"ltrim", 2, trim_function<1>},
      {"rtrim", 1, trim_function<2>},
      {"rtrim", 2, trim_function<2>},
  }};
  // Innocuous, so views and indexes of the schema may still call them.
  for (const auto& f : functions) {
    sqlite3_create_function_v2(db, f.name, f.arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, budget,
                               f.call, nullptr, nullptr, nullptr);
  }
}

}  // namespace

struct SqliteDataStore::Connection {
  sqlite3* db = nullptr;
  std::mutex mutex;  // one statement at a time, also across threads
  TimeBudget budget;
  Authorization authorization;

  ~Connection() { sqlite3_close_v2(db); }

  static int on_progress(void* budget) { return static_cast<TimeBudget*>(budget)->spent() ? 1 : 0; }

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
  sqlite3_progress_handler(c.db, 8, &Connection::on_progress, &c.budget);
  register_text_functions(c.db, &c.budget);
  sqlite3_limit(c.db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, like_pattern_cap(options_.value_cap));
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
  c.budget = {Clock::now() + options_.time_budget, false};
  const auto failure = [&](int code, std::string_view what) -> std::exception_ptr {
    if (c.budget.out_of_time || (code & 0xff) == SQLITE_INTERRUPT) {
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
    if (what == "LIKE or GLOB pattern too complex") {
      return std::make_exception_ptr(DataStoreValueError(fmt::format(
          "The SQL statement's LIKE or GLOB pattern is longer than {} bytes, the store's limit. Match a shorter "
          "pattern (a few words) and retry.",
          like_pattern_cap(options_.value_cap))));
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
    budget.count_row();
    auto row = Json::array();
    auto& values = row.get_ref<Json::array_t&>();
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(statement.get(), i)) {
        case SQLITE_INTEGER:
          budget.count_scalar();
          values.emplace_back(sqlite3_column_int64(statement.get(), i));
          break;
        case SQLITE_FLOAT:
          budget.count_scalar();
          values.emplace_back(sqlite3_column_double(statement.get(), i));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), i));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), i));
          budget.count_text(size);
          values.emplace_back(std::string(text, size));
          break;
        }
        case SQLITE_BLOB: {
          // Sized first: reading a zeroblob's bytes would build it.
          const int size = sqlite3_column_bytes(statement.get(), i);
          budget.count_text(base64_size(size));
          values.emplace_back(base64(sqlite3_column_blob(statement.get(), i), size));
          break;
        }
        default: budget.count_scalar(); values.emplace_back(nullptr);
      }
    }
    frame.rows.push_back(std::move(row));
  }
  co_return frame;
}

}  // namespace vexl_datastore
