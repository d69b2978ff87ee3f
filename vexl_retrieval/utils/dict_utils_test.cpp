/*
 * Table-driven tests of flatten_str_dict: a table of objects with the strings each should give,
 * and a loop checking that non-object inputs raise RetrievalTypeError.
 */
#include "vexl_retrieval/utils/dict_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::utils {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

TEST(FlattenStrDict, TakesStringsAndAllStringListsInObjectOrder) {
  struct Case {
    std::string name;
    Json data;
    Strings expected;
  };
  // The keys run out of alphabetical order (z before a), so the expected output shows that the
  // object's own order is kept, not a sorted one.
  const std::vector<Case> cases = {
      {"empty object", Json::object(), {}},
      {"string then list", {{"z", "one"}, {"a", {"two", "three"}}}, {"one", "two", "three"}},
      {"mixed list skipped whole", {{"mixed", {"keep?", 1}}, {"s", "kept"}}, {"kept"}},
      {"empty list adds nothing", {{"empty", Json::array()}, {"s", "x"}}, {"x"}},
      {"null, number, bool and object skipped",
       {{"n", nullptr}, {"i", 3}, {"b", true}, {"o", {{"inner", "no"}}}, {"s", "yes"}},
       {"yes"}},
      {"nested list skipped whole", {{"nested", Json::array({Json::array({"a"}), "b"})}}, {}},
      {"repeats and empty strings stay", {{"a", "same"}, {"b", "same"}, {"c", ""}, {"d", {" pad "}}},
       {"same", "same", "", " pad "}},
      {"keys never appear", {{"key", Json::array()}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_str_dict(c.data), c.expected) << c.name;
}

TEST(FlattenStrDict, RefusesDataThatIsNotAnObject) {
  // An array, a bare string and null are each refused at the object check, before any value is
  // read.
  for (const Json& data : {Json::array({"a"}), Json("a"), Json(nullptr)}) {
    EXPECT_THROW(flatten_str_dict(data), RetrievalTypeError) << data.dump();
  }
}

}  // namespace
}  // namespace vexl_retrieval::utils
