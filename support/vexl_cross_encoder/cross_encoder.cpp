/*
 * Loads a BERT or XLM-RoBERTa sequence-classification model from a directory and computes its
 * logits on the CPU. Impl's constructor reads every tensor through Weights, checking its shape,
 * and packs each linear layer for the product kernels. logits validates all encodings, splits the
 * batch into groups of whole sequences and sizes one Scratch for the largest group, then runs
 * forward on each group. forward embeds the tokens and runs each layer: the fused query/key/value
 * product, attention, then the output and feed-forward products with residual layer norms. Finally
 * it applies the two-step head to each sequence's first row. Products and attention are split into
 * tasks on the model's ComputePool.
 */
#include "vexl_cross_encoder/cross_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/compute_pool.hpp"
#include "vexl_cross_encoder/kernels.hpp"
#include "vexl_cross_encoder/safetensors.hpp"
#include "vexl_cross_encoder/xlmr_tokenizer.hpp"

namespace vexl_cross_encoder {

namespace {

using kernels::AlignedFloats;
using kernels::Panels;
using kernels::Product;

// The longest sequence FlagEmbedding reads by default.
constexpr std::size_t default_max_length = 512;
// A batch is computed in groups of sequences of about this many tokens, so
// that a group's activations stay in the processor's caches.
constexpr std::size_t group_tokens = 2048;
// The rows of one task of a product, and the query rows of one task of
// attention.
constexpr std::size_t task_rows = 96;
constexpr std::size_t task_queries = 48;

// round_up(5, 8) is 8 and round_up(16, 8) is 16.
std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// y = x W^T + b, with W packed for the product kernels.
struct Dense {
  AlignedFloats weight;
  std::vector<float> bias;
  // out is the number of output columns of y, in the length of each input row, and width the
  // kernels' panel width that weight is packed for.
  std::size_t out = 0, in = 0, width = 0;
  Panels panels() const { return {weight.data(), in, out, width}; }
};

struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
  float eps = 0;
};

struct Layer {
  Dense qkv;  // query, key and value in one product
  Dense attention_output;
  Norm attention_norm;
  Dense intermediate, output;
  Norm output_norm;
};

// Reads tensors by name, checking each shape.
class Weights {
 public:
  explicit Weights(const Safetensors& file) : file_(file) {}

  // The returned pointer points into the Safetensors storage, so it stays valid only while that
  // file object lives. Impl keeps it as a member for this reason.
  const float* values(const std::string& name, std::vector<std::int64_t> shape) const {
    if (!file_.contains(name)) {
      throw vexl_core::ValueError(
          fmt::format("The weights '{}' have no tensor '{}'", file_.path().string(), name));
    }
    const auto& found = file_.at(name);
    if (found.shape != shape) {
      throw vexl_core::ValueError(fmt::format("The weights '{}' hold tensor '{}' with shape [{}], not [{}]",
                                              file_.path().string(), name, fmt::join(found.shape, ", "),
                                              fmt::join(shape, ", ")));
    }
    return found.values.data();
  }
  const float* matrix(const std::string& name, std::size_t rows, std::size_t cols) const {
    return values(name, {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
  }
  const float* vector(const std::string& name, std::size_t size) const {
    return values(name, {static_cast<std::int64_t>(size)});
  }
  // The linear layers `names`, each [out, in], stacked into one.
  Dense dense(std::initializer_list<std::string> names, std::size_t out, std::size_t in, std::size_t width) const {
    // Several layers become one product with out × names.size() outputs; query, key and value at
    // hidden size 768 give 2304.
    Dense d{AlignedFloats(kernels::packed_size(in, out * names.size(), width)), {}, out * names.size(), in, width};
    std::vector<float> stacked;
    stacked.reserve(d.out * in);
    for (const auto& name : names) {
      const float* w = matrix(name + ".weight", out, in);
      const float* b = vector(name + ".bias", out);
      // Weights are stacked in the order of names, so each output row holds the first layer's
      // outputs, then the second's. For qkv that is query in [0, h), key in [h, 2h) and value in
      // [2h, 3h), the offsets attend reads from.
      stacked.insert(stacked.end(), w, w + out * in);
      d.bias.insert(d.bias.end(), b, b + out);
    }
    kernels::pack_transposed(stacked.data(), in, in, d.out, width, d.weight.data());
    return d;
  }
  Norm norm(const std::string& name, std::size_t size, float eps) const {
    return {vector(name + ".weight", size), vector(name + ".bias", size), eps};
  }

 private:
  // Only a reference is held, so a Weights must not outlive the file it reads.
  const Safetensors& file_;
};

std::size_t thread_count(const CrossEncoderOptions& options) {
  // An explicit 0 is refused; an unset count means one thread per core this process may use.
  if (options.num_threads == 0u) throw vexl_core::ValueError("num_threads must be at least 1");
  return options.num_threads.value_or(ComputePool::available_cores());
}

}  // namespace

// Members are built in declaration order: config and file come first because tokenizer_for and the
// weight pointers read them. pool is declared last, so it is destroyed first and its threads are
// joined before anything they use goes away.
struct CrossEncoderModel::Impl {
  ModelConfig config;
  Safetensors file;
  std::variant<WordPieceTokenizer, XlmRobertaTokenizer> tokenizer;
  const kernels::Kernels kernels;
  std::size_t max_length = 0;
  std::size_t first_position = 0;
  const float* word = nullptr;
  const float* position = nullptr;
  const float* token_type = nullptr;
  Norm embedding_norm;
  std::vector<Layer> layers;
  Dense head_dense, head_out;  // BERT: pooler, classifier; RoBERTa: dense, out_proj
  ComputePool pool;

  static std::variant<WordPieceTokenizer, XlmRobertaTokenizer> tokenizer_for(const ModelConfig& config) {
    // BERT's tokenizer is read from the model directory; otherwise it is built from
    // config.tokenizer.
    if (config.model_type == ModelType::bert) return WordPieceTokenizer::from_directory(config.directory);
    return XlmRobertaTokenizer(config.tokenizer);
  }

  Impl(ModelConfig config_in, Safetensors file_in, std::size_t threads, const kernels::Kernels& kernels_in)
      : config(std::move(config_in)),
        file(std::move(file_in)),
        tokenizer(tokenizer_for(config)),
        kernels(kernels_in),
        pool(threads) {
    const Weights weights(file);
    const bool bert = config.model_type == ModelType::bert;
    const std::string prefix = bert ? "bert." : "roberta.";
    const auto h = config.hidden_size;
    const auto eps = static_cast<float>(config.layer_norm_eps);
    const auto width = kernels.width;
    // XLM-R numbers positions from padding_idx + 1.
    const auto first = bert ? 0 : config.pad_token_id + 1;
    const auto positions = static_cast<std::int64_t>(config.max_position_embeddings) - first;
    if (first < 0 || positions < 4) {
      throw vexl_core::ValueError(fmt::format("The model at '{}' has too few positions", config.directory.string()));
    }
    first_position = static_cast<std::size_t>(first);
    max_length = std::min<std::size_t>(default_max_length, static_cast<std::size_t>(positions));
    word = weights.matrix(prefix + "embeddings.word_embeddings.weight", config.vocab_size, h);
    position = weights.matrix(prefix + "embeddings.position_embeddings.weight", config.max_position_embeddings, h);
    token_type = weights.matrix(prefix + "embeddings.token_type_embeddings.weight", config.type_vocab_size, h);
    embedding_norm = weights.norm(prefix + "embeddings.LayerNorm", h, eps);
    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
      const std::string at = fmt::format("{}encoder.layer.{}.", prefix, i);
      layers.push_back(Layer{weights.dense({at + "attention.self.query", at + "attention.self.key",
                                            at + "attention.self.value"},
                                           h, h, width),
                             weights.dense({at + "attention.output.dense"}, h, h, width),
                             weights.norm(at + "attention.output.LayerNorm", h, eps),
                             weights.dense({at + "intermediate.dense"}, config.intermediate_size, h, width),
                             weights.dense({at + "output.dense"}, h, config.intermediate_size, width),
                             weights.norm(at + "output.LayerNorm", h, eps)});
    }
    head_dense = weights.dense({bert ? "bert.pooler.dense" : "classifier.dense"}, h, h, width);
    head_out = weights.dense({bert ? "classifier" : "classifier.out_proj"}, config.num_labels, h, width);
  }

  // Every id must lie within the vocabulary, every type within the type vocabulary, and every
  // position first_position + i within the position table. Otherwise the embedding lookup in
  // forward would read outside its tensors.
  void check(const Encoding& encoding) const {
    if (encoding.input_ids.empty() || encoding.input_ids.size() != encoding.token_type_ids.size()) {
      throw vexl_core::ValueError("An encoding needs as many token types as ids, and at least one id");
    }
    for (std::size_t i = 0; i < encoding.input_ids.size(); ++i) {
      const auto id = encoding.input_ids[i];
      const auto type = encoding.token_type_ids[i];
      if (id < 0 || static_cast<std::size_t>(id) >= config.vocab_size || type < 0 ||
          static_cast<std::size_t>(type) >= config.type_vocab_size ||
          first_position + i >= config.max_position_embeddings) {
        throw vexl_core::ValueError(
            fmt::format("Token {} (id {}, type {}) is outside the model at '{}'", i, id, type, config.directory.string()));
      }
    }
  }

  // Activations of one group of sequences, and each thread's room for
  // attention.
  struct Scratch {
    // x is the hidden state (rows × h) and qkv the fused projections (rows × 3h). context is the
    // attention output, sum receives each product that is added back into x, and intermediate is
    // the feed-forward activation.
    AlignedFloats x, qkv, context, sum, intermediate;
    // One buffer of each per pool thread, indexed by the thread number run passes to a task, so
    // attention tasks running at the same time never share room.
    std::vector<AlignedFloats> keys, values, scores;
  };

  Scratch scratch(std::size_t rows, std::size_t longest) const {
    const auto h = config.hidden_size;
    const auto width = kernels.width;
    const auto size = h / config.num_attention_heads;
    Scratch s{AlignedFloats(rows * h), AlignedFloats(rows * 3 * h), AlignedFloats(rows * h), AlignedFloats(rows * h),
              AlignedFloats(rows * config.intermediate_size), {}, {}, {}};
    for (std::size_t t = 0; t < pool.size(); ++t) {
      s.keys.emplace_back(kernels::packed_size(size, longest, width));
      s.values.emplace_back(kernels::packed_size(longest, size, width));
      // Room for task_queries score rows, each padded to a multiple of the panel width as attend's
      // ld requires; n ≤ longest, so it always fits.
      s.scores.emplace_back(task_queries * round_up(longest, width));
    }
    return s;
  }

  // c = a W^T + b over `rows` rows, in tasks of a block of rows by a range
  // of panels: whole rows when there are blocks enough to keep every thread
  // busy. With `gelu` each task applies it to what it wrote; with `norm`,
  // x = layer_norm(x + c), in the same tasks when they hold whole rows.
  void multiply(const Dense& d, const float* a, std::size_t rows, float* c, bool gelu = false,
                const Norm* norm = nullptr, float* x = nullptr) {
    const Product product{a, d.in, d.panels(), d.bias.data(), c, d.out};
    const std::size_t panels = product.b.count();
    const std::size_t row_blocks = (rows + task_rows - 1) / task_rows;
    const std::size_t threads = pool.size();
    // With enough row blocks, each task takes whole rows. Otherwise the panels are split into
    // groups to make about 4 tasks per thread: 4 threads and 200 rows give 3 row blocks, fewer
    // than 8, so groups = ceil(16 / 3) = 6 and 18 tasks run.
    const std::size_t groups =
        row_blocks >= 2 * threads ? 1 : std::clamp<std::size_t>((4 * threads + row_blocks - 1) / row_blocks, 1, panels);
    pool.run(row_blocks * groups, [&](std::size_t task, std::size_t) {
      const std::size_t from = task / groups * task_rows, to = std::min(rows, from + task_rows);
      const std::size_t group = task % groups;
      // group × panels / groups through (group + 1) × panels / groups covers every panel exactly
      // once across the groups, even when panels does not divide evenly.
      const std::size_t first = group * panels / groups, last = (group + 1) * panels / groups;
      kernels.multiply(product, from, to, first, last);
      if (gelu) {
        // GELU covers only the columns this task wrote; the last panel may pass out, hence the
        // min.
        const std::size_t col = first * d.width, cols = std::min(d.out, last * d.width) - col;
        for (std::size_t r = from; r < to; ++r) kernels.gelu(c + r * d.out + col, cols);
      }
      // Layer norm needs a whole row. When rows are split over panel groups it waits for a second
      // pass, which starts only after run has returned and so after every product is done.
      if (norm && groups == 1) add_norm_rows(x, c, from, to, *norm);
    });
    if (norm && groups > 1) {
      pool.run(row_blocks, [&](std::size_t task, std::size_t) {
        add_norm_rows(x, c, task * task_rows, std::min(rows, (task + 1) * task_rows), *norm);
      });
    }
  }

  void add_norm_rows(float* x, const float* y, std::size_t from, std::size_t to, const Norm& norm) const {
    const auto h = config.hidden_size;
    kernels.add_layer_norm(x + from * h, y + from * h, to - from, h, norm.weight, norm.bias, norm.eps);
  }

  // Self-attention within each sequence, one task per block of query rows
  // of one head; each task packs its sequence's keys and values of that head.
  void attend(std::span<const Encoding> group, const std::vector<std::size_t>& starts, Scratch& s) {
    const auto h = config.hidden_size;
    const auto heads = config.num_attention_heads;
    const auto size = h / heads;
    const auto width = kernels.width;
    // Scores are scaled by 1 / sqrt(head size): a head of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(size));
    struct Block {
      std::size_t sequence, query;
    };
    std::vector<Block> blocks;
    for (std::size_t b = 0; b < group.size(); ++b) {
      // A sequence of 100 tokens gives blocks at queries 0, 48 and 96, the last with 4 queries.
      for (std::size_t q = 0; q < group[b].input_ids.size(); q += task_queries) blocks.push_back({b, q});
    }
    pool.run(blocks.size() * heads, [&](std::size_t task, std::size_t thread) {
      const auto [b, q] = blocks[task / heads];
      const std::size_t head = task % heads;
      const std::size_t n = group[b].input_ids.size(), queries = std::min(task_queries, n - q);
      // rows points at this sequence's first row, at this head's slice of the query columns.
      // Adding h and 2h reaches the same head's key and value, each row 3h apart.
      const float* rows = s.qkv.data() + starts[b] * 3 * h + head * size;
      float* keys = s.keys[thread].data();
      float* values = s.values[thread].data();
      float* scores = s.scores[thread].data();
      kernels::pack_transposed(rows + h, 3 * h, size, n, width, keys);
      kernels::pack_rows(rows + 2 * h, 3 * h, n, size, width, values);
      const std::size_t ld = round_up(n, width);
      const Product qk{rows + q * 3 * h, 3 * h, {keys, size, n, width}, nullptr, scores, ld};
      // Keys come only from this sequence, so no mask is needed: the softmax runs over exactly n
      // columns.
      kernels.multiply(qk, 0, queries, 0, qk.b.count());
      kernels.softmax(scores, queries, n, ld, scale);
      const Product pv{scores, ld, {values, n, size, width}, nullptr,
                       s.context.data() + (starts[b] + q) * h + head * size, h};
      kernels.multiply(pv, 0, queries, 0, pv.b.count());
    });
  }

  // The sequences lie one after another in the rows of one matrix, so every
  // dense layer is one product over the whole group; attention stays within
  // each sequence. That is what padding with an attention mask computes,
  // without the padded rows.
  void forward(std::span<const Encoding> group, Scratch& s, std::vector<std::vector<float>>& result) {
    const auto h = config.hidden_size;
    std::vector<std::size_t> starts;
    std::size_t rows = 0;
    // Sequences of 3 and 5 tokens start at rows 0 and 3, making 8 rows in all.
    for (const auto& encoding : group) {
      starts.push_back(rows);
      rows += encoding.input_ids.size();
    }
    float* x = s.x.data();
    pool.run(group.size(), [&](std::size_t b, std::size_t) {
      const auto& ids = group[b].input_ids;
      const auto& types = group[b].token_type_ids;
      float* row = x + starts[b] * h;
      for (std::size_t i = 0; i < ids.size(); ++i, row += h) {
        const float* w = word + static_cast<std::size_t>(ids[i]) * h;
        const float* t = token_type + static_cast<std::size_t>(types[i]) * h;
        for (std::size_t j = 0; j < h; ++j) row[j] = w[j] + t[j];
      }
      // Positions restart at first_position for each sequence: add_layer_norm adds consecutive
      // position rows to the word-plus-type sums and normalizes them.
      kernels.add_layer_norm(x + starts[b] * h, position + first_position * h, ids.size(), h, embedding_norm.weight,
                             embedding_norm.bias, embedding_norm.eps);
    });
    for (const auto& layer : layers) {
      multiply(layer.qkv, x, rows, s.qkv.data());
      attend(group, starts, s);
      // sum is reused as the output of both projections, since each is folded into x by the layer
      // norm before the next product writes to it.
      multiply(layer.attention_output, s.context.data(), rows, s.sum.data(), false, &layer.attention_norm, x);
      multiply(layer.intermediate, x, rows, s.intermediate.data(), true);
      multiply(layer.output, s.intermediate.data(), rows, s.sum.data(), false, &layer.output_norm, x);
    }
    std::vector<float> first(group.size() * h), pooled(group.size() * h), out(group.size() * config.num_labels);
    // Each sequence's first token row feeds the head.
    for (std::size_t b = 0; b < group.size(); ++b) std::copy_n(x + starts[b] * h, h, first.data() + b * h);
    const Product dense{first.data(), h, head_dense.panels(), head_dense.bias.data(), pooled.data(), h};
    // The head products are small, so they run on the caller alone instead of through the pool.
    kernels.multiply(dense, 0, group.size(), 0, dense.b.count());
    // The tanh applies to both heads, BERT's pooler and RoBERTa's classifier dense layer.
    for (auto& v : pooled) v = std::tanh(v);
    const Product classify{pooled.data(), h, head_out.panels(), head_out.bias.data(), out.data(), config.num_labels};
    kernels.multiply(classify, 0, group.size(), 0, classify.b.count());
    for (std::size_t b = 0; b < group.size(); ++b) {
      result.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(b * config.num_labels),
                          out.begin() + static_cast<std::ptrdiff_t>((b + 1) * config.num_labels));
    }
  }

  std::vector<std::vector<float>> logits(std::span<const Encoding> batch) {
    std::size_t longest = 0;
    for (const auto& encoding : batch) {
      // Every encoding is checked before any work starts, so a bad one fails the whole call
      // without partial results.
      check(encoding);
      longest = std::max(longest, encoding.input_ids.size());
    }
    std::vector<std::vector<float>> result;
    result.reserve(batch.size());
    if (batch.empty()) return result;
    // Groups of whole sequences, each of at most group_tokens tokens unless
    // one sequence is longer.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t most = 0;
    for (std::size_t from = 0; from < batch.size();) {
      std::size_t to = from, tokens = 0;
      // Each group takes at least one sequence, then adds more while the total stays ≤ 2048.
      // Lengths 1500, 600 and 400 give the groups {1500} and {600, 400}, so most is 1500.
      while (to < batch.size() && (to == from || tokens + batch[to].input_ids.size() <= group_tokens)) {
        tokens += batch[to++].input_ids.size();
      }
      groups.emplace_back(from, to);
      most = std::max(most, tokens);
      from = to;
    }
    Scratch s = scratch(most, longest);
    // Groups are taken in order and forward appends to result, so the logits come back in batch
    // order.
    for (const auto& [from, to] : groups) forward(batch.subspan(from, to - from), s, result);
    return result;
  }
};

CrossEncoderModel::CrossEncoderModel(const std::filesystem::path& directory, CrossEncoderOptions options)
    : CrossEncoderModel(directory, options, kernels::best()) {}

CrossEncoderModel::CrossEncoderModel(const std::filesystem::path& directory, CrossEncoderOptions options,
                                     const kernels::Kernels& kernels) {
  // The thread count is validated before any file is read.
  const auto threads = thread_count(options);
  auto config = ModelConfig::from_directory(directory);
  auto file = Safetensors::load(config.weights);
  impl_ = std::make_unique<Impl>(std::move(config), std::move(file), threads, kernels);
}

CrossEncoderModel::~CrossEncoderModel() = default;
CrossEncoderModel::CrossEncoderModel(CrossEncoderModel&&) noexcept = default;
CrossEncoderModel& CrossEncoderModel::operator=(CrossEncoderModel&&) noexcept = default;

const ModelConfig& CrossEncoderModel::config() const noexcept { return impl_->config; }
std::size_t CrossEncoderModel::max_length() const noexcept { return impl_->max_length; }
std::size_t CrossEncoderModel::num_threads() const noexcept { return impl_->pool.size(); }

Encoding CrossEncoderModel::encode_pair(const TextPair& pair) const {
  // Whichever tokenizer the model holds encodes the pair, given the model's max_length.
  return std::visit([&](const auto& tokenizer) { return tokenizer.encode_pair(pair.first, pair.second, impl_->max_length); },
                    impl_->tokenizer);
}

std::vector<float> CrossEncoderModel::logits(const Encoding& encoding) const {
  // A single encoding goes through the batch path as a one-element span.
  return std::move(impl_->logits(std::span(&encoding, 1)).front());
}

std::vector<std::vector<float>> CrossEncoderModel::logits(std::span<const Encoding> batch) const {
  return impl_->logits(batch);
}

FlagReranker::FlagReranker(const std::filesystem::path& model_path, bool use_fp16_, CrossEncoderOptions options)
    : use_fp16(use_fp16_), model_(model_path, options) {}

std::vector<double> FlagReranker::compute_score(const std::vector<TextPair>& pairs) {
  std::vector<double> scores;
  scores.reserve(pairs.size());
  std::vector<Encoding> batch;
  // Pairs are encoded and scored batch_size at a time; clear keeps the vector's capacity for the
  // next batch.
  for (std::size_t from = 0; from < pairs.size(); from += batch_size) {
    const std::size_t to = std::min(pairs.size(), from + batch_size);
    batch.clear();
    for (std::size_t i = from; i < to; ++i) batch.push_back(model_.encode_pair(pairs[i]));
    // Only the first logit of each pair becomes its score; at(0) throws if the model has no
    // labels.
    for (const auto& logits : model_.logits(batch)) scores.push_back(logits.at(0));
  }
  return scores;
}

}  // namespace vexl_cross_encoder
