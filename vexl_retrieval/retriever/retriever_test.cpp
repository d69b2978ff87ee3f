/*
 * Tests the retriever contract through a scripted chunk retriever whose delays and failures are
 * set per query, and whose calls, ended and cancelled records the tests read afterwards. Each test
 * drives retrieve through the run helper or its own io_context. The tests check which query and
 * options reach the hook, the input order of results against the order queries end, how failures
 * and cancellation spread through a batch, and the base class's abstract hook and logger name.
 */
#include "vexl_retrieval/retriever/retriever.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_testing/scripted_retriever.hpp"

namespace vexl_retrieval::retriever {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vexl_core::awaitable;
using vexl_core::Chunk;

using ScriptedRetriever = vexl_testing::ScriptedRetriever<Chunk>;

// Answers each query with one chunk named after it.
ScriptedRetriever echo_retriever() {
  ScriptedRetriever retriever;
  // value_or("") gives a missing query an empty id, so results of retrieve() can still be read.
  retriever.answer = [](const std::optional<std::string>& query) {
    return std::vector<Chunk>{Chunk{.id = query.value_or(""), .content = query.value_or("")}};
  };
  return retriever;
}

// Overrides nothing, so retrieve reaches the base _retrieve_single, which raises.
class AbstractRetriever : public BaseRetriever<std::vector<Chunk>> {};

std::vector<std::string> ids(const std::vector<std::vector<Chunk>>& results) {
  std::vector<std::string> out;
  // at(0) throws on an empty result, so an empty answer fails the test loudly.
  for (const auto& r : results) out.push_back(r.at(0).id);
  return out;
}

TEST(BaseRetriever, SingleQueryReachesTheHookWithItsOptions) {
  auto retriever = echo_retriever();
  auto result = vexl_testing::run(retriever.retrieve("", {.top_k = 3, .extra = {{"x", 1}}}));
  ASSERT_EQ(retriever.calls.size(), 1U);
  // An empty string still has a value, so it arrives as a query rather than as none.
  EXPECT_EQ(retriever.calls[0].query, "");
  EXPECT_EQ(retriever.calls[0].options.top_k, 3);
  EXPECT_EQ(retriever.calls[0].options.extra, (vexl_core::Kwargs{{"x", 1}}));
  EXPECT_EQ(result.at(0).id, "");
}

TEST(BaseRetriever, NoQueryReachesTheHookAsNone) {
  auto retriever = echo_retriever();
  // The echo retriever keeps the default _query_required of false, so retrieve() passes
  // std::nullopt instead of raising.
  vexl_testing::run(retriever.retrieve());
  ASSERT_EQ(retriever.calls.size(), 1U);
  EXPECT_FALSE(retriever.calls[0].query.has_value());
  EXPECT_FALSE(retriever.calls[0].options.query_filter.has_value());
}

TEST(BaseRetriever, BatchKeepsInputOrderWhenCompletionOrderIsReversed) {
  auto retriever = echo_retriever();
  // With "a" at 20ms and "b" at 1ms, "b" ends first, yet results stay in input order.
  retriever.delays = {{"a", 20ms}, {"b", 1ms}};
  vexl_datastore::FilterClause clause{.key = "lang", .value = "en"};
  // Braced options are fine here because this is not inside a coroutine.
  auto results = vexl_testing::run(
      retriever.retrieve(std::vector<std::string>{"a", "b"}, {.query_filter = clause, .top_k = 3}));
  EXPECT_EQ(ids(results), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(retriever.ended, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(retriever.calls.size(), 2U);
  for (const auto& call : retriever.calls) {
    EXPECT_EQ(call.options.top_k, 3);
    ASSERT_TRUE(call.options.query_filter.has_value());
    EXPECT_EQ(std::get<vexl_datastore::FilterClause>(*call.options.query_filter), clause);
  }
}

TEST(BaseRetriever, EmptyBatchCallsNothing) {
  auto retriever = echo_retriever();
  // No queries means no tasks to gather and an empty result.
  EXPECT_TRUE(vexl_testing::run(retriever.retrieve(std::vector<std::string>{})).empty());
  EXPECT_TRUE(retriever.calls.empty());
}

TEST(BaseRetriever, FirstFailureInTimeFailsTheBatchWhileSiblingsFinish) {
  auto retriever = echo_retriever();
  // "fast-fail" ends at 2ms and its message fails the batch, but "slow-fail" at 20ms and "ok" at
  // 30ms still run to their end first.
  retriever.delays = {{"slow-fail", 20ms}, {"fast-fail", 2ms}, {"ok", 30ms}};
  retriever.failures = {{"slow-fail", "slow"}, {"fast-fail", "fast"}};
  try {
    vexl_testing::run(retriever.retrieve(std::vector<std::string>{"slow-fail", "ok", "fast-fail"}));
    FAIL() << "expected the batch to fail";
  } catch (const RetrievalRuntimeError& e) {
    EXPECT_EQ(e.message(), "fast");
  }
  EXPECT_EQ(retriever.ended, (std::vector<std::string>{"fast-fail", "slow-fail", "ok"}));
}

TEST(BaseRetriever, CancellingTheCallerCancelsEveryQuery) {
  auto retriever = echo_retriever();
  retriever.delays = {{"a", 10s}, {"b", 10s}, {"c", 1ms}};
  asio::io_context context;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  asio::co_spawn(context, retriever.retrieve(std::vector<std::string>{"a", "b", "c"}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) { outcome = e; }));
  // Cancel once the fast query is done, so the other two are still running.
  retriever.on_end = [&](const std::string&) { signal.emit(asio::cancellation_type::terminal); };
  context.run();
  EXPECT_TRUE(vexl_core::is_cancellation(outcome));
  // "a" and "b", each delayed 10s, are the two cancelled; only "c" ended.
  EXPECT_EQ(retriever.cancelled, 2);
  EXPECT_EQ(retriever.ended, (std::vector<std::string>{"c"}));
}

TEST(BaseRetriever, IsAwaitableFromACoroutineWithAndWithoutOptions) {
  auto retriever = echo_retriever();
  auto caller = [&]() -> awaitable<std::size_t> {
    auto single = co_await retriever.retrieve("a");
    // Named before the co_await, as the header requires inside coroutines.
    std::vector<std::string> queries{"b", "c"};
    auto batch = co_await retriever.retrieve(queries);
    RetrieveOptions options{.top_k = 2, .extra = vexl_core::Kwargs{{"k", "v"}}};
    auto with_options = co_await retriever.retrieve("d", options);
    co_return single.size() + batch.size() + with_options.size();
  };
  // One chunk per query: 1 single + 2 batch + 1 with options = 4.
  EXPECT_EQ(vexl_testing::run(caller()), 4U);
  EXPECT_EQ(retriever.calls.back().options.extra, (vexl_core::Kwargs{{"k", "v"}}));
}

TEST(BaseRetriever, AbstractHookRaisesNotImplementedWithDefaultMessage) {
  AbstractRetriever retriever;
  try {
    vexl_testing::run(retriever.retrieve("q"));
    FAIL() << "expected RetrievalNotImplementedError";
  } catch (const RetrievalNotImplementedError& e) {
    EXPECT_EQ(e.message(), RetrievalNotImplementedError::default_message);
  }
}

TEST(BaseRetriever, LoggerIsNamedAfterTheConcreteClass) {
  auto retriever = echo_retriever();
  // The name drops the namespace and the template argument of
  // vexl_testing::ScriptedRetriever<Chunk>.
  EXPECT_EQ(retriever._logger().name(), "ScriptedRetriever");
}

}  // namespace
}  // namespace vexl_retrieval::retriever
