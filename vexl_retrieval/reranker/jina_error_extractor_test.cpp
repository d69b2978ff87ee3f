/*
 * Checks that the translator turns each non-200 response error into a combined class, with the
 * message, class name, cause and debug info the strategy builds. It also checks that all other
 * errors pass through by identity. Helpers rethrow an `exception_ptr` to see which handlers catch
 * it.
 */
#include "vexl_retrieval/reranker/jina_error_extractor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "vexl_http/errors.hpp"
#include "vexl_retrieval/exceptions.hpp"

namespace vexl_retrieval::reranker {
namespace {

namespace inf = vexl_inference;
using json = nlohmann::ordered_json;

std::exception_ptr response_error(int status, std::string body = "detail") {
  return std::make_exception_ptr(vexl_http::ClientResponseError(status, std::move(body)));
}

// Which handlers catch an error.
struct Caught {
  bool jina_api = false;
  bool server = false;
  bool client = false;
  bool invoker = false;
  bool runtime = false;
  bool provider_runtime = false;
};

// Rethrows the same error once per handler type; a flag is set only when that type's catch clause
// matches, and any other error is swallowed.
Caught catches(const std::exception_ptr& error) {
  Caught out;
  auto test = [&](auto tag, bool& flag) {
    try {
      std::rethrow_exception(error);
    } catch (const typename decltype(tag)::type&) {
      flag = true;
    } catch (...) {
    }
  };
  test(std::type_identity<JinaAPIError>{}, out.jina_api);
  test(std::type_identity<JinaServerError>{}, out.server);
  test(std::type_identity<JinaClientError>{}, out.client);
  test(std::type_identity<inf::BaseInvokerError>{}, out.invoker);
  test(std::type_identity<vexl_core::RuntimeError>{}, out.runtime);
  test(std::type_identity<inf::InvokerRuntimeError>{}, out.provider_runtime);
  return out;
}

// Any error that is not a `BaseInvokerError` escapes this helper. `keep` holds the pointer so the
// error stays owned by the caller after the handler returns.
const inf::BaseInvokerError& as_invoker_error(const std::exception_ptr& error, std::exception_ptr& keep) {
  keep = error;
  try {
    std::rethrow_exception(error);
  } catch (const inf::BaseInvokerError& e) {
    return e;
  }
}

TEST(JinaErrorTranslator, TranslatesEveryStatusButOk) {
  struct Case {
    int status;
    bool server;
    std::string_view name;  // of the combined class
    bool is_provider_runtime;
  };
  // Statuses with no specific provider error, such as 201, 301, 499, 599 and 600, fall to
  // `InvokerRuntimeError`. 600 lies outside the server range, so it gets the client variant.
  const std::vector<Case> cases = {
      {301, false, "JinaInvokerRuntimeError", true},   {404, false, "JinaModelNotFoundError", false},
      {499, false, "JinaInvokerRuntimeError", true},   {500, true, "JinaProviderInternalError", false},
      {503, true, "JinaProviderOverloadedError", false}, {599, true, "JinaInvokerRuntimeError", true},
      {600, false, "JinaInvokerRuntimeError", true},   {401, false, "JinaProviderAuthError", false},
      {429, false, "JinaProviderRateLimitError", false}, {201, false, "JinaInvokerRuntimeError", true},
  };
  // The default class name is "JinaReranker".
  const JinaErrorTranslator translate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto raw = response_error(c.status, "the body");
    const auto translated = translate(raw);
    // A translated error must be a new exception, not the raw one.
    ASSERT_NE(translated, raw);
    const auto caught = catches(translated);
    EXPECT_TRUE(caught.jina_api);
    EXPECT_EQ(caught.server, c.server);
    EXPECT_EQ(caught.client, !c.server);
    EXPECT_TRUE(caught.invoker);
    EXPECT_TRUE(caught.runtime);
    EXPECT_EQ(caught.provider_runtime, c.is_provider_runtime);

    std::exception_ptr keep;
    const auto& error = as_invoker_error(translated, keep);
    EXPECT_EQ(error.message(), "Jina API returned status [" + std::to_string(c.status) + "]: the body");
    EXPECT_EQ(error.class_name(), "JinaReranker");
    EXPECT_EQ(error.error(), raw);
    // A "provider" key precedes the two keys `_build_error` appends, in that order.
    const json expected = {{"provider", "jina"}, {"status_code", c.status}, {"response_detail", "the body"}};
    EXPECT_EQ(error.debug_info(), expected);

    // The same pair gives the same class every time.
    std::exception_ptr keep_again;
    // A different body must not change the dynamic type.
    const auto& again = as_invoker_error(translate(response_error(c.status)), keep_again);
    EXPECT_EQ(typeid(error), typeid(again));
  }
}

// 599 and 418 both map to `InvokerRuntimeError`, so the two classes share the name
// "JinaInvokerRuntimeError" but differ by legacy base.
TEST(JinaErrorTranslator, ServerAndClientVariantsShareANameButNotAClass) {
  const JinaErrorTranslator translate;
  std::exception_ptr k1, k2;
  const auto& server = as_invoker_error(translate(response_error(599)), k1);
  const auto& client = as_invoker_error(translate(response_error(418)), k2);
  EXPECT_NE(typeid(server), typeid(client));
  using Server = JinaCompatError<inf::InvokerRuntimeError, JinaServerError>;
  using Client = JinaCompatError<inf::InvokerRuntimeError, JinaClientError>;
  EXPECT_EQ(typeid(server), typeid(Server));
  EXPECT_EQ(typeid(client), typeid(Client));
  EXPECT_EQ(Server::name, "JinaInvokerRuntimeError");
  EXPECT_EQ(Server::name, Client::name);
  // The name is "Jina" followed by the provider error's name.
  EXPECT_EQ(_get_compat_error<JinaServerError>(inf::ErrorFactory::of<inf::ProviderAuthError>()).name(),
            "JinaProviderAuthError");
}

// A 200 response error, a 200 reply with the wrong content type, transport errors and errors from
// other layers all pass through.
TEST(JinaErrorTranslator, PassesOtherErrorsUnchanged) {
  const std::vector<std::exception_ptr> unchanged = {
      response_error(200),
      std::make_exception_ptr(vexl_http::ContentTypeError(200, "not JSON")),
      std::make_exception_ptr(vexl_http::TimeoutError("timed out")),
      std::make_exception_ptr(vexl_http::ClientOSError("refused")),
      std::make_exception_ptr(RetrievalRuntimeError("own")),
      std::make_exception_ptr(std::logic_error("other")),
  };
  const JinaErrorTranslator translate;
  for (const auto& error : unchanged) EXPECT_EQ(translate(error), error);
}

TEST(JinaErrorTranslator, ReportsTheClassNameItWasGiven) {
  std::exception_ptr keep;
  EXPECT_EQ(as_invoker_error(JinaErrorTranslator("MyReranker")(response_error(500)), keep).class_name(),
            "MyReranker");
}

TEST(JinaCompatExtractionStrategy, OverwritesExtractedKeysInPlaceAndLeavesTheInputAlone) {
  const JinaCompatExtractionStrategy strategy;
  // Two keys the strategy writes are already present, one before and one after "x".
  const json given = {{"response_detail", "old"}, {"x", 1}, {"status_code", 0}};
  const auto raw = response_error(422, "bad");
  std::exception_ptr keep;
  const auto& error = as_invoker_error(
      strategy._build_error(inf::ErrorFactory::of<inf::ProviderInvalidArgsError>(), raw, "C", given), keep);
  // Existing keys keep their positions and take the new values; `given` is unchanged because
  // `_build_error` works on a copy.
  EXPECT_EQ(error.debug_info().dump(), R"({"response_detail":"bad","x":1,"status_code":422})");
  EXPECT_EQ(given.dump(), R"({"response_detail":"old","x":1,"status_code":0})");
  EXPECT_TRUE(catches(keep).client);
}

// A plain `runtime_error` carries no reply, so the status is missing and the body is empty. The
// message therefore shows "None", `status_code` is null and the legacy base is the client one.
TEST(JinaCompatExtractionStrategy, AnErrorWithoutStatusIsAClientError) {
  const JinaCompatExtractionStrategy strategy;
  const auto raw = std::make_exception_ptr(std::runtime_error("no status"));
  std::exception_ptr keep;
  const auto& error = as_invoker_error(
      strategy._build_error(inf::ErrorFactory::of<inf::InvokerRuntimeError>(), raw, "C", json::object()), keep);
  EXPECT_EQ(error.message(), "Jina API returned status [None]: ");
  EXPECT_EQ(error.debug_info().dump(), R"({"status_code":null,"response_detail":""})");
  EXPECT_TRUE(catches(keep).client);
}

}  // namespace
}  // namespace vexl_retrieval::reranker
