#pragma once
// A data store for tests: records every search it receives and answers with
// a scripted function, or fails with a scripted error, optionally after a
// scripted wait on an Asio timer (so tests can see searches overlap).

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_datastore/data_store.hpp"

namespace vexl_datastore {

struct RecordedSearch {
  CapabilityType capability = CapabilityType::VECTOR;
  std::string operation = {};  // "retrieve" or "retrieve_by_vector"
  std::optional<std::string> query = {};
  std::optional<vexl_inference::Vector> vector = {};
  std::optional<Filter> filters = {};
  std::optional<QueryOptions> options = {};
  vexl_core::Kwargs kwargs = {};
};

class RecordingDataStore : public BaseDataStore {
 public:
  // Registers the given capabilities, in order; the vector capability
  // reports `em_invoker` as its embedding invoker.
  explicit RecordingDataStore(
      std::vector<CapabilityType> capabilities = {CapabilityType::VECTOR, CapabilityType::FULLTEXT,
                                                  CapabilityType::HYBRID},
      std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker = nullptr);

  // Every search, in call order.
  std::vector<RecordedSearch> searches;
  // Gives the result of a search; by default one chunk whose id and content
  // are the query ("<none>" without one) and whose score is 1.0.
  std::function<SearchResult(const RecordedSearch&)> answer = {};
  // Raised by every search (after it is recorded and has waited) when set.
  std::exception_ptr failure;
  // How long a search waits before it answers; no wait when unset.
  std::function<std::chrono::milliseconds(const RecordedSearch&)> delay = {};

  // Searches started and not yet ended, the most at one time, and those
  // ended (answered, failed or cancelled).
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t finished = 0;

  std::string class_name() const override { return "RecordingDataStore"; }

  // Records `search`, waits, and answers it; used by the capabilities.
  vexl_core::awaitable<SearchResult> serve(RecordedSearch search);

 private:
  std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker_;
};

}  // namespace vexl_datastore
