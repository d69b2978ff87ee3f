/*
 * Tests the base contract through three small subclasses: one records what its hook receives, one
 * whose hook throws a standard exception, and one that falls through to the base hook. Together
 * they check that blank queries never reach the hook, that the query and the history arrive
 * untouched, and that hook errors keep their own type.
 */
#include "vexl_retrieval/filter_extractor/filter_extractor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::filter_extractor {
namespace {

using vexl_inference::Message;

// Records what reaches `_extract` and answers with the query it got.
class Recording : public BaseFilterExtractor {
 public:
  // One entry per `_extract` call, in call order, holding the query and the history as they were
  // received.
  std::vector<std::pair<std::string, History>> calls;

 protected:
  vexl_core::awaitable<FilterExtractionResult> _extract(std::string query, History history) override {
    calls.emplace_back(query, history);
    co_return FilterExtractionResult{.query = query};
  }
};

class Failing : public BaseFilterExtractor {
 protected:
  vexl_core::awaitable<FilterExtractionResult> _extract(std::string, History) override {
    throw std::out_of_range("hook failed");
    co_return FilterExtractionResult{};
  }
};

class Delegating : public BaseFilterExtractor {
 protected:
  vexl_core::awaitable<FilterExtractionResult> _extract(std::string query, History history) override {
    return BaseFilterExtractor::_extract(std::move(query), std::move(history));
  }
};

TEST(BaseFilterExtractor, RefusesABlankQueryBeforeTheHook) {
  // Covers the empty string, ASCII white space, the ideographic space and the no-break space,
  // alone and mixed.
  for (const std::string query : {"", "   ", "\t\r\n", "\u3000", "\u00a0", " \u3000\n"}) {
    SCOPED_TRACE("'" + query + "'");
    Recording extractor;
    try {
      vexl_testing::run(extractor.extract(query));
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), "The query is empty or not a string. Pass a non-empty string and retry.");
    }
    // The hook must not run for any of them, which shows the refusal happens before dispatch.
    EXPECT_TRUE(extractor.calls.empty());
  }
}

TEST(BaseFilterExtractor, PassesTheQueryAndHistoryUnchanged) {
  Recording extractor;
  const std::vector<Message> history = {Message::user("hi"), Message::assistant("hello")};
  // The leading and trailing white space survive, because only the blank check strips.
  auto result = vexl_testing::run(extractor.extract("  red shoes \n", history));
  EXPECT_EQ(result.query, "  red shoes \n");
  vexl_testing::run(extractor.extract("q"));
  ASSERT_EQ(extractor.calls.size(), 2u);
  EXPECT_EQ(extractor.calls[0].first, "  red shoes \n");
  EXPECT_EQ(extractor.calls[0].second, history);
  // The one-argument overload passes no history at all, not an empty list.
  EXPECT_EQ(extractor.calls[1].second, std::nullopt);
}

TEST(BaseFilterExtractor, LetsHookErrorsThroughUnchanged) {
  Failing failing;
  // An exception that is not from the library keeps its type through `extract`.
  EXPECT_THROW(vexl_testing::run(failing.extract("q")), std::out_of_range);
  Delegating delegating;
  try {
    // Delegating reaches the base body, whose error passes through like any other hook error.
    vexl_testing::run(delegating.extract("q"));
    ADD_FAILURE() << "no error";
  } catch (const RetrievalNotImplementedError& e) {
    EXPECT_EQ(e.message(), "Subclasses must implement _extract(). Implement _extract() in the subclass and retry.");
  }
}

}  // namespace
}  // namespace vexl_retrieval::filter_extractor
