/*
 * Checks that every provider error keeps what it was built from and falls back to defaults, and
 * that error classes sit in the expected core hierarchy. It also checks that debug info is always
 * an object and that ErrorFactory builds and compares by class. Finally, it checks that
 * JinaExtractionStrategy maps listed, unlisted and missing statuses to the right error, cause and
 * debug info.
 */
#include "vexl_inference/error_extraction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vexl_http/errors.hpp"

namespace vexl_inference {
namespace {

// Calls `f(std::type_identity<E>{})` for every class of ProviderErrorTypes.
template <class F>
void for_each_provider_error(F f) {
  // The null tuple pointer only carries the types. The template lambda deduces them, and a fold
  // calls f once per type, in tuple order.
  [&]<class... E>(std::tuple<E...>*) { (f(std::type_identity<E>{}), ...); }(static_cast<ProviderErrorTypes*>(nullptr));
}

template <class E>
void expect_gives_back_what_it_was_built_from() {
  SCOPED_TRACE(std::string(E::name));
  const auto cause = std::make_exception_ptr(std::runtime_error("low"));
  const E error({.message = "it failed",
                 .class_name = "JinaReranker",
                 .debug_info = {{"b", 1}, {"a", 2}},
                 .error = cause});
  EXPECT_EQ(error.message(), "it failed");
  EXPECT_EQ(error.class_name(), "JinaReranker");
  // Ordered JSON keeps insertion order, so "b" stays before "a".
  EXPECT_EQ(error.debug_info().dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(error.error(), cause);
  EXPECT_EQ(error.cause(), cause);
  // A base reference sees the same ordered debug details.
  const BaseInvokerError& as_base = error;
  EXPECT_EQ(as_base.debug_info().size(), 2u);

  // A default-built error has the class's default message, an empty object and no cause.
  const E bare;
  EXPECT_EQ(bare.message(), E::default_message);
  EXPECT_TRUE(bare.debug_info().is_object());
  EXPECT_TRUE(bare.debug_info().empty());
  EXPECT_FALSE(bare.error());
  EXPECT_EQ(ErrorFactory::of<E>().name(), E::name);
}

TEST(ProviderErrors, GiveBackWhatTheyWereBuiltFrom) {
  for_each_provider_error(
      [](auto type) { expect_gives_back_what_it_was_built_from<typename decltype(type)::type>(); });
  // InvokerValueError is not among ProviderErrorTypes, so it is checked on its own.
  expect_gives_back_what_it_was_built_from<InvokerValueError>();
}

TEST(ProviderErrors, AreInvokerErrorsOfTheirKind) {
  try {
    // A provider error can be caught as its core kind, and what() gives its message.
    throw ProviderOverloadedError("busy");
  } catch (const vexl_core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "busy");
  }
  EXPECT_THROW(throw ProviderAuthError(), BaseInvokerError);
  EXPECT_THROW(throw ModelNotFoundError(), vexl_core::BaseError);
  EXPECT_THROW(throw InvokerValueError("v"), vexl_core::ValueError);
  EXPECT_EQ(ProviderRateLimitError::code, "VEXL-INF-PROVIDER-RATE-LIMIT");
  EXPECT_EQ(ProviderAuthError::name, "ProviderAuthError");
}

TEST(ProviderErrors, KeepDebugInfoAnObject) {
  // Null becomes an empty object; a non-object value is wrapped under "detail".
  EXPECT_EQ(InvokerRuntimeError(InvokerErrorArgs{.debug_info = nullptr}).debug_info().dump(), "{}");
  EXPECT_EQ(InvokerRuntimeError(InvokerErrorArgs{.debug_info = "x"}).debug_info().dump(), R"({"detail":"x"})");
}

TEST(ErrorFactory, BuildsItsClassAndComparesByClass) {
  const auto factory = ErrorFactory::of<ProviderInternalError>();
  EXPECT_TRUE(factory.is<ProviderInternalError>());
  EXPECT_FALSE(factory.is<InvokerRuntimeError>());
  EXPECT_EQ(factory, ErrorFactory::of<ProviderInternalError>());
  // Equality compares the build functions, so factories for different classes are unequal.
  EXPECT_FALSE(factory == ErrorFactory::of<ProviderOverloadedError>());
  // The factory returns the error without raising it, so the test rethrows it to inspect it.
  const auto built = factory({.message = "m", .class_name = "C"});
  try {
    std::rethrow_exception(built);
  } catch (const ProviderInternalError& e) {
    EXPECT_EQ(e.message(), "m");
    EXPECT_EQ(e.class_name(), "C");
  }
}

TEST(HttpServerRange, IsTheFiveHundreds) {
  EXPECT_EQ(HTTP_SERVER_ERROR_MIN, 500);
  EXPECT_EQ(HTTP_SERVER_ERROR_MAX, 600);
}

std::exception_ptr response_error(int status) {
  return std::make_exception_ptr(vexl_http::ClientResponseError(status, "body"));
}

TEST(JinaExtractionStrategy, MapsStatusesToProviderErrors) {
  struct Case {
    std::optional<int> status;
    ErrorFactory expected;
  };
  const auto runtime = ErrorFactory::of<InvokerRuntimeError>();
  // 418, 301 and 599 are not in the mapping, and a plain failure has no status, so all four cases
  // give InvokerRuntimeError.
  const std::vector<Case> cases = {
      {400, ErrorFactory::of<ProviderInvalidArgsError>()}, {413, ErrorFactory::of<ProviderInvalidArgsError>()},
      {422, ErrorFactory::of<ProviderInvalidArgsError>()}, {401, ErrorFactory::of<ProviderAuthError>()},
      {403, ErrorFactory::of<ProviderAuthError>()},        {404, ErrorFactory::of<ModelNotFoundError>()},
      {429, ErrorFactory::of<ProviderRateLimitError>()},   {500, ErrorFactory::of<ProviderInternalError>()},
      {502, ErrorFactory::of<ProviderInternalError>()},    {504, ErrorFactory::of<ProviderInternalError>()},
      {503, ErrorFactory::of<ProviderOverloadedError>()},  {529, ErrorFactory::of<ProviderOverloadedError>()},
      {418, runtime},                                      {301, runtime},
      {599, runtime},                                      {std::nullopt, runtime},
  };
  const JinaExtractionStrategy strategy;
  for (const auto& c : cases) {
    // -1 marks the case without a status.
    SCOPED_TRACE(c.status ? *c.status : -1);
    // A plain runtime_error carries no status.
    const auto raw = c.status ? response_error(*c.status) : std::make_exception_ptr(std::runtime_error("x"));
    EXPECT_EQ(strategy._extract_status_code(raw), c.status);
    try {
      std::rethrow_exception(strategy.parse(raw, "JinaReranker"));
    } catch (const BaseInvokerError& e) {
      bool matched = false;
      for_each_provider_error([&](auto type) {
        using E = typename decltype(type)::type;
        // A match needs both the expected factory and the caught error's dynamic class, so a wrong
        // class fails.
        if (c.expected.is<E>() && dynamic_cast<const E*>(&e)) matched = true;
      });
      EXPECT_TRUE(matched) << c.expected.name();
      EXPECT_EQ(e.class_name(), "JinaReranker");
      EXPECT_EQ(e.error(), raw);
      // Equality with just these two keys requires that parse added no url for these errors.
      nlohmann::ordered_json expected = {{"provider", "jina"}};
      expected["status_code"] = c.status ? nlohmann::ordered_json(*c.status) : nlohmann::ordered_json();
      EXPECT_EQ(e.debug_info(), expected);
    }
  }
}

}  // namespace
}  // namespace vexl_inference
