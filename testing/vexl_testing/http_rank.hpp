#pragma once
// What the loopback rerank handlers share: scoring the documents of a
// request and putting them best first.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexl_testing {

struct Ranked {
  std::size_t index = 0;
  double score = 0;
};

// Every document (a JSON string) scored by `score`, best first; ties keep
// their input order.
inline std::vector<Ranked> rank_documents(const std::string& query, const nlohmann::ordered_json& documents,
                                          const std::function<double(const std::string&, const std::string&)>& score) {
  std::vector<Ranked> ranked;
  ranked.reserve(documents.size());
  for (const auto& document : documents) {
    ranked.push_back({ranked.size(), score(query, document.get<std::string>())});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  return ranked;
}

}  // namespace vexl_testing
