// Runs the example pipeline against remote models of our own on 127.0.0.1,
// chosen through its environment variables, and checks what it printed and
// what the models were asked.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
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
Run run_example(const std::vector<std::pair<const char*, std::string>>& settings, const std::string& question) {
  for (const char* name : kVariables) unsetenv(name);
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  const std::string command = std::string(RAG_PIPELINE_PATH) + " '" + question + "' --top-k 3 2>&1";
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
}

TEST(RagPipeline, EmbedsWithATeiServerAndKeepsTheQuestionWithoutAChatModel) {
  auto& server = HttpServer::shared().reset();
  server.on("/tei/embed", vexl_testing::tei::embed(letters));
  auto run = run_example({{"VEXL_TEI_URL", server.url("/tei")}}, "healthy culture");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Embeddings: remote model at " + server.url("/tei")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Search queries (1)\n  - healthy culture\n"), std::string::npos) << run.output;
  EXPECT_FALSE(requests_to(server, "/tei/embed").empty());
}

TEST(RagPipeline, AFailingChatModelKeepsTheQuestion) {
  auto& server = HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::error(400, "bad request", "invalid_request_error"));
  auto run = run_example({{"VEXL_LM_BASE_URL", server.url("/v1")}, {"VEXL_LM_MODEL", "chat"}}, "healthy culture");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Embeddings: local hashing model"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Search queries (1)\n  - healthy culture\n"), std::string::npos) << run.output;
}

TEST(RagPipeline, RefusesHalfAModelSetting) {
  auto run = run_example({{"VEXL_LM_BASE_URL", "http://127.0.0.1:9/v1"}}, "healthy culture");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("VEXL_LM_MODEL must be set together with VEXL_LM_BASE_URL"), std::string::npos)
      << run.output;
}

}  // namespace
