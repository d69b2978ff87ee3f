/*
 * Wraps one shared spdlog logger per name and adds test captures. log writes to the spdlog sink
 * when its level allows, then copies the record into each live LogCapture. Each capture's State
 * sits in a global list of weak pointers from the capture's construction to its destruction.
 * capture_count lets calls skip that list's lock while no capture exists.
 */
#include "vexl_core/logging.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vexl_core {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

namespace {

// Live captures; read without the mutex on every log call.
std::atomic<int> capture_count{0};

std::mutex& capture_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::weak_ptr<LogCapture::State>>& captures() {
  static std::vector<std::weak_ptr<LogCapture::State>> list;
  return list;
}

// The lock makes get-or-create one step, so two threads asking for the same new name share one
// logger.
std::shared_ptr<spdlog::logger> spdlog_logger(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::stderr_color_mt(name);
  // A new logger takes the current global level; under spdlog's default of info, debug lines reach
  // only captures.
  created->set_level(spdlog::get_level());
  return created;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)), sink_(spdlog_logger(name_)) {}

// While any capture lives this is true at every level, so the message is formatted for the capture
// even when the sink drops it.
bool Logger::enabled(LogLevel level) const noexcept {
  return capture_count.load(std::memory_order_relaxed) > 0 ||
         static_cast<spdlog::logger*>(sink_.get())->should_log(to_spdlog(level));
}

void Logger::log(LogLevel level, std::string message, LogFields fields) const {
  auto* sink = static_cast<spdlog::logger*>(sink_.get());
  if (sink->should_log(to_spdlog(level))) {
    if (fields.value.empty()) {
      // Passing the text as an argument keeps braces in it literal.
      sink->log(to_spdlog(level), "{}", message);
    } else {
      sink->log(to_spdlog(level), "{} {}", message, fields.value.dump());
    }
  }
  if (capture_count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(capture_mutex());
  for (auto& weak : captures()) {
    if (auto state = weak.lock()) {
      std::lock_guard state_lock(state->mutex);
      state->records.push_back({name_, level, message, fields.value});
    }
  }
}

Logger LoggerManager::get_logger(std::string_view name) const { return Logger(std::string(name)); }

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(capture_mutex());
  captures().push_back(state_);
  capture_count.fetch_add(1, std::memory_order_relaxed);
}

// Also drops any entries whose state has already expired.
LogCapture::~LogCapture() {
  std::lock_guard lock(capture_mutex());
  auto& list = captures();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& weak) { return weak.expired() || weak.lock() == state_; }),
             list.end());
  capture_count.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<LogRecord> LogCapture::records(LogLevel level) const {
  auto all = records();
  // Keeps only exact matches, so records(warning) leaves out error records.
  std::erase_if(all, [level](const LogRecord& r) { return r.level != level; });
  return all;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace vexl_core
