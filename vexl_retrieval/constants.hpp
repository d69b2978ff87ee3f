#pragma once
// Values shared by components of several packages: metadata keys, parameter
// names, and the web-search defaults.
//
// The two web-search value sets are plain strings in the API (nothing checks
// a value against them); their members are listed here in order.

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexl_retrieval {

// No component reads it.
inline const nlohmann::ordered_json DEFAULT_RETRIEVAL_PARAMS = nlohmann::ordered_json::object();

inline constexpr std::string_view DUPES_METADATA = "dupes";
inline constexpr std::string_view MERGED_IDS_METADATA = "merged_ids";

inline constexpr std::string_view PARAM_QUERY = "query";
inline constexpr std::string_view PARAM_QUERY_FILTER = "query_filter";
inline constexpr std::string_view PARAM_TOP_K = "top_k";
inline constexpr std::string_view PARAM_THRESHOLD = "threshold";
inline constexpr std::string_view PARAM_FILTERS = "filters";
inline constexpr std::string_view PARAM_OPTIONS = "options";

// Kind of web-search result: one of QUESTRA_RESULT_TYPES.
using QuestraResultType = std::string;
inline constexpr std::array<std::string_view, 4> QUESTRA_RESULT_TYPES{"description", "keypoints", "snippets",
                                                                     "summary"};
// Form of a web-page snippet: one of QUESTRA_SNIPPET_STYLES.
using QuestraSnippetStyle = std::string;
inline constexpr std::array<std::string_view, 2> QUESTRA_SNIPPET_STYLES{"paragraph", "sentence"};

inline constexpr int QUESTRA_DEFAULT_TOP_K = 5;
inline constexpr int QUESTRA_DEFAULT_SNIPPET_COUNT = 3;
inline constexpr int QUESTRA_DEFAULT_KEYPOINT_COUNT = 3;
inline constexpr int QUESTRA_DEFAULT_MAP_SIZE = 20;

}  // namespace vexl_retrieval
