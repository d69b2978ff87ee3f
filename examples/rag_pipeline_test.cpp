// Runs the example pipeline against remote models of our own on 127.0.0.1,
// chosen through its environment variables, and checks what it printed and
// what the models were asked.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "vexl_testing/http_openai.hpp"
#include "vexl_testing/http_server.hpp"
#include "vexl_testing/http_tei_embed.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vexl_testing::HttpServer;

constexpr const char* kVariables[] = {"VEXL_LM_BASE_URL", "VEXL_LM_MODEL", "VEXL_EM_BASE_URL",
                                      "VEXL_EM_MODEL",    "VEXL_TEI_URL",  "VEXL_LM_API_KEY",
                                      "VEXL_EM_API_KEY"};

struct Run {
  int status = -1;
  std::string output;
};

// Runs the example with exactly the given model variables set.
Run run_example(const std::vector<std::pair<const char*, std::string>>& settings, const std::string& question,
                const std::string& flags = "--top-k 3") {
  for (const char* name : kVariables) unsetenv(name);
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  const std::string command = std::string(RAG_PIPELINE_PATH) + " '" + question + "' " + flags + " 2>&1";
  Run run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), read);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const char* name : kVariables) unsetenv(name);
  return run;
}

// A small deterministic embedding: letter counts folded into 16 dimensions.
std::vector<double> letters(const std::string& text) {
  std::vector<double> vector(16, 0.0);
  for (unsigned char c : text) vector[c % 16] += 1.0;
  return vector;
}

std::vector<vexl_testing::RecordedRequest> requests_to(const HttpServer& server, const std::string& path) {
  std::vector<vexl_testing::RecordedRequest> found;
  for (auto& request : server.requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

// Every text the requests asked to embed (under `key`), each distinct one
// counted; no text may have been sent twice.
void expect_each_text_embedded_once(const std::vector<vexl_testing::RecordedRequest>& requests, const char* key) {
  std::map<std::string, int> times;
  for (const auto& request : requests) {
    Json input = request.json().at(key);
    if (input.is_string()) input = Json::array({input});
    for (const auto& text : input) ++times[text.get<std::string>()];
  }
  EXPECT_FALSE(times.empty());
  for (const auto& [text, count] : times) EXPECT_EQ(count, 1) << text;
}

// The scores of one printed list, in order.
std::vector<double> scores_of(const std::string& output, const std::string& title) {
  std::vector<double> scores;
  auto at = output.find("== " + title);
  if (at == std::string::npos) return scores;
  const auto end = output.find("\n== ", at + 1);
  std::istringstream lines(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string line;
  while (std::getline(lines, line)) {
    double score = 0;
    if (std::sscanf(line.c_str(), "%*d. %lf", &score) == 1) scores.push_back(score);
  }
  return scores;
}

TEST(RagPipeline, UsesTheChatAndEmbeddingModelsOfTheEnvironment) {
  auto& server = HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json&) {
              return std::vector<std::string>{"sourdough starter feeding schedule\n- kombucha brewing vessel\n"};
            }));
  server.on("/v1/embeddings", vexl_testing::openai::embeddings(letters));
  auto run = run_example({{"VEXL_LM_BASE_URL", server.url("/v1")},
                          {"VEXL_LM_MODEL", "chat"},
                          {"VEXL_EM_BASE_URL", server.url("/v1")},
                          {"VEXL_EM_MODEL", "embedder"}},
                         "How do I keep my sourdough starter healthy?");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Embeddings: remote model at " + server.url("/v1")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Search queries (2)\n  - sourdough starter feeding schedule\n  - kombucha brewing "
                            "vessel\n"),
            std::string::npos)
      << run.output;
  // Both expanded queries were retrieved: the kombucha chunks come from the second.
  EXPECT_NE(run.output.find("kombucha-"), std::string::npos) << run.output;

  auto chats = requests_to(server, "/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const auto chat = chats[0].json();
  EXPECT_EQ(chat.at("model"), "chat");
  EXPECT_EQ(chat.at("messages").back().at("content"), "How do I keep my sourdough starter healthy?");
  auto embeddings = requests_to(server, "/v1/embeddings");
  ASSERT_FALSE(embeddings.empty());
  for (const auto& request : embeddings) EXPECT_EQ(request.json().at("model"), "embedder");
  expect_each_text_embedded_once(embeddings, "input");
  EXPECT_NE(run.output.find("Vector retrieval (cosine similarity, embeddings of the remote model at " +
                            server.url("/v1") + ")"),
            std::string::npos)
      << run.output;
}

TEST(RagPipeline, EmbedsWithATeiServerAndKeepsTheQuestionWithoutAChatModel) {
  auto& server = HttpServer::shared().reset();
  server.on("/tei/embed", vexl_testing::tei::embed(letters));
  auto run = run_example({{"VEXL_TEI_URL", server.url("/tei")}}, "healthy culture");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Embeddings: remote model at " + server.url("/tei")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Search queries (1)\n  - healthy culture\n"), std::string::npos) << run.output;
  expect_each_text_embedded_once(requests_to(server, "/tei/embed"), "inputs");
  // The reranked list shows the cosines it was ranked by, not the fused
  // scores (at most 1/61 each).
  const auto reranked = scores_of(run.output, "Reranked");
  ASSERT_FALSE(reranked.empty()) << run.output;
  EXPECT_GT(reranked.front(), 0.1) << run.output;
  EXPECT_TRUE(std::is_sorted(reranked.rbegin(), reranked.rend())) << run.output;
}

TEST(RagPipeline, AFailingChatModelKeepsTheQuestionAndSaysWhy) {
  auto& server = HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::error(400, "bad request", "invalid_request_error"));
  auto run = run_example({{"VEXL_LM_BASE_URL", server.url("/v1")}, {"VEXL_LM_MODEL", "chat"}}, "healthy culture");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Embeddings: local hashing model"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Search queries (1)\n  - healthy culture\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("rag_pipeline: warning: the chat model 'openai-compatible/chat' failed, so the question is "
                            "searched as it is: The openai-compatible service at " +
                            server.url("/v1/chat/completions") +
                            " refused the request with HTTP status 400: \"bad request\""),
            std::string::npos)
      << run.output;
}

TEST(RagPipeline, TakesEveryFlagAndNamesAFlagItCannotRead) {
  auto run = run_example({}, "fix a flat tyre", "--topic cycling --top-k 2");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Topic filter: cycling"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Ensemble retrieval (vector + fulltext, reciprocal rank fusion) (2 chunks)"),
            std::string::npos)
      << run.output;
  for (const std::string bad : {"abc", "0", "2x", ""}) {
    auto refused = run_example({}, "q", "--top-k '" + bad + "'");
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.output.find("rag_pipeline: --top-k takes a whole number of at least 1, not '" + bad + "'"),
              std::string::npos)
        << refused.output;
  }
}

TEST(RagPipeline, RefusesHalfAModelSetting) {
  auto run = run_example({{"VEXL_LM_BASE_URL", "http://127.0.0.1:9/v1"}}, "healthy culture");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("VEXL_LM_MODEL must be set together with VEXL_LM_BASE_URL"), std::string::npos)
      << run.output;
}

}  // namespace
