/*
 * Tests the extractor contract and the language-model extractor, running each coroutine to
 * completion through `vexl_testing::run` or, for cancellation, through an `io_context`. A scripted
 * subclass implements the hook, records every query and keyword set that reaches it, and answers
 * from a function that may throw. The cases check which validators construction accepts, which
 * results come back untouched, and which are wrapped into `RetrievalRuntimeError` with cause and
 * debug information. They also check that library errors and blank queries never get wrapped or
 * reach the hook. For the language-model extractor, every failure must give an empty object and
 * one warning that carries neither the query nor the reply text.
 */
#include "vexl_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "vexl_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::retrieval_parameter_extractor {
namespace {

using namespace std::chrono_literals;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

// Answers with what `answer` gives and records what reached the hook.
class Scripted : public BaseRetrievalParameterExtractor {
 public:
  // Without a validator argument the variant holds `std::monostate`, so nothing is checked.
  explicit Scripted(std::function<Json()> answer, ParameterValidator validator = {})
      : BaseRetrievalParameterExtractor(std::move(validator)), answer_(std::move(answer)) {}
  // One entry per hook call, with the query and keywords exactly as received; tests compare its
  // size before and after a call to learn whether the hook ran.
  std::vector<std::pair<std::string, Json>> calls;

 protected:
  vexl_core::awaitable<Json> _extract_parameters(std::string query, vexl_core::Kwargs kwargs) override {
    // Recorded before `answer_()` runs, so a throwing answer still counts as a call.
    calls.emplace_back(query, kwargs);
    co_return answer_();
  }

 private:
  std::function<Json()> answer_;
};

// The value is captured by copy, so every call of the returned function yields the same JSON.
std::function<Json()> returns(Json value) {
  return [value] { return value; };
}

const ModelSpec& needs_a() {
  // Requires an integer "a"; "b" is text with default "x". The passing case below returns {"a":
  // "1", "z": 0}: the text "1" is kept, "z" survives and "b" is never filled in, because
  // extraction hands back the hook's own value.
  static const ModelSpec model("NeedsA", {{.name = "a", .type = TypeSpec::integer()},
                                          {.name = "b", .type = TypeSpec::str(), .default_value = "x"}});
  return model;
}

// Both messages are compared verbatim with `message()`, so any wording change must be made here
// too.
const std::string kFailed = "Parameter extraction failed. Check the language model configuration and retry.";
const std::string kInvalid = "Invalid validator. Pass a JSON Schema dictionary or a Pydantic model class and retry.";

TEST(BaseRetrievalParameterExtractor, AcceptsAJsonSchemaAModelOrNothing) {
  // Construction refuses only truthy non-object JSON. Null and the falsy values false, 0, "" and
  // [] are accepted here; only the falsy ones fail later, at extraction.
  const std::vector<std::pair<ParameterValidator, bool>> cases = {
      {std::monostate{}, true},   {Json::object(), true},   {Json{{"type", "object"}}, true},
      {needs_a(), true},          {Json(nullptr), true},    {Json(false), true},
      {Json(0), true},            {Json(""), true},         {Json::array(), true},
      {Json("schema"), false},    {Json::array({1}), false}, {Json(1), false},
      {Json(true), false},
  };
  for (const auto& [validator, accepted] : cases) {
    // Labels a failing case by its JSON dump, or "not json" for the monostate and model cases.
    SCOPED_TRACE(std::holds_alternative<Json>(validator) ? std::get<Json>(validator).dump() : "not json");
    if (accepted) {
      EXPECT_NO_THROW(Scripted(returns(Json::object()), validator));
    } else {
      try {
        Scripted extractor(returns(Json::object()), validator);
        ADD_FAILURE() << "accepted";
      } catch (const RetrievalTypeError& e) {
        EXPECT_EQ(e.message(), kInvalid);
      }
    }
  }
}

// When `returned` is set, the extraction must succeed with exactly that value. Otherwise it must
// fail, wrapped, with `error_type` naming the original error's kind.
struct ExtractCase {
  const char* label;
  ParameterValidator validator;
  std::function<Json()> answer;
  std::optional<Json> returned = {};  // the result, when it passes
  std::string error_type = {};        // the wrapped error's kind, when wrapped
};

TEST(BaseRetrievalParameterExtractor, ValidatesAndWrapsWhatFails) {
  const std::vector<ExtractCase> cases = {
      {"no validator, not an object", std::monostate{}, returns(Json::array({1})), Json::array({1})},
      {"empty schema", Json::object(), returns(Json{{"x", 1}}), Json{{"x", 1}}},
      {"JSON null", Json(nullptr), returns(Json(3)), Json(3)},
      {"schema needs a key", Json{{"required", {"a"}}}, returns(Json::object()), std::nullopt, "ValidationError"},
      {"not a schema", Json{{"type", 5}}, returns(Json::object()), std::nullopt, "SchemaError"},
      {"model passes; no defaults filled", needs_a(), returns(Json{{"a", "1"}, {"z", 0}}),
       Json{{"a", "1"}, {"z", 0}}},
      {"model refuses", needs_a(), returns(Json{{"b", "y"}}), std::nullopt, "ValidationError"},
      {"model with a list", needs_a(), returns(Json::array()), std::nullopt, "TypeError"},
      {"hook value error", std::monostate{}, [] () -> Json { throw vexl_core::ValueError("bad value"); },
       std::nullopt, "ValueError"},
      {"hook key error", std::monostate{}, [] () -> Json { throw vexl_core::KeyError("'k'"); }, std::nullopt,
       "KeyError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scripted extractor(c.answer, c.validator);
    if (c.returned) {
      EXPECT_EQ(vexl_testing::run(extractor.extract_parameters("q")), *c.returned);
      continue;
    }
    try {
      vexl_testing::run(extractor.extract_parameters("q"));
      ADD_FAILURE() << "accepted";
    } catch (const RetrievalRuntimeError& e) {
      EXPECT_EQ(e.message(), kFailed);
      // The wrapped error must carry debug information whose class name is the wrapper's own and
      // whose original message equals the cause's `what()`.
      ASSERT_TRUE(e.debug_info());
      EXPECT_EQ(e.debug_info()->class_name, "RetrievalRuntimeError");
      EXPECT_EQ(e.debug_info()->error_type, c.error_type);
      ASSERT_TRUE(e.cause());
      // The cause is rethrown only to read its message; the wrapper keeps the original error as
      // `cause()`.
      try {
        std::rethrow_exception(e.cause());
      } catch (const std::exception& cause) {
        EXPECT_EQ(e.debug_info()->original_message, cause.what());
      }
    }
  }
}

TEST(BaseRetrievalParameterExtractor, LetsLibraryErrorsThroughUnwrapped) {
  // A falsy JSON validator gets through construction, but every extraction raises the same
  // "Invalid validator" `RetrievalTypeError`, unwrapped.
  Scripted falsy(returns(Json::object()), Json(false));
  try {
    vexl_testing::run(falsy.extract_parameters("q"));
    ADD_FAILURE() << "accepted";
  } catch (const RetrievalTypeError& e) {
    EXPECT_EQ(e.message(), kInvalid);
  }
  Scripted raising([]() -> Json { throw RetrievalValueError("own message"); });
  try {
    vexl_testing::run(raising.extract_parameters("q"));
    ADD_FAILURE() << "accepted";
  } catch (const RetrievalRuntimeError&) {
    ADD_FAILURE() << "wrapped";
  } catch (const RetrievalValueError& e) {
    EXPECT_EQ(e.message(), "own message");
  }
}

TEST(BaseRetrievalParameterExtractor, ChecksTheQueryAndPassesItAsGiven) {
  // Empty, spaces, tab and newline, and the ideographic space U+3000 all count as blank: each is
  // refused with `RetrievalValueError` before the hook runs.
  for (const std::string query : {"", "   ", "\t\n", "\u3000"}) {
    Scripted extractor(returns(Json::object()));
    EXPECT_THROW(vexl_testing::run(extractor.extract_parameters(query)), RetrievalValueError);
    EXPECT_TRUE(extractor.calls.empty());
  }
  Scripted extractor(returns(Json::object()));
  // The query reaches the hook with its surrounding spaces intact, and the keywords reach it as
  // the same JSON object.
  vexl_testing::run(extractor.extract_parameters(" q ", Json{{"department", "InfoSec"}}));
  ASSERT_EQ(extractor.calls.size(), 1u);
  EXPECT_EQ(extractor.calls[0].first, " q ");
  EXPECT_EQ(extractor.calls[0].second, (Json{{"department", "InfoSec"}}));
  // A keyword named "query" clashes with the query argument and is refused with
  // `RetrievalTypeError` before the hook, so the call count stays at one.
  EXPECT_THROW(vexl_testing::run(extractor.extract_parameters("q", Json{{"query", "again"}})), RetrievalTypeError);
  EXPECT_EQ(extractor.calls.size(), 1u);
}

// ---- the language-model extractor ----------------------------------------------------

std::shared_ptr<vexl_inference::LMRequestProcessor> processor_for(std::shared_ptr<vexl_inference::ScriptedLMInvoker> model) {
  // The user template uses both {query} and {department}, so these tests pass a "department"
  // keyword whenever the prompt has to be filled.
  return std::make_shared<vexl_inference::LMRequestProcessor>(
      vexl_inference::PromptTemplate("Extract parameters.", "Query: {query} ({department})"), std::move(model));
}

TEST(LMBasedRetrievalParameterExtractor, ReturnsTheModelsObjectAndPassesTheKeywordsInOrder) {
  auto model = std::make_shared<vexl_inference::ScriptedLMInvoker>();
  // The reply is registered for the unstripped query " red shoes ", which shows the model receives
  // the query without trimming.
  model->on(" red shoes ", vexl_inference::ScriptedLMReply::structured({{"query", "red shoes"}}));
  LMBasedRetrievalParameterExtractor extractor(processor_for(model),
                                               validator::default_json_rules::DEFAULT_RETRIEVAL_SCHEMA);
  const Json params = vexl_testing::run(extractor.extract_parameters(" red shoes ", Json{{"department", "InfoSec"}}));
  EXPECT_EQ(params, (Json{{"query", "red shoes"}}));
  ASSERT_EQ(model->calls().size(), 1u);
  std::vector<std::string> names;
  // `ordered_json` keeps insertion order, so the variables must read query first, then the
  // keywords in the order they were given.
  for (const auto& [name, value] : model->calls()[0].variables.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"query", "department"}));
  EXPECT_EQ(model->calls()[0].variables["query"], " red shoes ");
}

TEST(LMBasedRetrievalParameterExtractor, AFailureGivesNoParametersAndOneWarning) {
  using vexl_inference::ScriptedLMReply;
  struct Case {
    const char* label;
    std::optional<ScriptedLMReply> reply;  // nothing: no processor at all
    std::string named;                     // what the warning names
  };
  const std::vector<Case> cases = {
      {"no processor", std::nullopt, "No request processor"},
      {"a list", ScriptedLMReply::structured(Json::array({1})), "list"},
      {"a text", ScriptedLMReply::text("secret words"), "str"},
      {"a provider error", ScriptedLMReply::failure(vexl_core::RuntimeError("secret words")), "RuntimeError"},
      {"a library error", ScriptedLMReply::failure(RetrievalValueError("secret words")), "RetrievalValueError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<vexl_inference::LMRequestProcessor> processor;
    if (c.reply) {
      auto model = std::make_shared<vexl_inference::ScriptedLMInvoker>();
      // `otherwise` gives the reply for any input, because this test does not care which prompt
      // was sent.
      model->otherwise(*c.reply);
      processor = processor_for(model);
    }
    vexl_core::LogCapture capture;
    LMBasedRetrievalParameterExtractor plain(processor);
    EXPECT_EQ(vexl_testing::run(plain.extract_parameters("private query", Json{{"department", "x"}})),
              Json::object());
    const auto records = capture.records(vexl_core::LogLevel::warning);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(c.named), std::string::npos) << records[0].message;
    // Records at every level, and the structured fields too, must leave out the query text; the
    // reply or error text must also stay out of the messages.
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find("private query"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("secret words"), std::string::npos) << record.message;
      EXPECT_EQ(record.fields.dump().find("private query"), std::string::npos);
    }

    // Both default rule sets need "query", so the empty result fails them.
    for (ParameterValidator validator : {ParameterValidator(validator::default_json_rules::DEFAULT_RETRIEVAL_SCHEMA),
                                         ParameterValidator(
                                             validator::default_pydantic_rules::DefaultRetrievalSchema::spec())}) {
      // The empty fallback object then goes through validation like any hook result, so the
      // extractor raises a wrapped ValidationError instead of returning it.
      LMBasedRetrievalParameterExtractor validated(processor, validator);
      try {
        vexl_testing::run(validated.extract_parameters("private query"));
        ADD_FAILURE() << "accepted";
      } catch (const RetrievalRuntimeError& e) {
        EXPECT_EQ(e.debug_info()->error_type, "ValidationError");
      }
    }
  }
}

TEST(LMBasedRetrievalParameterExtractor, CancellationDuringTheModelCallIsCancellation) {
  auto model = std::make_shared<vexl_inference::ScriptedLMInvoker>();
  // The reply is held back for 5 s, so the 50 ms timer below fires while the model call is still
  // pending.
  model->otherwise(vexl_inference::ScriptedLMReply::structured({{"query", "q"}}, 5s));
  LMBasedRetrievalParameterExtractor extractor(processor_for(model));
  vexl_core::LogCapture capture;
  boost::asio::io_context context;
  boost::asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  // The completion handler is bound to the signal's slot, so emitting the signal cancels the
  // spawned extraction; the handler stores whatever exception ended it.
  boost::asio::co_spawn(context, extractor.extract_parameters("q", Json{{"department", "x"}}),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Json) {
                          failure = e;
                          done = true;
                        }));
  boost::asio::steady_timer timer(context, 50ms);
  // Terminal cancellation is emitted from inside the same `io_context`, so `run()` returns once
  // both the timer and the extraction have finished.
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  context.run();
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  // Cancellation must come back as cancellation, not as the empty-object fallback, and it must log
  // no warning.
  EXPECT_TRUE(vexl_core::is_cancellation(failure));
  EXPECT_TRUE(capture.records(vexl_core::LogLevel::warning).empty());
}

}  // namespace
}  // namespace vexl_retrieval::retrieval_parameter_extractor
