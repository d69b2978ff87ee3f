/*
 * Tests template filling, the refusal of malformed braces at construction, debug logging of
 * missing variables, and the message layout `PromptTemplate` builds. Most tests are tables of
 * named cases whose name is printed on failure.
 */
#include "vexl_inference/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_inference/exceptions.hpp"

namespace vexl_inference {
namespace {

using Json = nlohmann::ordered_json;

TEST(TemplateText, FillsPlaceholdersInOnePass) {
  struct Case {
    std::string name;
    std::string text;
    Json variables;
    std::string expected;
  };
  // Non-string values are expected in the style of Python's str(): 1.0 stays "1.0", true is
  // "True", null is "None", and lists use single-quoted strings. A value holding "{schema}" is not
  // expanded even though "schema" is also a variable.
  const std::vector<Case> cases = {
      {"plain", "Query: {query}", {{"query", "sourdough"}}, "Query: sourdough"},
      {"escaped braces", "{{\"q\": \"{query}\"}}", {{"query", "x"}}, "{\"q\": \"x\"}"},
      {"doubled closing only", "a }} b", Json::object(), "a } b"},
      {"value holding a placeholder stays verbatim", "Q: {query} S: {schema}",
       {{"query", "{schema}"}, {"schema", "T"}}, "Q: {schema} S: T"},
      {"value holding braces", "{query}", {{"query", "{{x}}"}}, "{{x}}"},
      {"repeated name", "{a}-{a}", {{"a", "1"}}, "1-1"},
      {"number as the host prints it", "k={k}", {{"k", 3}}, "k=3"},
      {"float", "t={t}", {{"t", 1.0}}, "t=1.0"},
      {"bool and null", "{b}/{n}", {{"b", true}, {"n", nullptr}}, "True/None"},
      {"list", "{l}", {{"l", Json::array({"a", 1})}}, "['a', 1]"},
      {"missing variable is empty", "[{missing}]", Json::object(), "[]"},
      {"utf-8 around placeholders", "été {x} 日本", {{"x", "ß"}}, "été ß 日本"},
      {"no placeholders", "plain text", Json::object(), "plain text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TemplateText(c.text).format(c.variables), c.expected) << c.name;
  }
}

TEST(TemplateText, RefusesStrayBracesWhenMade) {
  // Each text fails for one reason. These are a lone or unbalanced brace, an empty or
  // non-identifier name, a field or format spec such as "{a.b}" or "{a:>3}", or nested braces. A
  // JSON-like literal must be escaped with doubled braces.
  for (const std::string text : {"{", "}", "a { b", "a } b", "{}", "{ query }", "{0}", "{a.b}", "{a:>3}", "{{a}",
                                 "{a}}", "{\"key\": 1}", "{a{b}}"}) {
    EXPECT_THROW(TemplateText{text}, InvokerValueError) << text;
  }
}

TEST(TemplateText, ReportsAMissingVariableOnTheDebugLogOnly) {
  // The capture collects the records logged during the test. The checks require exactly one debug
  // record, which names the missing variable and holds none of the given value's text. The
  // trailing space comes from the empty fill.
  vexl_core::LogCapture capture;
  EXPECT_EQ(TemplateText("{query} {secret_name}").format({{"query", "private words"}}), "private words ");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vexl_core::LogLevel::debug);
  EXPECT_NE(records[0].message.find("secret_name"), std::string::npos);
  EXPECT_EQ(records[0].message.find("private words"), std::string::npos);
}

TEST(PromptTemplate, BuildsSystemHistoryAndOneUserMessage) {
  const std::vector<Message> history = {Message::user("earlier"), Message::assistant("reply")};
  PromptTemplate prompt("Rewrite for {audience}.", "Query: {query}");
  EXPECT_EQ(prompt.format_messages({{"query", "q"}, {"audience", "bakers"}}, history),
            (std::vector<Message>{Message::system("Rewrite for bakers."), Message::user("earlier"),
                                  Message::assistant("reply"), Message::user("Query: q")}));
}

TEST(PromptTemplate, UserMessageWithoutAUserTemplate) {
  struct Case {
    std::string name;
    PromptTemplate prompt;
    Json variables;
    std::vector<Message> expected;
  };
  // In the "query variable" case, "query" comes after another key, which shows that it wins
  // regardless of order. With no variables, an empty user message is still produced.
  const std::vector<Case> cases = {
      {"query variable", PromptTemplate(), {{"other", 1}, {"query", "the question"}},
       {Message::user("the question")}},
      {"name: value lines", PromptTemplate("S"), {{"a", "x"}, {"b", 2}},
       {Message::system("S"), Message::user("a: x\nb: 2")}},
      {"no variables", PromptTemplate(), Json::object(), {Message::user("")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.prompt.format_messages(c.variables), c.expected) << c.name;
  }
}

TEST(PromptTemplate, KeepsTheTextsItWasMadeWith) {
  PromptTemplate prompt(std::nullopt, "Q: {query}");
  EXPECT_FALSE(prompt.system());
  EXPECT_EQ(prompt.user(), "Q: {query}");
  // A bad user text fails construction even when the system text is valid.
  EXPECT_THROW(PromptTemplate("ok", "bad }"), InvokerValueError);
}

}  // namespace
}  // namespace vexl_inference
