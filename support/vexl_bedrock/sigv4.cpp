/*
 * Signs HTTP requests with AWS Signature Version 4 using OpenSSL's SHA-256 and HMAC. `sign_v4`
 * checks its inputs, then builds the canonical request from the method, the encoded and optionally
 * normalized path, the sorted query, the sorted canonical headers and the payload hash. It hashes
 * that into the string to sign with the date and credential scope, then derives the day's signing
 * key through a chain of HMACs. It returns the date, optional content hash and Authorization
 * header, which `headers()` lists. `sigv4_signer` wraps this in a vexl_http request signer that
 * splits the request target into path and query and signs at the clock's time on each call.
 */
#include "vexl_bedrock/sigv4.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vexl_core/exceptions.hpp"
#include "vexl_http/url.hpp"

namespace vexl_bedrock {

namespace {

// This name begins both the string to sign and the Authorization header.
constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

// Lower-case hex, two characters per byte; for example 0xAB becomes "ab".
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

// Key and data are taken as raw bytes; the result is always 32 bytes, and an OpenSSL failure
// throws instead of returning zeros.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &size)) {
    throw vexl_core::RuntimeError("HMAC-SHA256 failed");
  }
  return out;
}

// Lets a digest serve as the next HMAC's key; the view is valid only while the digest lives.
std::string_view view(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// These are the RFC 3986 unreserved characters, the only ones uri_encode leaves unencoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Returns -1 for a non-hex character, so uri_decode keeps the '%' as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string uri_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%': "%41" decodes, while a trailing "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Without "." and empty segments, ".." removing the one before; a final
// slash is kept.
std::string normalized_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;
  // Using <= reads the last segment after the final '/'; an npos from find is clamped to the
  // path's end.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // If no segment is left, the result is just "/", so "/./" does not become "//".
  if (!segments.empty() && path.size() > 1 && path.back() == '/') out += '/';
  return out;
}

// Decoding before encoding makes "a%3Ab" and "a:b" give the same text. A part without '=' gets an
// empty value ("x" becomes "x="), empty parts from "&&" are skipped, and sorting pairs orders
// repeated keys by value: "b=2&a=1" becomes "a=1&b=2".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const auto part = query.substr(start, end - start);
    if (!part.empty()) {
      const auto equals = part.find('=');
      const auto key = part.substr(0, equals);
      const auto value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
      pairs.emplace_back(uri_encode(uri_decode(key), false), uri_encode(uri_decode(value), false));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimmed, each inner run of white space one space.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (is_space(c)) {
      // Space before any text is dropped, and trailing space is never written because no character
      // follows it; "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Only ASCII letters are folded; other bytes stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Region and service are joined into the scope with '/', so only lower-case letters, digits and
// '-' are allowed.
bool is_scope_part(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Upper-case ASCII letters only, as in "POST"; an empty method is refused.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "20150830T123600Z"
std::string amz_date_of(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 17> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text.data());
}

// The signing key of the day: the secret key reaches nothing else.
Digest signing_key(const vexl_core::Secret& secret, std::string_view date, std::string_view region,
                   std::string_view service) {
  // Only this step reveals the secret; the seed is wiped right after the first HMAC, and the later
  // steps see only derived keys.
  std::string seed = "AWS4" + secret.reveal();
  Digest key = hmac(seed, date);
  OPENSSL_cleanse(seed.data(), seed.size());
  key = hmac(view(key), region);
  key = hmac(view(key), service);
  return hmac(view(key), "aws4_request");
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte) || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Digest digest{};
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr)) {
    throw vexl_core::RuntimeError("SHA-256 failed");
  }
  return to_hex(digest.data(), digest.size());
}

Headers SigV4Signature::headers() const {
  Headers out{{"X-Amz-Date", amz_date}};
  if (content_sha256) out.emplace_back("x-amz-content-sha256", *content_sha256);
  out.emplace_back("Authorization", authorization);
  return out;
}

SigV4Signature sign_v4(const SigV4Request& request, const SigV4Credentials& credentials,
                       const SigV4Options& options) {
  // All inputs are checked before any hashing, so a bad region or service fails with a ValueError
  // naming it.
  if (!is_token(request.method)) throw vexl_core::ValueError("The method to sign must be an upper-case token");
  if (!request.path.starts_with('/')) throw vexl_core::ValueError("The path to sign must start with '/'");
  if (!is_scope_part(options.region)) {
    throw vexl_core::ValueError(fmt::format("Invalid AWS region '{}': use lower-case letters, digits and '-'",
                                            options.region));
  }
  if (!is_scope_part(options.service)) {
    throw vexl_core::ValueError(fmt::format("Invalid AWS service name '{}': use lower-case letters, digits and '-'",
                                            options.service));
  }

  SigV4Signature out;
  out.amz_date = amz_date_of(options.time);
  // The first 8 characters, YYYYMMDD, are the date used in the scope and the key.
  const std::string date = out.amz_date.substr(0, 8);
  const std::string payload_hash = sha256_hex(request.body);
  // The payload hash always enters the canonical request; it is sent as a header only when
  // sign_body is set.
  if (options.sign_body) out.content_sha256 = payload_hash;

  // Sorted by lower-case name; repeats keep their order.
  std::map<std::string, std::string> headers;
  // A repeated header name joins its values with commas in the order given, under one sorted
  // lower-case key.
  const auto add = [&headers](std::string name, std::string_view value) {
    auto [place, fresh] = headers.try_emplace(std::move(name));
    if (!fresh) place->second += ',';
    place->second += canonical_value(value);
  };
  for (const auto& [name, value] : request.headers) {
    auto key = lower(name);
    // These three are set by the signature itself; a caller's copy would be a second value for the
    // same header.
    if (key == "authorization" || key == "x-amz-date" || key == "x-amz-content-sha256") {
      throw vexl_core::ValueError(fmt::format("The header '{}' is added by the signature; do not give it", name));
    }
    add(std::move(key), value);
  }
  add("x-amz-date", out.amz_date);
  if (out.content_sha256) add("x-amz-content-sha256", *out.content_sha256);

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    // Each line ends in a newline, so the format below leaves an empty line before the signed
    // header list.
    canonical_headers += name + ':' + value + '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  // A '%' already in the path is encoded again: "/model/a%3A0" is signed as "/model/a%253A0".
  const std::string path = options.normalize_path ? normalized_path(request.path) : request.path;
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, uri_encode(path, true),
                                      canonical_query(request.query), canonical_headers, signed_headers,
                                      payload_hash);

  // The scope reads "<YYYYMMDD>/<region>/<service>/aws4_request" and appears both in the string to
  // sign and in the Credential.
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, options.region, options.service);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", algorithm, out.amz_date, scope, sha256_hex(out.canonical_request));

  const Digest key = signing_key(credentials.secret_access_key, date, options.region, options.service);
  const Digest signature = hmac(view(key), out.string_to_sign);
  out.signature = to_hex(signature.data(), signature.size());
  // Only the access key id is revealed here; the secret key appears only through the signature.
  out.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                                  credentials.access_key_id.reveal(), scope, signed_headers, out.signature);
  return out;
}

vexl_http::RequestSigner sigv4_signer(SigV4Credentials credentials, std::string region, std::string service,
                                      std::function<std::chrono::system_clock::time_point()> clock) {
  // Without a clock, the system clock is read at each signing, so every attempt gets its own date.
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return {.sign = [credentials = std::move(credentials), region = std::move(region), service = std::move(service),
                   clock = std::move(clock)](vexl_http::SignableRequest& request) {
    const std::string_view target = request.url.target;
    // The target is split at its first '?': the part before it is the path and the part after it
    // the query.
    const auto query_at = target.find('?');
    const SigV4Request to_sign{
        .method = std::string(request.method),
        .path = std::string(target.substr(0, query_at)),
        .query = query_at == std::string_view::npos ? std::string() : std::string(target.substr(query_at + 1)),
        .headers = request.headers,
        .body = request.body};
    const auto signature = sign_v4(to_sign, credentials, {.region = region, .service = service, .time = clock()});
    // The signature's headers are appended after the request's own; headers given to sign_v4 must
    // not already include these three, or it throws.
    for (auto& header : signature.headers()) request.headers.push_back(std::move(header));
  }};
}

}  // namespace vexl_bedrock
