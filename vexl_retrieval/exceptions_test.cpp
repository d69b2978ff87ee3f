/*
 * Checks that each retrieval error carries its code and default message, keeps a custom message,
 * cause and debug info, and is caught by the expected handler kinds. `catch_flags` throws a fresh
 * error once per handler kind and records which handlers catch it. `make_case` packs those probes
 * with the expected kind flags, and the table from `error_cases` drives the tests. A last test
 * pins the values in the constants header.
 */
#include "vexl_retrieval/exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "vexl_retrieval.hpp"
#include "vexl_retrieval/constants.hpp"

namespace vexl_retrieval {
namespace {

using vexl_core::BaseError;

// Which handlers catch a thrown error: one flag per handler kind.
struct Caught {
  // A flag is set when a handler of that type catches the thrown error. The tests expect the first
  // four set for every error and key set for none.
  bool own = false, family = false, base = false, std_exception = false;
  bool runtime = false, not_implemented = false, type = false, value = false, key = false;
};

template <class E>
Caught catch_flags(const std::function<void()>& raise) {
  Caught c;
  // Each probe throws anew. The catch-all swallows any error the handler type misses, leaving the
  // flag false.
  auto probe = [&]<class H>(bool& flag) {
    try {
      raise();
    } catch (const H&) {
      flag = true;
    } catch (...) {
    }
  };
  // The `template operator()` form is needed because the handler type cannot be deduced from the
  // argument.
  probe.template operator()<E>(c.own);
  probe.template operator()<BaseRetrievalError>(c.family);
  probe.template operator()<BaseError>(c.base);
  probe.template operator()<std::exception>(c.std_exception);
  probe.template operator()<vexl_core::RuntimeError>(c.runtime);
  probe.template operator()<vexl_core::NotImplementedError>(c.not_implemented);
  probe.template operator()<vexl_core::TypeError>(c.type);
  probe.template operator()<vexl_core::ValueError>(c.value);
  probe.template operator()<vexl_core::KeyError>(c.key);
  return c;
}

struct ErrorCase {
  std::string name;
  std::string code;
  std::string default_message;
  std::function<std::string()> bare_message;
  std::function<std::string(const std::string&)> custom_message;
  std::function<Caught()> caught;
  // These are the expected catch flags for the core runtime, not-implemented, type and value
  // kinds.
  bool runtime, not_implemented, type, value;
};

template <class E>
ErrorCase make_case(std::string name, bool runtime, bool not_implemented, bool type, bool value) {
  // The code and default message are read as static members. The bare and custom messages come
  // from the default and text constructors.
  return ErrorCase{std::move(name),
                   std::string(E::code),
                   std::string(E::default_message),
                   [] { return E().message(); },
                   [](const std::string& text) { return E(text).message(); },
                   [] { return catch_flags<E>([] { throw E(); }); },
                   runtime,
                   not_implemented,
                   type,
                   value};
}

const std::vector<ErrorCase>& error_cases() {
  // The table is built once and returned by reference. Its order must match the expected list in
  // CarryTheirCodeAndDefaultMessage, which pairs entries by index. NotImplemented is expected to
  // be caught as a runtime error as well.
  static const std::vector<ErrorCase> cases{
      make_case<RetrievalNotImplementedError>("NotImplemented", true, true, false, false),
      make_case<RetrievalRuntimeError>("Runtime", true, false, false, false),
      make_case<RetrievalTypeError>("Type", false, false, true, false),
      make_case<RetrievalValueError>("Value", false, false, false, true),
  };
  return cases;
}

TEST(RetrievalErrors, CarryTheirCodeAndDefaultMessage) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"VEXL-RTVL-NOT-IMPLEMENTED",
       "The requested operation is not supported by this retrieval component. Use a supported operation or "
       "component."},
      {"VEXL-RTVL-RUNTIME", "The retrieval component failed to run. Please check the configuration or try again."},
      {"VEXL-RTVL-TYPE",
       "A value of an unexpected type was provided to the retrieval component. Check the argument types and try "
       "again."},
      {"VEXL-RTVL-VALIDATION", "The retrieval input or configuration is invalid. Please check the provided values."},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = error_cases()[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, expected[i].first);
    EXPECT_EQ(c.default_message, expected[i].second);
    EXPECT_EQ(c.bare_message(), expected[i].second);
    // A custom text replaces the default message word for word.
    EXPECT_EQ(c.custom_message("Own words. Fix it and retry."), "Own words. Fix it and retry.");
  }
}

TEST(RetrievalErrors, AreCaughtByFamilyBaseAndOwnKindOnly) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    auto caught = c.caught();
    EXPECT_TRUE(caught.own);
    EXPECT_TRUE(caught.family);
    EXPECT_TRUE(caught.base);
    EXPECT_TRUE(caught.std_exception);
    EXPECT_EQ(caught.runtime, c.runtime);
    EXPECT_EQ(caught.not_implemented, c.not_implemented);
    EXPECT_EQ(caught.type, c.type);
    EXPECT_EQ(caught.value, c.value);
    // No retrieval error is caught as the core key error.
    EXPECT_FALSE(caught.key);
  }
}

TEST(RetrievalErrors, KeepTheirCauseAndDebugInfo) {
  // The cause is kept as an exception pointer and rethrown with its original type and message.
  auto lower = std::make_exception_ptr(std::runtime_error("parser said no"));
  RetrievalValueError error("The query is invalid. Fix it and retry.", lower,
                            vexl_core::DebugInfo{"SqlUtils", "ParseError", "parser said no"});
  ASSERT_TRUE(error.cause());
  try {
    std::rethrow_exception(error.cause());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "parser said no");
  }
  ASSERT_TRUE(error.debug_info());
  EXPECT_EQ(error.debug_info()->original_message, "parser said no");
  EXPECT_STREQ(error.what(), "The query is invalid. Fix it and retry.");
  // A default-constructed error carries no cause.
  EXPECT_FALSE(RetrievalValueError().cause());
}

TEST(RetrievalErrors, FamilyBaseIsAbstract) {
  // The pure virtual destructor makes the base abstract. Its inline definition lets derived errors
  // still be destroyed.
  static_assert(std::is_abstract_v<BaseRetrievalError>);
  static_assert(RetrievalNotImplementedError::code == "VEXL-RTVL-NOT-IMPLEMENTED");
}

TEST(Constants, HaveTheirValues) {
  // DEFAULT_RETRIEVAL_PARAMS must be an empty object, not null.
  EXPECT_TRUE(DEFAULT_RETRIEVAL_PARAMS.is_object() && DEFAULT_RETRIEVAL_PARAMS.empty());
  EXPECT_EQ(DUPES_METADATA, "dupes");
  EXPECT_EQ(MERGED_IDS_METADATA, "merged_ids");
  EXPECT_EQ(PARAM_QUERY, "query");
  EXPECT_EQ(PARAM_QUERY_FILTER, "query_filter");
  EXPECT_EQ(PARAM_TOP_K, "top_k");
  EXPECT_EQ(PARAM_THRESHOLD, "threshold");
  EXPECT_EQ(PARAM_FILTERS, "filters");
  EXPECT_EQ(PARAM_OPTIONS, "options");
  EXPECT_EQ(QUESTRA_RESULT_TYPES, (std::array<std::string_view, 4>{"description", "keypoints", "snippets", "summary"}));
  EXPECT_EQ(QUESTRA_SNIPPET_STYLES, (std::array<std::string_view, 2>{"paragraph", "sentence"}));
  EXPECT_EQ(QUESTRA_DEFAULT_TOP_K, 5);
  EXPECT_EQ(QUESTRA_DEFAULT_SNIPPET_COUNT, 3);
  EXPECT_EQ(QUESTRA_DEFAULT_KEYPOINT_COUNT, 3);
  EXPECT_EQ(QUESTRA_DEFAULT_MAP_SIZE, 20);
}

}  // namespace
}  // namespace vexl_retrieval
