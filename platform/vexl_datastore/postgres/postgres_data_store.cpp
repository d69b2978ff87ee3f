#include "vexl_datastore/postgres/postgres_data_store.hpp"

#include <libpq-fe.h>
#include <pg_query.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vexl_core/async_lock.hpp"
#include "vexl_core/environment.hpp"
#include "vexl_core/secret.hpp"
#include "vexl_datastore/exceptions.hpp"
#include "vexl_datastore/sql_rows.hpp"

namespace vexl_datastore {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// How long past its budget a statement's answer may take before the
// connection counts as lost.
constexpr auto answer_grace = std::chrono::seconds(5);

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- The statement check -------------------------------------------------

// One token of libpg_query's scanner: its place in the text and whether it is
// a keyword (quoted identifiers and literals are not).
struct Token {
  std::string_view text;
  bool keyword = false;
};

// Reads libpg_query's ScanResult message (field 2: tokens; in a token, 1:
// start, 2: end, 5: keyword kind). Decoded by hand: the protobuf-c headers it
// was built with are not installed.
class ProtoReader {
 public:
  ProtoReader(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}

  bool done() const noexcept { return at_ >= end_; }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end_) break;
      const unsigned char byte = *at_++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    throw DataStoreRuntimeError("The SQL scanner's output could not be read.");
  }

  // The next field's number and, for a length-delimited field, its bytes;
  // other wire types are skipped and come back with an empty reader.
  std::pair<std::uint64_t, std::uint64_t> field(ProtoReader& nested) {
    const auto key = varint();
    std::uint64_t value = 0;
    switch (key & 7) {
      case 0: value = varint(); break;
      case 1: skip(8); break;
      case 2: {
        const auto length = varint();
        skip(length);
        nested = ProtoReader(at_ - length, length);
        break;
      }
      case 5: skip(4); break;
      default: throw DataStoreRuntimeError("The SQL scanner's output could not be read.");
    }
    return {key >> 3, value};
  }

 private:
  void skip(std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(end_ - at_)) {
      throw DataStoreRuntimeError("The SQL scanner's output could not be read.");
    }
    at_ += count;
  }

  const unsigned char* at_;
  const unsigned char* end_;
};

std::vector<Token> scan(const std::string& sql) {
  PgQueryScanResult result = pg_query_scan(sql.c_str());
  struct Free {
    PgQueryScanResult& result;
    ~Free() { pg_query_free_scan_result(result); }
  } free{result};
  if (result.error) {
    throw DataStoreValueError(
        fmt::format("The SQL statement could not be read: {}. Fix the statement and retry.", result.error->message));
  }
  std::vector<Token> tokens;
  ProtoReader reader(reinterpret_cast<const unsigned char*>(result.pbuf.data), result.pbuf.len);
  while (!reader.done()) {
    ProtoReader message(nullptr, 0);
    if (reader.field(message).first != 2) continue;
    std::uint64_t start = 0, end = 0, keyword_kind = 0;
    while (!message.done()) {
      ProtoReader unused(nullptr, 0);
      const auto [number, value] = message.field(unused);
      if (number == 1) start = value;
      if (number == 2) end = value;
      if (number == 5) keyword_kind = value;
    }
    if (start > end || end > sql.size()) throw DataStoreRuntimeError("The SQL scanner's output could not be read.");
    auto text = std::string_view(sql).substr(start, end - start);
    // The scanner ends a U&"..." name (and a U&'...' literal) after its U.
    const auto rest = std::string_view(sql).substr(start);
    if (rest.size() > 2 && (rest[0] == 'U' || rest[0] == 'u') && rest[1] == '&' && (rest[2] == '"' || rest[2] == '\'')) {
      auto close = rest.find(rest[2], 3);
      while (close + 1 < rest.size() && rest[close + 1] == rest[2]) close = rest.find(rest[2], close + 2);
      text = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    }
    if (text.starts_with("--") || text.starts_with("/*")) continue;  // a comment
    tokens.push_back({text, keyword_kind != 0});
  }
  return tokens;
}

// The name a token spells as the server reads it: unquoted names fold to
// lower case, quoted ones keep their case, and a U&"..." name is decoded (to
// ASCII: a name written with other characters matches none we look for).
// `next` and `after` are the tokens that follow, where a UESCAPE clause sits.
std::string spelled_name(std::string_view text, std::string_view next, std::string_view after) {
  const bool unicode = text.size() > 2 && (text[0] == 'U' || text[0] == 'u') && text[1] == '&' && text[2] == '"';
  if (!unicode && !text.starts_with('"')) return lower(text);
  text.remove_prefix(unicode ? 3 : 1);
  if (text.ends_with('"')) text.remove_suffix(1);
  char escape = '\\';
  if (unicode && lower(next) == "uescape" && after.size() == 3 && after[0] == '\'') escape = after[1];
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && i + 1 < text.size()) ++i;  // a doubled quote stands for one
    if (!unicode || text[i] != escape || i + 1 == text.size()) {
      name += text[i];
    } else if (text[i + 1] == escape) {
      name += text[++i];
    } else {
      const std::size_t digits = text[i + 1] == '+' ? 6 : 4;
      const std::size_t from = i + (digits == 6 ? 2 : 1);
      unsigned code = 0x80;
      if (from + digits <= text.size()) std::from_chars(text.data() + from, text.data() + from + digits, code, 16);
      name += code < 0x80 ? static_cast<char>(code) : '\x80';
      i = from + digits - 1;
    }
  }
  return name;
}

// Functions whose effects reach past the statement's transaction, which the
// rollback cannot undo: signalling other sessions, WAL and replication,
// backups and recovery, configuration reload and logs, index maintenance,
// advisory locks, notifications (from PostgreSQL 15's documentation of the
// system administration functions, of the statistics functions and of NOTIFY);
// and functions that run a text given to them as SQL, which would hide a name
// from this check. Sorted for the binary search.
constexpr auto outside_effects = std::to_array<std::string_view>({
    "brin_desummarize_range",
    "brin_summarize_new_values",
    "brin_summarize_range",
    "gin_clean_pending_list",
    "pg_advisory_lock",
    "pg_advisory_lock_shared",
    "pg_advisory_unlock",
    "pg_advisory_unlock_all",
    "pg_advisory_unlock_shared",
    "pg_advisory_xact_lock",
    "pg_advisory_xact_lock_shared",
    "pg_backup_start",
    "pg_backup_stop",
    "pg_cancel_backend",
    "pg_copy_logical_replication_slot",
    "pg_copy_physical_replication_slot",
    "pg_create_logical_replication_slot",
    "pg_create_physical_replication_slot",
    "pg_create_restore_point",
    "pg_drop_replication_slot",
    "pg_import_system_collations",
    "pg_log_backend_memory_contexts",
    "pg_logical_emit_message",
    "pg_logical_slot_get_binary_changes",
    "pg_logical_slot_get_changes",
    "pg_logical_slot_peek_binary_changes",
    "pg_logical_slot_peek_changes",
    "pg_notify",
    "pg_promote",
    "pg_reload_conf",
    "pg_replication_origin_advance",
    "pg_replication_origin_create",
    "pg_replication_origin_drop",
    "pg_replication_origin_session_reset",
    "pg_replication_origin_session_setup",
    "pg_replication_origin_xact_reset",
    "pg_replication_origin_xact_setup",
    "pg_replication_slot_advance",
    "pg_rotate_logfile",
    "pg_start_backup",
    "pg_stat_reset",
    "pg_stat_reset_replication_slot",
    "pg_stat_reset_shared",
    "pg_stat_reset_single_function_counters",
    "pg_stat_reset_single_table_counters",
    "pg_stat_reset_slru",
    "pg_stat_reset_subscription_stats",
    "pg_stop_backup",
    "pg_switch_wal",
    "pg_terminate_backend",
    "pg_try_advisory_lock",
    "pg_try_advisory_lock_shared",
    "pg_try_advisory_xact_lock",
    "pg_try_advisory_xact_lock_shared",
    "pg_wal_replay_pause",
    "pg_wal_replay_resume",
    "query_to_xml",
    "query_to_xml_and_xmlschema",
    "query_to_xmlschema",
    "ts_rewrite",
    "ts_stat",
});
static_assert(std::ranges::is_sorted(outside_effects));

// The parser splits without building a tree (deep expressions cost no stack);
// the scanner's tokens then tell a plain SELECT from SELECT INTO and from a
// statement that changes data in a WITH clause.
void check_statement(const std::string& sql) {
  if (sql.find('\0') != std::string::npos) {
    throw DataStoreValueError("The SQL statement holds a NUL byte. Remove it and retry.");
  }
  PgQuerySplitResult split = pg_query_split_with_parser(sql.c_str());
  const auto count = split.error ? 0 : split.n_stmts;
  const std::string parse_error = split.error ? split.error->message : "";
  pg_query_free_split_result(split);
  if (!parse_error.empty()) {
    throw DataStoreValueError(
        fmt::format("The SQL statement could not be parsed: {}. Fix the statement and retry.", parse_error));
  }
  if (count == 0) throw DataStoreValueError("The SQL statement is empty. Write one SELECT and retry.");
  if (count > 1) {
    throw DataStoreValueError("The SQL text holds more than one statement. Run one statement at a time and retry.");
  }

  const auto refuse = [](std::string_view why) {
    throw DataStoreValueError(fmt::format(
        "The SQL statement was refused: {}. Only reading statements run on this store; write one SELECT and retry.",
        why));
  };
  const auto tokens = scan(sql);
  std::size_t first = 0;
  while (first < tokens.size() && tokens[first].text == "(") ++first;
  static constexpr std::array<std::string_view, 4> queries = {"select", "with", "values", "table"};
  if (first == tokens.size() || !tokens[first].keyword ||
      std::find(queries.begin(), queries.end(), lower(tokens[first].text)) == queries.end()) {
    refuse("it is not a query");
  }
  static constexpr std::array<std::string_view, 4> changes = {"insert", "update", "delete", "merge"};
  for (std::size_t i = first; i < tokens.size(); ++i) {
    if (!tokens[i].keyword) {
      const auto token = [&](std::size_t at) { return at < tokens.size() ? tokens[at].text : std::string_view(); };
      const auto name = spelled_name(tokens[i].text, token(i + 1), token(i + 2));
      if (std::binary_search(outside_effects.begin(), outside_effects.end(), name)) {
        refuse(fmt::format("it calls {}, whose effects outlast the statement's transaction", name));
      }
      // The dblink extension's functions reach other servers and sessions
      // (its connections and running queries outlast the statement).
      if (name == "dblink" || name.starts_with("dblink_")) {
        refuse(fmt::format("it calls {}, which reaches outside the database", name));
      }
      continue;
    }
    const auto word = lower(tokens[i].text);
    if (word == "into") refuse("SELECT INTO creates a table");
    // A data-changing statement in a WITH clause opens its parentheses, and
    // the main statement after the clause follows its closing one.
    const bool after_paren = i > 0 && (tokens[i - 1].text == "(" || tokens[i - 1].text == ")");
    if (after_paren && std::find(changes.begin(), changes.end(), word) != changes.end()) {
      refuse("it changes data");
    }
  }
}

// ---- Parameters and values -----------------------------------------------

std::vector<std::optional<std::string>> parameter_texts(const Json& params) {
  std::vector<std::optional<std::string>> texts;
  if (params.is_null()) return texts;
  if (!params.is_array()) {
    throw DataStoreTypeError(fmt::format(
        "The SQL parameters must be a JSON array of $1, $2, ... values, got a JSON {}. Pass an array and retry.",
        params.type_name()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Json& value = params[i];
    switch (value.type()) {
      case Json::value_t::null: texts.emplace_back(std::nullopt); break;
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) {
          throw DataStoreTypeError(fmt::format("The SQL parameter ${} holds a NUL byte. Remove it and retry.", i + 1));
        }
        texts.emplace_back(text);
        break;
      }
      case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) {
          throw DataStoreTypeError(fmt::format("The SQL parameter ${} is not a finite number.", i + 1));
        }
        texts.emplace_back(fmt::format("{}", value.get<double>()));
        break;
      default: texts.emplace_back(value.dump()); break;  // booleans, integers, and arrays and objects as JSON
    }
  }
  return texts;
}

// Type OIDs of the built-in types that have a JSON form.
enum : Oid {
  BOOL_OID = 16,
  INT8_OID = 20,
  INT2_OID = 21,
  INT4_OID = 23,
  OID_OID = 26,
  JSON_OID = 114,
  FLOAT4_OID = 700,
  FLOAT8_OID = 701,
  JSONB_OID = 3802,
};

Json value_of(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return nullptr;
  const std::string_view text(PQgetvalue(result, row, column),
                              static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case BOOL_OID: return text == "t";
    case INT2_OID:
    case INT4_OID:
    case INT8_OID:
    case OID_OID: {
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc() && end == text.data() + text.size()) return number;
      break;
    }
    case FLOAT4_OID:
    case FLOAT8_OID: {
      // NaN and the infinities have no JSON form and stay text.
      double number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc() && end == text.data() + text.size() && std::isfinite(number)) return number;
      break;
    }
    case JSON_OID:
    case JSONB_OID: {
      if (json_deeper_than(text, json_depth_cap)) break;
      auto parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
      break;
    }
    default: break;
  }
  return std::string(text);
}

// The row and each value are counted against the byte cap (a value as the
// server's text) before they are built.
Json row_of(const PGresult* result, int row, ResultBudget& budget) {
  budget.count_row();
  Json values(Json::value_t::array);
  auto& items = values.get_ref<Json::array_t&>();
  items.reserve(static_cast<std::size_t>(PQnfields(result)));
  for (int i = 0; i < PQnfields(result); ++i) {
    budget.count_text(static_cast<std::size_t>(PQgetlength(result, row, i)));
    items.push_back(value_of(result, row, i));
  }
  return values;
}

// ---- The connection ------------------------------------------------------

struct ResultFree {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// `started` is when the statement was sent: a cancellation that comes sooner
// than the budget is not the budget's.
std::exception_ptr statement_error(const PGresult* result, std::chrono::milliseconds budget,
                                   Clock::time_point started) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const std::string_view code = state ? state : "";
  const std::string message = primary ? primary : PQresultErrorMessage(result);
  if (code == "57014" && Clock::now() - started >= budget) {
    return std::make_exception_ptr(DataStoreRuntimeError(fmt::format(
        "The SQL statement ran longer than the store's time budget of {} ms. Simplify the statement and retry.",
        budget.count())));
  }
  if (code == "57014") {
    return std::make_exception_ptr(DataStoreRuntimeError(fmt::format(
        "The SQL statement was cancelled on the PostgreSQL server before its time budget was spent, by another "
        "session or an administrator: {}",
        message)));
  }
  // 08P01 is the server's word for a parameter count that does not match the statement.
  const bool server_failed = code.starts_with("08") || code.starts_with("53") || code.starts_with("57") ||
                             code.starts_with("58");
  if (server_failed && code != "08P01") {
    return std::make_exception_ptr(
        DataStoreRuntimeError(fmt::format("The PostgreSQL server failed to run the statement: {}", message)));
  }
  return std::make_exception_ptr(
      DataStoreValueError(fmt::format("The SQL statement failed: {}. Fix the statement and retry.", message)));
}

// libpq's socket as an io_context's reactor sees it. Registering it costs
// system calls, so it stays registered from one statement to the next; it
// stays libpq's, so it is only ever released, never closed.
struct SocketWatch {
  std::optional<boost::asio::posix::stream_descriptor> socket;
  std::uint64_t armed = 0;  // which deadline is armed
  bool expired = false;     // the armed deadline passed

  void drop() noexcept {
    if (!socket) return;
    socket->release();
    socket.reset();
  }
};

// Drops the watches on an io_context's reactor when that context shuts down:
// a store may outlive the contexts it ran on.
class ContextWatch : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextWatch(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  void add(const std::shared_ptr<SocketWatch>& watch) {
    std::erase_if(watches_, [](const auto& weak) { return weak.expired(); });
    if (std::ranges::none_of(watches_, [&](const auto& weak) { return weak.lock() == watch; })) {
      watches_.push_back(watch);
    }
  }

 private:
  void shutdown() override {
    for (const auto& weak : watches_) {
      if (const auto watch = weak.lock()) watch->drop();
    }
    watches_.clear();
  }

  std::vector<std::weak_ptr<SocketWatch>> watches_;
};

// One timer for all the waits before a deadline: when it passes, the wait at
// hand ends and none starts after it.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, const std::shared_ptr<SocketWatch>& watch,
           Clock::time_point at)
      : timer_(executor, at) {
    const auto armed = ++watch->armed;
    watch->expired = false;
    timer_.async_wait([weak = std::weak_ptr(watch), armed](boost::system::error_code error) {
      const auto watch = weak.lock();
      if (error || !watch || watch->armed != armed) return;
      watch->expired = true;
      if (watch->socket) watch->socket->cancel();
    });
  }

 private:
  boost::asio::steady_timer timer_;
};

// The store's own commands go as text with every statement. Prepared once
// per session, they would be cheaper for the server, but a function the
// statement calls can drop a prepared statement and prepare its own under
// the same name, and the store would then run that in place of its check.
constexpr const char* begin_command = "BEGIN READ ONLY";
// Gives a new session (and one DISCARD ALL reset) the store's settings, in a
// batch of its own, so that no statement's rollback undoes them: the time
// budget ($1), the settings that change how the server reads a statement's
// text, so that it reads it as the check did, and a fresh seed ($2).
constexpr const char* setup_command =
    "SELECT pg_catalog.set_config('statement_timeout', $1, false), "
    "pg_catalog.set_config('standard_conforming_strings', 'on', false), "
    "pg_catalog.set_config('client_encoding', 'UTF8', false), pg_catalog.setseed($2)";
// Has the server end a running statement soon after its client is gone, so
// that closing the connection stops a statement the store gives up on, with
// no cancel request (libpq's blocks). A batch of its own: a server before
// 14, or one that cannot see a closed socket, refuses the setting, and then
// the statement runs until its budget.
constexpr const char* client_check_command =
    "SELECT pg_catalog.set_config('client_connection_check_interval', '100', false)";
// Runs after the statement, inside its transaction. A read-only transaction
// still lets some functions write (large objects, for one), and a write shows
// as a transaction id. Session state outlives the rollback: advisory locks
// are released here, and prepared statements (a function may make one) after
// the rollback. random()'s seed too is the session's, and setseed() (or the
// seed setting) would make the next statement's numbers known: a fresh seed
// ($1) replaces it.
constexpr const char* check_command =
    "SELECT pg_catalog.pg_current_xact_id_if_assigned(), pg_catalog.pg_advisory_unlock_all(), "
    "pg_catalog.setseed($1)";
constexpr const char* rollback_command = "ROLLBACK";
constexpr const char* deallocate_command = "DEALLOCATE ALL";
constexpr const char* discard_command = "DISCARD ALL";  // after a failure: the whole session

}  // namespace

struct PostgresDataStore::Connection {
  // The connection string's settings; any value may be secret.
  std::vector<std::string> keywords;
  std::vector<vexl_core::Secret> values;
  vexl_core::Secret password;  // scrubbed from libpq's messages
  PGconn* conn = nullptr;
  std::shared_ptr<SocketWatch> watch = std::make_shared<SocketWatch>();
  std::string budget;  // the time budget in ms, as the setup's parameter
  // Seeds for random() that no statement can know (its numbers are never
  // shown), from 256 bits of the system's randomness.
  std::mt19937_64 seeds = [] {
    std::random_device source;
    std::seed_seq sequence{source(), source(), source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(sequence);
  }();
  // The last statement that passed the check: the check reads only the text,
  // and an application tends to run one statement with new parameters.
  std::optional<std::string> checked;
  vexl_core::AsyncLock lock;

  ~Connection() { close(); }

  // A fresh seed, as setseed() takes it.
  std::string fresh_seed() { return fmt::format("{}", static_cast<double>(seeds() >> 11) * 0x1p-53); }

  // Never waits: libpq's goodbye goes out only as far as the socket takes
  // it, and the server ends a statement still running on its own (see
  // client_check_command).
  void close() noexcept {
    watch->drop();
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  std::string libpq_message() const {
    std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
    return vexl_core::redact(std::move(message), std::span(&password, 1));
  }

  [[noreturn]] void lost(std::string_view during) {
    auto message = fmt::format("The PostgreSQL connection failed {}: {}", during, libpq_message());
    close();
    throw DataStoreRuntimeError(std::move(message));
  }

  [[noreturn]] void timed_out() {
    close();
    throw DataStoreRuntimeError("The PostgreSQL server did not answer in time; the connection was closed.");
  }

  Deadline deadline(const boost::asio::any_io_executor& executor, Clock::time_point at) const {
    return Deadline(executor, watch, at);
  }

  // Waits until libpq's socket can be read (or written), at most until the
  // armed deadline.
  vexl_core::awaitable<void> wait(bool write) {
    const int fd = PQsocket(conn);
    if (fd < 0) lost("while waiting for the server");
    if (watch->expired) timed_out();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto& socket = watch->socket;
    if (!socket || socket->native_handle() != fd || &socket->get_executor().context() != &executor.context()) {
      watch->drop();
      socket.emplace(executor, fd);
      boost::asio::use_service<ContextWatch>(executor.context()).add(watch);
    }
    const auto type = write ? boost::asio::posix::stream_descriptor::wait_write
                            : boost::asio::posix::stream_descriptor::wait_read;
    const auto [error] = co_await socket->async_wait(type, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error && watch->expired) timed_out();
    if (error) throw boost::system::system_error(error);  // cancelled
  }

  vexl_core::awaitable<void> open(std::chrono::milliseconds timeout) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto within = deadline(executor, Clock::now() + timeout);
    std::vector<const char*> keys, vals;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      keys.push_back(keywords[i].c_str());
      vals.push_back(values[i].reveal().c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    conn = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!conn || PQstatus(conn) == CONNECTION_BAD) lost("to open");
    for (auto poll = PGRES_POLLING_WRITING; poll != PGRES_POLLING_OK;) {
      if (poll == PGRES_POLLING_FAILED) lost("to open");
      co_await wait(poll == PGRES_POLLING_WRITING);
      watch->drop();  // libpq may close the socket and open another under the same number
      poll = PQconnectPoll(conn);
    }
    // A statement goes out as one batch of commands: one round trip.
    if (PQsetnonblocking(conn, 1) != 0 || !PQenterPipelineMode(conn)) lost("to open");
    const char* superuser = PQparameterStatus(conn, "is_superuser");
    if (superuser && std::string_view(superuser) == "on") {
      close();
      throw DataStoreValueError(
          "The PostgreSQL role is a superuser, which can run programs and read files even in a read-only "
          "transaction. Connect as a role that may only read and retry.");
    }
    set_up();
    co_await flush();
    co_await set_up_done();
  }

  // Queues the session's setup, in batches of their own.
  void set_up() {
    const auto seed = fresh_seed();
    send(setup_command, {budget.c_str(), seed.c_str()});
    sync();
    send(client_check_command);
    sync();
  }

  vexl_core::awaitable<void> set_up_done() {
    co_await ran(setup_command);
    co_await synced();
    // The client check's answer: an older server's refusal fails nothing.
    while (const auto answer = co_await next_result()) {
    }
    co_await synced();
  }

  vexl_core::awaitable<void> flush() {
    for (int pending = PQflush(conn); pending != 0; pending = PQflush(conn)) {
      if (pending < 0) lost("while sending");
      co_await wait(true);
      if (!PQconsumeInput(conn)) lost("while sending");
    }
  }

  // Reads until libpq holds the next result whole.
  vexl_core::awaitable<void> receive() {
    while (PQisBusy(conn)) {
      co_await wait(false);
      if (!PQconsumeInput(conn)) lost("while reading");
    }
  }

  // The next result of the running command, or null when it has no more.
  vexl_core::awaitable<Result> next_result() {
    if (PQisBusy(conn)) co_await receive();
    co_return Result(PQgetResult(conn));
  }

  // Queues one command of the batch.
  void send(const char* text, const std::vector<const char*>& params = {}) {
    if (!PQsendQueryParams(conn, text, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr,
                           0)) {
      lost("while sending");
    }
  }

  void send(const std::string& text, const std::vector<const char*>& params = {}) { send(text.c_str(), params); }

  // Ends the batch: an error skips the rest of it. (PQpipelineSync sends.)
  void sync() {
    if (!PQpipelineSync(conn)) lost("while sending");
  }

  // Reads the end of a batch.
  vexl_core::awaitable<void> synced() {
    auto result = co_await next_result();
    if (!result || PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
      close();
      throw DataStoreRuntimeError("The PostgreSQL server's answers came out of step; the connection was closed.");
    }
  }

  // Reads the results of a command of our own (no outside text), which must
  // not fail; whether it ran (an earlier error in the batch skips it).
  vexl_core::awaitable<bool> ran(std::string_view text) {
    std::exception_ptr failure;
    bool skipped = false;
    while (auto result = co_await next_result()) {
      skipped = PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED;
      if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR && !failure) failure = refused(text, result.get());
    }
    if (failure) std::rethrow_exception(failure);
    co_return !skipped;
  }

  static std::exception_ptr refused(std::string_view text, const PGresult* result) {
    return std::make_exception_ptr(
        DataStoreRuntimeError(fmt::format("The PostgreSQL server refused '{}': {}", text, PQresultErrorMessage(result))));
  }
};

PostgresDataStore::PostgresDataStore(vexl_core::Secret connection_string, PostgresDataStoreOptions options)
    : options_(options), connection_(std::make_unique<Connection>()) {
  check_row_cap(options_.row_cap);
  check_byte_cap(options_.byte_cap);
  // The server counts both in ms, in 32 bits.
  constexpr auto longest = std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max());
  for (const auto timeout : {options_.time_budget, options_.connect_timeout}) {
    if (timeout < std::chrono::milliseconds(1) || timeout > longest) {
      throw DataStoreValueError(fmt::format(
          "The time budget and the connect timeout must be between 1 and {} ms, got {} ms.", longest.count(),
          timeout.count()));
    }
  }
  if (connection_string.empty()) {
    throw DataStoreValueError("The PostgreSQL connection string is empty. Pass one and retry.");
  }
  // libpq's own message quotes the text, which may hold the password.
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(connection_string.reveal().c_str(), &error);
  PQfreemem(error);
  if (!parsed) throw DataStoreValueError("The PostgreSQL connection string is malformed. Check it and retry.");
  auto& c = *connection_;
  c.budget = std::to_string(options_.time_budget.count());
  std::string sslmode;
  for (auto* option = parsed; option->keyword; ++option) {
    if (!option->val) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") c.password = vexl_core::Secret(option->val);
    if (keyword == "sslmode") sslmode = option->val;
    c.keywords.emplace_back(keyword);
    c.values.emplace_back(option->val);
  }
  PQconninfoFree(parsed);
  if (sslmode.empty()) sslmode = vexl_core::environment_variable("PGSSLMODE").value_or("");
  // libpq's default ("prefer") and these modes use TLS without checking
  // whose certificate it is.
  if (sslmode == "allow" || sslmode == "prefer" || sslmode == "require") {
    throw DataStoreValueError(fmt::format(
        "The PostgreSQL sslmode '{}' uses TLS without verifying the server. Use sslmode=verify-full (or "
        "verify-ca), or sslmode=disable on a trusted network, and retry.",
        sslmode));
  }
  if (sslmode.empty()) {
    c.keywords.emplace_back("sslmode");
    c.values.emplace_back("verify-full");
  }
}

PostgresDataStore::~PostgresDataStore() = default;

vexl_core::awaitable<DataFrame> PostgresDataStore::query(std::string sql, nlohmann::ordered_json params,
                                                         std::optional<std::int64_t> max_rows) {
  ResultBudget budget(max_rows, options_.row_cap, options_.byte_cap);
  const auto texts = parameter_texts(params);
  auto& c = *connection_;
  if (sql != c.checked) {
    check_statement(sql);
    c.checked = sql;
  }
  std::vector<const char*> values;
  values.reserve(texts.size());
  for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);

  auto guard = co_await c.lock.scoped();
  DataFrame frame;
  std::exception_ptr failure;  // the statement's own, raised once the transaction has ended
  // Cancelled, failed or destroyed half-way, the connection's state is
  // unknown: it is closed, and the next query opens a new one.
  struct CloseUnlessEnded {
    Connection& c;
    bool ended = false;
    ~CloseUnlessEnded() {
      if (!ended) c.close();
    }
  } closer{c};
  {
    if (c.conn && PQstatus(c.conn) != CONNECTION_OK) c.close();
    if (!c.conn) co_await c.open(options_.connect_timeout);
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto started = Clock::now();
    const auto within = c.deadline(executor, started + options_.time_budget + answer_grace);
    // One batch, one round trip: the statement's commands and the rollback.
    // When the server fails the statement, it skips the rest of the batch,
    // and a second batch ends the transaction and resets the session.
    // Through a cursor, so the server computes only the rows fetched: the
    // cursor's statement is the checked one, with its parameters bound.
    const auto declare = "DECLARE vexl_rows NO SCROLL CURSOR FOR " + sql;
    // FETCH counts in 32 bits: past that it fetches all, and reading stops
    // at the limit.
    const bool all = max_rows.value_or(options_.row_cap) >= std::numeric_limits<std::int32_t>::max();
    const auto fetch =
        all ? std::string("FETCH FORWARD ALL FROM vexl_rows")
            : fmt::format("FETCH FORWARD {} FROM vexl_rows", budget.fetch_limit());
    const auto seed = c.fresh_seed();
    c.send(begin_command);
    c.send(declare, values);
    c.send(fetch);
    c.send(check_command, {seed.c_str()});
    c.send(rollback_command);
    c.send(deallocate_command);
    c.sync();
    co_await c.flush();

    co_await c.ran(begin_command);
    while (auto result = co_await c.next_result()) {
      if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR && !failure) {
        failure = statement_error(result.get(), options_.time_budget, started);
      }
    }
    // One row at a time, so that libpq holds no more than the row at hand
    // (after a failure the fetch is skipped). Rows that arrived together are
    // taken without waiting.
    if (!failure && !PQsetSingleRowMode(c.conn)) c.lost("while reading");
    bool described = false;
    for (;;) {
      if (PQisBusy(c.conn)) co_await c.receive();
      const Result result(PQgetResult(c.conn));
      if (!result) break;
      const auto* rows = result.get();
      const auto status = PQresultStatus(rows);
      if (status == PGRES_FATAL_ERROR && !failure) failure = statement_error(rows, options_.time_budget, started);
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) continue;
      if (!std::exchange(described, true)) {
        for (int i = 0; i < PQnfields(rows); ++i) frame.columns.emplace_back(PQfname(rows, i));
      }
      if (failure) continue;
      // Past a cap the store gives up on the statement: its error leaves
      // here, and the connection is closed, which also gives back libpq's
      // buffer (it grows to the widest row).
      for (int r = 0; r < PQntuples(rows) && !budget.complete(frame.rows.size()); ++r) {
        frame.rows.push_back(row_of(rows, r, budget));
      }
      budget.complete(frame.rows.size());
    }
    while (auto result = co_await c.next_result()) {
      const auto* state = result.get();
      if (PQresultStatus(state) == PGRES_FATAL_ERROR && !failure) failure = c.refused(check_command, state);
      if (PQresultStatus(state) == PGRES_TUPLES_OK && !PQgetisnull(state, 0, 0) && !failure) {
        failure = std::make_exception_ptr(DataStoreValueError(
            "The SQL statement was refused: it made the server assign a transaction id, as a write does, and was "
            "rolled back. Only reading statements run on this store; write one SELECT and retry."));
      }
    }
    const bool ended = co_await c.ran(rollback_command);
    co_await c.ran(deallocate_command);
    co_await c.synced();
    if (!ended) {
      c.send(rollback_command);
      c.send(discard_command);
      c.sync();
      c.set_up();
      co_await c.flush();
      co_await c.ran(rollback_command);
      co_await c.ran(discard_command);
      co_await c.synced();
      co_await c.set_up_done();
    }
    closer.ended = true;
  }
  if (failure) std::rethrow_exception(failure);
  co_return frame;
}

}  // namespace vexl_datastore
