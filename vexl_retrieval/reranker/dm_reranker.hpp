#pragma once
// [BETA] Rerank retrieved chunks with a decisions model's ordered relevance
// scores.
//
//   DMReranker reranker(dm_invoker, {.top_n = 5});
//   auto best = co_await reranker.rerank(std::move(chunks), query);
//
// Every chunk becomes one score question, its content in the instructions,
// the query in the request state; all are asked in one request. Each answer
// is a level of the rubric (0 to the number of criteria minus one), and the
// result holds copies of the best `top_n` chunks, best first, with
// score = level / highest level. Without chunks or a usable query the input
// comes back as it is, with no request.
//
// The decisions-model invoker and component are beta contracts, meant for
// quick local prototyping rather than production use; retries and time
// limits belong to the invoker.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_inference/dm_component.hpp"
#include "vexl_inference/dm_invoker.hpp"
#include "vexl_retrieval/reranker/reranker.hpp"

namespace vexl_retrieval::reranker {

// A chunk rendered as its content alone.
extern const vexl_core::ContextConfig CHUNK_CONTENT_CONTEXT_CONFIG;
// The built-in rubric: instructions with a "{document}" slot and five
// criteria, level 0 first.
extern const std::string RELEVANCE_INSTRUCTIONS;
extern const std::vector<std::string> RELEVANCE_CRITERIA;
inline constexpr std::string_view STATE_DESCRIPTION =
    "A search query with candidate documents being evaluated for retrieval relevance.";
inline constexpr std::size_t MIN_CRITERIA = 2;
inline constexpr std::string_view QUESTION_PREFIX = "relevance_doc_";

// Keys used in the decisions-model request state.
struct Key {
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view QUERY = "query";
};

struct DMRerankerOptions {
  // The most chunks returned; above zero.
  int top_n = 10;
  // A score question with at least `MIN_CRITERIA` criteria and a
  // "{document}" slot in its instructions; none: the built-in rubric.
  std::optional<vexl_inference::DMQuestion> relevance_question = std::nullopt;
  // Model options sent with every request.
  std::optional<vexl_core::Kwargs> hyperparameters = std::nullopt;
};

// [BETA] Rerank chunks using an ordered answer-bearing rubric normalized to
// [0, 1].
class DMReranker : public BaseReranker, public vexl_inference::DMComponent {
 public:
  // Raises `RetrievalValueError` for `top_n` below one or a question that
  // breaks the rules above; a null invoker raises `InvokerValueError`.
  explicit DMReranker(std::shared_ptr<vexl_inference::BaseDMInvoker> dm_invoker, DMRerankerOptions options = {});
  ~DMReranker() override = default;

  // Builds the provider's invoker with `build_dm_invoker`, then a `Self`
  // (this class or a subclass) from it and `options`.
  template <class Self = DMReranker>
  static std::unique_ptr<Self> from_config(const vexl_inference::ModelId& model_id,
                                           const vexl_inference::Credentials& credentials = {},
                                           const vexl_inference::ProviderConfig& config = {},
                                           DMRerankerOptions options = {}) {
    return DMComponent::from_config<Self>(model_id, credentials, config, std::move(options));
  }

  // Fixed at construction, so the highest level is always at least one.
  int top_n() const noexcept { return top_n_; }
  const vexl_inference::DMQuestion& relevance_question() const noexcept { return relevance_question_; }
  const std::optional<vexl_core::Kwargs>& hyperparameters() const noexcept { return hyperparameters_; }

 protected:
  vexl_core::awaitable<std::vector<vexl_core::Chunk>> _rerank(std::vector<vexl_core::Chunk> chunks,
                                                               std::optional<std::string> query) override;

  // One score question per chunk, named `QUESTION_PREFIX` + its position.
  vexl_inference::DMQuestions _build_questions(const std::vector<vexl_core::Chunk>& chunks) const;
  // Scored copies of the best `top_n` chunks. Every answer is checked first,
  // in input order, also those of chunks beyond the cut.
  std::vector<vexl_core::Chunk> _rank_chunks(const std::vector<vexl_core::Chunk>& chunks,
                                             const decltype(vexl_inference::DMResponse::answers)& answers) const;

 private:
  int top_n_;
  vexl_inference::DMQuestion relevance_question_;
  std::optional<vexl_core::Kwargs> hyperparameters_;
};

}  // namespace vexl_retrieval::reranker
