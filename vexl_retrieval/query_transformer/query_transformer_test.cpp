/*
 * Tests the base transformer contract through two small subclasses. `ScriptedTransformer` returns
 * a set result from its hook or fails with "model down", optionally after a timer wait.
 * `BareTransformer` forwards to the base hook. Table-driven tests cover the error policy under
 * `transform` and `transform_str`, the order of input checks, cancellation and the keep fallback.
 * They also cover output normalisation, both extractors, the resolution of model inputs and the
 * building of prompt variables.
 */
#include "vexl_retrieval/query_transformer/query_transformer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_inference/request_processor.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer_test_support.hpp"

namespace vexl_retrieval::query_transformer {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A transformer whose hook returns a scripted result or fails, optionally
// after a long wait.
class ScriptedTransformer : public BaseQueryTransformer {
 public:
  // `single` is what `supports_single_output` reports, so one class can exercise both sides of the
  // `transform_str` gate.
  explicit ScriptedTransformer(ErrorHandling on_error = ErrorHandling::RAISE, bool single = true)
      : BaseQueryTransformer({}, std::move(on_error)), single_(single) {}

  std::optional<Json> result;  // fails when empty
  // A nonzero wait keeps the hook suspended on a timer, which gives cancellation a point where it
  // can land.
  std::chrono::milliseconds wait = 0ms;
  // Counts entries into the hook, so the input-check tests can tell whether `_transform` was
  // reached.
  int calls = 0;

  bool supports_single_output() const override { return single_; }

 protected:
  vexl_core::awaitable<Json> _transform(Queries) override {
    // Incremented before any wait, so a call that is later cancelled still counts.
    ++calls;
    if (wait > 0ms) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (!result) throw std::runtime_error("model down");
    co_return *result;
  }

 private:
  bool single_;
};

// Calls the base hook, which refuses.
class BareTransformer : public BaseQueryTransformer {
 protected:
  vexl_core::awaitable<Json> _transform(Queries query) override {
    co_return co_await BaseQueryTransformer::_transform(std::move(query));
  }
};

// The query is moved into the coroutine inside the lambda passed to `run_fn`.
Json transform_str(BaseQueryTransformer& transformer, Json query) {
  return vexl_testing::run_fn([&] { return transformer.transform_str(std::move(query)); });
}

TEST(BaseQueryTransformer, ErrorPolicyTable) {
  // A non-string item shows the fallback's conversion: KEEP gives ["a", "2"], and under
  // `transform_str` its first item, "a".
  const Json input = Json::array({"a", 2});
  struct Case {
    ErrorHandling policy;
    bool hook_fails;
    bool single;
    Json expected;              // null with `single` means null
    std::string error = {};     // the message expected instead
  };
  // "later" is not a known strategy. It is accepted at construction and refused only when the hook
  // fails.
  const std::string unknown =
      "Unknown error handling strategy: later. Use a supported strategy and retry.";
  // Traced: EMPTY with a failing hook gives [] and so null under `transform_str`. The success rows
  // show the policy is ignored, even "later", and "keep" as a string equals KEEP.
  const Case cases[] = {
      {ErrorHandling::KEEP, true, false, Json::array({"a", "2"})},
      {ErrorHandling::KEEP, true, true, "a"},
      {ErrorHandling::EMPTY, true, false, Json::array()},
      {ErrorHandling::EMPTY, true, true, nullptr},
      {ErrorHandling::RAISE, true, false, nullptr, "model down"},
      {ErrorHandling::RAISE, true, true, nullptr, "model down"},
      {"later", true, false, nullptr, unknown},
      {"later", true, true, nullptr, unknown},
      {"keep", true, false, Json::array({"a", "2"})},
      {ErrorHandling::KEEP, false, false, Json::array({"x", "y"})},
      {ErrorHandling::EMPTY, false, true, "x"},
      {ErrorHandling::RAISE, false, false, Json::array({"x", "y"})},
      {"later", false, false, Json::array({"x", "y"})},
      {"later", false, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fails={} single={}", c.policy.value(), c.hook_fails, c.single));
    ScriptedTransformer transformer(c.policy);
    if (!c.hook_fails) transformer.result = Json::array({"x", "y"});
    try {
      Json got = c.single ? transform_str(transformer, input) : transform(transformer, input);
      EXPECT_TRUE(c.error.empty()) << "no error, got " << got.dump();
      EXPECT_EQ(got, c.expected);
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.what(), c.error);
      ASSERT_TRUE(e.cause());
      EXPECT_EQ(message_of<std::runtime_error>(e.cause()), "model down");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(BaseQueryTransformer, RaisePolicyRethrowsTheHooksOwnError) {
  ScriptedTransformer transformer;
  // The default policy is RAISE.
  EXPECT_THROW(transform(transformer, "q"), std::runtime_error);
  transformer.on_error = ErrorHandling::EMPTY;  // assignable; applies to later calls
  EXPECT_EQ(transform(transformer, "q"), Json::array());
}

TEST(BaseQueryTransformer, InputChecksInOrderWhateverThePolicy) {
  const std::string single =
      "`return_str=True` is not supported by this transformer. Only X-to-One transformers support single-string "
      "output. Set `return_str=False` or use an X-to-One transformer, and retry.";
  const std::string type =
      "The `query` must be a non-empty string, list of strings, or dictionary. Pass one of these types and retry.";
  const std::string blank = "The `query` must be a non-empty string. Pass a non-empty string and retry.";
  struct Case {
    Json query;
    bool single_output;
    bool as_str;
    std::string error;  // empty: reaches the hook
  };
  // The single-output gate comes before the query checks: null with single output off gives the
  // single-output error. Empty containers and lists with bad items reach the hook.
  const Case cases[] = {
      {nullptr, false, true, single},  // refused before the query is looked at
      {"fine", false, true, single},
      {nullptr, true, false, type},
      {42, true, false, type},
      {true, true, true, type},
      {"", true, false, blank},
      {" \t\n", true, false, blank},
      {"\u3000", true, false, blank},  // ideographic space: white space to Python
      {"\u200b", true, false, ""},     // zero-width space is not
      {Json::array(), true, false, ""},
      {Json::object(), true, false, ""},
      {Json::array({"", 3}), true, false, ""},  // items are the hook's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.dump());
    ScriptedTransformer transformer(ErrorHandling::KEEP, c.single_output);
    // An empty result lets every accepted case finish successfully under KEEP.
    transformer.result = Json::array();
    try {
      c.as_str ? transform_str(transformer, c.query) : transform(transformer, c.query);
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(transformer.calls, 1);
    } catch (const BaseRetrievalError& e) {
      EXPECT_EQ(e.what(), c.error);
      // A refused query never reaches the hook.
      EXPECT_EQ(transformer.calls, 0);
      // The single-output refusal has its own error type; every other refusal is a value error.
      if (c.error == single) {
        EXPECT_NE(dynamic_cast<const RetrievalNotImplementedError*>(&e), nullptr);
      } else {
        EXPECT_NE(dynamic_cast<const RetrievalValueError*>(&e), nullptr);
      }
    }
  }
}

TEST(BaseQueryTransformer, ReturnsTheHooksListAndItsFirstItem) {
  ScriptedTransformer transformer;
  // `transform` passes the hook's list through without converting 3 to a string.
  transformer.result = Json::array({"x", 3});
  EXPECT_EQ(transform(transformer, "q"), Json::array({"x", 3}));
  EXPECT_EQ(transform_str(transformer, "q"), "x");
  transformer.result = Json::array();
  // An empty list from the hook gives null.
  EXPECT_EQ(transform_str(transformer, "q"), nullptr);
}

TEST(BaseQueryTransformer, TheBaseHookIsNotImplemented) {
  BareTransformer transformer;
  try {
    transform(transformer, "q");
    FAIL();
  } catch (const RetrievalNotImplementedError& e) {
    // The base hook throws with the default message, and the default RAISE policy lets it through.
    EXPECT_EQ(e.what(), RetrievalNotImplementedError::default_message);
  }
}

TEST(BaseQueryTransformer, CancellationIsNeverSwallowed) {
  // The unknown strategy is included because `_policy_for` would otherwise throw its own error
  // instead of rethrowing.
  for (const auto& policy : {ErrorHandling::KEEP, ErrorHandling::EMPTY, ErrorHandling("unknown")}) {
    SCOPED_TRACE(policy.value());
    ScriptedTransformer transformer(policy);
    transformer.result = Json::array({"x"});
    // The hook would wait far longer than the test allows, so only cancellation can end it.
    transformer.wait = 10s;
    const auto start = std::chrono::steady_clock::now();
    auto failure = cancel_after([&] { return transformer.transform("q"); }, 20ms);
    EXPECT_TRUE(vexl_core::is_cancellation(failure));
    // Finishing well under the wait shows the cancellation cut the timer short instead of waiting
    // it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(BaseQueryTransformer, KeepFallbackTable) {
  ScriptedTransformer transformer;
  struct Case {
    Json query;
    Json kept;
  };
  // In the object case, "c": 3 and the mixed list under "d" are dropped; 42 takes the scalar
  // branch, which `transform` itself never reaches.
  const Case cases[] = {
      {"q", Json::array({"q"})},
      {Json::array({"a", 2, nullptr, true, 1.5}), Json::array({"a", "2", "None", "True", "1.5"})},
      {Json{{"a", "x"}, {"b", Json::array({"y", "z"})}, {"c", 3}, {"d", Json::array({"w", 4})}},
       Json::array({"x", "y", "z"})},
      {Json::object(), Json::array()},
      {42, Json::array({"42"})},
  };
  for (const auto& c : cases) EXPECT_EQ(transformer._keep_fallback(c.query), c.kept) << c.query.dump();
}

TEST(BaseQueryTransformer, NormalizesModelOutputTable) {
  using vexl_inference::LMOutput;
  ScriptedTransformer transformer;
  LMOutput two_texts;
  two_texts.text = "a";
  two_texts.texts = {"a", "b"};
  // The empty structured output is falsy, so this case falls back to the two texts.
  LMOutput empty_structured = two_texts;
  empty_structured.structured_output = Json::object();
  LMOutput no_texts;
  // With no texts, the empty `text` is returned as "", not refused.
  no_texts.text = "";
  struct Case {
    LMOutput output;
    Json normalized;
  };
  const Case cases[] = {
      {LMOutput::from_structured(Json{{"queries", Json::array({"x"})}}), Json{{"queries", Json::array({"x"})}}},
      {empty_structured, Json::array({"a", "b"})},
      {two_texts, Json::array({"a", "b"})},
      {LMOutput::from_text("only"), "only"},
      {no_texts, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transformer._normalize_lm_output(c.output), c.normalized);
}

TEST(BaseQueryTransformer, DefaultExtractorTable) {
  ScriptedTransformer transformer;
  struct Case {
    Json result;
    std::optional<Json> extracted;  // empty: refused
  };
  const Case cases[] = {
      {"q", Json("q")},
      {Json::array({1, 2}), Json::array({1, 2})},
      {Json{{"a", "x"}, {"b", Json::array({"y"})}}, Json::array({"x", "y"})},
      {Json{{"a", Json::array({1})}}, Json::array()},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    if (c.extracted) {
      EXPECT_EQ(transformer._default_extract_func(c.result), *c.extracted);
    } else {
      try {
        transformer._default_extract_func(c.result);
        ADD_FAILURE();
      } catch (const RetrievalValueError& e) {
        EXPECT_STREQ(e.what(),
                     "The language model returned an unsupported output. Use a language model that returns text or "
                     "structured output and retry.");
      }
    }
  }
}

TEST(BaseQueryTransformer, JsonExtractorTable) {
  auto extractor = BaseQueryTransformer::json_extractor("queries");
  EXPECT_EQ(extractor(Json{{"queries", Json::array({"a", 1})}}), Json::array({"a", 1}));
  // A present key whose value is null yields null, not an error.
  EXPECT_EQ(extractor(Json{{"queries", nullptr}}), nullptr);
  // Only an object has keys, so even the string "queries" or a list holding it lacks this one.
  for (const Json& result : {Json{{"other", 1}}, Json("queries"), Json::array({"queries"})}) {
    try {
      extractor(result);
      ADD_FAILURE() << result.dump();
    } catch (const vexl_core::KeyError& e) {
      EXPECT_STREQ(e.what(),
                   "Key 'queries' not found in the language model output. Update the output schema or the key name "
                   "and retry.");
      EXPECT_EQ(dynamic_cast<const BaseRetrievalError*>(&e), nullptr);  // the built-in kind, not ours
    }
  }
}

TEST(BaseQueryTransformer, ResolvesModelInputsTable) {
  auto model = scripted_model("m");
  auto fallback = scripted_model("f");
  // The processor carries its own fallback, which is why its path yields one fallback.
  auto processor = std::make_shared<vexl_inference::LMRequestProcessor>(vexl_inference::PromptTemplate("sys"), model,
                                                                        vexl_inference::LMRequestProcessorOptions{
                                                                            .fallback_lms = {fallback}});
  const std::string exactly_one =
      "Exactly one of lm_request_processor or lm_invoker is required. Provide only one of them and retry.";
  const std::string no_fallbacks =
      "fallback_lms cannot be combined with lm_request_processor. Remove fallback_lms or use lm_invoker instead, "
      "and retry.";
  const std::string deprecated =
      "lm_request_processor is deprecated and will be removed in v0.7. Use lm_invoker instead.";
  struct Case {
    std::shared_ptr<vexl_inference::LMRequestProcessor> processor;
    vexl_inference::LMInvokerPtr invoker;
    std::vector<vexl_inference::LMInvokerPtr> fallbacks;
    std::string error;
    bool warns;
  };
  // Only the processor given alone warns; every refused case throws before the warning is logged.
  const Case cases[] = {
      {nullptr, model, {}, "", false},
      {nullptr, model, {fallback}, "", false},
      {processor, nullptr, {}, "", true},
      {processor, nullptr, {fallback}, no_fallbacks, false},
      {processor, model, {}, exactly_one, false},
      {nullptr, nullptr, {}, exactly_one, false},
      {nullptr, nullptr, {fallback}, exactly_one, false},
  };
  auto logger = vexl_core::LoggerManager().get_logger("Resolver");
  for (const auto& c : cases) {
    // A fresh capture for each case keeps warnings from leaking between rows.
    vexl_core::LogCapture capture;
    try {
      auto cascade =
          BaseQueryTransformer::_resolve_lm_component_inputs(logger, c.processor, c.invoker, c.fallbacks);
      EXPECT_TRUE(c.error.empty());
      if (c.processor) {
        // The processor's own cascade, its prompt bound.
        ASSERT_TRUE(cascade.lm_invoker);
        // Model ids are compared because the processor's cascade is its own invoker, not the
        // `model` pointer itself.
        EXPECT_EQ(cascade.lm_invoker->model_id().to_string(), model->model_id().to_string());
        ASSERT_TRUE(cascade.lm_invoker->prompt());
        EXPECT_EQ(cascade.lm_invoker->prompt()->system(), "sys");
        EXPECT_EQ(cascade.fallback_lms.size(), 1u);
      } else {
        EXPECT_EQ(cascade.lm_invoker, c.invoker);
        EXPECT_EQ(cascade.fallback_lms, c.fallbacks);
      }
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    auto warnings = capture.records(vexl_core::LogLevel::warning);
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0].message, deprecated);
      // The warning goes to the logger passed in, not to one named after the class.
      EXPECT_EQ(warnings[0].logger, "Resolver");
    }
  }
}

TEST(PromptVariables, ItemsBecomeVariablesOrAreRefusedUpFront) {
  EXPECT_EQ(prompt_variables_of("q"), (Json{{"query", "q"}}));
  EXPECT_EQ(prompt_variables_of(Json{{"slot", "retry"}}), (Json{{"slot", "retry"}}));  // stays a variable
  EXPECT_EQ(prompt_variables_per_item(Json::array({"a", Json::object()})).size(), 2u);
  // 42, null and a list holding a list are all refused by type before any call could start.
  for (const Json& bad : {Json(42), Json(nullptr), Json::array({"a", Json::array({"b"})})}) {
    EXPECT_THROW(prompt_variables_per_item(bad), RetrievalTypeError) << bad.dump();
  }
}

}  // namespace
}  // namespace vexl_retrieval::query_transformer
