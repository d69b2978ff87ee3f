/*
 * Checks Chunk::to_context against a table of templates: the default, unlisted names, stray and
 * unclosed braces, metadata as JSON, and a numeric score.
 */
#include "vexl_core/chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_core/exceptions.hpp"

namespace vexl_core {
namespace {

TEST(Chunk, RendersListedFieldsIntoTheTemplateOnce) {
  // The content itself holds placeholders, so every case also shows that inserted text is not
  // expanded a second time.
  const Chunk chunk{.id = "c7", .content = "says {id} and {content}", .metadata = {{"k", 1}}, .score = 0.5};
  struct Case {
    std::string name;
    ContextConfig config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default: the content", {}, "says {id} and {content}"},
      {"fields in a template", {.fields = {"id", "content"}, .template_ = "[{id}] {content}"},
       "[c7] says {id} and {content}"},
      {"unlisted names and stray braces stay", {.fields = {"id"}, .template_ = "{ {id} {content} {} }"},
       "{ c7 {content} {} }"},
      {"an unclosed brace", {.fields = {"id"}, .template_ = "{id}{id"}, "c7{id"},
      {"metadata and score", {.fields = {"metadata", "score"}, .template_ = "{metadata} {score}"},
       "{\"k\":1} 0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk.to_context(c.config), c.expected) << c.name;
  // A chunk without a score renders "<>", and a field outside the four known ones throws
  // ValueError.
  EXPECT_EQ(Chunk{}.to_context({.fields = {"score"}, .template_ = "<{score}>"}), "<>");
  EXPECT_THROW(chunk.to_context({.fields = {"title"}, .template_ = "{title}"}), ValueError);
}

}  // namespace
}  // namespace vexl_core
