#include "vexl_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vexl_model/pyvalue.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/regex.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::retriever::pii_resolver {
namespace {

using json = nlohmann::ordered_json;

// A byte range [first, second) of the text.
using Span = std::pair<std::size_t, std::size_t>;

// The matches of `pattern` that touch no token put in before (`tokens`,
// sorted). A refused match does not hide one that overlaps it.
std::vector<vexl_text::Match> matches_outside(const vexl_text::Regex& pattern, const std::string& text,
                                              const std::vector<Span>& tokens) {
  std::size_t next = 0;
  return pattern.finditer(text, [&](const vexl_text::Match& match) {
    const auto start = static_cast<std::size_t>(match.start());
    const auto end = static_cast<std::size_t>(match.end());
    // Matches come in rising start order, so `next` only moves forward.
    while (next < tokens.size() && tokens[next].second <= start) ++next;
    return next == tokens.size() || tokens[next].first >= end;
  });
}

// Replaces `matches` (sorted, disjoint) in `text` by `token` and records the
// new token spans among the old ones, which shift with the text.
void put_tokens(std::string& text, std::vector<Span>& tokens, const std::vector<vexl_text::Match>& matches,
                const std::string& token) {
  std::string out;
  out.reserve(text.size());
  std::vector<Span> spans;
  spans.reserve(tokens.size() + matches.size());
  std::size_t copied = 0, next = 0;
  // Copies text[copied, up_to) and the old token spans inside it.
  const auto copy_until = [&](std::size_t up_to) {
    const std::size_t base = out.size();
    out.append(text, copied, up_to - copied);
    for (; next < tokens.size() && tokens[next].second <= up_to; ++next) {
      spans.emplace_back(base + tokens[next].first - copied, base + tokens[next].second - copied);
    }
  };
  for (const auto& match : matches) {
    copy_until(static_cast<std::size_t>(match.start()));
    spans.emplace_back(out.size(), out.size() + token.size());
    out += token;
    copied = static_cast<std::size_t>(match.end());
  }
  copy_until(text.size());
  text = std::move(out);
  tokens = std::move(spans);
}

}  // namespace

vexl_core::awaitable<AnonymizationResult> MetadataPIIResolver::process_query(std::string query, EntityMap pii_map,
                                                                             bool is_masked) {
  AnonymizationResult result;
  for (const auto& [entity, token] : pii_map) {
    if (!entity.empty()) result.pii_entities.push_back(entity);
  }
  result.anonymized_query = is_masked ? std::move(query) : _anonymize_with_map(query, pii_map);
  co_return result;
}

std::string MetadataPIIResolver::_anonymize_with_map(std::string_view query, const EntityMap& pii_map) const {
  struct Entry {
    const std::string* entity;
    const std::string* token;
    std::size_t length;
  };
  std::vector<Entry> entries;
  entries.reserve(pii_map.size());
  for (const auto& [entity, token] : pii_map) {
    if (!entity.empty()) entries.push_back({&entity, &token, vexl_text::length(entity)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.length > b.length; });

  std::string text(query);
  std::vector<Span> tokens;
  for (const auto& entry : entries) {
    const std::string escaped = vexl_text::escape(*entry.entity);
    auto matches = matches_outside(vexl_text::Regex("\\b" + escaped + "\\b"), text, tokens);
    // An edge that is not a word character: the whole-word pattern wants a
    // word character beside it, so where there is none the neighbour pattern
    // (no word character beside the entity) takes over.
    if (matches.empty()) matches = matches_outside(vexl_text::Regex("(?<!\\w)" + escaped + "(?!\\w)"), text, tokens);
    if (!matches.empty()) put_tokens(text, tokens, matches, *entry.token);
  }
  return text;
}

vexl_core::awaitable<vexl_core::Chunk> MetadataPIIResolver::deanonymize_chunk(vexl_core::Chunk chunk) {
  const auto found = chunk.metadata.find(metadata_field);
  if (found == chunk.metadata.end() || vexl_model::is_falsy(*found)) co_return chunk;
  vexl_core::Chunk restored{
      .id = chunk.id,
      .content = _deanonymize_text(chunk.content, *found),
      .metadata = chunk.metadata,
  };
  co_return restored;
}

std::string MetadataPIIResolver::_deanonymize_text(std::string_view content, const json& token_map) const {
  // The messages name the field and the kind of value, never a token or an
  // entity: they end up in log records.
  if (!token_map.is_object()) {
    throw RetrievalTypeError(fmt::format(
        "The token map under '{}' is {}, not an object. Store the token map as an object of tokens and entities "
        "and retry.",
        metadata_field, token_map.type_name()));
  }
  struct Entry {
    std::string_view token;
    std::string_view entity;
  };
  // Tokens by their first byte, longest first, so that each place of the
  // content is tried only against the tokens that can start there.
  std::array<std::vector<Entry>, 256> by_first_byte;
  for (const auto& [token, entity] : token_map.items()) {
    if (!entity.is_string()) {
      throw RetrievalTypeError(fmt::format(
          "The token map under '{}' holds a {} where an entity text belongs. Store every entity as text and retry.",
          metadata_field, entity.type_name()));
    }
    if (token.empty()) continue;
    by_first_byte[static_cast<unsigned char>(token.front())].push_back(
        {token, entity.get_ref<const std::string&>()});
  }
  for (auto& bucket : by_first_byte) {
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const Entry& a, const Entry& b) { return a.token.size() > b.token.size(); });
  }

  std::string out;
  out.reserve(content.size());
  std::size_t copied = 0, at = 0;
  while (at < content.size()) {
    const auto& bucket = by_first_byte[static_cast<unsigned char>(content[at])];
    const auto hit = std::find_if(bucket.begin(), bucket.end(),
                                  [&](const Entry& entry) { return content.substr(at).starts_with(entry.token); });
    if (hit == bucket.end()) {
      ++at;
      continue;
    }
    out.append(content.substr(copied, at - copied));
    out.append(hit->entity);
    at += hit->token.size();
    copied = at;
  }
  out.append(content.substr(copied));
  return out;
}

}  // namespace vexl_retrieval::retriever::pii_resolver
