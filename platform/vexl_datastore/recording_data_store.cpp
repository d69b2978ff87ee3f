/*
 * Gives a test data store capability objects that turn each retrieve call into a RecordedSearch
 * and hand it to the store's serve. serve records the search, counts it as in flight, waits the
 * scripted delay, and then fails, answers with the scripted function, or returns one default
 * chunk. The capabilities keep a plain reference back to the store, so they must not be used after
 * the store is destroyed. The constructor registers one capability object for each type it is
 * given.
 */
#include "vexl_datastore/recording_data_store.hpp"

#include "vexl_datastore/scripted_call.hpp"

namespace vexl_datastore {

namespace {

// The two retrieve forms differ only in which of query or vector is filled in the record.
// em_invoker returns the invoker the store was built with, which is null when none was passed.
class RecordingVector : public VectorCapability {
 public:
  RecordingVector(RecordingDataStore& store, std::shared_ptr<vexl_inference::BaseEMInvoker> invoker)
      : store_(store), invoker_(std::move(invoker)) {}

  vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                              std::optional<QueryOptions> options, vexl_core::Kwargs kwargs) override {
    RecordedSearch search{CapabilityType::VECTOR, "retrieve", std::move(query), std::nullopt, std::move(filters),
                          std::move(options), std::move(kwargs)};
    co_return co_await store_.serve(std::move(search));
  }

  vexl_core::awaitable<SearchResult> retrieve_by_vector(vexl_inference::Vector vector, std::optional<Filter> filters,
                                                        std::optional<QueryOptions> options,
                                                        vexl_core::Kwargs kwargs) override {
    RecordedSearch search{CapabilityType::VECTOR, "retrieve_by_vector", std::nullopt, std::move(vector),
                          std::move(filters), std::move(options), std::move(kwargs)};
    co_return co_await store_.serve(std::move(search));
  }

  std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker() const override { return invoker_; }

 private:
  RecordingDataStore& store_;
  std::shared_ptr<vexl_inference::BaseEMInvoker> invoker_;
};

// One template serves both fulltext and hybrid. Type is stamped on each record so tests can tell
// which capability was called, and only the text retrieve form exists here.
template <class Capability, CapabilityType Type>
class RecordingSearch : public Capability {
 public:
  explicit RecordingSearch(RecordingDataStore& store) : store_(store) {}

  vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                              std::optional<QueryOptions> options, vexl_core::Kwargs kwargs) override {
    RecordedSearch search{Type, "retrieve", std::move(query), std::nullopt, std::move(filters), std::move(options),
                          std::move(kwargs)};
    co_return co_await store_.serve(std::move(search));
  }

 private:
  RecordingDataStore& store_;
};

}  // namespace

RecordingDataStore::RecordingDataStore(std::vector<CapabilityType> capabilities,
                                       std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
  for (auto type : capabilities) {
    switch (type) {
      case CapabilityType::VECTOR:
        register_capability(std::shared_ptr<VectorCapability>(std::make_shared<RecordingVector>(*this, em_invoker_)));
        break;
      case CapabilityType::FULLTEXT:
        register_capability(std::shared_ptr<FulltextCapability>(
            std::make_shared<RecordingSearch<FulltextCapability, CapabilityType::FULLTEXT>>(*this)));
        break;
      case CapabilityType::HYBRID:
        register_capability(std::shared_ptr<HybridCapability>(
            std::make_shared<RecordingSearch<HybridCapability, CapabilityType::HYBRID>>(*this)));
        break;
    }
  }
}

// The search is copied into searches before any wait, so a test sees it even if the call later
// fails or is cancelled.
vexl_core::awaitable<SearchResult> RecordingDataStore::serve(RecordedSearch search) {
  searches.push_back(search);
  const auto wait = delay ? delay(search) : std::chrono::milliseconds(0);
  // The guard counts the call as in flight until the coroutine frame ends, including on an
  // exception or on cancellation during the wait. For example, two overlapping searches raise
  // max_in_flight to 2.
  const CallInFlight call(in_flight, max_in_flight, finished);
  co_await scripted_wait(wait);
  // failure is read after the wait, so setting it while a search is waiting still makes that
  // search fail.
  if (failure) std::rethrow_exception(failure);
  if (answer) co_return answer(search);
  auto id = search.query.value_or("<none>");
  co_return SearchResult{vexl_core::Chunk{.id = id, .content = id, .score = 1.0}};
}

}  // namespace vexl_datastore
