/*
 * Checks sign_v4 byte for byte against test vectors, each a directory under testdata holding
 * context.json, request.txt and the expected canonical request, string to sign, signature and
 * signed request. It also runs hand-built cases for the body hash, for refused input and for
 * uri_encode. vectors lists the case directories of a folder, load reads one of them, and
 * parse_request fills the request from request.txt. expect_signs_as_vector then compares every
 * intermediate result as well as the final one, so a mismatch shows at which stage the signing
 * diverges.
 */
#include "vexl_bedrock/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexl_core/exceptions.hpp"

namespace vexl_bedrock {
namespace {

namespace fs = std::filesystem;

// 2015-08-30T12:36:00Z, the time of every vector.
const auto vector_time = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));

// Cases are found under VEXL_SOURCE_DIR when it is set, otherwise relative to the working
// directory, so tests started elsewhere without the variable fail with "cannot read".
fs::path testdata() {
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return fs::path(root ? root : ".") / "support/vexl_bedrock/testdata";
}

// Binary mode keeps line endings exactly as stored, because the expected files are compared
// verbatim with what sign_v4 builds.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body is held here as its own string because SigV4Request::body is only a string_view; the
// view is pointed at it just before signing.
struct Vector {
  std::string name;
  SigV4Request request;
  std::string body;
  SigV4Options options;
  SigV4Credentials credentials;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};

// request.txt: "METHOD target HTTP/1.1", "Name:value" lines (a line that
// starts with white space continues the one before), a blank line, the body.
void parse_request(const std::string& text, Vector& v) {
  std::istringstream in(text);
  std::string line;
  // The request line is "METHOD target HTTP/1.1". For "GET /?a=b HTTP/1.1", space is 3 and "
  // HTTP/1.1" starts at 9, so the target is the 5 characters "/?a=b".
  std::getline(in, line);
  const auto space = line.find(' ');
  v.request.method = line.substr(0, space);
  const auto target = line.substr(space + 1, line.rfind(" HTTP/1.1") - space - 1);
  // The target is split at its first "?": "/?a=b" gives path "/" and query "a=b", and with no "?"
  // the query stays empty.
  const auto question = target.find('?');
  v.request.path = target.substr(0, question);
  if (question != std::string::npos) v.request.query = target.substr(question + 1);
  while (std::getline(in, line) && !line.empty()) {
    // A line beginning with a space or tab continues the previous header: it is appended, leading
    // white space included, after one extra space.
    if (line.front() == ' ' || line.front() == '\t') {
      v.request.headers.back().second += " " + line;
      continue;
    }
    const auto colon = line.find(':');
    // The value is everything after the first colon, untrimmed, so any spacing in the file reaches
    // sign_v4 as the request would send it. Repeated names stay separate entries.
    v.request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  // Whatever follows the blank line, trailing newline included, is the body.
  std::ostringstream rest;
  rest << in.rdbuf();
  v.body = rest.str();
}

Vector load(const fs::path& dir) {
  Vector v;
  // Names such as "v4/case" label failures, taken from the folder and case directory.
  v.name = dir.parent_path().filename().string() + "/" + dir.filename().string();
  const auto context = nlohmann::json::parse(read_file(dir / "context.json"));
  // Each key is wrapped in a Secret straight from the JSON, so only the signer sees the raw value.
  v.credentials = {.access_key_id = vexl_core::Secret(context["credentials"]["access_key_id"]),
                   .secret_access_key = vexl_core::Secret(context["credentials"]["secret_access_key"])};
  v.options = {.region = context["region"],
               .service = context["service"],
               .time = vector_time,
               .normalize_path = context["normalize"],
               .sign_body = context["sign_body"]};
  EXPECT_EQ(context["timestamp"], "2015-08-30T12:36:00Z") << v.name;
  parse_request(read_file(dir / "request.txt"), v);
  v.canonical_request = read_file(dir / "header-canonical-request.txt");
  v.string_to_sign = read_file(dir / "header-string-to-sign.txt");
  v.signature = read_file(dir / "header-signature.txt");
  std::istringstream signed_request(read_file(dir / "header-signed-request.txt"));
  // Only the Authorization line matters. substr(14) drops the 14 characters of "Authorization:",
  // so the expected value keeps whatever spacing follows the colon.
  for (std::string line; std::getline(signed_request, line);) {
    if (line.starts_with("Authorization:")) v.authorization = line.substr(14);
  }
  return v;
}

std::vector<Vector> vectors(const std::string& folder) {
  std::vector<Vector> out;
  // Directory order is unspecified, which is harmless because each case is checked on its own.
  // Plain files beside the case directories are skipped.
  for (const auto& entry : fs::directory_iterator(testdata() / folder)) {
    if (entry.is_directory()) out.push_back(load(entry.path()));
  }
  return out;
}

void expect_signs_as_vector(Vector& v) {
  SCOPED_TRACE(v.name);
  // The view is set only here, after the Vector has reached its final place in the vector. A view
  // set during load would point at a string that was later copied or moved.
  v.request.body = v.body;
  const auto result = sign_v4(v.request, v.credentials, v.options);
  EXPECT_EQ(result.canonical_request, v.canonical_request);
  EXPECT_EQ(result.string_to_sign, v.string_to_sign);
  EXPECT_EQ(result.signature, v.signature);
  EXPECT_EQ(result.authorization, v.authorization);
  // 1440938160 seconds since the epoch formats as 20150830T123600Z.
  EXPECT_EQ(result.amz_date, "20150830T123600Z");
}

TEST(SigV4, SignsEverySuiteCaseByteForByte) {
  auto cases = vectors("v4");
  // An exact count makes a lost or extra case directory fail the test instead of passing silently.
  ASSERT_EQ(cases.size(), 25u);
  for (auto& v : cases) expect_signs_as_vector(v);
}

TEST(SigV4, EncodesAnAlreadyEncodedBedrockPathOnceMore) {
  auto cases = vectors("bedrock");
  ASSERT_EQ(cases.size(), 2u);
  for (auto& v : cases) {
    expect_signs_as_vector(v);
    // The Bedrock path already contains "%3A". Encoding it once more turns its "%" into "%25",
    // giving "%253A" in the canonical request.
    EXPECT_NE(v.canonical_request.find("%253A"), std::string::npos) << v.name;
  }
}

TEST(SigV4, SignsTheBodyHashWhenAsked) {
  const SigV4Request request{.method = "POST", .path = "/", .headers = {{"Host", "h"}}, .body = "Param1=value1"};
  const SigV4Credentials credentials{.access_key_id = vexl_core::Secret("AKID"),
                                     .secret_access_key = vexl_core::Secret("secret")};
  // No time is given, so the default time_point, the epoch, is used; that is why X-Amz-Date below
  // is 19700101T000000Z.
  auto result = sign_v4(request, credentials, {.region = "us-east-1", .service = "s", .sign_body = true});
  const auto hash = sha256_hex("Param1=value1");
  EXPECT_EQ(result.content_sha256, hash);
  const auto headers = result.headers();
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Amz-Date", "19700101T000000Z"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-amz-content-sha256", hash}));
  EXPECT_EQ(headers[2].first, "Authorization");
  // Without sign_body no content hash is produced, and so no x-amz-content-sha256 header is added.
  EXPECT_FALSE(sign_v4(request, credentials, {.region = "us-east-1", .service = "s"}).content_sha256);
}

// The secret contains "canary", and every error message is searched for that word to show the key
// never appears in it.
TEST(SigV4, RefusesWhatCannotBeSignedWithoutShowingTheKey) {
  const SigV4Credentials credentials{.access_key_id = vexl_core::Secret("AKID"),
                                     .secret_access_key = vexl_core::Secret("canary-secret")};
  const SigV4Request good{.method = "GET", .path = "/", .headers = {{"Host", "h"}}};
  const SigV4Options options{.region = "us-east-1", .service = "bedrock"};
  struct Case {
    std::string name;
    SigV4Request request;
    SigV4Options options;
  };
  // Each case starts from the accepted request and options and changes exactly one thing, so that
  // one change is what gets refused.
  auto with = [&](auto change) {
    Case c{"", good, options};
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      with([](Case& c) { c.name = "lower-case method", c.request.method = "get"; }),
      with([](Case& c) { c.name = "relative path", c.request.path = "x"; }),
      with([](Case& c) { c.name = "region with a dot", c.options.region = "evil.com"; }),
      with([](Case& c) { c.name = "region with a slash", c.options.region = "us-east-1/../x"; }),
      with([](Case& c) { c.name = "empty region", c.options.region = ""; }),
      with([](Case& c) { c.name = "upper-case region", c.options.region = "US-EAST-1"; }),
      with([](Case& c) { c.name = "empty service", c.options.service = ""; }),
      with([](Case& c) { c.name = "given date", c.request.headers.emplace_back("X-Amz-Date", "x"); }),
      with([](Case& c) { c.name = "given authorization", c.request.headers.emplace_back("authorization", "x"); }),
  };
  // Each case must throw ValueError. Any other exception escapes the loop and fails the test too.
  for (const auto& c : cases) {
    try {
      sign_v4(c.request, credentials, c.options);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const vexl_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("canary"), std::string::npos) << c.name;
    }
  }
}

TEST(SigV4, UriEncodeKeepsOnlyUnreservedCharacters) {
  // "-", "_", ".", "~" and the letters stay, and "/" stays because keep_slash is true. The space
  // becomes %20, ":" becomes %3A and "%" becomes %25.
  EXPECT_EQ(uri_encode("a-b_c.d~e/f g:h%", true), "a-b_c.d~e/f%20g%3Ah%25");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // Each byte of a multi-byte UTF-8 character is escaped on its own, in upper-case hex.
  EXPECT_EQ(uri_encode("\xE1\x88\xB4", true), "%E1%88%B4");
}

}  // namespace
}  // namespace vexl_bedrock
