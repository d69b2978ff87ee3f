#pragma once
// Component loggers. Messages are fmt patterns known at compile time, so a
// caller's text is always an argument: `logger.warning("{}", text)`.
// Structured fields ride along as a JSON object. A message below the enabled
// level is not formatted at all.
//
// Names: a component logs under its class name alone ("VectorRetriever": no
// namespace, enclosing class or template arguments; `logger_for` in
// component.hpp); code outside a component logs under its module's dotted
// path ("vexl_retrieval.schema.media_utils").
//
// Loggers may be used from several threads at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexl_core {

enum class LogLevel { debug, info, warning, error };

// Structured fields of one record.
struct LogFields {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
};

struct LogRecord {
  std::string logger = {};
  LogLevel level = {};
  std::string message = {};
  nlohmann::ordered_json fields = {};
};

class Logger {
 public:
  explicit Logger(std::string name);

  const std::string& name() const noexcept { return name_; }

  template <class... Args>
  void debug(fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::debug)) log(LogLevel::debug, fmt::format(pattern, std::forward<Args>(args)...));
  }
  template <class... Args>
  void info(fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::info)) log(LogLevel::info, fmt::format(pattern, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::warning)) log(LogLevel::warning, fmt::format(pattern, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::error)) log(LogLevel::error, fmt::format(pattern, std::forward<Args>(args)...));
  }
  template <class... Args>
  void debug(LogFields fields, fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::debug)) log(LogLevel::debug, fmt::format(pattern, std::forward<Args>(args)...), std::move(fields));
  }
  template <class... Args>
  void info(LogFields fields, fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::info)) log(LogLevel::info, fmt::format(pattern, std::forward<Args>(args)...), std::move(fields));
  }
  template <class... Args>
  void warning(LogFields fields, fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::warning)) log(LogLevel::warning, fmt::format(pattern, std::forward<Args>(args)...), std::move(fields));
  }
  template <class... Args>
  void error(LogFields fields, fmt::format_string<Args...> pattern, Args&&... args) const {
    if (enabled(LogLevel::error)) log(LogLevel::error, fmt::format(pattern, std::forward<Args>(args)...), std::move(fields));
  }

  // Whether a message at `level` goes anywhere (the sink or a capture).
  bool enabled(LogLevel level) const noexcept;

  // Writes one finished message.
  void log(LogLevel level, std::string message, LogFields fields = {}) const;

 private:
  std::string name_;
  std::shared_ptr<void> sink_;  // the spdlog logger, kept out of this header
};

class LoggerManager {
 public:
  LoggerManager() = default;
  Logger get_logger(std::string_view name) const;
};

// Records every log line (all levels) while it lives; for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<LogRecord> records(LogLevel level) const;
  void clear();

 struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexl_core
