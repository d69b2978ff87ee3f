/*
 * Tests DMReranker against a ScriptedDMInvoker, which records each call and answers through a
 * settable function, and once end to end against a local OpenAI-compatible HTTP server. The levels
 * helper scripts answers by question position, scores reads back the normalised scores, and
 * Fixture runs the coroutine to completion. Cases cover option validation, the built-in rubric's
 * shape, the no-request paths, the request contents, slot filling, normalisation and stable
 * ordering, answer validation beyond the top_n cut, and construction through the provider
 * registry.
 */
#include "vexl_retrieval/reranker/dm_reranker.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/invoker_builders.hpp"
#include "vexl_inference/scripted_dm_invoker.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/chunks.hpp"
#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_retrieval::reranker {
namespace {

using Json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_inference::ChoiceAnswer;
using vexl_inference::DMAnswer;
using vexl_inference::DMCall;
using vexl_inference::DMQuestion;
using vexl_inference::DMResponse;
using vexl_inference::ScoreAnswer;
using vexl_inference::ScriptedDMInvoker;
using vexl_testing::chunks_of;
using vexl_testing::ids;
using Texts = std::vector<std::string>;

// The exact message checked() throws for any broken question rule, shared by several cases.
const std::string question_message =
    "relevance_question must be a `score` question with at least two criteria and string instructions containing "
    "`{document}`. Add the `{document}` placeholder to the template and retry.";

// Answers question i with the i-th level.
std::function<DMResponse(const DMCall&)> levels(std::vector<Json> given) {
  // Captures given by value so the returned function outlives the caller's vector. If fewer levels
  // than questions are given, the later questions get no answer, which _rank_chunks reports as
  // missing.
  return [given](const DMCall& call) {
    DMResponse response;
    for (std::size_t i = 0; i < call.questions.size() && i < given.size(); ++i) {
      response.answers.emplace(call.questions[i].first, ScoreAnswer(given[i]));
    }
    return response;
  };
}

std::vector<double> scores(const std::vector<Chunk>& chunks) {
  std::vector<double> out;
  // A chunk without a score reads as -1, which no normalised score can be, so an unscored chunk
  // stands out in comparisons.
  for (const auto& chunk : chunks) out.push_back(chunk.score.value_or(-1));
  return out;
}

struct Fixture {
  std::shared_ptr<ScriptedDMInvoker> invoker = std::make_shared<ScriptedDMInvoker>();

  // The query defaults to 'q', a usable query, so tests reach the model unless they pass an empty
  // or blank one.
  std::vector<Chunk> rerank(DMReranker& reranker, std::vector<Chunk> chunks, std::optional<std::string> query = "q") {
    return vexl_testing::run(reranker.rerank(std::move(chunks), std::move(query)));
  }
};

template <class Error>
void expect_error(const std::function<void()>& run, const std::string& message) {
  // Only Error is caught: an exception of another type escapes and fails the test, and a run that
  // throws nothing is reported with the expected message.
  try {
    run();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(DMReranker, RefusesABadTopNOrQuestionBeforeAnythingElse) {
  struct Case {
    std::string name;
    DMRerankerOptions options;
    std::string message;  // empty: accepted
  };
  const std::string top_n_message = "top_n must be greater than zero. Pass a positive integer and retry.";
  // Accepted cases check the stored top_n. Refused cases check the exact message, once with a real
  // invoker and once with a null one.
  const std::vector<Case> cases = {
      {"top_n 0", {.top_n = 0}, top_n_message},
      {"top_n -3", {.top_n = -3}, top_n_message},
      {"top_n 1", {.top_n = 1}, ""},
      {"no slot", {.relevance_question = DMQuestion::score("rate {doc}", {"bad", "good"})}, question_message},
      {"a choice", {.relevance_question = DMQuestion::choice("pick {document}", {"a", "b"})}, question_message},
      {"one criterion", {.relevance_question = DMQuestion::score("{document}", {"only"})}, question_message},
      {"no criteria", {.relevance_question = DMQuestion::score("{document}", {})}, question_message},
      {"two criteria", {.relevance_question = DMQuestion::score("{document}", {"bad", "good"})}, ""},
  };
  for (const auto& c : cases) {
    auto invoker = std::make_shared<ScriptedDMInvoker>();
    if (c.message.empty()) {
      DMReranker reranker(invoker, c.options);
      EXPECT_EQ(reranker.top_n(), c.options.top_n) << c.name;
      continue;
    }
    expect_error<RetrievalValueError>([&] { DMReranker(invoker, c.options); }, c.message);
    // The options are checked before the invoker.
    expect_error<RetrievalValueError>([&] { DMReranker(nullptr, c.options); }, c.message);
  }
  // With valid default options, the null invoker reaches the base, which raises its own error
  // type.
  EXPECT_THROW(DMReranker(nullptr), vexl_inference::InvokerValueError);
}

TEST(DMReranker, TheBuiltInRubricHasFiveLevelsAndOneSlot) {
  DMReranker reranker(std::make_shared<ScriptedDMInvoker>());
  const auto& question = reranker.relevance_question();
  EXPECT_EQ(question.type, vexl_inference::DMQuestionType::SCORE);
  EXPECT_EQ(question.criteria, RELEVANCE_CRITERIA);
  EXPECT_EQ(question.criteria.size(), 5u);
  Texts lines;
  std::string line;
  // Splits on newlines: the rubric has seven lines, {document} alone on the fourth with blank
  // lines around it, and no trailing newline.
  for (std::istringstream in(question.instructions); std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "{document}");
  EXPECT_TRUE(lines[1].empty() && lines[5].empty());
  EXPECT_FALSE(question.instructions.ends_with("\n"));
}

TEST(DMReranker, WithoutChunksOrAUsableQueryGivesBackTheInput) {
  Fixture f;
  DMReranker reranker(f.invoker);
  auto chunks = chunks_of({"a", "b"});
  // A preset score must survive, showing the input is returned without rescoring.
  chunks[1].score = 0.3;
  for (std::optional<std::string> query : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t\n")}) {
    // Absent, empty and whitespace-only queries each return the chunks unchanged.
    EXPECT_EQ(f.rerank(reranker, chunks, query), chunks);
  }
  EXPECT_TRUE(f.rerank(reranker, {}, "q").empty());
  // None of these paths sent a request.
  EXPECT_TRUE(f.invoker->calls.empty());
}

TEST(DMReranker, SendsTheStateOneQuestionPerChunkAndTheHyperparameters) {
  Fixture f;
  Json hyperparameters = {{"temperature", 0}, {"seed", 7}};
  DMReranker reranker(f.invoker, {.hyperparameters = hyperparameters});
  // Changing the caller's JSON after construction must not reach the request, which still shows
  // temperature 0.
  hyperparameters["temperature"] = 1;  // the reranker keeps its own copy
  f.rerank(reranker, chunks_of({"first text", "second text"}), " what? ");
  f.rerank(reranker, chunks_of({"third"}), "again");

  ASSERT_EQ(f.invoker->calls.size(), 2u);
  const auto& call = f.invoker->calls[0];
  // The state holds the description and the query exactly as given, spaces included.
  EXPECT_EQ(call.state, (vexl_inference::DMState{{"description", std::string(STATE_DESCRIPTION)},
                                                  {"query", " what? "}}));
  ASSERT_EQ(call.questions.size(), 2u);
  EXPECT_EQ(call.questions[0].first, "relevance_doc_0");
  EXPECT_EQ(call.questions[1].first, "relevance_doc_1");
  const auto built_in = reranker.relevance_question();
  auto expected = built_in.instructions;
  // 10 is the length of '{document}'. The built-in rubric has one slot, so a single replace yields
  // the expected second question.
  expected.replace(expected.find("{document}"), 10, "second text");
  EXPECT_EQ(call.questions[1].second, DMQuestion::score(expected, RELEVANCE_CRITERIA));
  EXPECT_EQ(call.hyperparameters, (Json{{"temperature", 0}, {"seed", 7}}));
  // The second request numbers its questions from 0 again.
  EXPECT_EQ(f.invoker->calls[1].questions.front().first, "relevance_doc_0");
}

TEST(DMReranker, FillsEverySlotOnceAndLeavesOtherBraces) {
  Fixture f;
  DMReranker reranker(f.invoker,
                      {.relevance_question = DMQuestion::score("A {document} B {document} {x}", {"no", "yes"})});
  f.rerank(reranker, chunks_of({"holds {document} and {x}"}));
  // Both slots take the chunk text, the {document} inside that text is not filled again, and {x}
  // is left alone.
  EXPECT_EQ(f.invoker->calls[0].questions[0].second.instructions,
            "A holds {document} and {x} B holds {document} and {x} {x}");
}

TEST(DMReranker, NormalisesLevelsAndSortsStably) {
  struct Case {
    std::string name;
    DMRerankerOptions options;
    std::vector<Json> levels;
    Texts ids;
    std::vector<double> scores;
  };
  const auto two_levels = DMQuestion::score("{document}", {"no", "yes"});
  // In 'built-in rubric', levels {4, 0, 2, 3} over highest 4 give c0 1.0, c3 0.75, c2 0.5 and c1
  // 0.0. In 'two levels' the highest level is 1, so level 1 scores 1.0.
  const std::vector<Case> cases = {
      {"built-in rubric", {}, {4, 0, 2, 3}, {"c0", "c3", "c2", "c1"}, {1.0, 0.75, 0.5, 0.0}},
      {"a fraction", {}, {1, 3.5}, {"c1", "c0"}, {0.875, 0.25}},
      {"ties in input order", {}, {2, 4, 2, 4}, {"c1", "c3", "c0", "c2"}, {1.0, 1.0, 0.5, 0.5}},
      {"two levels", {.relevance_question = two_levels}, {0, 1, 1}, {"c1", "c2", "c0"}, {1.0, 1.0, 0.0}},
      {"top_n cuts", {.top_n = 2}, {1, 2, 3, 4, 0}, {"c3", "c2"}, {1.0, 0.75}},
      {"top_n above the count", {.top_n = 10}, {1, 2, 3}, {"c2", "c1", "c0"}, {0.75, 0.5, 0.25}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.invoker->answer = levels(c.levels);
    DMReranker reranker(f.invoker, c.options);
    std::vector<std::string> contents(c.levels.size(), "text");
    auto chunks = chunks_of(contents);
    // Every input starts at 0.5, so the test can see the score replaced in the result and kept in
    // the input.
    for (auto& chunk : chunks) chunk.score = 0.5;
    const auto before = chunks;
    auto ranked = f.rerank(reranker, chunks);
    EXPECT_EQ(ids(ranked), c.ids) << c.name;
    EXPECT_EQ(scores(ranked), c.scores) << c.name;
    // The caller's chunks are not modified; the result holds copies.
    EXPECT_EQ(chunks, before) << c.name;
  }
}

TEST(DMReranker, RefusesBadAnswersEvenBeyondTheCut) {
  struct Case {
    std::string name;
    DMAnswer third;  // the answer of the third of three chunks
    bool missing;
    std::string message;
  };
  const std::string invalid = "Invalid DM score for 'relevance_doc_2': {}; expected 0..4. Check the scoring "
                              "instructions and retry.";
  // Wraps a JSON level as a ScoreAnswer so integer, float and NaN forms can each be tried.
  auto score = [](Json level) { return DMAnswer(ScoreAnswer(std::move(level))); };
  const std::vector<Case> cases = {
      {"missing", score(0), true,
       "DM response is missing answer for 'relevance_doc_2'. Check the question definitions and the model output, "
       "then retry."},
      {"not a score", ChoiceAnswer{"a"}, false,
       "The answer for question 'relevance_doc_2' is not a score. Check the question definitions and the model "
       "output, then retry."},
      {"above", score(5), false, fmt::format(fmt::runtime(invalid), "5")},
      {"above as a float", score(5.0), false, fmt::format(fmt::runtime(invalid), "5.0")},
      {"a fraction above", score(4.5), false, fmt::format(fmt::runtime(invalid), "4.5")},
      {"below", score(-1), false, fmt::format(fmt::runtime(invalid), "-1")},
      {"not a number", score(std::numeric_limits<double>::quiet_NaN()), false,
       fmt::format(fmt::runtime(invalid), "nan")},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.invoker->answer = [&](const DMCall&) {
      DMResponse response;
      response.answers.emplace("relevance_doc_0", ScoreAnswer(4));
      response.answers.emplace("relevance_doc_1", ScoreAnswer(3));
      // An answer for a question that was never asked is ignored.
      response.answers.emplace("unasked", ScoreAnswer(99));
      if (!c.missing) response.answers.emplace("relevance_doc_2", c.third);
      return response;
    };
    // top_n 1 keeps only relevance_doc_0, yet the third answer is still checked and must throw.
    DMReranker reranker(f.invoker, {.top_n = 1});
    auto run = [&] { f.rerank(reranker, chunks_of({"a", "b", "c"})); };
    // Only the non-score answer raises the type error; every other case raises the value error.
    if (std::holds_alternative<ChoiceAnswer>(c.third)) {
      expect_error<RetrievalTypeError>(run, c.message);
    } else {
      expect_error<RetrievalValueError>(run, c.message);
    }
  }
}

TEST(DMReranker, FromConfigGoesThroughTheProviderRegistry) {
  auto invoker = std::make_shared<ScriptedDMInvoker>();
  invoker->answer = levels({1, 4});
  // Registers a provider prefix that hands back the scripted invoker, so from_config resolves
  // 'scripted-for-reranker/judge' to it.
  vexl_inference::dm_providers().add(
      "scripted-for-reranker",
      [invoker](const vexl_inference::ModelId&, const vexl_inference::Credentials&,
                const vexl_inference::ProviderConfig&) { return invoker; },
      true);
  auto reranker = DMReranker::from_config("scripted-for-reranker/judge", {}, {}, {.top_n = 1});
  EXPECT_EQ(reranker->dm_invoker(), invoker);
  // Levels {1, 4} with top_n 1 keep only the second chunk.
  EXPECT_EQ(ids(vexl_testing::run(reranker->rerank(chunks_of({"a", "b"}), "q"))), (Texts{"c1"}));
  // An unknown provider prefix fails while the invoker is being built.
  EXPECT_THROW(DMReranker::from_config("no-such-provider/judge"), vexl_inference::InvokerValueError);
  // Removed so the registry entry does not carry over into other tests.
  vexl_inference::dm_providers().erase("scripted-for-reranker");
}

TEST(DMReranker, RanksWithTheOpenAICompatibleModelEndToEnd) {
  auto& server = vexl_testing::HttpServer::shared().reset();
  // The model grades by the number of times the candidate names the starter.
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json& request) {
    const auto asked = Json::parse(request["messages"].back()["content"].get<std::string>());
    Json answers = Json::object();
    for (const auto& [name, question] : asked["questions"].items()) {
      const auto text = question["instructions"].get<std::string>();
      int level = 0;
      // Counts occurrences up to 4, the highest built-in level. The rubric text contains none, so
      // only the filled-in chunk adds to the count.
      for (auto at = text.find("starter"); at != std::string::npos && level < 4; at = text.find("starter", at + 1)) {
        ++level;
      }
      answers[name] = level;
    }
    return std::vector<std::string>{answers.dump()};
  }));
  auto reranker = DMReranker::from_config("openai-compatible/judge", vexl_core::Secret("sk-judge"),
                                          {{"base_url", server.url("/v1")}, {"timeout", 5}},
                                          {.top_n = 2, .hyperparameters = Json{{"temperature", 0}}});
  auto ranked = vexl_testing::run(reranker->rerank(
      chunks_of({"bread", "feed the starter, and the starter thrives", "a starter jar"}), "starter care"));
  // 'feed the starter, and the starter thrives' has two occurrences, so level 2 gives 2 / 4 = 0.5.
  // 'a starter jar' has one, giving 0.25. 'bread' has none and is cut by top_n 2.
  EXPECT_EQ(ids(ranked), (Texts{"c1", "c2"}));
  EXPECT_EQ(scores(ranked), (std::vector<double>{0.5, 0.25}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-judge");
  EXPECT_EQ(body["temperature"], 0);
  // The response schema requires an answer for every chunk, including the one cut from the result.
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"],
            (Json{"relevance_doc_0", "relevance_doc_1", "relevance_doc_2"}));
  const auto asked = Json::parse(body["messages"].back()["content"].get<std::string>());
  // The state sent to the model carries the description and the query but not the documents.
  EXPECT_EQ(asked["state"], (Json{{"description", STATE_DESCRIPTION}, {"query", "starter care"}}));
}

}  // namespace
}  // namespace vexl_retrieval::reranker
