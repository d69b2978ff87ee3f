/*
 * Turns questions into validated SQL on top of the one-to-one transformer. Construction builds a
 * model component with a "default" SQL slot and, when any retry input is given, a "retry" repair
 * slot; it refuses mixed or incomplete model forms and checks the dialect once. transform takes
 * the generated statements from the base, or the questions themselves after a generation failure
 * under KEEP. It hands each statement, with the input it came from, to _validate_with_retry, which
 * formats and parses the SQL and, while it fails, asks the retry slot for a new statement.
 * Statements are checked and repaired one after another.
 */
#include "vexl_retrieval/query_transformer/text_to_sql_query_transformer.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "vexl_core/soft_fail.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_retrieval/utils/sql_utils.hpp"

namespace vexl_retrieval::query_transformer {

using nlohmann::ordered_json;
using vexl_inference::LMComponentSlot;
using vexl_inference::LMInvokerPtr;

namespace {

// The component: a "default" slot carrying the SQL prompt, and a "retry"
// slot with the repair prompt when a retry model is given. The default slot
// exists even without a retry model, so the model is asked for SQL.
vexl_inference::LMComponent sql_component(const TextToSQLQueryTransformerOptions& options) {
  // Either form counts as soon as any of its fields is set, so a fallback list alone already
  // selects the invoker form.
  const bool legacy_path = options.lm_request_processor || options.retry_lm_request_processor;
  const bool new_path = options.lm_invoker || options.retry_lm_invoker || !options.fallback_lms.empty() ||
                        !options.retry_fallback_lms.empty();
  if (legacy_path && new_path) {
    throw RetrievalValueError(
        "The lm_request_processor path and the lm_invoker path cannot be combined. Use only one of them and retry.");
  }
  // Retry fallbacks alone do not satisfy this check: a repair needs a retry processor or a retry
  // invoker.
  if (options.max_retries > 0 && !options.retry_lm_request_processor && !options.retry_lm_invoker) {
    throw RetrievalValueError(
        "retry_lm_request_processor or retry_lm_invoker must be provided when max_retries is greater than 0. "
        "Provide a retry language model and retry.");
  }
  const auto logger = constructor_logger<TextToSQLQueryTransformer>();
  auto model = BaseQueryTransformer::_resolve_lm_component_inputs(logger, options.lm_request_processor,
                                                                  options.lm_invoker, options.fallback_lms);
  std::map<std::string, LMComponentSlot> slots;
  std::map<std::string, LMInvokerPtr> invokers;
  std::map<std::string, std::vector<LMInvokerPtr>> fallbacks;
  slots["default"] = {.prompt_vars = {"schema", "query"}, .default_system_template = std::string(DEFAULT_SYSTEM_PROMPT)};
  invokers["default"] = std::move(model.lm_invoker);
  fallbacks["default"] = std::move(model.fallback_lms);
  // Any retry input builds the slot, so retry fallbacks without a retry model reach the resolver,
  // which the constructor tests show refusing them with the exactly-one error.
  if (options.retry_lm_request_processor || options.retry_lm_invoker || !options.retry_fallback_lms.empty()) {
    auto retry = BaseQueryTransformer::_resolve_lm_component_inputs(
        logger, options.retry_lm_request_processor, options.retry_lm_invoker, options.retry_fallback_lms);
    slots["retry"] = {.prompt_vars = {"schema", "query", "failed_query", "error_message"},
                      .default_system_template = std::string(DEFAULT_RETRY_SYSTEM_PROMPT)};
    invokers["retry"] = std::move(retry.lm_invoker);
    fallbacks["retry"] = std::move(retry.fallback_lms);
  }
  return vexl_inference::LMComponent(std::move(slots), std::move(invokers), std::move(fallbacks));
}

}  // namespace

TextToSQLQueryTransformer::TextToSQLQueryTransformer(TextToSQLQueryTransformerOptions options)
    : OneToOneQueryTransformer(sql_component(options), std::move(options.extract_func), std::move(options.on_error)),
      max_retries_(options.max_retries),
      dialect_(std::move(options.dialect)),
      retry_extract_func_(std::move(options.retry_extract_func)),
      retry_params_(std::move(options.retry_params)) {
  // Refused here: otherwise every call would spend its repairs on the dialect.
  utils::validate_query("SELECT 1", dialect_);
}

// Treats each question as its own statement. A string stays as it is, and an object gives its
// "query" entry only when that entry is a string; otherwise the object is skipped. Any other value
// is rendered by py_str. Positions are kept, so [{"schema":"S"}, "SELECT 2"] gives (1, "SELECT
// 2").
std::vector<OneToOneQueryTransformer::Generated> TextToSQLQueryTransformer::keep_questions(
    const Queries& query) const {
  auto question = [](const ordered_json& item) -> std::optional<std::string> {
    if (item.is_string()) return item.get<std::string>();
    if (item.is_object()) {
      auto found = item.find("query");
      if (found != item.end() && found->is_string()) return found->get<std::string>();
      return std::nullopt;
    }
    return vexl_model::py_str(item);
  };
  std::vector<Generated> kept;
  if (!query.is_array()) {
    if (auto text = question(query)) kept.push_back({0, std::move(*text)});
    return kept;
  }
  for (std::size_t position = 0; position < query.size(); ++position) {
    if (auto text = question(query[position])) kept.push_back({position, std::move(*text)});
  }
  return kept;
}

ordered_json TextToSQLQueryTransformer::_keep_fallback(const Queries& query) const {
  ordered_json kept = ordered_json::array();
  for (auto& each : keep_questions(query)) kept.push_back(std::move(each.query));
  return kept;
}

ordered_json TextToSQLQueryTransformer::retry_extract(const ordered_json& result) const {
  return retry_extract_func_ ? retry_extract_func_(result) : _default_extract_func(result);
}

vexl_core::awaitable<ordered_json> TextToSQLQueryTransformer::transform(Queries query) {
  _check_query(query);
  std::vector<Generated> generated;
  std::exception_ptr failure;
  // The generation failure is held instead of thrown so that the error policy can decide what
  // happens next.
  try {
    generated = co_await _generate(query);
  } catch (...) {
    failure = std::current_exception();
  }
  // Under KEEP the questions become the statements, so they still go through validation and
  // repair, and a question that is not SQL ends in the final validation error.
  if (failure && _policy_for(failure) == ErrorHandling::KEEP) generated = keep_questions(query);
  // One statement at a time, each with the input that produced it.
  ordered_json validated = ordered_json::array();
  for (auto& each : generated) {
    // Positions index the original array, so a statement from the third item is repaired with that
    // item's question and schema even when an earlier item produced nothing.
    ordered_json input = query.is_array() ? query[each.position] : query;
    validated.push_back(co_await _validate_with_retry(std::move(each.query), std::move(input)));
  }
  co_return validated;
}

vexl_core::awaitable<std::string> TextToSQLQueryTransformer::_validate_with_retry(std::string sql_query,
                                                                                  ordered_json query) {
  std::string current_query = std::move(sql_query);
  std::exception_ptr last_error;
  // This gives max_retries + 1 checks and at most max_retries repairs: with max_retries = 2 a
  // statement is checked up to three times. A negative value skips the loop, so even valid SQL
  // reaches the final error with no cause.
  for (int attempt = 0; attempt <= max_retries_; ++attempt) {
    std::string formatted_sql;
    std::string error_message;
    try {
      formatted_sql = utils::format_sql_query(current_query);
      utils::validate_query(formatted_sql, dialect_);
      co_return formatted_sql;
    } catch (...) {
      // Cancellation leaves at once instead of being recorded as a validation failure and sent for
      // repair.
      vexl_core::rethrow_if_cancellation();
      last_error = std::current_exception();
      error_message = vexl_core::current_error_text();
    }
    _logger().debug("Query validation failed on attempt {}: {}", attempt + 1, error_message);
    // The last failed check gets no repair; the loop ends and the final error carries that check's
    // error as its cause.
    if (attempt == max_retries_) break;

    ordered_json variables = {{"failed_query", formatted_sql}, {"error_message", error_message}};
    // A string question becomes {"query": question}, so retry_params can name "query" for either
    // form. Named keys missing from the input are skipped, and a named key such as "failed_query"
    // overwrites the repair's own value.
    const ordered_json query_data = query.is_object() ? query : ordered_json{{"query", query}};
    for (const auto& [key, value] : query_data.items()) {
      if (std::find(retry_params_.begin(), retry_params_.end(), key) != retry_params_.end()) variables[key] = value;
    }
    vexl_inference::LMCallOptions options;
    options.slot = "retry";
    // Failures of the repair call are not caught here, so they leave transform unchanged whatever
    // the error policy.
    auto output = co_await _invoke_lm(std::move(variables), std::move(options));
    ordered_json extracted = retry_extract(BaseQueryTransformer::_normalize_lm_output(output));
    // A list reply, for example, is refused here with the failed validation as its cause, instead
    // of being validated.
    if (!extracted.is_string()) {
      throw RetrievalValueError(
          fmt::format("The extracted SQL is not a string: {}. Update the extractor to return a string and retry.",
                      vexl_model::py_str(extracted)),
          last_error);
    }
    current_query = extracted.get<std::string>();
  }
  throw RetrievalValueError(
      fmt::format("Failed to generate a valid query after {} retries. Check the language model and the schema, then "
                  "retry.",
                  max_retries_),
      last_error);
}

}  // namespace vexl_retrieval::query_transformer
