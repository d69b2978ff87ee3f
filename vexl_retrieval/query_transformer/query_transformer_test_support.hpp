#pragma once
// Shared by the query-transformer tests: scripted models, a way to cancel a
// running transformation, and a table check of what an extractor returns.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_type.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vexl_inference/scripted_lm_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/query_transformer/query_transformer.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::query_transformer::testing {

using Json = nlohmann::ordered_json;
using vexl_inference::LMOutput;
using vexl_inference::ScriptedLMInvoker;
using vexl_inference::ScriptedLMReply;

inline std::shared_ptr<ScriptedLMInvoker> scripted_model(std::string id = "scripted-lm") {
  return std::make_shared<ScriptedLMInvoker>(vexl_inference::ScriptedLMInvokerOptions{.model_id = std::move(id)});
}

inline Json transform(BaseQueryTransformer& transformer, Json query) {
  return vexl_testing::run_fn([&] { return transformer.transform(std::move(query)); });
}

// Runs `make()`'s coroutine, cancels it after `after`, and returns how it
// ended (null when it finished first).
template <class Make>
std::exception_ptr cancel_after(Make make, std::chrono::milliseconds after) {
  return vexl_testing::cancel_after(make(), after, boost::asio::cancellation_type::terminal);
}

// The error message of `failure`, which must be an `E`.
template <class E>
std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  return {};
}

// The refusal of an extraction result that is a list holding a non-string,
// shown as `shown`.
inline std::string not_strings(std::string_view shown) {
  return fmt::format("Expected list of strings, but found non-string items in: {}. Update the extractor to return "
                     "only strings and retry.",
                     shown);
}

// The refusal of an extraction result that is neither a string nor a list.
inline std::string not_list(std::string_view shown) {
  return fmt::format("The extraction result is not a string or list: {}. Update the extractor to return a string "
                     "or list and retry.",
                     shown);
}

// What the extractor returns, and the transformation's result or the message
// it is refused with.
struct ExtractionCase {
  Json extracted;
  std::optional<Json> result;
  std::string error = {};
};

// Transforms `input` with a `Transformer` whose extractor returns each case's
// value; a refused one also yields an empty list under ErrorHandling::EMPTY.
template <class Transformer>
void expect_extraction(const Json& input, std::span<const ExtractionCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extracted.dump());
    auto model = scripted_model();
    model->otherwise(ScriptedLMReply::text("ignored"));
    Transformer transformer({.lm_invoker = model, .extract_func = [&](const Json&) { return c.extracted; }});
    try {
      Json got = transform(transformer, input);
      ASSERT_TRUE(c.result) << got.dump();
      EXPECT_EQ(got, *c.result);
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.what(), c.error);
      transformer.on_error = ErrorHandling::EMPTY;
      EXPECT_EQ(transform(transformer, "q"), Json::array());
    }
  }
}

}  // namespace vexl_retrieval::query_transformer::testing
