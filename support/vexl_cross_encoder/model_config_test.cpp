/*
 * Checks ModelConfig::from_directory against model directories built in a per-test temporary
 * folder. Each directory gets a config.json plus one-byte placeholder files, since the reader only
 * checks that they exist. One test reads a BERT and an XLM-RoBERTa directory. Another runs one
 * broken directory per failure and requires the error message to quote the right path and state
 * the cause. A last test loads the checked-in tiny models and their safetensors weights.
 */
#include "vexl_cross_encoder/model_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"
#include "vexl_cross_encoder/safetensors.hpp"
#include "vexl_cross_encoder/testdata_test.hpp"

namespace vexl_cross_encoder {
namespace {

namespace fs = std::filesystem;

// This is the base BERT config the cases edit. Its single id2label entry makes num_labels 1, and
// it has no pad_token_id.
const nlohmann::json bert = {{"model_type", "bert"},        {"hidden_act", "gelu"},
                             {"vocab_size", 30},            {"hidden_size", 32},
                             {"num_hidden_layers", 2},      {"num_attention_heads", 4},
                             {"intermediate_size", 64},     {"max_position_embeddings", 64},
                             {"type_vocab_size", 2},        {"layer_norm_eps", 1e-12},
                             {"id2label", {{"0", "LABEL_0"}}}};

class ModelConfigTest : public testing::Test {
 protected:
  // The process id and the test name keep concurrent runs and different tests out of each other's
  // directories.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vexl_model_config_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  // Everything under root_ is removed after each test, including the directories the cases
  // created.
  void TearDown() override { fs::remove_all(root_); }

  // A directory with config.json (as given, or the text) and the files named.
  fs::path model(const std::string& name, const std::string& config, const std::vector<std::string>& files) {
    const auto dir = root_ / name;
    fs::create_directories(dir);
    // Files hold a single byte, because from_directory only checks that they exist.
    std::ofstream(dir / "config.json") << config;
    for (const auto& file : files) std::ofstream(dir / file) << "x";
    return dir;
  }
  // `update` overwrites top-level keys. A null value sets the key to null rather than removing it.
  fs::path model(const std::string& name, nlohmann::json config, const std::vector<std::string>& files,
                 const nlohmann::json& changes = nlohmann::json::object()) {
    config.update(changes);
    return model(name, config.dump(), files);
  }

  fs::path root_;
};

TEST_F(ModelConfigTest, ReadsBertAndXlmRobertaDirectories) {
  const auto bert_dir = model("bert", bert, {"model.safetensors", "vocab.txt"});
  const auto config = ModelConfig::from_directory(bert_dir);
  EXPECT_EQ(config.model_type, ModelType::bert);
  EXPECT_EQ(config.hidden_size, 32u);
  EXPECT_EQ(config.num_attention_heads, 4u);
  EXPECT_EQ(config.num_labels, 1u);
  EXPECT_EQ(config.layer_norm_eps, 1e-12);
  EXPECT_EQ(config.pad_token_id, 0);
  EXPECT_EQ(config.tokenizer, bert_dir / "vocab.txt");

  // Setting id2label to null leaves it not an object, and there is no num_labels key, so the count
  // falls back to 2. The pad id becomes 1 because the base config has no pad_token_id.
  const auto xlmr_dir = model("xlmr", bert, {"model.safetensors", "sentencepiece.bpe.model"},
                              {{"model_type", "xlm-roberta"}, {"layer_norm_eps", 1e-5}, {"id2label", nullptr}});
  const auto xlmr = ModelConfig::from_directory(xlmr_dir);
  EXPECT_EQ(xlmr.model_type, ModelType::xlm_roberta);
  EXPECT_EQ(xlmr.pad_token_id, 1);
  EXPECT_EQ(xlmr.layer_norm_eps, 1e-5);
  EXPECT_EQ(xlmr.num_labels, 2u);
  EXPECT_EQ(xlmr.weights, xlmr_dir / "model.safetensors");
}

TEST_F(ModelConfigTest, AbsentIncompleteOrUnsupportedModelsNameThePath) {
  const std::vector<std::string> files = {"model.safetensors", "vocab.txt"};
  struct Case {
    std::string name;
    fs::path directory;
    std::string names;  // the path the message must hold
    std::string what;
  };
  // Each case removes or changes one thing from an otherwise valid directory. The "no config" case
  // builds its empty directory inline. The "no sentencepiece model" case keeps vocab.txt but asks
  // for xlm-roberta, so the other tokenizer file is required.
  const std::vector<Case> cases = {
      {"no directory", root_ / "absent", (root_ / "absent").string(), "no such directory"},
      {"no config", [&] { fs::create_directories(root_ / "empty"); return root_ / "empty"; }(),
       (root_ / "empty" / "config.json").string(), "missing"},
      {"no weights", model("noweights", bert, {"vocab.txt"}), (root_ / "noweights" / "model.safetensors").string(),
       "missing"},
      {"no vocabulary", model("novocab", bert, {"model.safetensors"}), (root_ / "novocab" / "vocab.txt").string(),
       "missing"},
      {"no sentencepiece model", model("nospm", bert, files, {{"model_type", "xlm-roberta"}}),
       (root_ / "nospm" / "sentencepiece.bpe.model").string(), "missing"},
      {"unsupported type", model("gpt", bert, files, {{"model_type", "gpt2"}}),
       (root_ / "gpt" / "config.json").string(), "model_type 'gpt2'"},
      {"unsupported activation", model("relu", bert, files, {{"hidden_act", "relu"}}),
       (root_ / "relu" / "config.json").string(), "hidden_act 'relu'"},
      {"heads do not divide", model("heads", bert, files, {{"num_attention_heads", 5}}),
       (root_ / "heads" / "config.json").string(), "not a multiple"},
      {"zero layers", model("layers", bert, files, {{"num_hidden_layers", 0}}),
       (root_ / "layers" / "config.json").string(), "'num_hidden_layers'"},
      {"not JSON", model("text", std::string("{model"), files), (root_ / "text" / "config.json").string(),
       "not JSON"},
  };
  for (const auto& c : cases) {
    try {
      (void)ModelConfig::from_directory(c.directory);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const vexl_core::ValueError& e) {
      const std::string what = e.what();
      // The path must appear wrapped in single quotes, matching the format of the errors
      // from_directory throws.
      EXPECT_NE(what.find("'" + c.names + "'"), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.what), std::string::npos) << c.name << ": " << what;
    }
  }
}

// The tiny models that make_tiny_models.py wrote: whole directories whose
// weights carry the public tensor names at the configured sizes.
TEST(TinyModels, FixtureDirectoriesLoadWithThePublicTensorNames) {
  // Both tiny models are expected to have exactly one label.
  const auto testdata = fixtures::testdata();
  struct Case {
    std::string directory;
    ModelType type;
    std::string prefix;
    std::vector<std::string> head;
  };
  for (const auto& c : std::vector<Case>{
           {"bert", ModelType::bert, "bert.", {"bert.pooler.dense.weight", "classifier.weight"}},
           {"xlmr", ModelType::xlm_roberta, "roberta.", {"classifier.dense.weight", "classifier.out_proj.weight"}}}) {
    const auto config = ModelConfig::from_directory(testdata / c.directory);
    EXPECT_EQ(config.model_type, c.type);
    EXPECT_EQ(config.num_labels, 1u);
    // This reads the actual weights, so each tensor name below must exist with the configured
    // shape.
    const auto weights = Safetensors::load(config.weights);
    EXPECT_EQ(weights.at(c.prefix + "embeddings.word_embeddings.weight").shape,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(config.vocab_size),
                                         static_cast<std::int64_t>(config.hidden_size)}));
    // Layers are numbered from 0, so the last one has index num_hidden_layers − 1.
    EXPECT_TRUE(weights.contains(c.prefix + "encoder.layer." + std::to_string(config.num_hidden_layers - 1) +
                                 ".output.LayerNorm.bias"));
    // The two model types name their classifier heads differently: BERT has a pooler and a single
    // classifier, while XLM-RoBERTa has a dense layer and an out_proj.
    for (const auto& name : c.head) EXPECT_TRUE(weights.contains(name)) << name;
  }
}

}  // namespace
}  // namespace vexl_cross_encoder
