#pragma once
// AWS Signature Version 4 for requests signed in headers.
//
//   auto signed_ = vexl_bedrock::sign_v4(
//       {.method = "POST", .path = "/model/x%3A0/invoke", .headers = {{"Host", host}, ...}, .body = body},
//       credentials, {.region = "us-east-1", .service = "bedrock", .time = clock()});
//   for (auto& header : signed_.headers()) request_headers.push_back(header);
//
// Every header given is signed, so give exactly those that will be sent
// unchanged (Host among them). The path is taken as it goes on the wire and
// encoded once more for the canonical request, as every service but S3 wants.
// The time is an argument, so tests can freeze it. The secret key reaches
// only the HMAC; nothing this module throws or returns holds it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl_core/secret.hpp"
#include "vexl_http/auth.hpp"

namespace vexl_bedrock {

using vexl_http::Headers;

struct SigV4Credentials {
  vexl_core::Secret access_key_id = {};
  vexl_core::Secret secret_access_key = {};
};

struct SigV4Request {
  std::string method = {};
  // As sent, percent-encoding included; without the query.
  std::string path = {};
  // As sent after "?", empty for none.
  std::string query = {};
  // As sent, "Host" included; repeated names are joined in their order.
  Headers headers = {};
  std::string_view body = {};
};

struct SigV4Options {
  std::string region = {};
  std::string service = {};
  std::chrono::system_clock::time_point time = {};
  // Drops "." and ".." segments and repeated slashes first (not for S3).
  bool normalize_path = true;
  // Also sends and signs "x-amz-content-sha256".
  bool sign_body = false;
};

struct SigV4Signature {
  std::string amz_date;                       // "20150830T123600Z"
  std::optional<std::string> content_sha256;  // with sign_body
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // 64 lower-case hex digits
  std::string authorization;  // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."

  // What to add to the request: X-Amz-Date, x-amz-content-sha256 (with
  // sign_body) and Authorization.
  Headers headers() const;
};

// Raises `vexl_core::ValueError` for a method that is not a token, a path
// not starting with "/", a region or service that is not lower-case letters,
// digits and "-", or a given header that the signature adds itself
// ("Authorization", "X-Amz-Date", "x-amz-content-sha256").
SigV4Signature sign_v4(const SigV4Request& request, const SigV4Credentials& credentials,
                       const SigV4Options& options);

// Signs every request of a vexl_http client for `service` in `region`, at
// the time `clock` gives (default: the system clock): all the request's
// headers are signed, Host among them.
vexl_http::RequestSigner sigv4_signer(SigV4Credentials credentials, std::string region, std::string service,
                                      std::function<std::chrono::system_clock::time_point()> clock = {});

// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters stay,
// "/" too when `keep_slash`, every other byte becomes %XX (upper case).
std::string uri_encode(std::string_view text, bool keep_slash);

// The lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace vexl_bedrock
