#pragma once
// A by-name registry of invoker factories, one per kind of invoker
// (embedding, decisions model, ...). Names are exact. Registering happens at
// start-up, before invokers are built; the registry has no lock.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {

template <class Factory>
class ProviderRegistry {
 public:
  // `kind` names the invokers in messages ("embedding").
  explicit ProviderRegistry(std::string kind) : kind_(std::move(kind)) {}

  // Raises `InvokerValueError` when `name` is taken, unless `overwrite`.
  void add(std::string name, Factory factory, bool overwrite = false) {
    if (!overwrite && factories_.count(name)) {
      throw InvokerValueError(fmt::format(
          "The {} provider '{}' is already registered. Use another name or ask to overwrite it, then retry.",
          kind_, name));
    }
    factories_.insert_or_assign(std::move(name), std::move(factory));
  }

  // Raises `InvokerValueError` naming the known providers when `name` is not one.
  const Factory& get(std::string_view name) const {
    if (auto found = factories_.find(name); found != factories_.end()) return found->second;
    throw InvokerValueError(fmt::format("Unknown {} provider '{}'. Use one of: {}, and retry.", kind_, name,
                                        fmt::join(names(), ", ")));
  }

  bool contains(std::string_view name) const { return factories_.find(name) != factories_.end(); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : factories_) out.push_back(entry.first);
    return out;
  }

 private:
  std::string kind_;
  std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace vexl_inference
