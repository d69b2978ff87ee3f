// The retrieval half of a RAG application, on the embedded defaults: a small
// corpus goes into an in-memory store (embedded with the local hashing
// model); the question becomes one or more search queries, each answered by
// an ensemble of vector and fulltext retrieval fused by reciprocal rank; the
// lists are joined, repeated chunks dropped, the rest reranked by embedding
// similarity to the question and neighbouring chunks merged into passages;
// each single search (vector, fulltext, hybrid) is printed after it. The
// ranked passages are what an application would put into its prompt.
//
//   rag_pipeline "How do I keep my sourdough starter healthy?"
//   rag_pipeline "fix a flat tyre" --top-k 3 --topic cycling
//   rag_pipeline --top-k=3 -- "--verbose flag"   (after --, nothing is a flag)
//   rag_pipeline --help
//
// The corpus is one JSON object per line: {"id": "...", "content": "...",
// "metadata": {"topic": "...", ...}}; blank lines are skipped.
//
// Remote models, when their environment variables are set (from_env.hpp):
// VEXL_LM_BASE_URL and VEXL_LM_MODEL (a chat model) expand the question into
// up to three search queries; VEXL_EM_BASE_URL and VEXL_EM_MODEL, or
// VEXL_TEI_URL, embed the corpus and the queries instead of the local model
// (each distinct text once per run).

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "from_env.hpp"
#include "vexl_core/chunk.hpp"
#include "vexl_datastore/filters.hpp"
#include "vexl_datastore/in_memory_data_store.hpp"
#include "vexl_inference/prompt.hpp"
#include "vexl_retrieval/chunk_processor/dedupe_chunk_processor.hpp"
#include "vexl_retrieval/chunk_processor/merging_chunk_processor.hpp"
#include "vexl_retrieval/query_transformer/one_to_many_query_transformer.hpp"
#include "vexl_retrieval/reranker/similarity_reranker.hpp"
#include "vexl_retrieval/retriever/ensemble_retriever_v2.hpp"
#include "vexl_retrieval/retriever/fulltext_retriever.hpp"
#include "vexl_retrieval/retriever/hybrid_retriever.hpp"
#include "vexl_retrieval/retriever/vector_retriever_v2.hpp"
#include "vexl_text/unicode.hpp"

namespace {

using vexl_core::awaitable;
using vexl_core::Chunk;
using vexl_datastore::InMemoryDataStore;
using vexl_inference::BaseEMInvoker;
using vexl_inference::EMContent;
using vexl_inference::Vector;
using vexl_retrieval::retriever::RetrieveOptions;

struct Settings {
  std::string query;
  int top_k = 5;
  std::optional<std::string> topic;  // keeps only chunks of this topic
  std::filesystem::path data_dir = VEXL_EXAMPLE_DATA_DIR;
};

constexpr std::string_view kUsage =
    "usage: rag_pipeline \"<question>\" [--top-k N] [--topic NAME] [--data DIR]\n"
    "  --top-k N     chunks per retrieval (default 5)\n"
    "  --topic NAME  only chunks whose metadata topic is NAME (baking, coffee, cycling, ...)\n"
    "  --data DIR    folder holding corpus.jsonl (default: the example's own data)\n"
    "  --flag=value works as well as --flag value; after --, every argument is the question\n";

constexpr std::string_view kFlags = "--top-k N, --topic NAME, --data DIR and --help";

// The question is checked once, before anything runs: the reranker would
// refuse it only after the retrievers had printed their results.
void check_question(const std::string& question) {
  for (std::size_t at = 0; at < question.size();) {
    char32_t code_point = 0;
    const std::size_t length = vexl_text::decode_utf8(question, at, code_point);
    if (length == 0) {
      throw std::invalid_argument(fmt::format("the question is not valid UTF-8 (byte 0x{:02x} at offset {})",
                                              static_cast<unsigned char>(question[at]), at));
    }
    at += length;
  }
  if (question.empty()) throw std::invalid_argument("a question is required");
  if (vexl_text::strip(question).empty()) throw std::invalid_argument("the question is only white space");
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
  Settings settings;
  std::optional<std::string> question;
  const std::vector<std::string> args(argv + 1, argv + argc);
  bool flags_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!flags_end && arg == "--") {
      flags_end = true;
      continue;
    }
    if (flags_end || !arg.starts_with("--")) {
      if (arg == "-h" && !flags_end) return std::nullopt;
      if (question) {
        throw std::invalid_argument(fmt::format(
            "unexpected argument: {} (the question is already '{}'; quote a question of several words)", arg,
            *question));
      }
      question = arg;
      continue;
    }
    // --flag value or --flag=value
    const auto equals = arg.find('=');
    const std::string flag = arg.substr(0, equals);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      // A flag right after a flag is a forgotten value, not the value.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) throw std::invalid_argument(flag + " needs a value");
      return args[++i];
    };
    if (flag == "--help") {
      if (inline_value) throw std::invalid_argument("--help takes no value");
      return std::nullopt;
    } else if (flag == "--top-k") {
      const std::string given = value();
      const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), settings.top_k);
      if (error != std::errc() || end != given.data() + given.size() || settings.top_k < 1) {
        throw std::invalid_argument("--top-k takes a whole number of at least 1, not '" + given + "'");
      }
    } else if (flag == "--topic") {
      settings.topic = value();
    } else if (flag == "--data") {
      settings.data_dir = value();
    } else {
      throw std::invalid_argument(fmt::format("unknown flag {}; flags are {}", flag, kFlags));
    }
  }
  settings.query = question.value_or("");
  check_question(settings.query);
  return settings;
}

std::string chunks_text(std::size_t count) { return fmt::format("{} chunk{}", count, count == 1 ? "" : "s"); }

// One chunk per line: {"id": ..., "content": ..., "metadata": {...}}; a
// corpus without chunks is refused.
std::vector<Chunk> load_corpus(const std::filesystem::path& data_dir) {
  auto path = data_dir / "corpus.jsonl";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<Chunk> chunks;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      chunks.push_back(nlohmann::ordered_json::parse(line).get<Chunk>());
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(fmt::format("{}:{}: {}", path.string(), number, e.what()));
    }
  }
  if (chunks.empty()) {
    throw std::runtime_error(fmt::format(
        "{} holds no chunks; write one JSON object per line: {{\"id\": \"...\", \"content\": \"...\", "
        "\"metadata\": {{\"topic\": \"...\"}}}}",
        path.string()));
  }
  return chunks;
}

// A topic filter that no chunk matches would print empty lists: say so, with
// the topics there are.
void check_topic(const std::vector<Chunk>& chunks, const std::string& topic) {
  std::set<std::string> topics;
  for (const auto& chunk : chunks) {
    const auto found = chunk.metadata.find("topic");
    if (found != chunk.metadata.end() && found->is_string()) topics.insert(found->get<std::string>());
  }
  if (topics.contains(topic)) return;
  if (topics.empty()) throw std::runtime_error(fmt::format("no chunk has the topic '{}'; no chunk has a topic", topic));
  const auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string hint;
  for (const auto& each : topics) {
    if (lower(each) == lower(topic)) hint = fmt::format(" (topics compare exactly: did you mean '{}'?)", each);
  }
  throw std::runtime_error(
      fmt::format("no chunk has the topic '{}'; the corpus's topics are {}{}", topic, fmt::join(topics, ", "), hint));
}

// Embeds each distinct text once per run: the question is searched by
// several retrievers and reranked against, and the reranker embeds the
// candidates the store embedded already.
class OncePerTextEMInvoker final : public BaseEMInvoker {
 public:
  explicit OncePerTextEMInvoker(std::shared_ptr<BaseEMInvoker> model)
      : BaseEMInvoker(model->_supported_attachments()), model_(std::move(model)) {}

 protected:
  awaitable<std::vector<Vector>> _invoke(std::vector<EMContent> contents) override {
    // Images and fused contents go to the model each time.
    if (std::any_of(contents.begin(), contents.end(),
                    [](const EMContent& content) { return content.is_fused() || content.has_attachments(); })) {
      co_return co_await model_->invoke(std::move(contents));
    }
    std::vector<EMContent> missing;
    std::vector<std::string> texts;
    std::unordered_set<std::string> asked;
    for (const auto& content : contents) {
      std::string text = content.text();
      if (!vectors_.contains(text) && asked.insert(text).second) {
        missing.push_back(content);
        texts.push_back(std::move(text));
      }
    }
    if (!missing.empty()) {
      auto fresh = co_await model_->invoke(std::move(missing));
      for (std::size_t i = 0; i < fresh.size(); ++i) vectors_.emplace(std::move(texts[i]), std::move(fresh[i]));
    }
    std::vector<Vector> out;
    out.reserve(contents.size());
    for (const auto& content : contents) out.push_back(vectors_.at(content.text()));
    co_return out;
  }

 private:
  std::shared_ptr<BaseEMInvoker> model_;
  std::unordered_map<std::string, Vector> vectors_;
};

// The remote embedding model of the environment, if any, and what it is.
struct Embeddings {
  std::shared_ptr<BaseEMInvoker> model;  // null: the store's local hashing model
  std::string description;
};

Embeddings embeddings_from_env() {
  auto model = vexl_examples::em_invoker_from_env();
  if (!model) return {nullptr, "local hashing model"};
  auto endpoint = vexl_examples::env_setting("VEXL_EM_BASE_URL");
  if (!endpoint) endpoint = vexl_examples::env_setting("VEXL_TEI_URL");
  return {std::make_shared<OncePerTextEMInvoker>(std::move(model)),
          fmt::format("remote model at {}", endpoint.value_or("?"))};
}

awaitable<std::shared_ptr<InMemoryDataStore>> build_store(std::vector<Chunk> chunks, const Embeddings& embeddings) {
  std::cout << fmt::format("Embeddings: {}\n", embeddings.description);
  auto store = std::make_shared<InMemoryDataStore>(
      vexl_datastore::InMemoryDataStoreOptions{.em_invoker = embeddings.model});
  co_await store->add_chunks(std::move(chunks));
  co_return store;
}

// The model's answer, one query per non-blank line.
nlohmann::ordered_json split_lines(const nlohmann::ordered_json& answer) {
  auto queries = nlohmann::ordered_json::array();
  if (!answer.is_string()) return queries;
  std::istringstream lines(answer.get<std::string>());
  for (std::string line; std::getline(lines, line);) {
    auto begin = line.find_first_not_of(" \t\r-*");
    if (begin == std::string::npos) continue;
    auto end = line.find_last_not_of(" \t\r");
    queries.push_back(line.substr(begin, end - begin + 1));
  }
  return queries;
}

RetrieveOptions retrieve_options(const Settings& settings) {
  RetrieveOptions options{.top_k = settings.top_k};
  if (settings.topic) options.query_filter = vexl_datastore::in_("topic", {*settings.topic});
  return options;
}

awaitable<std::vector<Chunk>> vector_retrieval(std::shared_ptr<InMemoryDataStore> store, const Settings& settings) {
  vexl_retrieval::retriever::VectorRetriever retriever(std::move(store));
  co_return co_await retriever.retrieve(settings.query, retrieve_options(settings));
}

awaitable<std::vector<Chunk>> fulltext_retrieval(std::shared_ptr<InMemoryDataStore> store, const Settings& settings) {
  vexl_retrieval::retriever::FulltextRetriever retriever(std::move(store));
  co_return co_await retriever.retrieve(settings.query, retrieve_options(settings));
}

awaitable<std::vector<Chunk>> hybrid_retrieval(std::shared_ptr<InMemoryDataStore> store, const Settings& settings) {
  vexl_retrieval::retriever::HybridRetriever retriever(std::move(store));
  co_return co_await retriever.retrieve(settings.query, retrieve_options(settings));
}

// The search queries of the question: with a chat model, up to three
// distinct ones written by it (the question itself, with a warning, when the
// model fails); without one, the question as it is.
awaitable<std::vector<std::string>> search_queries(const std::string& question) {
  namespace qt = vexl_retrieval::query_transformer;
  auto model = vexl_examples::lm_invoker_from_env();
  if (!model) co_return std::vector<std::string>{question};
  const std::string model_name = model->model_id().to_string();
  vexl_inference::PromptTemplate prompt(
      "Write up to three short search queries that together find what the user's question asks. "
      "Answer with the queries only, one per line.",
      "{query}");
  qt::OneToManyQueryTransformer transformer(qt::OneToManyQueryTransformerOptions{
      .lm_invoker = vexl_inference::bind_prompt(std::move(model), std::move(prompt)),
      .extract_func = split_lines,
      .on_error = qt::ErrorHandling::RAISE});
  nlohmann::ordered_json query = question;
  std::string failure;
  try {
    auto written = co_await transformer.transform(std::move(query));
    std::vector<std::string> queries;
    for (auto& each : written.get<std::vector<std::string>>()) {
      if (std::find(queries.begin(), queries.end(), each) == queries.end()) queries.push_back(std::move(each));
    }
    if (!queries.empty()) co_return queries;
    failure = "it wrote no query";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::cerr << fmt::format("rag_pipeline: warning: the chat model '{}' failed, so the question is searched as it "
                           "is: {}\n",
                           model_name, failure);
  co_return std::vector<std::string>{question};
}

// Vector and fulltext retrieval run together and fused by reciprocal rank,
// once per query; the lists are joined and repeated chunks dropped.
awaitable<std::vector<Chunk>> ensemble_retrieval(std::shared_ptr<InMemoryDataStore> store, const Settings& settings,
                                                 std::vector<std::string> queries) {
  vexl_retrieval::retriever::EnsembleRetriever<Chunk> retriever(
      {std::make_shared<vexl_retrieval::retriever::VectorRetriever>(store),
       std::make_shared<vexl_retrieval::retriever::FulltextRetriever>(store)},
      // Each search contributes a full list of candidates to the fusion.
      {.weights = {{0.5, 0.5}}, .fusion_fn = "rrf", .min_candidate = settings.top_k});
  auto per_query = co_await retriever.retrieve(std::move(queries), retrieve_options(settings));
  std::vector<Chunk> joined;
  for (auto& fused : per_query) {
    for (auto& chunk : std::get<std::vector<Chunk>>(std::move(fused))) joined.push_back(std::move(chunk));
  }
  vexl_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
  co_return co_await dedupe.process_chunks(std::move(joined));
}

// The similarity reranker, keeping the similarities it ranked by (it
// returns the chunks themselves, their fused scores unchanged).
class ScoredSimilarityReranker final : public vexl_retrieval::reranker::SimilarityReranker {
 public:
  using SimilarityReranker::SimilarityReranker;
  // Of the latest call, in the order of its chunks.
  mutable std::vector<double> similarities;

 protected:
  std::vector<double> _calculate_similarities(const Vector& query, const std::vector<Vector>& vectors) const override {
    similarities = SimilarityReranker::_calculate_similarities(query, vectors);
    return similarities;
  }
};

// Orders the candidates by the cosine of their embeddings with the
// question's, embedded by the store's model, and shows that cosine as their score.
awaitable<std::vector<Chunk>> rerank_by_similarity(const InMemoryDataStore& store, const std::string& question,
                                                   std::vector<Chunk> chunks) {
  ScoredSimilarityReranker reranker(store.em_invoker());
  std::vector<std::string> ids;
  for (const auto& chunk : chunks) ids.push_back(chunk.id);
  std::optional<std::string> query = question;
  auto ranked = co_await reranker.rerank(std::move(chunks), std::move(query));
  std::map<std::string, double> similarity;  // ids are unique after deduplication
  for (std::size_t i = 0; i < ids.size() && i < reranker.similarities.size(); ++i) {
    similarity[ids[i]] = reranker.similarities[i];
  }
  for (auto& chunk : ranked) {
    if (auto found = similarity.find(chunk.id); found != similarity.end()) chunk.score = found->second;
  }
  co_return ranked;
}

// Joins retrieved chunks that are neighbours in their document into one passage each.
awaitable<std::vector<Chunk>> merge_neighbours(std::vector<Chunk> chunks) {
  vexl_retrieval::chunk_processor::MergingChunkProcessor processor;
  co_return co_await processor.process_chunks(std::move(chunks));
}

// The first `width` bytes of `text`, cut at a character boundary.
std::string shorten(const std::string& text, std::size_t width) {
  if (text.size() <= width) return text;
  while (width > 0 && (static_cast<unsigned char>(text[width]) & 0xC0) == 0x80) --width;
  return text.substr(0, width) + "...";
}

void print_ranked(std::string_view title, const std::vector<Chunk>& chunks) {
  std::cout << fmt::format("\n== {} ({})\n", title, chunks_text(chunks.size()));
  int rank = 0;
  for (const auto& chunk : chunks) {
    auto score = chunk.score ? fmt::format("{:.4f}", *chunk.score) : std::string("  -   ");
    auto topic = chunk.metadata.value("topic", std::string("?"));
    std::cout << fmt::format("{:2}. {}  {:<20} [{}]\n    {}\n", ++rank, score, chunk.id, topic,
                             shorten(chunk.content, 110));
  }
}

awaitable<void> run_pipeline(Settings settings) {
  auto chunks = load_corpus(settings.data_dir);
  if (settings.topic) check_topic(chunks, *settings.topic);
  std::cout << fmt::format("Loaded {} from {}\n", chunks_text(chunks.size()), settings.data_dir.string());
  std::cout << fmt::format("Question: {}\n", settings.query);
  if (settings.topic) std::cout << fmt::format("Topic filter: {}\n", *settings.topic);
  const Embeddings embeddings = embeddings_from_env();
  auto store = co_await build_store(std::move(chunks), embeddings);

  // The road of one request: search queries, ensemble retrieval per query,
  // reranking against the question, then neighbouring chunks merged.
  auto queries = co_await search_queries(settings.query);
  std::cout << fmt::format("\n== Search queries ({})\n", queries.size());
  for (const auto& query : queries) std::cout << fmt::format("  - {}\n", query);
  auto fused = co_await ensemble_retrieval(store, settings, std::move(queries));
  print_ranked("Ensemble retrieval (vector + fulltext, reciprocal rank fusion)", fused);
  auto reranked = co_await rerank_by_similarity(*store, settings.query, std::move(fused));
  print_ranked("Reranked by embedding similarity to the question (cosine)", reranked);
  print_ranked("Merged passages (neighbouring chunks joined)", co_await merge_neighbours(std::move(reranked)));

  // Each search on its own, for comparison.
  print_ranked(fmt::format("Vector retrieval (cosine similarity, embeddings of the {})", embeddings.description),
               co_await vector_retrieval(store, settings));
  print_ranked("Fulltext retrieval (BM25)", co_await fulltext_retrieval(store, settings));
  print_ranked("Hybrid retrieval (reciprocal rank fusion of both)", co_await hybrid_retrieval(store, settings));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Settings> settings;
  try {
    settings = parse_arguments(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "rag_pipeline: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (!settings) {
    std::cout << kUsage;
    return 0;
  }
  boost::asio::io_context context;
  int status = 0;
  boost::asio::co_spawn(context, run_pipeline(std::move(*settings)), [&](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "rag_pipeline: " << e.what() << "\n";
      status = 1;
    }
  });
  context.run();
  return status;
}
