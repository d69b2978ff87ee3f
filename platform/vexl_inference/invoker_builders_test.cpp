/*
 * Tests model-id parsing, the embedding builder with the hashing provider, the provider registry's
 * rule on duplicates, and the `from_config` paths of decisions-model and language-model
 * components. The component tests register a "scripted" factory in the shared `dm_providers()` and
 * `lm_providers()` registries with overwrite on, so each replaces any earlier entry under that
 * name. Their factory lambdas record what the builder passed in, for checks after the build.
 * `failure_of` turns an `InvokerValueError` into its message, so the exact user-facing text can be
 * compared.
 */
#include "vexl_inference/invoker_builders.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexl_inference/component.hpp"
#include "vexl_inference/dm_component.hpp"
#include "vexl_inference/exceptions.hpp"
#include "vexl_inference/hashing_em_invoker.hpp"
#include "vexl_inference/scripted_dm_invoker.hpp"
#include "vexl_inference/scripted_lm_invoker.hpp"

namespace vexl_inference {
namespace {

// Runs `f` and returns the message of an `InvokerValueError` it throws, or an empty string when it
// returns normally; any other exception escapes and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvokerValueError& e) {
    return e.what();
  }
  return {};
}

// Each case must round-trip: the text splits into provider and model name, and `to_string` gives
// the same text back.
TEST(ModelId, ParsesProviderAndModel) {
  struct Case {
    std::string text;
    std::string provider;
    std::string name;
  };
  // A bare provider such as "hashing" has an empty model name, and "tei/BAAI/bge-m3" splits at its
  // first slash only, keeping "BAAI/bge-m3" whole.
  for (const auto& c : std::vector<Case>{{"hashing", "hashing", ""},
                                         {"tei/BAAI/bge-m3", "tei", "BAAI/bge-m3"},
                                         {"openai-compatible/gpt", "openai-compatible", "gpt"}}) {
    const ModelId id(c.text);
    EXPECT_EQ(id.provider(), c.provider);
    EXPECT_EQ(id.name(), c.name);
    EXPECT_EQ(id.to_string(), c.text);
  }
  // The two-argument constructor and the parsed "provider/model" form compare equal.
  EXPECT_EQ(ModelId("p", "m"), ModelId("p/m"));
  // A leading slash leaves the provider empty, which is refused with advice on the expected form;
  // the empty id is refused as well.
  EXPECT_EQ(failure_of([] { ModelId("/model"); }),
            "The model id '/model' names no provider. Write it as '<provider>/<model>' and retry.");
  EXPECT_THROW(ModelId(""), InvokerValueError);
}

TEST(BuildEMInvoker, BuildsTheHashingEmbeddingWithItsSettings) {
  auto invoker = build_em_invoker("hashing");
  auto* hashing = dynamic_cast<HashingEMInvoker*>(invoker.get());
  ASSERT_NE(hashing, nullptr);
  // With no config the invoker takes the default dimension of `HashingEMInvokerOptions`.
  EXPECT_EQ(hashing->dimensions(), HashingEMInvokerOptions().dimensions);

  // Config keys set the option fields by name; the embedding of any text then has exactly
  // "dimensions" entries, 64 here.
  auto small = build_em_invoker("hashing", {}, {{"dimensions", 64}, {"skip_stop_words", false}});
  EXPECT_EQ(dynamic_cast<HashingEMInvoker&>(*small).dimensions(), 64u);
  EXPECT_EQ(dynamic_cast<HashingEMInvoker&>(*small).embed("hello").size(), 64u);
}

TEST(BuildEMInvoker, RefusesUnknownProvidersAndBadSettings) {
  // The unknown-provider message lists every registered embedding provider name.
  EXPECT_EQ(failure_of([] { build_em_invoker("nope/model"); }),
            "Unknown embedding provider 'nope'. Use one of: hashing, openai-compatible, tei, and retry.");
  // A misspelled key ("dimension" for "dimensions") is refused by name rather than ignored.
  EXPECT_EQ(failure_of([] { build_em_invoker("hashing", {}, {{"dimension", 3}}); }),
            "The hashing embedding has no setting 'dimension'. Remove it from the provider config and retry.");
  EXPECT_EQ(failure_of([] { build_em_invoker("hashing", {}, {{"dimensions", -3}}); }),
            "The hashing setting 'dimensions' must be a whole number of zero or more. Fix the provider config and "
            "retry.");
  // Zero dimensions, a string for "word_weight" and a config that is a JSON array are refused as
  // well.
  EXPECT_THROW(build_em_invoker("hashing", {}, {{"dimensions", 0}}), InvokerValueError);
  EXPECT_THROW(build_em_invoker("hashing", {}, {{"word_weight", "1"}}), InvokerValueError);
  EXPECT_THROW(build_em_invoker("hashing", {}, nlohmann::ordered_json::array()), InvokerValueError);
}

TEST(ProviderRegistry, RefusesADuplicateUnlessAskedToOverwrite) {
  // The label given to the constructor ("test") appears in the registry's messages.
  ProviderRegistry<int> registry("test");
  registry.add("a", 1);
  // A second add under a taken name throws and keeps the first value; passing true as the third
  // argument overwrites it.
  EXPECT_EQ(failure_of([&] { registry.add("a", 2); }),
            "The test provider 'a' is already registered. Use another name or ask to overwrite it, then retry.");
  EXPECT_EQ(registry.get("a"), 1);
  registry.add("a", 3, true);
  EXPECT_EQ(registry.get("a"), 3);
  EXPECT_TRUE(registry.contains("a"));
  // Names are case-sensitive: "A" is not "a", and `get` of an unknown name throws.
  EXPECT_FALSE(registry.contains("A"));
  EXPECT_THROW(registry.get("A"), InvokerValueError);
}

// A component with one extra constructor argument, used to check that `from_config` forwards
// trailing arguments to the constructor.
class Graded : public DMComponent {
 public:
  Graded(std::shared_ptr<BaseDMInvoker> invoker, int top_n) : DMComponent(std::move(invoker)), top_n(top_n) {}
  int top_n;
};

TEST(DMComponent, FromConfigBuildsTheInvokerThroughTheRegistry) {
  std::vector<std::string> seen;
  // The factory records the model id, the revealed secret and the config dump, so the test can
  // check the builder hands them on unchanged; true overwrites a "scripted" entry left by another
  // test.
  dm_providers().add(
      "scripted",
      [&](const ModelId& id, const Credentials& credentials, const ProviderConfig& config) {
        seen.push_back(id.to_string());
        seen.push_back(std::get<vexl_core::Secret>(credentials).reveal());
        seen.push_back(config.dump());
        return std::make_shared<ScriptedDMInvoker>();
      },
      true);
  // The trailing 7 reaches `Graded`'s `top_n` through `from_config`.
  auto graded = DMComponent::from_config<Graded>("scripted/m", vexl_core::Secret("k"), {{"x", 1}}, 7);
  EXPECT_EQ(graded->top_n, 7);
  EXPECT_NE(dynamic_cast<ScriptedDMInvoker*>(graded->dm_invoker().get()), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"scripted/m", "k", R"({"x":1})"}));
  // "unknown" has no registered factory; a null invoker is refused by the `DMComponent`
  // constructor itself.
  EXPECT_THROW(DMComponent::from_config<Graded>("unknown", {}, {}, 1), InvokerValueError);
  EXPECT_THROW(Graded(nullptr, 1), InvokerValueError);
}

class Plain : public LMComponent {
 public:
  Plain(LMInvokerPtr invoker, int n) : LMComponent(std::move(invoker)), n(n) {}
  int n;
};

// Its static default templates are what `from_config` binds when the caller gives no system or
// user template.
class WithDefaults : public LMComponent {
 public:
  static constexpr std::string_view default_system_template = "Be brief.";
  static constexpr std::string_view default_user_template = "Q: {query}";
  using LMComponent::LMComponent;
};

// Three components are built from one config; each invoker must keep the model id and schema and
// carry a bound prompt, whose parts come from the given templates, else the class defaults, else
// stay empty.
TEST(LMComponent, FromConfigBuildsTheInvokerWithItsSchemaAndBindsTheTemplates) {
  struct Seen {
    std::string model_id;
    std::string config;
    std::optional<ResponseSchema> schema;
  };
  std::vector<Seen> seen;
  lm_providers().add(
      "scripted",
      [&](const ModelId& id, const Credentials&, const ProviderConfig& config,
          const std::optional<ResponseSchema>& schema) {
        // The factory records the schema it received so the test can see it came from
        // `config.response_schema`.
        seen.push_back({id.to_string(), config.dump(), schema});
        return std::make_shared<ScriptedLMInvoker>(ScriptedLMInvokerOptions{.model_id = id, .response_schema = schema});
      },
      true);
  const vexl_model::ModelSpec answer("Answer", {{.name = "a", .type = vexl_model::TypeSpec::str()}});
  const LMInvokerConfig config{.provider_config = {{"x", 1}}, .response_schema = answer};

  struct Case {
    const char* label;
    std::unique_ptr<LMComponent> component;
    std::optional<std::string> system;
    std::optional<std::string> user;
  };
  std::vector<Case> cases;
  cases.push_back({"class defaults", LMComponent::from_config<WithDefaults>("scripted/m", config, {}, {}),
                   "Be brief.", "Q: {query}"});
  cases.push_back({"given templates win", LMComponent::from_config<WithDefaults>("scripted/m", config, "S", "U {query}"),
                   "S", "U {query}"});
  cases.push_back({"no defaults, none given", LMComponent::from_config<Plain>("scripted/m", config, {}, {}, 7),
                   std::nullopt, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto& invoker = c.component->lm_invoker();
    EXPECT_EQ(invoker->model_id().to_string(), "scripted/m");
    ASSERT_TRUE(invoker->response_schema());
    EXPECT_EQ(invoker->response_schema()->model(), answer);
    ASSERT_TRUE(invoker->prompt());
    EXPECT_EQ(invoker->prompt()->system(), c.system);
    EXPECT_EQ(invoker->prompt()->user(), c.user);
  }
  EXPECT_EQ(dynamic_cast<Plain&>(*cases[2].component).n, 7);
  // One factory call per component; the config it gets is the provider config alone, without the
  // schema.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].model_id, "scripted/m");
  EXPECT_EQ(seen[0].config, R"({"x":1})");
  EXPECT_THROW(LMComponent::from_config<Plain>("unknown/m", config, {}, {}, 1), InvokerValueError);
}

}  // namespace
}  // namespace vexl_inference
