/*
 * Tests MetadataPIIResolver and the base contract, driving each coroutine to its end with run.
 * Anonymisation is checked against stored cases and against hand-made edge cases for tokens, empty
 * entities and literal text. process_query is checked for its entity list, the masked flag and
 * invalid UTF-8. Restoring is checked on whole chunks, on chunks without a token map, and on
 * malformed maps whose errors must not quote their contents.
 */
#include "vexl_retrieval/retriever/pii_resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/run.hpp"
#include "vexl_text/errors.hpp"

namespace vexl_retrieval::retriever::pii_resolver {
namespace {

using json = nlohmann::ordered_json;
using vexl_core::Chunk;
using vexl_testing::run;

// Opens the protected steps to the tests and inherits the constructor that takes the metadata
// field.
struct ExposedResolver : MetadataPIIResolver {
  using MetadataPIIResolver::_anonymize_with_map;
  using MetadataPIIResolver::_deanonymize_text;
  using MetadataPIIResolver::MetadataPIIResolver;
};

// Builds an EntityMap in the order the JSON object was written, which ordered_json keeps; a token
// that is not a string throws.
EntityMap entity_map(const json& object) {
  EntityMap map;
  for (const auto& [entity, token] : object.items()) map.emplace(entity, token.get<std::string>());
  return map;
}

AnonymizationResult anonymize(std::string query, EntityMap map, bool is_masked = false) {
  MetadataPIIResolver resolver;
  return run(resolver.process_query(std::move(query), std::move(map), is_masked));
}

// `field` is the metadata key the resolver reads, "pii_map" unless given.
Chunk restore(Chunk chunk, std::string field = "pii_map") {
  MetadataPIIResolver resolver(std::move(field));
  return run(resolver.deanonymize_chunk(std::move(chunk)));
}

// Written once by anonymize_cases.py with Python's own re.
json python_cases() {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") +
                   "/vexl_retrieval/retriever/pii_resolver/anonymize_cases.json");
  // A missing file fails here and yields an empty object, so the test then stops at its check for
  // "cases".
  EXPECT_TRUE(in) << "anonymize_cases.json not found; set VEXL_SOURCE_DIR";
  return in ? json::parse(in) : json::object();
}

TEST(Anonymisation, MatchesPythonReOnWholeWordRows) {
  const json data = python_cases();
  ASSERT_TRUE(data.contains("cases"));
  ExposedResolver resolver;
  for (const auto& c : data["cases"]) {
    const auto query = c["query"].get<std::string>();
    EXPECT_EQ(resolver._anonymize_with_map(query, entity_map(c["pii_map"])), c["expected"].get<std::string>())
        << query;
  }
}

TEST(Anonymisation, TokensAndEmptyEntitiesAreNeverMatched) {
  struct Case {
    std::string name;
    std::string query;
    json pii_map;
    std::string expected;
  };
  // In the refused-match case, "Qzzz" (four characters) goes first and becomes "a", giving "a a a"
  // with a token over the first "a". The match "a a" at 0 touches that token and is refused, yet
  // the overlapping match at 2 is still taken, so the result is "a <X>".
  const std::vector<Case> cases = {
      {"an entity inside an earlier token stays", "met Ann Lee Smith and ID_7",
       {{"Ann Lee Smith", "<ID_7>"}, {"ID_7", "<N>"}}, "met <ID_7> and <N>"},
      {"a token that spells an entity", "Bob and Alice", {{"Alice", "Bob"}, {"Bob", "<B>"}}, "<B> and Bob"},
      {"a refused match does not hide the next one", "Qzzz a a", {{"Qzzz", "a"}, {"a a", "<X>"}}, "a <X>"},
      {"empty entities are ignored", "Ann", {{"", "<E>"}, {"Ann", "<P>"}}, "<P>"},
      {"tokens are literal, not templates", "Ann and Bo", {{"Ann", "<\\1\\g<0>>"}, {"Bo", "\\n"}},
       "<\\1\\g<0>> and \\n"},
      {"entities are literal, not patterns", "a+b a.b axb", {{"a.b", "<D>"}, {"a+b", "<P>"}}, "<P> <D> axb"},
  };
  ExposedResolver resolver;
  for (const auto& c : cases) {
    EXPECT_EQ(resolver._anonymize_with_map(c.query, entity_map(c.pii_map)), c.expected) << c.name;
  }
}

TEST(ProcessQuery, ListsEveryNonEmptyEntityInMapOrder) {
  // "New York" is longer, so it is replaced first and "York" then matches only the standalone
  // word; the list keeps map order and drops the empty key.
  const EntityMap map = entity_map(json{{"York", "T1"}, {"", "T0"}, {"New York", "T2"}, {"Paris", "T3"}});
  const std::vector<std::string> entities = {"York", "New York", "Paris"};

  EXPECT_EQ(anonymize("New York and York", map), (AnonymizationResult{"T2 and T1", entities}));
  // Masked: the query comes back as it is, the entities are still listed.
  EXPECT_EQ(anonymize("New York and York", map, true), (AnonymizationResult{"New York and York", entities}));
  EXPECT_EQ(anonymize("plain", {}), (AnonymizationResult{"plain", {}}));
}

TEST(ProcessQuery, TextThatIsNotUtf8FailsWithTheTextError) {
  // Invalid UTF-8 fails whether it sits in the query or in an entity.
  EXPECT_THROW(anonymize("caf\xe9", entity_map(json{{"caf", "T"}})), vexl_text::UnicodeError);
  EXPECT_THROW(anonymize("cafe", entity_map(json{{"caf\xe9", "T"}})), vexl_text::UnicodeError);
}

TEST(BaseResolver, AbstractOperationsRaiseTheDefaultNotImplementedError) {
  struct Delegating : BasePIIResolver {
    vexl_core::awaitable<AnonymizationResult> process_query(std::string query, EntityMap map, bool masked) override {
      return BasePIIResolver::process_query(std::move(query), std::move(map), masked);
    }
    vexl_core::awaitable<Chunk> deanonymize_chunk(Chunk chunk) override {
      return BasePIIResolver::deanonymize_chunk(std::move(chunk));
    }
  };
  Delegating resolver;
  // The call only creates the coroutine; the error surfaces when run awaits it, and it carries the
  // default message.
  auto pending = resolver.process_query("q", {}, false);  // nothing is raised before the await
  try {
    run(std::move(pending));
    FAIL() << "no error";
  } catch (const RetrievalNotImplementedError& error) {
    EXPECT_EQ(error.message(), RetrievalNotImplementedError::default_message);
  }
  EXPECT_THROW(run(resolver.deanonymize_chunk(Chunk{})), RetrievalNotImplementedError);
}

TEST(Restore, OnePassLongestTokenFirst) {
  struct Case {
    std::string name;
    std::string content;
    json token_map;
    std::string expected;
  };
  // In "the earlier place wins", "ab" is taken at 0 and consumes the "b", so "bcd" never gets a
  // place to start.
  const std::vector<Case> cases = {
      {"plain", "Office in C1.", {{"C1", "the city"}}, "Office in the city."},
      {"longest token wins, in map order", "T_10 and T_1", {{"T_1", "x"}, {"T_10", "y"}}, "y and x"},
      {"longest token wins, other order", "T_10 and T_1", {{"T_10", "y"}, {"T_1", "x"}}, "y and x"},
      {"restored text is not searched again", "<A> <B>", {{"<A>", "<B>"}, {"<B>", "z"}}, "<B> z"},
      {"the earlier place wins", "abcd", {{"bcd", "2"}, {"ab", "1"}}, "1cd"},
      {"empty tokens are skipped", "x<A>", {{"", "e"}, {"<A>", "a"}}, "xa"},
      {"entities are literal", "<A>", {{"<A>", "\\1 $0 {}"}}, "\\1 $0 {}"},
      {"no word boundaries, case-sensitive", "<p>X<P>y", {{"<P>", "Zoë"}}, "<p>XZoëy"},
      {"no token in the content", "nothing here", {{"<A>", "a"}}, "nothing here"},
  };
  for (const auto& c : cases) {
    // The chunk carries a score and an extra metadata key, while the expected chunk has no score,
    // so each case also checks that the score is dropped and the metadata copied whole.
    Chunk chunk{.id = "c", .content = c.content, .metadata = {{"pii_map", c.token_map}, {"k", 1}}, .score = 0.7};
    const Chunk restored = restore(chunk);
    EXPECT_EQ(restored, (Chunk{.id = "c", .content = c.expected, .metadata = chunk.metadata})) << c.name;
  }
}

TEST(Restore, AChunkWithoutATokenMapComesBackAsItIs) {
  // Each of these values counts as no map: the chunk comes back equal, score included.
  for (const json& value : {json(nullptr), json::object(), json::array(), json(""), json(0), json(false)}) {
    Chunk chunk{.id = "c", .content = "<A>", .metadata = {{"pii_map", value}}, .score = 0.4};
    EXPECT_EQ(restore(chunk), chunk) << value.dump();
  }
  Chunk unmapped{.id = "c", .content = "<A>", .metadata = {{"other", 1}}, .score = 0.4};
  EXPECT_EQ(restore(unmapped), unmapped);
  // Another field: the map under "pii_map" is not looked at.
  Chunk elsewhere{.id = "c", .content = "<A>", .metadata = {{"pii_map", {{"<A>", "a"}}}}, .score = 0.4};
  // A resolver built for "tokens" ignores the map under "pii_map" and restores the one under
  // "tokens".
  EXPECT_EQ(restore(elsewhere, "tokens"), elsewhere);
  Chunk moved{.id = "c", .content = "<A>", .metadata = {{"tokens", {{"<A>", "a"}}}}};
  EXPECT_EQ(restore(moved, "tokens").content, "a");
}

TEST(Restore, AMalformedTokenMapFailsWithoutQuotingIt) {
  // Covers values that are not objects and objects whose entities are not strings; each message
  // must name the field yet quote neither the token nor the content.
  for (const json& value : {json::array({"<SECRET_TOKEN>"}), json("<SECRET_TOKEN>"), json(5),
                            json{{"<SECRET_TOKEN>", 7}}, json{{"<SECRET_TOKEN>", nullptr}}}) {
    Chunk chunk{.id = "c", .content = "Zoë Secret", .metadata = {{"pii_map", value}}};
    try {
      restore(chunk);
      ADD_FAILURE() << "no error for " << value.dump();
    } catch (const RetrievalTypeError& error) {
      EXPECT_THAT(error.message(), testing::HasSubstr("'pii_map'"));
      EXPECT_THAT(error.message(), testing::Not(testing::HasSubstr("SECRET")));
      EXPECT_THAT(error.message(), testing::Not(testing::HasSubstr("Zoë")));
    }
  }
}

}  // namespace
}  // namespace vexl_retrieval::retriever::pii_resolver
