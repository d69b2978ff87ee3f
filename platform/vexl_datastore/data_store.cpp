/*
 * Maps capability kinds to printed names and keeps a store's three capability slots. Each accessor
 * returns the registered object or throws NotSupportedException naming the store's class. Each
 * register_capability overload fills its slot and adds the kind to the ordered list, at most once.
 * The default SQL query throws the same way, so a store without SQL needs no override.
 */
#include "vexl_datastore/data_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vexl_datastore/exceptions.hpp"

namespace vexl_datastore {

std::string_view to_string(CapabilityType type) noexcept {
  switch (type) {
    case CapabilityType::VECTOR: return "vector";
    case CapabilityType::FULLTEXT: return "fulltext";
    case CapabilityType::HYBRID: return "hybrid";
  }
  // Reached only for a value outside the three enumerators, e.g. one cast from an integer, which
  // then prints as "vector".
  return "vector";
}

std::string repr(CapabilityType type) {
  std::string_view name = type == CapabilityType::VECTOR     ? "VECTOR"
                          : type == CapabilityType::FULLTEXT ? "FULLTEXT"
                                                             : "HYBRID";
  return fmt::format("<CapabilityType.{}: '{}'>", name, to_string(type));
}

bool RegisteredCapabilities::contains(CapabilityType type) const noexcept {
  return std::find(members_.begin(), members_.end(), type) != members_.end();
}

void RegisteredCapabilities::add(CapabilityType type) {
  // Registering a kind again replaces the object but keeps the kind's first position, so the
  // printed order stays the order of first registration.
  if (!contains(type)) members_.push_back(type);
}

std::string RegisteredCapabilities::to_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i) out += ", ";
    out += repr(members_[i]);
  }
  return out + "]";
}

VectorCapability& BaseDataStore::vector() const {
  if (!vector_) throw NotSupportedException("Vector search", class_name());
  return *vector_;
}

FulltextCapability& BaseDataStore::fulltext() const {
  if (!fulltext_) throw NotSupportedException("Fulltext search", class_name());
  return *fulltext_;
}

HybridCapability& BaseDataStore::hybrid() const {
  if (!hybrid_) throw NotSupportedException("Hybrid search", class_name());
  return *hybrid_;
}

vexl_core::awaitable<DataFrame> BaseDataStore::query(std::string, nlohmann::ordered_json, std::optional<std::int64_t>) {
  throw NotSupportedException("SQL query", class_name());
  // Never reached; it is what makes this body a coroutine returning the awaitable type.
  co_return DataFrame{};
}

void BaseDataStore::register_capability(std::shared_ptr<VectorCapability> capability) {
  // A null pointer is refused before anything changes, so the slot and the registered list stay as
  // they were.
  if (!capability) throw DataStoreValueError("A capability to register is missing. Pass a capability object and retry.");
  vector_ = std::move(capability);
  registered_.add(CapabilityType::VECTOR);
}

void BaseDataStore::register_capability(std::shared_ptr<FulltextCapability> capability) {
  if (!capability) throw DataStoreValueError("A capability to register is missing. Pass a capability object and retry.");
  fulltext_ = std::move(capability);
  registered_.add(CapabilityType::FULLTEXT);
}

void BaseDataStore::register_capability(std::shared_ptr<HybridCapability> capability) {
  if (!capability) throw DataStoreValueError("A capability to register is missing. Pass a capability object and retry.");
  hybrid_ = std::move(capability);
  registered_.add(CapabilityType::HYBRID);
}

}  // namespace vexl_datastore
