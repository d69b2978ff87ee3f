#pragma once
// The request models of the web-search client: one per client operation,
// built with designated initializers and the service's own field names.
//
// The models only carry values; what the service accepts is for the
// transport and the service to decide.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace questra_sdk::web {

// One site or a list of sites to restrict a search to.
using Site = std::variant<std::string, std::vector<std::string>>;
// A JSON schema for structured extraction.
using JsonSchema = nlohmann::ordered_json;

struct GetWebSearchResultsRequest {
  std::string query = {};
  std::string result_type = {};
  int size = 0;
  std::optional<Site> site = {};
  std::optional<std::string> engine = {};

  friend bool operator==(const GetWebSearchResultsRequest&, const GetWebSearchResultsRequest&) = default;
};

struct GetWebSearchUrlsRequest {
  std::string query = {};
  int size = 0;
  std::optional<Site> site = {};
  std::optional<std::string> engine = {};

  friend bool operator==(const GetWebSearchUrlsRequest&, const GetWebSearchUrlsRequest&) = default;
};

struct GetWebSearchMapRequest {
  std::string base_url = {};
  int size = 0;
  bool include_subdomains = false;
  std::optional<std::string> query = {};

  friend bool operator==(const GetWebSearchMapRequest&, const GetWebSearchMapRequest&) = default;
};

struct GetWebPageRequest {
  std::string source = {};
  bool return_html = false;
  std::optional<JsonSchema> json_schema = {};

  friend bool operator==(const GetWebPageRequest&, const GetWebPageRequest&) = default;
};

struct GetWebPageSnippetsRequest {
  std::string query = {};
  std::string source = {};
  int size = 0;
  std::string snippet_style = {};
  std::optional<JsonSchema> json_schema = {};

  friend bool operator==(const GetWebPageSnippetsRequest&, const GetWebPageSnippetsRequest&) = default;
};

struct GetWebPageKeypointsRequest {
  std::string query = {};
  std::string source = {};
  int size = 0;
  std::optional<JsonSchema> json_schema = {};

  friend bool operator==(const GetWebPageKeypointsRequest&, const GetWebPageKeypointsRequest&) = default;
};

// Every field under its own name, absent values as null: for transports that
// send the models as JSON, and for readable test failures.
void to_json(nlohmann::ordered_json& j, const GetWebSearchResultsRequest& request);
void to_json(nlohmann::ordered_json& j, const GetWebSearchUrlsRequest& request);
void to_json(nlohmann::ordered_json& j, const GetWebSearchMapRequest& request);
void to_json(nlohmann::ordered_json& j, const GetWebPageRequest& request);
void to_json(nlohmann::ordered_json& j, const GetWebPageSnippetsRequest& request);
void to_json(nlohmann::ordered_json& j, const GetWebPageKeypointsRequest& request);

}  // namespace questra_sdk::web
