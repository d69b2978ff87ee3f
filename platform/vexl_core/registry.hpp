#pragma once
// A process-wide, by-name table of factories or strategies (embedding
// providers, fusion strategies, ...). Names are exact and kept in the order
// they were added. Fill it at start-up, before the components that read it
// run: it has no lock. Hold one behind a function-local static, so it is ready
// during other static initialisers too.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vexl_core/exceptions.hpp"

namespace vexl_core {

// `Error` is raised for a duplicate or unknown name; it takes a message.
template <class Value, class Error = ValueError>
class Registry {
 public:
  using Entry = std::pair<std::string, Value>;

  // `what` names one entry in messages ("embedding provider").
  explicit Registry(std::string what, std::initializer_list<Entry> entries = {})
      : what_(std::move(what)), entries_(entries) {}

  // Refuses a name already taken unless `overwrite`, which keeps its place.
  void add(std::string name, Value value, bool overwrite = false) {
    if (auto* entry = find_entry(name)) {
      if (!overwrite) {
        throw Error(fmt::format(
            "The {} '{}' is already registered. Use another name or ask to overwrite it, then retry.", what_,
            name));
      }
      entry->second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(name), std::move(value));
  }

  // Null when `name` is not registered.
  const Value* find(std::string_view name) const noexcept {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Raises `Error` naming the registered entries when `name` is not one.
  const Value& get(std::string_view name) const {
    if (const auto* value = find(name)) return *value;
    throw Error(fmt::format("Unknown {} '{}'. Use one of: {}, and retry.", what_, name, fmt::join(names(), ", ")));
  }

  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  // True when `name` was registered.
  bool erase(std::string_view name) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  Entry* find_entry(std::string_view name) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    return it == entries_.end() ? nullptr : &*it;
  }

  std::string what_;
  std::vector<Entry> entries_;  // a handful of names: a scan beats a map
};

}  // namespace vexl_core
