#include "vexl_cross_encoder/cross_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <Eigen/Dense>
#include <unsupported/Eigen/SpecialFunctions>
#include <fmt/format.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/safetensors.hpp"
#include "vexl_cross_encoder/xlmr_tokenizer.hpp"

namespace vexl_cross_encoder {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<const Matrix>;
using VectorMap = Eigen::Map<const Eigen::RowVectorXf>;

// The longest sequence FlagEmbedding reads by default.
constexpr std::size_t default_max_length = 512;

struct Linear {
  MatrixMap weight;  // [out, in]
  VectorMap bias;
  Matrix operator()(const Matrix& x) const { return (x * weight.transpose()).rowwise() + bias; }
};

struct LayerNorm {
  VectorMap weight;
  VectorMap bias;
  float eps;
  Matrix operator()(const Matrix& x) const {
    Matrix out(x.rows(), x.cols());
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      const float mean = x.row(r).mean();
      const Eigen::RowVectorXf centred = x.row(r).array() - mean;
      const float variance = centred.squaredNorm() / static_cast<float>(x.cols());
      out.row(r) = (centred / std::sqrt(variance + eps)).cwiseProduct(weight) + bias;
    }
    return out;
  }
};

struct Layer {
  Linear query, key, value, attention_output;
  LayerNorm attention_norm;
  Linear intermediate, output;
  LayerNorm output_norm;
};

// Reads tensors by name, checking each shape.
class Weights {
 public:
  explicit Weights(const Safetensors& file) : file_(file) {}

  const Tensor& tensor(const std::string& name, std::vector<std::int64_t> shape) const {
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
    return found;
  }
  MatrixMap matrix(const std::string& name, std::size_t rows, std::size_t cols) const {
    const auto& t = tensor(name, {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
    return MatrixMap(t.values.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  }
  VectorMap vector(const std::string& name, std::size_t size) const {
    const auto& t = tensor(name, {static_cast<std::int64_t>(size)});
    return VectorMap(t.values.data(), static_cast<Eigen::Index>(size));
  }
  Linear linear(const std::string& name, std::size_t out, std::size_t in) const {
    return {matrix(name + ".weight", out, in), vector(name + ".bias", out)};
  }
  LayerNorm norm(const std::string& name, std::size_t size, float eps) const {
    return {vector(name + ".weight", size), vector(name + ".bias", size), eps};
  }

 private:
  const Safetensors& file_;
};

// The erf form, vectorised.
Matrix gelu(const Matrix& x) {
  constexpr float inv_sqrt2 = 1.0f / std::numbers::sqrt2_v<float>;
  return (0.5f * x.array() * (1.0f + (x.array() * inv_sqrt2).erf())).matrix();
}

void softmax_rows(Matrix& x) {
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    const float top = x.row(r).maxCoeff();
    x.row(r) = (x.row(r).array() - top).exp();
    x.row(r) /= x.row(r).sum();
  }
}

}  // namespace

struct CrossEncoderModel::Impl {
  ModelConfig config;
  Safetensors file;
  std::variant<WordPieceTokenizer, XlmRobertaTokenizer> tokenizer;
  std::size_t max_length = 0;
  std::int64_t first_position = 0;
  MatrixMap word, position, token_type;
  LayerNorm embedding_norm;
  std::vector<Layer> layers;
  Linear head_dense, head_out;  // BERT: pooler, classifier; RoBERTa: dense, out_proj

  static std::variant<WordPieceTokenizer, XlmRobertaTokenizer> tokenizer_for(const ModelConfig& config) {
    if (config.model_type == ModelType::bert) return WordPieceTokenizer::from_directory(config.directory);
    return XlmRobertaTokenizer(config.tokenizer);
  }

  Impl(ModelConfig config_in, Safetensors file_in)
      : config(std::move(config_in)),
        file(std::move(file_in)),
        tokenizer(tokenizer_for(config)),
        word(nullptr, 0, 0),
        position(nullptr, 0, 0),
        token_type(nullptr, 0, 0),
        embedding_norm{VectorMap(nullptr, 0), VectorMap(nullptr, 0), 0},
        head_dense{MatrixMap(nullptr, 0, 0), VectorMap(nullptr, 0)},
        head_out{MatrixMap(nullptr, 0, 0), VectorMap(nullptr, 0)} {
    const Weights weights(file);
    const bool bert = config.model_type == ModelType::bert;
    const std::string prefix = bert ? "bert." : "roberta.";
    const auto h = config.hidden_size;
    const auto eps = static_cast<float>(config.layer_norm_eps);
    // XLM-R numbers positions from padding_idx + 1.
    first_position = bert ? 0 : config.pad_token_id + 1;
    const auto positions = static_cast<std::int64_t>(config.max_position_embeddings) - first_position;
    if (positions < 4) throw vexl_core::ValueError(fmt::format("The model at '{}' has too few positions", config.directory.string()));
    max_length = std::min<std::size_t>(default_max_length, static_cast<std::size_t>(positions));
    new (&word) MatrixMap(weights.matrix(prefix + "embeddings.word_embeddings.weight", config.vocab_size, h));
    new (&position) MatrixMap(
        weights.matrix(prefix + "embeddings.position_embeddings.weight", config.max_position_embeddings, h));
    new (&token_type) MatrixMap(weights.matrix(prefix + "embeddings.token_type_embeddings.weight", config.type_vocab_size, h));
    new (&embedding_norm) LayerNorm(weights.norm(prefix + "embeddings.LayerNorm", h, eps));
    for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
      const std::string at = fmt::format("{}encoder.layer.{}.", prefix, i);
      layers.push_back(Layer{weights.linear(at + "attention.self.query", h, h),
                             weights.linear(at + "attention.self.key", h, h),
                             weights.linear(at + "attention.self.value", h, h),
                             weights.linear(at + "attention.output.dense", h, h),
                             weights.norm(at + "attention.output.LayerNorm", h, eps),
                             weights.linear(at + "intermediate.dense", config.intermediate_size, h),
                             weights.linear(at + "output.dense", h, config.intermediate_size),
                             weights.norm(at + "output.LayerNorm", h, eps)});
    }
    if (bert) {
      new (&head_dense) Linear(weights.linear("bert.pooler.dense", h, h));
      new (&head_out) Linear(weights.linear("classifier", config.num_labels, h));
    } else {
      new (&head_dense) Linear(weights.linear("classifier.dense", h, h));
      new (&head_out) Linear(weights.linear("classifier.out_proj", config.num_labels, h));
    }
  }

  // Writes the embeddings of `encoding` into the rows of `x` from `start`.
  void embed(const Encoding& encoding, Matrix& x, Eigen::Index start) const {
    if (encoding.input_ids.empty() || encoding.input_ids.size() != encoding.token_type_ids.size()) {
      throw vexl_core::ValueError("An encoding needs as many token types as ids, and at least one id");
    }
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(encoding.input_ids.size()); ++i) {
      const auto id = encoding.input_ids[static_cast<std::size_t>(i)];
      const auto type = encoding.token_type_ids[static_cast<std::size_t>(i)];
      const auto pos = first_position + i;
      if (id < 0 || id >= word.rows() || type < 0 || type >= token_type.rows() || pos >= position.rows()) {
        throw vexl_core::ValueError(
            fmt::format("Token {} (id {}, type {}) is outside the model at '{}'", i, id, type, config.directory.string()));
      }
      x.row(start + i) = word.row(id) + position.row(pos) + token_type.row(type);
    }
  }

  // The sequences lie one after another in the rows of one matrix, so every
  // dense layer is one product over the whole batch; attention stays within
  // each sequence. That is what padding with an attention mask computes,
  // without the padded rows.
  std::vector<std::vector<float>> logits(std::span<const Encoding> batch) const {
    std::vector<Eigen::Index> starts;
    starts.reserve(batch.size() + 1);
    Eigen::Index total = 0;
    for (const auto& encoding : batch) {
      starts.push_back(total);
      total += static_cast<Eigen::Index>(encoding.input_ids.size());
    }
    starts.push_back(total);
    if (batch.empty()) return {};

    Matrix x(total, static_cast<Eigen::Index>(config.hidden_size));
    for (std::size_t b = 0; b < batch.size(); ++b) {
      embed(batch[b], x, starts[b]);
    }
    x = embedding_norm(x);
    const auto heads = static_cast<Eigen::Index>(config.num_attention_heads);
    const auto size = static_cast<Eigen::Index>(config.hidden_size) / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(size));
    Matrix scores;
    for (const auto& layer : layers) {
      const Matrix q = layer.query(x) * scale, k = layer.key(x), v = layer.value(x);
      Matrix context(x.rows(), x.cols());
      for (std::size_t b = 0; b < batch.size(); ++b) {
        const Eigen::Index from = starts[b], n = starts[b + 1] - starts[b];
        for (Eigen::Index head = 0; head < heads; ++head) {
          const Eigen::Index col = head * size;
          scores.noalias() = q.block(from, col, n, size) * k.block(from, col, n, size).transpose();
          softmax_rows(scores);
          context.block(from, col, n, size).noalias() = scores * v.block(from, col, n, size);
        }
      }
      x = layer.attention_norm(layer.attention_output(context) + x);
      x = layer.output_norm(layer.output(gelu(layer.intermediate(x))) + x);
    }
    Matrix first(static_cast<Eigen::Index>(batch.size()), x.cols());
    for (std::size_t b = 0; b < batch.size(); ++b) first.row(static_cast<Eigen::Index>(b)) = x.row(starts[b]);
    const Matrix pooled = head_dense(first).array().tanh().matrix();
    const Matrix out = head_out(pooled);
    std::vector<std::vector<float>> result;
    result.reserve(batch.size());
    for (Eigen::Index b = 0; b < out.rows(); ++b) result.emplace_back(out.row(b).begin(), out.row(b).end());
    return result;
  }
};

CrossEncoderModel::CrossEncoderModel(const std::filesystem::path& directory) {
  auto config = ModelConfig::from_directory(directory);
  auto file = Safetensors::load(config.weights);
  impl_ = std::make_unique<Impl>(std::move(config), std::move(file));
}

CrossEncoderModel::~CrossEncoderModel() = default;
CrossEncoderModel::CrossEncoderModel(CrossEncoderModel&&) noexcept = default;
CrossEncoderModel& CrossEncoderModel::operator=(CrossEncoderModel&&) noexcept = default;

const ModelConfig& CrossEncoderModel::config() const noexcept { return impl_->config; }
std::size_t CrossEncoderModel::max_length() const noexcept { return impl_->max_length; }

Encoding CrossEncoderModel::encode_pair(const TextPair& pair) const {
  return std::visit([&](const auto& tokenizer) { return tokenizer.encode_pair(pair.first, pair.second, impl_->max_length); },
                    impl_->tokenizer);
}

std::vector<float> CrossEncoderModel::logits(const Encoding& encoding) const {
  return std::move(impl_->logits(std::span(&encoding, 1)).front());
}

std::vector<std::vector<float>> CrossEncoderModel::logits(std::span<const Encoding> batch) const {
  return impl_->logits(batch);
}

FlagReranker::FlagReranker(const std::filesystem::path& model_path, bool use_fp16_)
    : use_fp16(use_fp16_), model_(model_path) {}

std::vector<double> FlagReranker::compute_score(const std::vector<TextPair>& pairs) {
  std::vector<double> scores;
  scores.reserve(pairs.size());
  std::vector<Encoding> batch;
  for (std::size_t from = 0; from < pairs.size(); from += batch_size) {
    const std::size_t to = std::min(pairs.size(), from + batch_size);
    batch.clear();
    for (std::size_t i = from; i < to; ++i) batch.push_back(model_.encode_pair(pairs[i]));
    for (const auto& logits : model_.logits(batch)) scores.push_back(logits.at(0));
  }
  return scores;
}

}  // namespace vexl_cross_encoder
