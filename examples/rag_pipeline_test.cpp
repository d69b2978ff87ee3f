// Runs the example pipeline against remote models of our own on 127.0.0.1,
// chosen through its environment variables, and checks what it printed and
// what the models were asked.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Every variable from_env.hpp reads, keys included; all of them are cleared around each run so a
// setting of the caller's shell or of an earlier test cannot reach the example.
constexpr const char* kVariables[] = {"VEXL_LM_BASE_URL", "VEXL_LM_MODEL", "VEXL_EM_BASE_URL",
                                      "VEXL_EM_MODEL",    "VEXL_TEI_URL",  "VEXL_LM_API_KEY",
                                      "VEXL_EM_API_KEY"};

// status stays -1 when popen fails or the child did not exit normally; output holds stdout and
// stderr interleaved.
struct Run {
  int status = -1;
  std::string output;
};

// Runs the example with exactly the given model variables set and the
// arguments as the shell reads them.
Run run_arguments(const std::vector<std::pair<const char*, std::string>>& settings, const std::string& arguments) {
  // Clearing first makes the child see exactly the given settings and no others.
  for (const char* name : kVariables) unsetenv(name);
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  // The command goes through the shell, so the tests quote their arguments as a shell user would;
  // 2>&1 puts the error messages into the captured output.
  const std::string command = std::string(RAG_PIPELINE_PATH) + " " + arguments + " 2>&1";
  Run run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), read);
  // pclose returns the wait status; WIFEXITED and WEXITSTATUS turn it into the exit code, and a
  // child ended by a signal yields -1.
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const char* name : kVariables) unsetenv(name);
  return run;
}

// Single quotes make the question one argument, so the question itself must not hold a single
// quote; the default flags keep every list at three chunks.
Run run_example(const std::vector<std::pair<const char*, std::string>>& settings, const std::string& question,
                const std::string& flags = "--top-k 3") {
  return run_arguments(settings, "'" + question + "' " + flags);
}

// A small deterministic embedding: letter counts folded into 16 dimensions.
std::vector<double> letters(const std::string& text) {
  // Each byte adds 1 to dimension byte % 16: in "ab", 'a' (97) lands in dimension 1 and 'b' (98)
  // in dimension 2. The same text always gets the same vector, and texts sharing letters get a
  // positive cosine.
  std::vector<double> vector(16, 0.0);
  for (unsigned char c : text) vector[c % 16] += 1.0;
  return vector;
}

// Requests are kept only when their path matches exactly, so the base URL plus the route the
// invoker appends must equal the registered path.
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
    // A request may send a single string or an array; a string is wrapped so the loop counts both
    // alike.
    if (input.is_string()) input = Json::array({input});
    for (const auto& text : input) ++times[text.get<std::string>()];
  }
  // At least one text must have been sent, or the once-each check below would pass on nothing.
  EXPECT_FALSE(times.empty());
  for (const auto& [text, count] : times) EXPECT_EQ(count, 1) << text;
}

// The scores of one printed list, in order.
std::vector<double> scores_of(const std::string& output, const std::string& title) {
  std::vector<double> scores;
  // The title only has to be the start of a header: "Reranked" finds "== Reranked by embedding
  // similarity...". The section ends at the next "\n== " or at the end of the output.
  auto at = output.find("== " + title);
  if (at == std::string::npos) return scores;
  const auto end = output.find("\n== ", at + 1);
  std::istringstream lines(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string line;
  while (std::getline(lines, line)) {
    double score = 0;
    // "%*d. %lf" skips the rank and reads the score; content lines and the "-" printed for a chunk
    // without a score do not match and are skipped.
    if (std::sscanf(line.c_str(), "%*d. %lf", &score) == 1) scores.push_back(score);
  }
  return scores;
}

TEST(RagPipeline, UsesTheChatAndEmbeddingModelsOfTheEnvironment) {
  auto& server = HttpServer::shared().reset();
  server.on("/v1/chat/completions", vexl_testing::openai::chat_completions([](const Json&) {
              // The leading "- " of the second line is stripped by the example's split_lines, so
              // two queries are expected, not a list marker.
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
  // The question is expanded once per run, so exactly one chat request is expected.
  ASSERT_EQ(chats.size(), 1u);
  const auto chat = chats[0].json();
  EXPECT_EQ(chat.at("model"), "chat");
  // The last message is the user turn, which the "{query}" template fills with the question
  // unchanged.
  EXPECT_EQ(chat.at("messages").back().at("content"), "How do I keep my sourdough starter healthy?");
  auto embeddings = requests_to(server, "/v1/embeddings");
  ASSERT_FALSE(embeddings.empty());
  for (const auto& request : embeddings) EXPECT_EQ(request.json().at("model"), "embedder");
  // Corpus, queries and reranked candidates together must reach the server once per distinct text,
  // as OncePerTextEMInvoker caches by text.
  expect_each_text_embedded_once(embeddings, "input");
  EXPECT_NE(run.output.find("Vector retrieval (cosine similarity, embeddings of the remote model at " +
                            server.url("/v1") + ")"),
            std::string::npos)
      << run.output;
}

// With only VEXL_TEI_URL set, the TEI invoker embeds; without chat variables the question is the
// single search query.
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
  // Reciprocal rank fusion gives at most 1/61, about 0.016, so a first score above 0.1 can only be
  // a cosine; reverse iterators check that the scores fall from top to bottom.
  EXPECT_GT(reranked.front(), 0.1) << run.output;
  EXPECT_TRUE(std::is_sorted(reranked.rbegin(), reranked.rend())) << run.output;
}

// The server refuses with HTTP 400; the run still exits 0, warns with the model id and the
// service's message, and searches the question itself with the local hashing model.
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

// No model variables: the local models run. With --top-k 2 and a topic, the ensemble list holds
// two cycling chunks.
TEST(RagPipeline, TakesEveryFlagAndNamesAFlagItCannotRead) {
  auto run = run_example({}, "fix a flat tyre", "--topic cycling --top-k 2");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Topic filter: cycling"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("== Ensemble retrieval (vector + fulltext, reciprocal rank fusion) (2 chunks)"),
            std::string::npos)
      << run.output;
  // "abc" and "" fail to parse, "2x" leaves characters over and "0" is below 1; each is refused
  // with status 2 before the pipeline starts. The quotes keep the empty value as an argument.
  for (const std::string bad : {"abc", "0", "2x", ""}) {
    auto refused = run_example({}, "q", "--top-k '" + bad + "'");
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.output.find("rag_pipeline: --top-k takes a whole number of at least 1, not '" + bad + "'"),
              std::string::npos)
        << refused.output;
  }
}

bool has(const Run& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

TEST(RagPipeline, ReadsFlagsWithTheirValueAfterASpaceOrAnEqualsSign) {
  const std::string ensemble = "== Ensemble retrieval (vector + fulltext, reciprocal rank fusion) ";
  // The same question and settings in four orders and spellings must give the same run; no baking
  // chunk shows that the topic filter was applied.
  for (const std::string arguments : {"--top-k=1 --topic=cycling 'fix a flat tyre'",
                                      "--top-k 1 --topic cycling 'fix a flat tyre'",
                                      "'fix a flat tyre' --topic=cycling --top-k=1",
                                      "--top-k=1 --topic cycling -- 'fix a flat tyre'"}) {
    const auto run = run_arguments({}, arguments);
    ASSERT_EQ(run.status, 0) << arguments << "\n" << run.output;
    EXPECT_TRUE(has(run, "Question: fix a flat tyre\nTopic filter: cycling\n")) << arguments << "\n" << run.output;
    EXPECT_TRUE(has(run, ensemble + "(1 chunk)\n")) << arguments << "\n" << run.output;
    EXPECT_FALSE(has(run, "[baking]")) << arguments;
  }
  // After --, an argument that looks like a flag is the question.
  const auto run = run_arguments({}, "--top-k=2 -- --bogus");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run, "Question: --bogus\n")) << run.output;
  EXPECT_TRUE(has(run, ensemble + "(2 chunks)\n")) << run.output;
}

TEST(RagPipeline, RefusesArgumentsItCannotReadBeforeRunning) {
  const std::string flags = "; flags are --top-k N, --topic NAME, --data DIR and --help";
  // Each case must fail while the arguments are parsed: status 2, the message followed by the
  // usage, and no corpus loaded. The UTF-8 offsets count bytes from the start of the question.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--bogus", "unknown flag --bogus" + flags},
      {"--bogus 'healthy culture'", "unknown flag --bogus" + flags},
      {"--topk 3 'healthy culture'", "unknown flag --topk" + flags},
      {"'healthy culture' --topk=3", "unknown flag --topk" + flags},
      {"--top-k", "--top-k needs a value"},
      {"--topic --top-k 3 q", "--topic needs a value"},
      {"--top-k=x q", "--top-k takes a whole number of at least 1, not 'x'"},
      {"--top-k= q", "--top-k takes a whole number of at least 1, not ''"},
      {"--help=yes", "--help takes no value"},
      {"healthy culture", "unexpected argument: culture (the question is already 'healthy'; quote a question of "
                          "several words)"},
      {"", "a question is required"},
      {"''", "a question is required"},
      {"'   '", "the question is only white space"},
      {"'\t\n\u3000 '", "the question is only white space"},
      {"'caf\xe9 au lait'", "the question is not valid UTF-8 (byte 0xe9 at offset 3)"},
      {"'ok \xed\xa0\x80'", "the question is not valid UTF-8 (byte 0xed at offset 3)"},  // a surrogate
  };
  for (const auto& [arguments, message] : cases) {
    const auto run = run_arguments({}, arguments);
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
    EXPECT_TRUE(has(run, "rag_pipeline: " + message + "\nusage: rag_pipeline")) << arguments << "\n" << run.output;
    EXPECT_FALSE(has(run, "Loaded")) << arguments << "\n" << run.output;
  }
  // Help wins even after a question, printing the usage to stdout with status 0.
  for (const std::string help : {"--help", "-h", "q --help"}) {
    const auto run = run_arguments({}, help);
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_TRUE(run.output.starts_with("usage: rag_pipeline")) << help << "\n" << run.output;
  }
}

TEST(RagPipeline, ATopicNoChunkHasIsNamedWithTheTopicsThereAre) {
  const std::string topics = "the corpus's topics are baking, coffee, cycling, fermentation, gardening, plants";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nosuchtopic", "no chunk has the topic 'nosuchtopic'; " + topics + "\n"},
      {"Cycling", "no chunk has the topic 'Cycling'; " + topics + " (topics compare exactly: did you mean "
                  "'cycling'?)\n"},
      {"''", "no chunk has the topic ''; " + topics + "\n"},
  };
  for (const auto& [topic, message] : cases) {
    // A topic error is thrown inside run_pipeline, so it exits 1 with no usage text; the output
    // equals the message because check_topic runs before anything is printed.
    const auto run = run_arguments({}, "'healthy culture' --topic " + topic);
    EXPECT_EQ(run.status, 1) << topic;
    EXPECT_EQ(run.output, "rag_pipeline: " + message) << topic;
  }
}

// Blank lines are skipped, so a file holding only them leaves no chunks and the run fails with
// status 1 and the format hint.
TEST(RagPipeline, SaysWhenTheCorpusHoldsNoChunk) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "rag_pipeline_empty";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "corpus.jsonl") << "\n  \n";
  const auto run = run_arguments({}, "'healthy culture' --data '" + dir.string() + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "rag_pipeline: " + (dir / "corpus.jsonl").string() +
                            " holds no chunks; write one JSON object per line: {\"id\": \"...\", \"content\": "
                            "\"...\", \"metadata\": {\"topic\": \"...\"}}\n");
  std::filesystem::remove_all(dir);
}

TEST(RagPipeline, RefusesHalfAModelSetting) {
  // Only the base URL is set; the missing model variable is refused before any request, so nothing
  // listens on that address.
  auto run = run_example({{"VEXL_LM_BASE_URL", "http://127.0.0.1:9/v1"}}, "healthy culture");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("VEXL_LM_MODEL must be set together with VEXL_LM_BASE_URL"), std::string::npos)
      << run.output;
}

}  // namespace
