#pragma once
// Data stores and their search capabilities.
//
// A store registers the capabilities it offers (vector, fulltext, hybrid
// search); retrievers test `registered_capabilities()` and search through
// `vector()`, `fulltext()` or `hybrid()`. Every search is a coroutine that
// takes the query, an optional filter, optional query options (none: the
// store's default) and further store-specific keywords.
//
// `registered_capabilities()` prints, for messages, as the list of its
// members in registration order:
//   [<CapabilityType.VECTOR: 'vector'>, <CapabilityType.FULLTEXT: 'fulltext'>]

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_datastore/data_frame.hpp"
#include "vexl_datastore/filters.hpp"
#include "vexl_inference/em_invoker.hpp"

namespace vexl_datastore {

enum class CapabilityType { VECTOR, FULLTEXT, HYBRID };

// "vector", "fulltext", "hybrid".
std::string_view to_string(CapabilityType type) noexcept;
// "<CapabilityType.VECTOR: 'vector'>".
std::string repr(CapabilityType type);

// The capabilities a store has registered, in registration order.
class RegisteredCapabilities {
 public:
  bool contains(CapabilityType type) const noexcept;
  const std::vector<CapabilityType>& members() const noexcept { return members_; }
  void add(CapabilityType type);
  // The printed list, e.g. "[<CapabilityType.VECTOR: 'vector'>]"; "[]" when empty.
  std::string to_string() const;

 private:
  std::vector<CapabilityType> members_;
};

using SearchResult = std::vector<vexl_core::Chunk>;

class VectorCapability {
 public:
  virtual ~VectorCapability() = default;
  // Similarity search by the embedding of `query`.
  virtual vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                                      std::optional<QueryOptions> options,
                                                      vexl_core::Kwargs kwargs = vexl_core::Kwargs::object()) = 0;
  // Similarity search by a vector the caller embedded.
  virtual vexl_core::awaitable<SearchResult> retrieve_by_vector(
      vexl_inference::Vector vector, std::optional<Filter> filters, std::optional<QueryOptions> options,
      vexl_core::Kwargs kwargs = vexl_core::Kwargs::object()) = 0;
  // The store's embedding invoker, or null when it has none.
  virtual std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker() const { return nullptr; }
};

class FulltextCapability {
 public:
  virtual ~FulltextCapability() = default;
  // Search by the words of `query`. Without a query the filter alone selects:
  // every match comes back, unless the options set a limit.
  virtual vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                                      std::optional<QueryOptions> options,
                                                      vexl_core::Kwargs kwargs = vexl_core::Kwargs::object()) = 0;
};

class HybridCapability {
 public:
  virtual ~HybridCapability() = default;
  // Vector and fulltext search combined as the store is configured.
  virtual vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                                      std::optional<QueryOptions> options,
                                                      vexl_core::Kwargs kwargs = vexl_core::Kwargs::object()) = 0;
};

class BaseDataStore {
 public:
  virtual ~BaseDataStore() = default;
  BaseDataStore(const BaseDataStore&) = delete;
  BaseDataStore& operator=(const BaseDataStore&) = delete;

  const RegisteredCapabilities& registered_capabilities() const noexcept { return registered_; }

  // The registered capability; `NotSupportedException` when it is not.
  VectorCapability& vector() const;
  FulltextCapability& fulltext() const;
  HybridCapability& hybrid() const;

  // Runs one SQL statement. `params` binds the statement's parameters (null:
  // none); `max_rows` returns at most that many rows (none: all, up to the
  // store's row cap). A refused or failing statement raises
  // `DataStoreValueError`, a spent budget or a lost connection
  // `DataStoreRuntimeError`, malformed `params` or `max_rows`
  // `DataStoreTypeError`. Stores without SQL raise `NotSupportedException`.
  virtual vexl_core::awaitable<DataFrame> query(std::string sql, nlohmann::ordered_json params,
                                                std::optional<std::int64_t> max_rows);

  // The store's class name, for messages ("InMemoryDataStore").
  virtual std::string class_name() const { return "BaseDataStore"; }

 protected:
  BaseDataStore() = default;

  // Registers (or replaces) a capability.
  void register_capability(std::shared_ptr<VectorCapability> capability);
  void register_capability(std::shared_ptr<FulltextCapability> capability);
  void register_capability(std::shared_ptr<HybridCapability> capability);

 private:
  RegisteredCapabilities registered_;
  std::shared_ptr<VectorCapability> vector_;
  std::shared_ptr<FulltextCapability> fulltext_;
  std::shared_ptr<HybridCapability> hybrid_;
};

}  // namespace vexl_datastore
