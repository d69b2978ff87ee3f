#pragma once
// The contract of the retrievers that answer one query from a knowledge
// graph, in the form the caller asks for.
//
// Unlike `BaseRetriever` it takes exactly one query string and no query
// filter; backend-specific parameters travel in `retrieval_params`.
// Implementations override `_retrieve`; the two `retrieve` forms are the
// public entry. Inside a coroutine, name the options in a variable before
// the `co_await` (g++ 12 destroys an aggregate temporary there twice).

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/async.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_core/component.hpp"
#include "vexl_core/event.hpp"
#include "vexl_core/logging.hpp"
#include "vexl_retrieval/retriever/graph_retriever/constants.hpp"

namespace vexl_retrieval::retriever::graph_retriever {

// A list of chunks (CHUNKS), a list of texts (STRINGS), one text (STRING, or
// a backend's text answer), or a JSON value (DICT, or a backend's answer
// that is not text).
using GraphRetrieveResult =
    std::variant<std::vector<vexl_core::Chunk>, std::vector<std::string>, std::string, nlohmann::ordered_json>;

struct GraphRetrieveOptions {
  // Backend-specific parameters: a JSON object, or null for none. Never
  // modified; an entry "filters" is never passed on.
  vexl_core::Kwargs retrieval_params = nullptr;
  // Accepted for callers that have one; no graph retriever emits events.
  std::shared_ptr<vexl_core::EventEmitter> event_emitter = {};
  // The result form; unset means the retriever's default.
  std::optional<ReturnType> return_type = {};
  // Whether only the retrieved context is wanted (LightRAG).
  std::optional<bool> only_need_context = {};
  // Further keywords; each retriever says which it takes.
  vexl_core::Kwargs extra = vexl_core::Kwargs::object();
};

class BaseGraphRAGRetriever : public vexl_core::Component {
 public:
  vexl_core::awaitable<GraphRetrieveResult> retrieve(std::string query, GraphRetrieveOptions options) {
    return vexl_core::main(_retrieve(std::move(query), std::move(options)));
  }
  vexl_core::awaitable<GraphRetrieveResult> retrieve(std::string query) {
    return retrieve(std::move(query), GraphRetrieveOptions());
  }

 protected:
  BaseGraphRAGRetriever() = default;

  // The retrieval. The base version raises `RetrievalNotImplementedError`
  // when awaited.
  virtual vexl_core::awaitable<GraphRetrieveResult> _retrieve(std::string query, GraphRetrieveOptions options) = 0;

  // A copy of the caller's parameters ({} for null or empty); raises
  // `RetrievalTypeError` when they are not a JSON object.
  static vexl_core::Kwargs _copy_params(const vexl_core::Kwargs& retrieval_params);
  // Removes "filters" from `params`, with one warning naming the key (never
  // the value) when it held something: no graph backend takes a filter.
  void _drop_filters(vexl_core::Kwargs& params) const;
};

}  // namespace vexl_retrieval::retriever::graph_retriever
