/*
 * Keeps chunks, their embeddings and a word index in memory and answers vector, fulltext and
 * hybrid searches over them. The store and its three capability objects share one Index through a
 * shared_ptr. A capability validates filters and options, embeds the query through the configured
 * invoker when needed, and collects Hits from the Index. It passes them to finish, which cuts,
 * ranks, reorders and copies out the chunks. Adding checks embedding counts, dimensions and
 * finiteness before any chunk is stored, and a chunk whose id is already held replaces the old
 * one.
 */
#include "vexl_datastore/in_memory_data_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vexl_core/vector_kernels.hpp"
#include "vexl_datastore/constants.hpp"
#include "vexl_datastore/exceptions.hpp"
#include "vexl_inference/hashing_em_invoker.hpp"
#include "vexl_inference/text_tokens.hpp"
#include "vexl_model/pyvalue.hpp"

namespace vexl_datastore {

using vexl_core::Chunk;
using vexl_inference::Vector;

namespace {

// A search result by position in `chunks`; the score is empty only for unranked filter hits, which
// never reach `better`.
struct Hit {
  std::size_t doc;
  std::optional<double> score;
};

// Best first; ties keep insertion order.
bool better(const Hit& a, const Hit& b) {
  // Both scores are dereferenced, so only ranked hits may be compared. With score 0.9 at doc 5 and
  // 0.9 at doc 2, doc 2 comes first.
  if (*a.score != *b.score) return *a.score > *b.score;
  return a.doc < b.doc;
}

// How many hits a search keeps: the options' limit, else DEFAULT_TOP_K when
// it ranks and all when it does not (limits are never negative here).
std::optional<std::size_t> hit_limit(const std::optional<QueryOptions>& options, bool ranked) {
  // A caller's limit applies even to unranked searches, and a limit of 0 keeps no hits.
  if (options && options->limit) return static_cast<std::size_t>(*options->limit);
  if (ranked) return DEFAULT_TOP_K;
  return std::nullopt;
}

void check_search_input(const std::optional<Filter>& filters, const std::optional<QueryOptions>& options) {
  // Validation runs before any embedding is requested, so bad input fails without calling the
  // model.
  if (filters) validate_filter(*filters);
  if (options) validate_query_options(*options);
}

void check_finite(const Vector& vector, std::string_view what) {
  for (float v : vector) {
    // isfinite rejects NaN and both infinities, any of which would spoil dot products and norms.
    if (!std::isfinite(v)) {
      throw DataStoreValueError(fmt::format("The {} holds a value that is not a finite number. Pass finite "
                                            "numbers and retry.",
                                            what));
    }
  }
}

// Sort key of a field value: numbers, then texts, then everything else
// (missing values and NaN included), which keeps the order total. Numbers
// compare exactly, so 64-bit ids and timestamps keep their order.
struct SortKey {
  int group = 2;
  nlohmann::ordered_json value;
};

SortKey sort_key(const Chunk& chunk, const std::string& field) {
  auto value = resolve_field(chunk, field);
  // A NaN float goes to the last group, since it compares unequal to everything and would break a
  // strict order.
  if (value && value->is_number() && !(value->is_number_float() && std::isnan(value->get<double>())))
    return {0, std::move(*value)};
  if (value && value->is_string()) return {1, std::move(*value)};
  // A field the chunk lacks falls in the last group with no value.
  return {};
}

}  // namespace

// State shared by the store and its capabilities. A chunk's position `doc` indexes `chunks`, its
// `dimension`-wide row in `embeddings`, `norms` and `lengths` alike. `positions` maps each id to
// that position, which stays fixed once assigned.
struct InMemoryDataStore::Index {
  struct Posting {
    std::uint32_t doc;
    std::uint32_t count;
  };

  InMemoryDataStoreOptions options;
  std::vector<Chunk> chunks;
  std::unordered_map<std::string, std::size_t> positions;
  std::size_t dimension = 0;
  std::vector<float> embeddings;  // one row of `dimension` per chunk
  // Euclidean norm of each stored embedding, kept so a cosine score needs only one dot product per
  // search.
  std::vector<double> norms;
  // Each word maps to (doc, occurrences) postings, appended in increasing doc order.
  std::unordered_map<std::string, std::vector<Posting>> postings;
  // Token count per chunk for BM25 length normalisation; total_length is their sum.
  std::vector<std::uint32_t> lengths;
  double total_length = 0;
  // Set when a chunk is replaced, because its old words remain in the postings. New chunks then
  // skip indexing until refresh_postings rebuilds everything on the next fulltext search.
  bool postings_stale = false;

  void add(std::vector<Chunk> added, std::vector<Vector> vectors) {
    // The i-th vector goes to the i-th chunk, so the counts must match one to one.
    if (added.size() != vectors.size()) {
      throw DataStoreValueError(fmt::format(
          "Got {} embeddings for {} chunks. Pass one embedding per chunk and retry.", vectors.size(), added.size()));
    }
    // An empty store takes its dimension from the first vector. An empty first vector still fails,
    // since it leaves dim at 0 and trips the empty check.
    std::size_t dim = dimension;
    for (const auto& vector : vectors) {
      if (dim == 0) dim = vector.size();
      if (vector.empty() || vector.size() != dim) {
        throw DataStoreValueError(fmt::format(
            "An embedding has {} dimensions where the store holds {}. Pass embeddings of one model and retry.",
            vector.size(), dim));
      }
      check_finite(vector, "embedding");
    }
    // The dimension is set only after every vector passes, so a rejected batch leaves the store
    // untouched.
    dimension = dim;
    for (std::size_t i = 0; i < added.size(); ++i) put(std::move(added[i]), vectors[i]);
  }

  void put(Chunk chunk, const Vector& vector) {
    double norm = 0;
    // The sum is taken in double so squares of large float components neither overflow float range
    // nor lose precision.
    for (float v : vector) norm += static_cast<double>(v) * v;
    norm = std::sqrt(norm);
    // A known id overwrites its row in place, keeping the position of the first insert and so its
    // place among tied hits.
    if (auto found = positions.find(chunk.id); found != positions.end()) {
      auto doc = found->second;
      chunks[doc] = std::move(chunk);
      std::copy(vector.begin(), vector.end(), embeddings.begin() + static_cast<std::ptrdiff_t>(doc * dimension));
      norms[doc] = norm;
      postings_stale = true;  // the old words of this chunk are in the postings
      return;
    }
    auto doc = chunks.size();
    positions.emplace(chunk.id, doc);
    chunks.push_back(std::move(chunk));
    embeddings.insert(embeddings.end(), vector.begin(), vector.end());
    norms.push_back(norm);
    // A zero placeholder that index_words fills, or that a later refresh fills.
    lengths.push_back(0);
    // While stale, indexing now would be wasted, because the next refresh rebuilds every chunk's
    // postings.
    if (!postings_stale) index_words(doc);
  }

  void index_words(std::size_t doc) {
    std::unordered_map<std::string, std::uint32_t> counts;
    auto words = vexl_inference::word_tokens(chunks[doc].content);
    // Counts each distinct word once per chunk, so a posting carries its term frequency. Tokens a,
    // b, a give postings a→(doc, 2) and b→(doc, 1) with length 3.
    for (auto& word : words) ++counts[std::move(word)];
    for (auto& [word, count] : counts) postings[word].push_back({static_cast<std::uint32_t>(doc), count});
    lengths[doc] = static_cast<std::uint32_t>(words.size());
    total_length += static_cast<double>(words.size());
  }

  void refresh_postings() {
    if (!postings_stale) return;
    // Only a full rebuild drops the stale words of replaced chunks. index_words overwrites each
    // length, and total_length restarts from zero.
    postings.clear();
    total_length = 0;
    for (std::size_t doc = 0; doc < chunks.size(); ++doc) index_words(doc);
    postings_stale = false;
  }

  bool admits(std::size_t doc, const std::optional<Filter>& filter) const {
    // No filter admits every chunk.
    return !filter || filter_matches(*filter, chunks[doc]);
  }

  // The hits of every admitted chunk or, with `best`, of the `best` best
  // ones: the same that ranking would keep, without holding all of them.
  std::vector<Hit> vector_hits(const Vector& query, const std::optional<Filter>& filter,
                               std::optional<std::size_t> best = std::nullopt) const {
    std::vector<Hit> hits;
    // Returning before the dimension check matters: a store that never held chunks has dimension
    // 0, so every query would fail it.
    if (chunks.empty()) return hits;
    if (query.size() != dimension) {
      throw DataStoreValueError(fmt::format(
          "The query vector has {} dimensions where the store holds {}. Embed the query with the store's model "
          "and retry.",
          query.size(), dimension));
    }
    check_finite(query, "query vector");
    double query_norm = 0;
    for (float v : query) query_norm += static_cast<double>(v) * v;
    query_norm = std::sqrt(query_norm);
    const std::vector<double> query_in_double = vexl_core::to_double(query);
    // The number of hits to hold is the limit when given, capped at the store size; a limit of 10
    // on 4 chunks holds 4.
    const std::size_t kept = std::min(best.value_or(chunks.size()), chunks.size());
    hits.reserve(kept);
    auto consider = [&](const Hit& hit) {
      // Without `best`, every admitted hit is held and ranking is left to finish.
      if (!best) {
        hits.push_back(hit);
      } else if (hits.size() < kept) {
        // A heap whose front is the worst hit kept so far.
        hits.push_back(hit);
        std::push_heap(hits.begin(), hits.end(), better);
      } else if (kept > 0 && better(hit, hits.front())) {
        // The current worst is popped and replaced only when the newcomer ranks above it. Holding
        // 0.9 and 0.5 with kept 2, a 0.7 displaces 0.5, leaving 0.9 and 0.7.
        std::pop_heap(hits.begin(), hits.end(), better);
        hits.back() = hit;
        std::push_heap(hits.begin(), hits.end(), better);
      }
    };
    // One kernel call per run of admitted rows (the whole store in blocks
    // when nothing is filtered): the kernel streams them from memory faster
    // than row by row.
    constexpr std::size_t kBlock = 1024;
    std::array<double, kBlock> dots;
    // Each run ends at the first rejected row, at the end of the store, or after kBlock rows. With
    // rows 0-2 admitted and row 3 rejected, one kernel call scores 0-2 and row 3 is then stepped
    // over.
    for (std::size_t doc = 0; doc < chunks.size();) {
      const std::size_t begin = doc;
      while (doc < chunks.size() && doc - begin < kBlock && admits(doc, filter)) ++doc;
      if (doc > begin) {
        vexl_core::dot_products(embeddings.data() + begin * dimension, doc - begin, query_in_double.data(), dimension,
                                dots.data());
      }
      for (std::size_t row = begin; row < doc; ++row) {
        const double denominator = query_norm * norms[row];
        // A zero-norm row or query scores 0 instead of dividing by zero; otherwise the score is
        // cosine similarity in [-1, 1].
        consider({row, denominator > 0 ? dots[row - begin] / denominator : 0.0});
      }
      // Only a run stopped by the filter leaves `doc` on a rejected row. A run that filled its
      // block leaves it on the next unscored row, which must not be skipped.
      if (doc < chunks.size() && doc - begin < kBlock) ++doc;  // the filter rejects this one
    }
    return hits;
  }

  std::vector<Hit> fulltext_hits(const std::string& query, const std::optional<Filter>& filter) {
    // Stale postings are rebuilt first, so replaced chunks are matched by their current words;
    // this is why the method is not const.
    refresh_postings();
    std::vector<Hit> hits;
    if (chunks.empty()) return hits;
    auto words = vexl_inference::word_tokens(query);
    std::unordered_set<std::string> seen;
    const double n = static_cast<double>(chunks.size());
    // With no indexed words there are no postings to score, so the fallback of 1.0 only avoids
    // dividing by zero.
    const double average_length = total_length > 0 ? total_length / n : 1.0;
    const double k1 = options.bm25_k1;
    const double b = options.bm25_b;
    // Dense scores with a list of the chunks touched: cheaper than a hash map
    // when common words have long posting lists.
    std::vector<double> scores(chunks.size(), 0.0);
    std::vector<std::uint32_t> touched;
    for (const auto& word : words) {
      // A repeated query word counts once.
      if (!seen.insert(word).second) continue;
      auto found = postings.find(word);
      if (found == postings.end()) continue;
      const double df = static_cast<double>(found->second.size());
      // BM25 idf in a form that stays positive: 10 chunks with the word in 2 give log(1 + 8.5 /
      // 2.5) = log(4.4) ≈ 1.48.
      const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
      for (const auto& posting : found->second) {
        const double tf = posting.count;
        // Length normalisation: with b of 0.75, a chunk twice the average length gets 1 - 0.75 +
        // 1.5 = 1.75, which lowers its term score.
        const double norm = 1.0 - b + b * lengths[posting.doc] / average_length;
        // Every term adds a positive amount, since idf, tf and k1 + 1 are positive. A zero score
        // therefore means the chunk has not been touched yet, and each chunk is listed once.
        if (scores[posting.doc] == 0.0) touched.push_back(posting.doc);
        scores[posting.doc] += idf * tf * (k1 + 1.0) / (tf + k1 * norm);
      }
    }
    hits.reserve(touched.size());
    for (auto doc : touched) {
      // The filter runs after scoring, so only chunks that matched at least one word are tested.
      if (scores[doc] > 0 && admits(doc, filter)) hits.push_back({doc, scores[doc]});
    }
    return hits;
  }

  // Unranked hits in insertion order, each without a score.
  std::vector<Hit> filter_hits(const std::optional<Filter>& filter) const {
    std::vector<Hit> hits;
    for (std::size_t doc = 0; doc < chunks.size(); ++doc) {
      if (admits(doc, filter)) hits.push_back({doc, std::nullopt});
    }
    return hits;
  }

  std::vector<Hit> hybrid_hits(const std::string& query, const Vector& vector, const std::optional<Filter>& filter) {
    // The vector list is unlimited and covers every admitted chunk, while the word list holds only
    // matching chunks. Both are sorted best first so their positions can serve as ranks for
    // fusion.
    auto by_vector = vector_hits(vector, filter);
    auto by_words = fulltext_hits(query, filter);
    std::sort(by_vector.begin(), by_vector.end(), better);
    std::sort(by_words.begin(), by_words.end(), better);
    std::unordered_map<std::size_t, double> fused;
    const double k = options.hybrid_rank_constant;
    // Each list adds weight / (k + rank), with ranks from 1. With k of 60 and both weights 1, a
    // chunk first by vector and third by words gets 1/61 + 1/63 ≈ 0.0323.
    for (std::size_t rank = 0; rank < by_vector.size(); ++rank) {
      fused[by_vector[rank].doc] += options.hybrid_vector_weight / (k + static_cast<double>(rank + 1));
    }
    for (std::size_t rank = 0; rank < by_words.size(); ++rank) {
      fused[by_words[rank].doc] += options.hybrid_fulltext_weight / (k + static_cast<double>(rank + 1));
    }
    std::vector<Hit> hits;
    hits.reserve(fused.size());
    // The map yields hits in no set order; finish ranks them, and `better` settles ties by
    // position.
    for (const auto& [doc, score] : fused) hits.push_back({doc, score});
    return hits;
  }

  // Cuts and orders the hits and copies out the chunks with their scores.
  SearchResult finish(std::vector<Hit> hits, const std::optional<QueryOptions>& query_options, bool ranked) const {
    const std::optional<std::size_t> limit = hit_limit(query_options, ranked);
    const std::optional<std::string> order_by = query_options ? query_options->order_by : std::nullopt;
    auto keep = [&](std::size_t count) { return limit ? std::min(*limit, count) : count; };
    // Ranked hits are cut to the limit first, so order_by only reorders the best ones. Unranked
    // hits are ordered first and cut afterwards, so the limit keeps the first ones in the
    // requested order.
    if (ranked) {
      auto cut = keep(hits.size());
      std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(cut), hits.end(), better);
      hits.resize(cut);
    }
    if (order_by) {
      const bool desc = query_options->order_desc;
      std::vector<std::pair<SortKey, Hit>> keyed;
      keyed.reserve(hits.size());
      for (const auto& hit : hits) keyed.emplace_back(sort_key(chunks[hit.doc], *order_by), hit);
      // stable_sort keeps the incoming order among equal keys, so ties stay best first when
      // ranked. Groups stay ascending whether or not `desc` is set, so values without a sort key
      // always come last.
      std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
        const SortKey& x = a.first;
        const SortKey& y = b.first;
        if (x.group != y.group) return x.group < y.group;
        if (x.group == 2) return false;
        // Values that py_compare cannot order count as equal and keep their incoming order.
        const int order = vexl_model::py_compare(x.value, y.value).value_or(0);
        return desc ? order > 0 : order < 0;
      });
      for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = keyed[i].second;
    }
    if (!ranked) hits.resize(keep(hits.size()));
    SearchResult out;
    out.reserve(hits.size());
    for (const auto& hit : hits) {
      // Each chunk is copied with the hit's score, which stays empty for unranked hits.
      out.push_back(chunks[hit.doc]);
      out.back().score = hit.score;
    }
    return out;
  }

  vexl_core::awaitable<Vector> embed_query(const std::optional<std::string>& query, std::string_view search) {
    // Only fulltext accepts a missing query, so vector and hybrid searches fail here before any
    // model call.
    if (!query) {
      throw DataStoreValueError(fmt::format("A {} search needs a query. Pass a query text and retry.", search));
    }
    auto invoker = options.em_invoker;  // keeps the invoker alive while awaiting
    co_return co_await invoker->invoke(*query);
  }
};

namespace {

using IndexPtr = std::shared_ptr<InMemoryDataStore::Index>;

class InMemoryVector : public VectorCapability {
 public:
  explicit InMemoryVector(IndexPtr index) : index_(std::move(index)) {}

  vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                              std::optional<QueryOptions> options, vexl_core::Kwargs) override {
    // The local copy holds a reference to the index in the coroutine frame across the suspension
    // of the embedding call.
    auto index = index_;
    check_search_input(filters, options);
    auto vector = co_await index->embed_query(query, "vector");
    // The limit also goes to vector_hits, so only that many hits are held; finish then sorts and
    // cuts those same hits.
    co_return index->finish(index->vector_hits(vector, filters, hit_limit(options, true)), options, true);
  }

  vexl_core::awaitable<SearchResult> retrieve_by_vector(Vector vector, std::optional<Filter> filters,
                                                        std::optional<QueryOptions> options,
                                                        vexl_core::Kwargs) override {
    check_search_input(filters, options);
    // The vector is not embedded here, so it must already match the store's dimension or
    // vector_hits throws.
    co_return index_->finish(index_->vector_hits(vector, filters, hit_limit(options, true)), options, true);
  }

  std::shared_ptr<vexl_inference::BaseEMInvoker> em_invoker() const override { return index_->options.em_invoker; }

 private:
  IndexPtr index_;
};

class InMemoryFulltext : public FulltextCapability {
 public:
  explicit InMemoryFulltext(IndexPtr index) : index_(std::move(index)) {}

  vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                              std::optional<QueryOptions> options, vexl_core::Kwargs) override {
    check_search_input(filters, options);
    // Without a query, fulltext returns admitted chunks in insertion order with no score, cut to
    // the caller's limit or kept whole.
    if (!query) co_return index_->finish(index_->filter_hits(filters), options, false);
    co_return index_->finish(index_->fulltext_hits(*query, filters), options, true);
  }

 private:
  IndexPtr index_;
};

class InMemoryHybrid : public HybridCapability {
 public:
  explicit InMemoryHybrid(IndexPtr index) : index_(std::move(index)) {}

  vexl_core::awaitable<SearchResult> retrieve(std::optional<std::string> query, std::optional<Filter> filters,
                                              std::optional<QueryOptions> options, vexl_core::Kwargs) override {
    auto index = index_;
    check_search_input(filters, options);
    auto vector = co_await index->embed_query(query, "hybrid");
    // The query is set here, because embed_query throws when it is missing.
    co_return index->finish(index->hybrid_hits(*query, vector, filters), options, true);
  }

 private:
  IndexPtr index_;
};

}  // namespace

InMemoryDataStore::InMemoryDataStore(InMemoryDataStoreOptions options) : index_(std::make_shared<Index>()) {
  // The checks are written as negated comparisons so NaN options fail too; b of 1.2 or k1 of NaN
  // is rejected.
  if (!(options.bm25_k1 >= 0) || !(options.bm25_b >= 0 && options.bm25_b <= 1)) {
    throw DataStoreValueError("BM25 needs k1 of zero or more and b between 0 and 1. Fix the options and retry.");
  }
  // The weights may be zero, which drops one list's share from fusion, but the rank constant must
  // be strictly positive; NaN fails every check.
  if (!(options.hybrid_vector_weight >= 0) || !(options.hybrid_fulltext_weight >= 0) ||
      !(options.hybrid_rank_constant > 0)) {
    throw DataStoreValueError(
        "Hybrid fusion needs weights of zero or more and a positive rank constant. Fix the options and retry.");
  }
  // When no invoker is configured, the store falls back to a HashingEMInvoker so that query
  // embedding and add_chunks have one to call.
  if (!options.em_invoker) options.em_invoker = std::make_shared<vexl_inference::HashingEMInvoker>();
  index_->options = std::move(options);
  // All three capabilities share this Index, so chunks added through the store are visible to
  // every search.
  register_capability(std::shared_ptr<VectorCapability>(std::make_shared<InMemoryVector>(index_)));
  register_capability(std::shared_ptr<FulltextCapability>(std::make_shared<InMemoryFulltext>(index_)));
  register_capability(std::shared_ptr<HybridCapability>(std::make_shared<InMemoryHybrid>(index_)));
}

InMemoryDataStore::~InMemoryDataStore() = default;

vexl_core::awaitable<void> InMemoryDataStore::add_chunks(std::vector<Chunk> chunks) {
  // Holding the index keeps it alive while the embedding call is awaited.
  auto index = index_;
  std::vector<vexl_inference::EMContent> contents;
  contents.reserve(chunks.size());
  for (const auto& chunk : chunks) contents.emplace_back(chunk.content);
  auto invoker = index->options.em_invoker;
  // All contents are embedded in one call before anything is stored, so a failed embedding adds no
  // chunks.
  auto vectors = co_await invoker->invoke(std::move(contents));
  index->add(std::move(chunks), std::move(vectors));
}

void InMemoryDataStore::add_chunks(std::vector<Chunk> chunks, std::vector<Vector> embeddings) {
  // Precomputed embeddings skip the model but pass the same count, dimension and finiteness
  // checks.
  index_->add(std::move(chunks), std::move(embeddings));
}

std::size_t InMemoryDataStore::size() const noexcept { return index_->chunks.size(); }

const std::shared_ptr<vexl_inference::BaseEMInvoker>& InMemoryDataStore::em_invoker() const noexcept {
  return index_->options.em_invoker;
}

}  // namespace vexl_datastore
