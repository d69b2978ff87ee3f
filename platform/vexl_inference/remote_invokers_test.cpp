// The OpenAI-compatible chat and embedding invokers and the TEI embedding
// invoker against one loopback server of this test binary.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vexl_core/logging.hpp"
#include "vexl_http/errors.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/invoker_builders.hpp"
#include "vexl_inference/openai_compatible_em_invoker.hpp"
#include "vexl_inference/openai_compatible_lm_invoker.hpp"
#include "vexl_inference/tei_em_invoker.hpp"
#include "vexl_testing/errors.hpp"
#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei_embed.hpp"
#include "vexl_testing/name_lookup.hpp"
#include "vexl_testing/run.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using vexl_testing::holds;
using vexl_testing::HttpServer;
using vexl_testing::Reply;

// One loopback server for the whole test binary, built on first use as a function-local static.
// Tests keep apart by route prefix, not by server, so recorded requests pile up across tests; that
// is why tests clear them or count only their own path.
HttpServer& server() {
  static HttpServer instance;
  return instance;
}

// A fresh route prefix per use, so tests never share scripted routes.
std::string fresh_prefix() {
  // Never reset, and incremented before use, so the first prefix is "/t1", the next "/t2", and no
  // two calls in the process share one.
  static int next = 0;
  return "/t" + std::to_string(++next);
}

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // Saves any current value before changing it so the destructor can put it back. A null value
  // unsets the variable. Only the name pointer is kept, so the name must outlive the object; the
  // string literals passed here do.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Left empty when the variable was unset, which the destructor reads as "unset it again".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      // The third argument 1 lets setenv overwrite an existing value. setenv copies the string, so
      // a temporary value may die after construction.
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts the variable back as it was before construction. Nested guards on one name unwind in
  // reverse: a later guard restores the earlier guard's value, then the earlier guard restores the
  // original.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Borrowed pointer, not a copy; see the constructor.
  const char* name_;
  // Empty when the variable did not exist at construction.
  std::optional<std::string> old_;
};

// A fake embedding whose first component is the text's byte length, so "ccc" gives {3, 1, -0.5}.
// Each vector shows which input it came from, even after batching or reordering.
std::vector<double> three_dims(const std::string& text) {
  return {static_cast<double>(text.size()), 1.0, -0.5};
}

// A required string "answer" and a number "confidence" that defaults to 0.5. Tests use the default
// to see missing or null fields filled in.
vexl_model::ModelSpec verdict_model() {
  return vexl_model::ModelSpec("Verdict", {{.name = "answer", .type = vexl_model::TypeSpec::str()},
                                           {.name = "confidence", .type = vexl_model::TypeSpec::number(),
                                            .default_value = Json(0.5)}});
}

// Runs the invoker's coroutine to completion and returns its output. The lambda captures by
// reference and runs inside this call, so moving the parameters into invoke leaves nothing
// dangling.
LMOutput chat(OpenAICompatibleLMInvoker& invoker, std::vector<Message> messages = {Message::user("hello")},
              LMInvokeOptions options = {}) {
  return vexl_testing::run_fn([&] { return invoker.invoke(std::move(messages), std::move(options)); });
}

// The embedding twin of chat, usable for both embedding invokers through their base class.
std::vector<Vector> embed(BaseEMInvoker& invoker, std::vector<EMContent> texts) {
  return vexl_testing::run_fn([&] { return invoker.invoke(std::move(texts)); });
}

// ---------------------------------------------------------------- chat

TEST(OpenAICompatibleLMInvoker, SendsModelMessagesSettingsAndKey) {
  const auto prefix = fresh_prefix();
  server().on(prefix + "/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json&) {
    return std::vector<std::string>{"first answer"};
  }));
  // Bare "/v1", a trailing slash, the full endpoint, and the endpoint with a slash are all
  // expected to reach the same chat-completions path, with the endpoint never doubled.
  for (const std::string base : {"/v1", "/v1/", "/v1/chat/completions", "/v1/chat/completions/"}) {
    // Cleared each round, so the size check below sees only this round's call.
    server().clear_requests();
    OpenAICompatibleLMInvoker invoker({.base_url = server().url(prefix + base),
                                       .model = "small-chat",
                                       .api_key = vexl_core::Secret("sk-given"),
                                       .hyperparameters = {{"temperature", 0.2}}});
    LMInvokeOptions options;
    options.hyperparameters = {{"max_tokens", 64}};
    auto output = chat(invoker, {Message::system("be brief"), Message::user("hello")}, options);
    EXPECT_EQ(output.text, "first answer") << base;
    EXPECT_TRUE(output.structured_output.is_null());
    auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u) << base;
    EXPECT_EQ(requests[0].path, prefix + "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-given");
    // Constructor hyperparameters (temperature) and per-call ones (max_tokens) both appear as
    // top-level body fields beside model and messages.
    EXPECT_EQ(requests[0].json(), (Json{{"model", "small-chat"},
                                        {"messages",
                                         {{{"role", "system"}, {"content", "be brief"}},
                                          {{"role", "user"}, {"content", "hello"}}}},
                                        {"temperature", 0.2},
                                        {"max_tokens", 64}}));
    // The provider name prefixes the model, in the same form build_lm_invoker takes below.
    EXPECT_EQ(invoker.model_id().to_string(), "openai-compatible/small-chat");
  }
}

TEST(OpenAICompatibleLMInvoker, TakesTheTextsOfTheChoicesByIndex) {
  const auto prefix = fresh_prefix();
  // Choices arrive out of order, and index 2 has null content.
  Json reply = {{"choices",
                 {{{"index", 1}, {"message", {{"role", "assistant"}, {"content", "second"}}}},
                  {{"index", 0}, {"message", {{"role", "assistant"}, {"content", "first"}}}},
                  {{"index", 2}, {"message", {{"role", "assistant"}, {"content", nullptr}}}}}}};
  server().on(prefix + "/chat/completions", Reply::json(reply));
  OpenAICompatibleLMInvoker invoker({.base_url = server().url(prefix), .model = "m"});
  auto output = chat(invoker);
  // Texts are placed by index, not by arrival order, and null content reads as an empty string.
  // text is the index-0 entry.
  EXPECT_EQ(output.texts, (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(output.text, "first");
}

TEST(OpenAICompatibleLMInvoker, RefusesRepliesOfTheWrongShape) {
  // Builds one choice, so each case below changes only the index or the content.
  auto choice = [](Json index, Json content) {
    return Json{{"index", index}, {"message", {{"role", "assistant"}, {"content", content}}}};
  };
  // All must raise ProviderOutputError. Indices must be integers forming 0..n-1, each once: index
  // 1 with a single choice, -1, 0.0 (a float) and a repeated 0 all fail.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"no choices", Json{{"id", "x"}}},
      {"empty choices", Json{{"choices", Json::array()}}},
      {"choices not a list", Json{{"choices", "text"}}},
      {"index out of range", Json{{"choices", {choice(1, "a")}}}},
      {"negative index", Json{{"choices", {choice(-1, "a")}}}},
      {"index not an integer", Json{{"choices", {choice(0.0, "a")}}}},
      {"repeated index", Json{{"choices", {choice(0, "a"), choice(0, "b")}}}},
      {"content not text", Json{{"choices", {choice(0, Json::array({1}))}}}},
      {"not an object", Json::array()},
  };
  // A fresh prefix per case, so each invoker reaches only its own scripted reply.
  for (const auto& [name, reply] : cases) {
    const auto prefix = fresh_prefix();
    server().on(prefix + "/chat/completions", Reply::json(reply));
    OpenAICompatibleLMInvoker invoker({.base_url = server().url(prefix), .model = "m"});
    EXPECT_THROW(chat(invoker), ProviderOutputError) << name;
  }
}

TEST(OpenAICompatibleLMInvoker, AsksForTheSchemaAndValidatesTheReply) {
  struct Case {
    std::string name;
    std::string content;
    // A null expected value marks a case that must throw.
    Json expected;  // null: ProviderOutputError
  };
  const std::vector<Case> cases = {
      {"valid, default filled", R"({"answer": "yes"})", {{"answer", "yes"}, {"confidence", 0.5}}},
      // As servers without strict structured output often write it.
      {"in a json fence", "```json\n{\"answer\": \"yes\"}\n```\n", {{"answer", "yes"}, {"confidence", 0.5}}},
      {"not JSON", "Sure! yes", nullptr},
      {"JSON of the wrong shape", R"({"confidence": "high"})", nullptr},
  };
  for (const auto& c : cases) {
    const auto prefix = fresh_prefix();
    // chat_reply answers with the given content as the assistant message.
    server().on(prefix + "/chat/completions", vexl_testing::openai::chat_reply({c.content}));
    OpenAICompatibleLMInvoker invoker({.base_url = server().url(prefix), .model = "m", .response_schema = verdict_model()});
    if (c.expected.is_null()) {
      EXPECT_THROW(chat(invoker), ProviderOutputError) << c.name;
      continue;
    }
    // The parsed reply is validated against the schema, and the missing confidence gets its
    // default 0.5.
    EXPECT_EQ(chat(invoker).structured_output, c.expected) << c.name;
    // The request just made is the last one recorded, because each case gets a fresh route and
    // calls once.
    auto format = server().requests().back().json()["response_format"];
    EXPECT_EQ(format["type"], "json_schema");
    EXPECT_EQ(format["json_schema"]["name"], "Verdict");
    // Without strict_schema the schema is sent as-is, flagged not strict.
    EXPECT_EQ(format["json_schema"]["strict"], false);
    EXPECT_EQ(format["json_schema"]["schema"], verdict_model().json_schema());
  }
}

TEST(OpenAICompatibleLMInvoker, InStrictModeSendsTheStrictFormAndReadsNullsAsDefaults) {
  const auto prefix = fresh_prefix();
  // A strict server fills every property, null where the model sets none.
  server().on(prefix + "/chat/completions", vexl_testing::openai::chat_reply({R"({"answer": "yes", "confidence": null})"}));
  OpenAICompatibleLMInvoker invoker(
      {.base_url = server().url(prefix), .model = "m", .response_schema = verdict_model(), .strict_schema = true});
  // In strict mode an explicit null counts as "not set", so confidence becomes 0.5.
  EXPECT_EQ(chat(invoker).structured_output, (Json{{"answer", "yes"}, {"confidence", 0.5}}));
  const auto format = server().requests().back().json()["response_format"]["json_schema"];
  EXPECT_EQ(format["strict"], true);
  const Json& schema = format["schema"];
  // The strict form forbids extra properties, lists every property as required, and makes the
  // defaulted one nullable through a second anyOf branch of type null.
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], Json::array({"answer", "confidence"}));
  EXPECT_EQ(schema["properties"]["confidence"]["anyOf"][1], Json({{"type", "null"}}));
}

TEST(OpenAICompatibleLMInvoker, RefusesReservedSettingsAndMissingParts) {
  // The invoker writes these body keys itself, so passing them as hyperparameters is refused at
  // construction.
  for (const char* reserved : {"model", "messages", "response_format", "stream"}) {
    EXPECT_THROW(OpenAICompatibleLMInvoker({.base_url = server().url(), .model = "m",
                                            .hyperparameters = {{reserved, true}}}),
                 InvokerValueError)
        << reserved;
  }
  // An empty address, an empty model and a non-http scheme are each refused when the invoker is
  // built.
  EXPECT_THROW(OpenAICompatibleLMInvoker({.base_url = "", .model = "m"}), InvokerValueError);
  EXPECT_THROW(OpenAICompatibleLMInvoker({.base_url = server().url(), .model = ""}), InvokerValueError);
  EXPECT_THROW(OpenAICompatibleLMInvoker({.base_url = "ftp://example.com", .model = "m"}), InvokerValueError);

  const auto prefix = fresh_prefix();
  server().on(prefix + "/chat/completions", vexl_testing::openai::chat_reply({"x"}));
  OpenAICompatibleLMInvoker invoker({.base_url = server().url(prefix), .model = "m"});
  LMInvokeOptions options;
  // Per-call options follow the same rule, checked when invoke runs.
  options.hyperparameters = {{"stream", true}};
  EXPECT_THROW(chat(invoker, {Message::user("q")}, options), InvokerValueError);
  // Requests are not cleared here, so the check allows earlier tests' records; it only requires
  // that the last record is not a call to this route.
  EXPECT_TRUE(server().requests().empty() || server().requests().back().path != prefix + "/chat/completions");
}

// ---------------------------------------------------------------- keys

TEST(RemoteInvokers, ReadTheirOwnKeyVariableOnceAndSendNoAuthorizationWithout) {
  // Routes for all three invokers share one prefix, so they share one server setup.
  const auto prefix = fresh_prefix();
  server().on(prefix + "/chat/completions", vexl_testing::openai::chat_reply({"x"}));
  server().on(prefix + "/embeddings", vexl_testing::openai::embeddings(three_dims));
  server().on(prefix + "/embed", vexl_testing::tei::embed(three_dims));
  // Returns the optional header of the last request; empty means no Authorization was sent.
  auto auth_of_last = [] { return server().requests().back().header("Authorization"); };
  {
    EnvVar lm("VEXL_LM_API_KEY", "sk-lm-env");
    EnvVar em("VEXL_EM_API_KEY", "sk-em-env");
    // Another vendor's key variable is set to show the invokers ignore it.
    EnvVar other("OPENAI_API_KEY", "sk-other-vendor");
    OpenAICompatibleLMInvoker lm_invoker({.base_url = server().url(prefix), .model = "m"});
    OpenAICompatibleEMInvoker em_invoker({.base_url = server().url(prefix), .model = "e"});
    TEIEMInvoker tei_invoker({.url = server().url(prefix)});
    // The chat key changes after construction, yet the call still sends the first value. So the
    // key is read once, when the invoker is built.
    EnvVar changed("VEXL_LM_API_KEY", "sk-changed-later");
    chat(lm_invoker);
    EXPECT_EQ(auth_of_last(), "Bearer sk-lm-env");
    embed(em_invoker, {"a"});
    EXPECT_EQ(auth_of_last(), "Bearer sk-em-env");
    embed(tei_invoker, {"a"});
    // The TEI invoker reads the embedding key variable as well.
    EXPECT_EQ(auth_of_last(), "Bearer sk-em-env");
  }
  // With the chat key unset, no Authorization is sent, even though another vendor's variable holds
  // a key.
  EnvVar lm("VEXL_LM_API_KEY", nullptr);
  EnvVar em("VEXL_EM_API_KEY", "sk-em-env");
  EnvVar other("OPENAI_API_KEY", "sk-other-vendor");
  OpenAICompatibleLMInvoker lm_invoker({.base_url = server().url(prefix), .model = "m"});
  chat(lm_invoker);
  EXPECT_FALSE(auth_of_last());
  // A username and password give Basic authorization instead of a bearer key.
  TEIEMInvoker basic({.url = server().url(prefix), .username = "reader", .password = vexl_core::Secret("pw")});
  embed(basic, {"a"});
  EXPECT_EQ(auth_of_last(), "Basic cmVhZGVyOnB3");
  // An API key together with a username and password is refused.
  EXPECT_THROW(TEIEMInvoker({.url = server().url(prefix), .api_key = vexl_core::Secret("k"), .username = "reader",
                             .password = vexl_core::Secret("pw")}),
               InvokerValueError);
}

TEST(RemoteInvokers, WarnOnceWhenAKeyWouldCrossTheNetworkInClear) {
  // Records log lines for as long as it lives; cleared below between the two halves.
  vexl_core::LogCapture capture;
  // A key sent over plain http to a host that is not loopback gives exactly one warning. The
  // warning names the host and leaves out the key.
  OpenAICompatibleLMInvoker remote({.base_url = "http://models.example.com/v1", .model = "m",
                                    .api_key = vexl_core::Secret("sk-canary-clear")});
  auto warnings = capture.records(vexl_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("models.example.com"), std::string::npos);
  EXPECT_EQ(warnings[0].message.find("sk-canary-clear"), std::string::npos);
  capture.clear();
  // No warning is expected for https, for plain http to the loopback server, or for plain http
  // without any key.
  OpenAICompatibleLMInvoker secure({.base_url = "https://models.example.com/v1", .model = "m",
                                    .api_key = vexl_core::Secret("k")});
  OpenAICompatibleLMInvoker loopback({.base_url = server().url(), .model = "m", .api_key = vexl_core::Secret("k")});
  // Unsets the embedding key variable, so the TEI invoker built next has no key from the
  // environment.
  EnvVar em("VEXL_EM_API_KEY", nullptr);
  TEIEMInvoker keyless({.url = "http://tei.example.com"});
  EXPECT_TRUE(capture.records(vexl_core::LogLevel::warning).empty());
}

// ---------------------------------------------------------------- embeddings

TEST(OpenAICompatibleEMInvoker, SendsBatchesInOrderAndPlacesItemsByIndex) {
  const auto prefix = fresh_prefix();
  // Items come back in reverse order; the invoker puts them in place.
  server().on(prefix + "/v1/embeddings", [](const vexl_testing::RecordedRequest& request) {
    auto input = request.json()["input"];
    std::vector<std::pair<Json, std::vector<double>>> items;
    // Counts i down from size-1 to 0. `i-- > 0` tests before decrementing, so the unsigned index
    // never wraps into the body; two inputs give index 1, then 0.
    for (std::size_t i = input.size(); i-- > 0;) items.emplace_back(i, three_dims(input[i].get<std::string>()));
    return vexl_testing::openai::embeddings_reply(items);
  });
  server().clear_requests();
  // Five texts with batch_size 2 go out as three requests: 2, 2 and 1 texts.
  OpenAICompatibleEMInvoker invoker(
      {.base_url = server().url(prefix + "/v1/"), .model = "embed-small", .dimensions = 3, .batch_size = 2});
  auto vectors = embed(invoker, {"a", "bb", "ccc", "dddd", "eeeee"});
  ASSERT_EQ(vectors.size(), 5u);
  // Vector i starts with i+1, the length of text i, which shows order is kept within and across
  // batches.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(vectors[i], (Vector{float(i + 1), 1.0f, -0.5f}));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each batch body carries the model, its slice of the input, a float encoding, and the requested
  // dimensions.
  EXPECT_EQ(requests[0].json(), (Json{{"model", "embed-small"},
                                      {"input", {"a", "bb"}},
                                      {"encoding_format", "float"},
                                      {"dimensions", 3}}));
  EXPECT_EQ(requests[2].json()["input"], Json::array({"eeeee"}));
  // No input gives no vectors.
  EXPECT_TRUE(embed(invoker, {}).empty());
}

TEST(OpenAICompatibleEMInvoker, RefusesRepliesOfTheWrongShape) {
  using Items = std::vector<std::pair<Json, std::vector<double>>>;
  // Every case answers a call for two texts. "too few items" returns one vector; "index out of
  // range" skips index 1 and uses 2; a string index, mixed lengths, a non-number value, no data
  // and empty vectors are each refused.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"too few items", vexl_testing::openai::embeddings_reply(Items{{0, {1, 2}}})},
      {"index out of range", vexl_testing::openai::embeddings_reply(Items{{0, {1, 2}}, {2, {1, 2}}})},
      {"repeated index", vexl_testing::openai::embeddings_reply(Items{{0, {1, 2}}, {0, {1, 2}}})},
      {"index not an integer", vexl_testing::openai::embeddings_reply(Items{{0, {1, 2}}, {"1", {1, 2}}})},
      {"unequal lengths", vexl_testing::openai::embeddings_reply(Items{{0, {1, 2}}, {1, {1, 2, 3}}})},
      {"no data", Reply::json({{"object", "list"}})},
      {"value not a number", Reply::json({{"data", {{{"index", 0}, {"embedding", {1, "x"}}},
                                                    {{"index", 1}, {"embedding", {1, 2}}}}}})},
      {"empty vector", Reply::json({{"data", {{{"index", 0}, {"embedding", Json::array()}},
                                              {{"index", 1}, {"embedding", Json::array()}}}}})},
  };
  for (const auto& [name, reply] : cases) {
    const auto prefix = fresh_prefix();
    server().on(prefix + "/embeddings", reply);
    OpenAICompatibleEMInvoker invoker({.base_url = server().url(prefix), .model = "e"});
    EXPECT_THROW(embed(invoker, {"a", "b"}), ProviderOutputError) << name;
  }
  const auto prefix = fresh_prefix();
  server().on(prefix + "/embeddings", vexl_testing::openai::embeddings(three_dims));
  // The reply has 3 components but 4 were requested, so the vector size is checked against
  // dimensions.
  OpenAICompatibleEMInvoker wrong_dims({.base_url = server().url(prefix), .model = "e", .dimensions = 4});
  EXPECT_THROW(embed(wrong_dims, {"a"}), ProviderOutputError);
}

// ---------------------------------------------------------------- TEI

TEST(TEIEMInvoker, SendsBatchesInOrderWithItsSettings) {
  const auto prefix = fresh_prefix();
  server().on(prefix + "/embed", vexl_testing::tei::embed(three_dims));
  server().clear_requests();
  // The address already ends in "/embed", and the request path shows it is not appended twice;
  // elsewhere a bare prefix gets "/embed" added.
  TEIEMInvoker invoker({.url = server().url(prefix + "/embed"), .normalize = false, .truncate = true,
                        .batch_size = 2});
  auto vectors = embed(invoker, {"a", "bb", "ccc"});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[2], (Vector{3.0f, 1.0f, -0.5f}));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, prefix + "/embed");
  // normalize and truncate go into every batch; three texts with batch_size 2 make two requests.
  EXPECT_EQ(requests[0].json(), (Json{{"inputs", {"a", "bb"}}, {"normalize", false}, {"truncate", true}}));
  EXPECT_EQ(requests[1].json()["inputs"], Json::array({"ccc"}));
}

TEST(TEIEMInvoker, RefusesRepliesOfTheWrongShape) {
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"one vector for two texts", vexl_testing::tei::vectors({{1, 2}})},
      {"unequal lengths", vexl_testing::tei::vectors({{1, 2}, {1}})},
      {"not a list", Reply::json({{"embeddings", Json::array()}})},
      {"not finite", Reply::text("[[1, 2], [1, 1e999]]", 200, "application/json")},
  };
  for (const auto& [name, reply] : cases) {
    const auto prefix = fresh_prefix();
    server().on(prefix + "/embed", reply);
    TEIEMInvoker invoker({.url = server().url(prefix)});
    EXPECT_THROW(embed(invoker, {"a", "b"}), ProviderOutputError) << name;
  }
}

// ---------------------------------------------------------------- registries

TEST(RemoteInvokers, AreBuiltByProviderNameFromTheirSettings) {
  const auto prefix = fresh_prefix();
  server().on(prefix + "/chat/completions", vexl_testing::openai::chat_reply({R"({"answer": "ok"})"}));
  server().on(prefix + "/embeddings", vexl_testing::openai::embeddings(three_dims));
  server().on(prefix + "/embed", vexl_testing::tei::embed(three_dims));

  // The part before the slash picks the provider and the rest is the model. The settings arrive as
  // JSON, and the response schema is passed through.
  auto lm = build_lm_invoker("openai-compatible/small-chat", vexl_core::Secret("sk-built"),
                             {{"base_url", server().url(prefix)}, {"hyperparameters", {{"temperature", 0}}},
                              {"timeout", 5}},
                             verdict_model());
  EXPECT_EQ(lm->model_id().to_string(), "openai-compatible/small-chat");
  // The builder returns a base pointer; the chat helper needs the concrete type.
  EXPECT_EQ(chat(static_cast<OpenAICompatibleLMInvoker&>(*lm)).structured_output["answer"], "ok");
  auto request = server().requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-built");
  EXPECT_EQ(request.json()["model"], "small-chat");
  EXPECT_EQ(request.json()["temperature"], 0);

  // An empty credential map leaves the key to the environment or to none.
  auto em = build_em_invoker("openai-compatible/embed-small", {},
                             {{"base_url", server().url(prefix)}, {"dimensions", 3}});
  EXPECT_EQ(embed(*em, {"ab"}).front(), (Vector{2.0f, 1.0f, -0.5f}));
  EXPECT_EQ(server().requests().back().json()["model"], "embed-small");

  std::map<std::string, vexl_core::Secret, std::less<>> login = {{"username", vexl_core::Secret("reader")},
                                                                  {"password", vexl_core::Secret("pw")}};
  // Only the first slash-separated part picks the provider; the model part may itself contain
  // slashes. The username and password entries give Basic authorization.
  auto tei = build_em_invoker("tei/BAAI/bge-m3", login, {{"url", server().url(prefix)}, {"batch_size", 8}});
  EXPECT_EQ(embed(*tei, {"abc"}).front(), (Vector{3.0f, 1.0f, -0.5f}));
  EXPECT_EQ(server().requests().back().header("Authorization"), "Basic cmVhZGVyOnB3");

  // A misspelled setting is refused rather than ignored. A non-string address, a zero timeout and
  // a missing address are refused by both builders.
  const std::vector<std::pair<std::string, Json>> bad = {
      {"unknown setting", {{"base_url", server().url(prefix)}, {"temprature", 1}}},
      {"wrong type", {{"base_url", 12}}},
      {"zero timeout", {{"base_url", server().url(prefix)}, {"timeout", 0}}},
      {"missing address", Json::object()},
  };
  for (const auto& [name, config] : bad) {
    EXPECT_THROW(build_lm_invoker("openai-compatible/m", {}, config), InvokerValueError) << name;
    EXPECT_THROW(build_em_invoker("openai-compatible/e", {}, config), InvokerValueError) << name;
  }
  // A negative batch size is refused.
  EXPECT_THROW(build_em_invoker("tei", {}, {{"url", server().url(prefix)}, {"batch_size", -1}}), InvokerValueError);
  // An unknown provider name fails when it is looked up.
  EXPECT_THROW(build_lm_invoker("nobody/m", {}, {}), InvokerValueError);
}

// ---------------------------------------------------------------- failures

struct Kind {
  // One entry per invoker type, so the failure tests run every case against all three.
  std::string name;
  // Each invoker posts to this path under the base address, and tests script their routes there.
  std::string path;  // appended to the base URL
  // Builds the invoker for a base URL and calls it once.
  std::function<void(const std::string& base, const vexl_core::Secret& key, std::chrono::milliseconds timeout,
                     vexl_core::RetryConfig retry)>
      call;
};

// Each lambda builds its invoker from the given key, timeout and retry settings and makes one
// call, so any failure escapes as an exception.
std::vector<Kind> kinds() {
  return {
      {"chat", "/chat/completions",
       [](const std::string& base, const vexl_core::Secret& key, std::chrono::milliseconds timeout,
          vexl_core::RetryConfig retry) {
         OpenAICompatibleLMInvoker invoker(
             {.base_url = base, .model = "m", .api_key = key, .timeout = timeout, .retry = retry});
         chat(invoker);
       }},
      {"embeddings", "/embeddings",
       [](const std::string& base, const vexl_core::Secret& key, std::chrono::milliseconds timeout,
          vexl_core::RetryConfig retry) {
         OpenAICompatibleEMInvoker invoker(
             {.base_url = base, .model = "e", .api_key = key, .timeout = timeout, .retry = retry});
         embed(invoker, {"a"});
       }},
      {"tei", "/embed",
       [](const std::string& base, const vexl_core::Secret& key, std::chrono::milliseconds timeout,
          vexl_core::RetryConfig retry) {
         TEIEMInvoker invoker({.url = base, .api_key = key, .timeout = timeout, .retry = retry});
         embed(invoker, {"a"});
       }},
  };
}

// Every text an error shows: messages and debug info along the cause chain.
std::string all_texts(std::exception_ptr error) {
  // Follows the cause chain, adding each link's message; invoker errors also add their debug info
  // as JSON text. A plain std::exception has no cause, so the walk stops there.
  std::string out;
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const BaseInvokerError& e) {
      out += e.message() + e.debug_info().dump();
      error = e.cause();
    } catch (const vexl_core::Error& e) {
      out += e.message();
      error = e.cause();
    } catch (const std::exception& e) {
      out += e.what();
      error = nullptr;
    }
  }
  return out;
}

TEST(RemoteInvokers, NameEveryFailureWithinTheDeadlineAndNeverShowTheKey) {
  // The canary must appear in no error text and no log record, whatever the failure.
  const vexl_core::Secret canary("sk-canary-4f9a1c");
  // Echoes the request's Authorization header, as a careless server might.
  auto echo_key = [](int status) {
    return [status](const vexl_testing::RecordedRequest& request) {
      return Reply::json({{"error", {{"message", "bad " + request.header("Authorization").value_or("")}}}}, status);
    };
  };
  struct Case {
    std::string name;
    std::function<void(HttpServer&, const std::string& route)> script;
    std::function<bool(const std::exception_ptr&)> expected;
    // Retried failures reach 2 requests, because one retry is allowed; the rest stop at 1.
    std::size_t requests;  // with one retry allowed
  };
  Reply slow;
  // Three seconds against the 300 ms timeout used below; the expected single request shows a
  // timeout is not retried.
  slow.delay = 3s;
  Reply reset;
  reset.failure = Reply::Failure::reset_mid_body;
  Reply hang_up;
  hang_up.failure = Reply::Failure::close_without_reply;
  Reply busy = Reply::json({{"error", "busy"}}, 503);
  // A one-second wait fits under the one-second max_delay set below, so the call waits once and
  // retries.
  busy.headers = {{"Retry-After", "1"}};
  Reply closed_for_now = Reply::json({{"error", "busy"}}, 503);
  // A wait of 120 s exceeds max_delay, so the call ends after the first request rather than
  // waiting.
  closed_for_now.headers = {{"Retry-After", "120"}};
  const std::vector<Case> cases = {
      {"delay past the timeout", [&](HttpServer& s, const std::string& r) { s.on(r, slow); },
       holds<ProviderTimeoutError>, 1},
      {"reset mid-body", [&](HttpServer& s, const std::string& r) { s.on(r, reset); },
       holds<ProviderConnectionError>, 2},
      {"close without reply", [&](HttpServer& s, const std::string& r) { s.on(r, hang_up); },
       holds<ProviderConnectionError>, 2},
      {"bad JSON", [](HttpServer& s, const std::string& r) { s.on(r, Reply::text("{\"a\": ", 200, "application/json")); },
       holds<ProviderOutputError>, 1},
      {"wrong content type", [](HttpServer& s, const std::string& r) { s.on(r, Reply::text("<html>", 200, "text/html")); },
       holds<ProviderOutputError>, 1},
      {"400", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(400)); }, holds<ProviderInvalidArgsError>, 1},
      {"401", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(401)); }, holds<ProviderAuthError>, 1},
      {"404", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(404)); }, holds<ModelNotFoundError>, 1},
      {"422", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(422)); }, holds<ProviderInvalidArgsError>, 1},
      {"500", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(500)); }, holds<ProviderInternalError>, 2},
      {"503", [&](HttpServer& s, const std::string& r) { s.on(r, echo_key(503)); }, holds<ProviderOverloadedError>, 2},
      {"Retry-After retried then exhausted", [&](HttpServer& s, const std::string& r) { s.on(r, busy); },
       holds<ProviderOverloadedError>, 2},
      // Retried sooner, it would only be refused again.
      {"Retry-After past the cap ends the call",
       [&](HttpServer& s, const std::string& r) { s.on(r, closed_for_now); }, holds<ProviderOverloadedError>, 1},
  };
  // Keeps the provider defaults but shrinks the delays, so a retry costs milliseconds and every
  // case fits the 2 s bound. The Retry-After case takes about 1 s: request, wait 1 s, request,
  // fail.
  auto retry = provider_retry_config();
  retry.max_retries = 1;
  retry.base_delay = 1ms;
  retry.max_delay = 1s;
  for (const auto& kind : kinds()) {
    for (const auto& c : cases) {
      const auto prefix = fresh_prefix();
      c.script(server(), prefix + kind.path);
      // Cleared after scripting, just before the call, so only requests from this case are
      // counted.
      server().clear_requests();
      vexl_core::LogCapture capture;
      const auto start = std::chrono::steady_clock::now();
      std::exception_ptr error;
      try {
        kind.call(server().url(prefix), canary, 300ms, retry);
      } catch (...) {
        error = std::current_exception();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      const auto label = kind.name + ": " + c.name;
      ASSERT_TRUE(error) << label;
      EXPECT_TRUE(c.expected(error)) << label << ": " << all_texts(error);
      EXPECT_LT(took, 2s) << label;
      std::size_t sent = 0;
      // Counts only requests to this case's route.
      for (const auto& request : server().requests()) sent += request.path == prefix + kind.path;
      EXPECT_EQ(sent, c.requests) << label;
      const auto texts = all_texts(error);
      EXPECT_EQ(texts.find(canary.reveal()), std::string::npos) << label << ": " << texts;
      for (const auto& record : capture.records()) {
        EXPECT_EQ((record.message + record.fields.dump()).find(canary.reveal()), std::string::npos) << label;
      }
      // For the exhausted retry, the debug info keeps the status and the wait in seconds, and
      // retry_after_of reads the same wait back from the exception pointer.
      if (c.name == "Retry-After retried then exhausted") {
        try {
          std::rethrow_exception(error);
        } catch (const BaseInvokerError& e) {
          EXPECT_EQ(e.debug_info()["status_code"], 503) << label;
          EXPECT_EQ(e.debug_info()["retry_after"], 1.0) << label;
          EXPECT_EQ(vexl_core::retry_after_of(error), std::chrono::duration<double>(1)) << label;
        }
      }
      // rfind with position 0 is a prefix test.
      if (c.name.rfind("Retry-After past", 0) == 0) {
        EXPECT_NE(texts.find("The service asked to wait 120 s before retrying."), std::string::npos) << label << texts;
      }
    }
  }
}

TEST(RemoteInvokers, ARefusalCarriesTheServicesOwnMessageMaskedAndShort) {
  const vexl_core::Secret key("sk-canary-7d21");
  struct Case {
    std::string name;
    Reply reply;
    // Empty means the message ends the status with a period and quotes nothing.
    std::string said;  // as the message must quote it; empty: no quote
  };
  const std::string long_text(1000, 'x');
  const std::vector<Case> cases = {
      {"OpenAI error object",
       vexl_testing::openai::error(400, "Invalid value for 'messages'.", "invalid_request_error"),
       "Invalid value for 'messages'."},
      {"TEI error", Reply::json({{"error", "Input validation error: inputs cannot be empty"},
                                 {"error_type", "Validation"}}, 422),
       "Input validation error: inputs cannot be empty"},
      {"detail", Reply::json({{"detail", "Not Found"}}, 404), "Not Found"},
      {"the key echoed", Reply::json({{"message", "bad key " + key.reveal()}}, 401), "bad key **********"},
      {"long", Reply::json({{"error", {{"message", long_text}}}}, 400), std::string(300, 'x') + "..."},
      {"not JSON", Reply::text("upstream failed", 502), ""},
  };
  for (const auto& kind : kinds()) {
    for (const auto& c : cases) {
      const auto prefix = fresh_prefix();
      server().on(prefix + kind.path, c.reply);
      const auto label = kind.name + ": " + c.name;
      try {
        // With no retries, the 502 case makes a single request.
        kind.call(server().url(prefix), key, 2s, vexl_core::RetryConfig{.max_retries = 0});
        ADD_FAILURE() << label << ": accepted";
      } catch (const BaseInvokerError& e) {
        const std::string status = std::to_string(c.reply.status);
        // The message names the full endpoint (base plus path) and the status. It then quotes the
        // service's own message followed by a space, or ends with a period when there is nothing
        // to quote.
        const std::string expected_start = "service at " + server().url(prefix + kind.path) +
                                           " refused the request with HTTP status " + status +
                                           (c.said.empty() ? "." : ": \"" + c.said + "\" ");
        EXPECT_NE(e.message().find(expected_start), std::string::npos) << label << ": " << e.message();
        EXPECT_EQ(e.message().find(key.reveal()), std::string::npos) << label;
      }
    }
  }
}

TEST(RemoteInvokers, TextThatIsNotUtf8IsRefusedBeforeSending) {
  const auto prefix = fresh_prefix();
  // \xC3 opens a two-byte UTF-8 sequence that never gets its continuation byte.
  const std::string broken = "caf\xC3";
  // Routes exist only to catch a request; the test ends by checking that none arrived.
  for (const auto& kind : kinds()) server().on(prefix + kind.path, Reply::json(Json::object()));
  server().clear_requests();
  OpenAICompatibleLMInvoker lm({.base_url = server().url(prefix), .model = "m"});
  OpenAICompatibleEMInvoker em({.base_url = server().url(prefix), .model = "e"});
  TEIEMInvoker tei({.url = server().url(prefix)});
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"chat", [&] { chat(lm, {Message::user(broken)}); }},
      {"embeddings", [&] { embed(em, {broken}); }},
      {"tei", [&] { embed(tei, {broken}); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << ": accepted";
    } catch (const InvokerValueError& e) {
      EXPECT_NE(e.message().find("not valid UTF-8"), std::string::npos) << name << ": " << e.message();
      ASSERT_TRUE(e.cause()) << name;
      // The encoding failure is kept as the cause.
      EXPECT_TRUE(holds<vexl_http::InvalidBody>(e.cause())) << name;
    }
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST(RemoteInvokers, CancellingACallInFlightEndsItAtOnce) {
  for (const auto& kind : kinds()) {
    const auto prefix = fresh_prefix();
    Reply slow;
    // Far longer than the bounds below, so only cancellation can end the call in time.
    slow.delay = 10s;
    server().on(prefix + kind.path, slow);
    std::shared_ptr<BaseLMInvoker> lm;
    std::shared_ptr<BaseEMInvoker> em;
    // Exactly one of the two pointers is set per kind; the coroutine picks by which one is
    // non-null.
    if (kind.name == "chat") lm = std::make_shared<OpenAICompatibleLMInvoker>(OpenAICompatibleLMInvokerOptions{
                                 .base_url = server().url(prefix), .model = "m"});
    if (kind.name == "embeddings") em = std::make_shared<OpenAICompatibleEMInvoker>(OpenAICompatibleEMInvokerOptions{
                                       .base_url = server().url(prefix), .model = "e"});
    if (kind.name == "tei") em = std::make_shared<TEIEMInvoker>(TEIEMInvokerOptions{.url = server().url(prefix)});
    // Captures by reference; cancel_after runs it to its end before this iteration's locals go
    // away.
    auto call = [&]() -> vexl_core::awaitable<void> {
      if (lm) {
        std::vector<Message> messages = {Message::user("q")};
        co_await lm->invoke(std::move(messages));
      } else {
        std::vector<EMContent> texts = {"q"};
        co_await em->invoke(std::move(texts));
      }
    };
    const auto start = std::chrono::steady_clock::now();
    // Terminal cancellation after 100 ms. The result must count as a cancellation, not as a
    // timeout or connection error, and arrive well within 3 s.
    const auto failure = vexl_testing::cancel_after(call(), 100ms, boost::asio::cancellation_type::terminal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << kind.name;
    EXPECT_TRUE(vexl_core::is_cancellation(failure)) << kind.name;
  }
}

TEST(RemoteInvokers, AnAddressThatIsNoUrlIsNamedWithItsSetting) {
  struct Case {
    std::string name;
    std::function<void()> build;
    std::string shown;  // in the message, in this order
    std::string hidden;  // never in the message
  };
  const std::vector<Case> cases = {
      {"em from the environment",
       [] {
         // Set inside the lambda, so the guard restores the variable even when the constructor
         // throws.
         EnvVar url("VEXL_EM_BASE_URL", "localhost:8000/v1");
         // With no base_url given, the address comes from this variable, and it has no scheme.
         OpenAICompatibleEMInvoker({.model = "e"});
       },
       "The service address in VEXL_EM_BASE_URL, 'localhost:8000/v1', is not a valid http or https URL. Fix "
       "VEXL_EM_BASE_URL and retry.",
       ""},
      {"tei from the environment",
       [] {
         EnvVar url("VEXL_TEI_URL", "not-a-url");
         TEIEMInvoker({});
       },
       "The service address in VEXL_TEI_URL, 'not-a-url', is not a valid http or https URL.", ""},
      {"lm given, credentials and query left out",
       [] { OpenAICompatibleLMInvoker({.base_url = "ftp://user:pw-hunter2@h:8000/v1?key=sk-q", .model = "m"}); },
       "The service address in base_url, 'ftp://h:8000/v1', is not a valid http or https URL. Fix base_url and "
       "retry.",
       "hunter2"},
      {"tei given", [] { TEIEMInvoker({.url = "http://h:80a/"}); },
       "The service address in url, 'http://h:80a/', is not a valid http or https URL.", ""},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvokerValueError& e) {
      EXPECT_NE(e.message().find(c.shown), std::string::npos) << c.name << ": " << e.message();
      if (!c.hidden.empty()) {
        EXPECT_EQ(all_texts(std::current_exception()).find(c.hidden), std::string::npos) << c.name;
      }
      // The URL parse failure is kept as the cause.
      EXPECT_TRUE(holds<vexl_http::InvalidURL>(e.cause())) << c.name;
    }
  }
  // Read from the environment when not given, as the key is.
  const auto prefix = fresh_prefix();
  server().on(prefix + "/embed", vexl_testing::tei::embed(three_dims));
  // setenv copies the value, so the temporary string may go away at once.
  EnvVar url("VEXL_TEI_URL", server().url(prefix).c_str());
  // With no url given, the TEI address comes from the environment, and "/embed" is added to it.
  TEIEMInvoker from_env({});
  EXPECT_EQ(embed(from_env, {"ab"}).front(), (Vector{2.0f, 1.0f, -0.5f}));
}

TEST(RemoteInvokers, ANameThatDoesNotResolveIsNotARefusedConnection) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const auto no_retry = vexl_core::RetryConfig{.max_retries = 0};
  for (const auto& kind : kinds()) {
    std::string unresolved, refused;
    try {
      // Names under the reserved .test top-level domain do not resolve.
      kind.call("http://models.none.lookup.test:8000/v1", {}, 2s, no_retry);
    } catch (const ProviderConnectionError& e) {
      unresolved = e.message();
    }
    try {
      kind.call("http://127.0.0.1:" + std::to_string(port) + "/v1", {}, 2s, no_retry);
    } catch (const ProviderConnectionError& e) {
      refused = e.message();
    }
    // The resolution message names the full endpoint the call tried.
    EXPECT_NE(unresolved.find("service at http://models.none.lookup.test:8000/v1" + kind.path +
                              " does not resolve"),
              std::string::npos)
        << kind.name << ": " << unresolved;
    EXPECT_NE(refused.find("refused the connection: nothing listens at that address and port"), std::string::npos)
        << kind.name << ": " << refused;
  }
}

TEST(RemoteInvokers, TheCauseIsTheHttpErrorWhole) {
  // Longer than the 300 characters an error message quotes, to show the cause keeps the whole
  // text.
  const std::string long_message(600, 'y');
  Reply refused = Reply::json({{"error", {{"message", long_message}}}}, 400);
  // The error type keeps only the part before the colon.
  refused.headers = {{"x-amzn-ErrorType", "ValidationException:http://x"}};
  for (const auto& kind : kinds()) {
    const auto prefix = fresh_prefix();
    server().on(prefix + kind.path, refused);
    try {
      kind.call(server().url(prefix), {}, 2s, vexl_core::RetryConfig{.max_retries = 0});
      ADD_FAILURE() << kind.name << ": accepted";
    } catch (const BaseInvokerError& e) {
      // Finds the HTTP response error in the cause chain; null if there is none.
      const auto* reply = vexl_http::response_error_of(e.cause());
      ASSERT_TRUE(reply) << kind.name;
      // The service message is kept in full, unlike the shortened quote in the error's own
      // message.
      EXPECT_EQ(reply->service_message(), long_message) << kind.name;
      EXPECT_EQ(reply->error_type(), "ValidationException") << kind.name;
    }
  }
}

}  // namespace
}  // namespace vexl_inference
