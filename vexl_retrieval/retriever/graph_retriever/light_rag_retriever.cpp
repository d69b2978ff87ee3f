/*
 * Implements LightRAGRetriever and its node, edge and result types. `_retrieve` checks the
 * options, settles the context flag, removes its own keys from the parameters and queries the
 * store; when the flag is true it reads the returned context string section by section. Each
 * section is cut out by `section_block`, parsed by `read_section` with the tolerant JSON reader,
 * and turned record by record into a chunk, node or edge. A failure anywhere in one section
 * empties that section alone and logs one warning. Nodes and edges pass through their `ModelSpec`,
 * whose lax validation, together with `id_of`, decides which ids are accepted.
 */
#include "vexl_retrieval/retriever/graph_retriever/light_rag_retriever.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "vexl_json/tolerant_json.hpp"
#include "vexl_model/pyvalue.hpp"
#include "vexl_model/types.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/unicode.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

using json = nlohmann::ordered_json;
using vexl_model::Field;
using vexl_model::ModelSpec;
using vexl_model::TypeSpec;

Field field(std::string name, TypeSpec type, std::optional<json> default_value = std::nullopt) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.default_value = std::move(default_value);
  return f;
}

// A model of an integer id and five texts that may be null, default "".
ModelSpec id_and_texts(std::string name, std::vector<std::string> texts) {
  // The id is declared without a default. Each text is an optional string defaulting to "", so a
  // null passes validation and `text_of` keeps it as null.
  std::vector<Field> fields = {field("id", TypeSpec::integer())};
  for (auto& text : texts) fields.push_back(field(std::move(text), TypeSpec::optional(TypeSpec::str()), json("")));
  return ModelSpec(std::move(name), std::move(fields));
}

// Validation may yield an unsigned number, and one above the int64 maximum would not convert to a
// signed value. It is refused here with a ValueError, which `read_section` reports as a failed
// section. Example: 18446744073709551615 is refused, while 12 passes.
std::int64_t id_of(const json& validated) {
  const json& id = validated.at("id");
  if (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    throw vexl_core::ValueError(fmt::format("id {} does not fit in a signed 64-bit integer", id.dump()));
  }
  return id.get<std::int64_t>();
}

// Null maps to nullopt, so a null description in the context stays distinct from an empty one.
std::optional<std::string> text_of(const json& validated, std::string_view key) {
  const json& value = validated.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// The inverse of `text_of`, used by the `to_json` methods.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A record's value under `key`, or `fallback` when the key is missing (a
// null stays null).
json get_or(const json& record, std::string_view key, json fallback) {
  const auto found = record.find(key);
  return found != record.end() ? *found : std::move(fallback);
}

// The block of `marker`: from its first occurrence to its second, or to the
// first `next` marker, or to the end. Nothing when the marker is absent.
std::optional<std::string_view> section_block(std::string_view text, LightRAGRetrievalSection marker,
                                              std::optional<LightRAGRetrievalSection> next) {
  // Example: in "M1 a M2 b", with marker M1 and next M2, the block is " a ". The next marker is
  // only looked for after the marker itself, so sections in any order still split correctly.
  const std::string_view head = to_string(marker);
  const auto first = text.find(head);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view block = text.substr(first + head.size());
  // A second occurrence of the same marker closes the block, so a repeated section is ignored
  // rather than merged; when there is none, npos keeps the whole rest.
  block = block.substr(0, block.find(head));
  if (next) block = block.substr(0, block.find(to_string(*next)));
  return block;
}

// Reads one section's records with `convert`; all or nothing.
template <class T, class Convert>
std::vector<T> read_section(const vexl_core::Logger& logger, std::string_view kind, const json& result,
                            LightRAGRetrievalSection marker, std::optional<LightRAGRetrievalSection> next,
                            Convert convert) {
  // Every failure below, including those thrown by `convert` and by the JSON reader, is caught at
  // the end, so one bad record empties the whole section but never reaches the caller.
  try {
    if (!result.is_string()) {
      throw RetrievalTypeError(fmt::format("the context is {}, not a string", result.type_name()));
    }
    const auto block = section_block(result.get_ref<const std::string&>(), marker, next);
    // An absent marker is not an error: the section is empty and no warning is logged.
    if (!block) return {};
    // Surrounding whitespace is trimmed before parsing.
    const json records = vexl_json::loads(vexl_text::strip(*block));
    std::vector<T> items;
    // Each record must be an object; the first one that is not, or that `convert` rejects,
    // abandons every item read so far.
    if (records.is_array()) {
      items.reserve(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].is_object()) {
          throw RetrievalTypeError(fmt::format("expected an object at item {}, got {}", i, records[i].type_name()));
        }
        items.push_back(convert(records[i]));
      }
    } else if (!(records.is_object() && records.empty()) &&
               !(records.is_string() && records.get_ref<const std::string&>().empty())) {
      throw RetrievalTypeError(fmt::format("expected an array of objects, got {}", records.type_name()));
    }
    return items;
  } catch (const std::exception& error) {
    // The warning names the section kind and the error text, for example "Error parsing chunks:
    // the chunk content is number, not a string. Return empty list."
    logger.warning("Error parsing {}: {}. Return empty list.", kind, error.what());
    return {};
  }
}

}  // namespace

// Built once on first use and shared by every later call.
const ModelSpec& LightRAGNode::spec() {
  static const ModelSpec spec =
      id_and_texts("LightRAGNode", {"entity", "type", "description", "created_at", "file_path"});
  return spec;
}

LightRAGNode LightRAGNode::from_json(const json& value) {
  // Validation comes first, so `id_of` and `text_of` read values already coerced by the spec's
  // rules; for example the id "12" becomes 12.
  const json v = spec().validate(value);
  return LightRAGNode{.id = id_of(v),
                      .entity = text_of(v, "entity"),
                      .type = text_of(v, "type"),
                      .description = text_of(v, "description"),
                      .created_at = text_of(v, "created_at"),
                      .file_path = text_of(v, "file_path")};
}

// Keys follow field order, with nullopt written as null.
json LightRAGNode::to_json() const {
  return json{{"id", id},
              {"entity", text_or_null(entity)},
              {"type", text_or_null(type)},
              {"description", text_or_null(description)},
              {"created_at", text_or_null(created_at)},
              {"file_path", text_or_null(file_path)}};
}

const ModelSpec& LightRAGEdge::spec() {
  static const ModelSpec spec =
      id_and_texts("LightRAGEdge", {"entity_source", "entity_target", "description", "created_at", "file_path"});
  return spec;
}

// Same path as LightRAGNode::from_json, over the edge's own spec.
LightRAGEdge LightRAGEdge::from_json(const json& value) {
  const json v = spec().validate(value);
  return LightRAGEdge{.id = id_of(v),
                      .entity_source = text_of(v, "entity_source"),
                      .entity_target = text_of(v, "entity_target"),
                      .description = text_of(v, "description"),
                      .created_at = text_of(v, "created_at"),
                      .file_path = text_of(v, "file_path")};
}

json LightRAGEdge::to_json() const {
  return json{{"id", id},
              {"entity_source", text_or_null(entity_source)},
              {"entity_target", text_or_null(entity_target)},
              {"description", text_or_null(description)},
              {"created_at", text_or_null(created_at)},
              {"file_path", text_or_null(file_path)}};
}

// All three keys are always present, empty arrays included, so a context without sections gives
// {"chunks":[],"nodes":[],"edges":[]}.
json LightRAGRetrievalResult::to_json() const {
  json out = {{"chunks", json::array()}, {"nodes", json::array()}, {"edges", json::array()}};
  // Chunks go in through their own JSON conversion, while nodes and edges go through `to_json`.
  for (const auto& chunk : chunks) out["chunks"].push_back(chunk);
  for (const auto& node : nodes) out["nodes"].push_back(node.to_json());
  for (const auto& edge : edges) out["edges"].push_back(edge.to_json());
  return out;
}

LightRAGRetriever::LightRAGRetriever(std::shared_ptr<DataStore> data_store) : data_store_(std::move(data_store)) {
  if (!data_store_) throw RetrievalTypeError("The data store is invalid. Pass a valid data store and retry.");
}

vexl_core::awaitable<GraphRetrieveResult> LightRAGRetriever::_retrieve(std::string query,
                                                                      GraphRetrieveOptions options) {
  // Extra keywords are never passed on: a non-object is a type error, and a non-empty object is
  // refused by naming its first key.
  if (!options.extra.is_null() && !options.extra.is_object()) {
    throw RetrievalTypeError("The extra keywords must be a JSON object. Pass them as an object and retry.");
  }
  if (!options.extra.is_null() && !options.extra.empty()) {
    throw RetrievalTypeError(fmt::format(
        "LightRAGRetriever.retrieve() got an unexpected keyword argument '{}'. Remove it and retry.",
        options.extra.begin().key()));
  }
  // The flag and the filters are removed from `params` below, and what remains goes to LightRAG as
  // its settings.
  json params = _copy_params(options.retrieval_params);
  // Precedence: the option wins when set; otherwise the parameter entry decides, with null
  // becoming nullopt; otherwise the flag is true. Example: option false with parameter true gives
  // false.
  std::optional<bool> only_need_context = true;
  if (options.only_need_context) {
    only_need_context = options.only_need_context;
  } else if (const auto found = params.find("only_need_context"); found != params.end()) {
    if (!found->is_boolean() && !found->is_null()) {
      throw RetrievalTypeError(fmt::format(
          "The retrieval parameter 'only_need_context' must be a boolean or null, got {}. Pass true, false or "
          "null and retry.",
          vexl_model::py_repr(*found)));
    }
    only_need_context = found->is_null() ? std::nullopt : std::optional<bool>(found->get<bool>());
  }
  // Erased even when the option decided the flag, so the key never reaches LightRAG as a setting.
  params.erase("only_need_context");
  _drop_filters(params);

  vexl_datastore::graph_data_store::QueryParam param{.only_need_context = only_need_context,
                                                    .settings = std::move(params)};
  json raw = co_await data_store_->query(std::move(query), std::move(param));
  // A false or null flag means the store answered instead of returning context, so the answer
  // comes back as it is, whatever return type was asked for.
  if (!only_need_context.value_or(false)) {
    if (raw.is_string()) co_return raw.get<std::string>();
    co_return raw;
  }
  // With context, CHUNKS is the default. STRING and any other value fall to the default branch and
  // return the context as it came.
  switch (options.return_type.value_or(ReturnType::CHUNKS)) {
    case ReturnType::CHUNKS:
      co_return _convert_to_chunks(raw);
    case ReturnType::DICT:
      co_return _postprocess_result(raw).to_json();
    case ReturnType::STRINGS: {
      std::vector<std::string> texts;
      // STRINGS are the chunk contents in section order; entities and relationships are left out.
      for (auto& chunk : _convert_to_chunks(raw)) texts.push_back(std::move(chunk.content));
      co_return texts;
    }
    default:
      if (raw.is_string()) co_return raw.get<std::string>();
      co_return raw;
  }
}

LightRAGRetrievalResult LightRAGRetriever::_postprocess_result(const json& result) const {
  return LightRAGRetrievalResult{
      .chunks = _convert_to_chunks(result), .nodes = _convert_to_nodes(result), .edges = _convert_to_edges(result)};
}

// The chunk section runs to the end of the text or to a repeat of its marker, since no next marker
// is given.
std::vector<vexl_core::Chunk> LightRAGRetriever::_convert_to_chunks(const json& result) const {
  return read_section<vexl_core::Chunk>(
      _logger(), "chunks", result, LightRAGRetrievalSection::DOCUMENT_CHUNKS, std::nullopt, [](const json& record) {
        // A missing content reads as "", while a present non-string fails the section. The id goes
        // through `py_str`, so 7 gives "7" and null gives "None". file_path defaults to "", and
        // source is always "lightrag".
        const json content = get_or(record, "content", "");
        if (!content.is_string()) {
          throw RetrievalTypeError(fmt::format("the chunk content is {}, not a string", content.type_name()));
        }
        return vexl_core::Chunk{
            .id = vexl_model::py_str(get_or(record, "id", "")),
            .content = content.get<std::string>(),
            .metadata = json{{"file_path", get_or(record, "file_path", "")}, {"source", "lightrag"}}};
      });
}

// The entity section ends at the relationships marker; missing keys take id 0 and "" before
// validation.
std::vector<LightRAGNode> LightRAGRetriever::_convert_to_nodes(const json& result) const {
  return read_section<LightRAGNode>(_logger(), "nodes", result, LightRAGRetrievalSection::ENTITIES,
                                    LightRAGRetrievalSection::RELATIONSHIPS, [](const json& record) {
                                      return LightRAGNode::from_json(json{
                                          {"id", get_or(record, "id", 0)},
                                          {"entity", get_or(record, "entity", "")},
                                          {"type", get_or(record, "type", "")},
                                          {"description", get_or(record, "description", "")},
                                          {"created_at", get_or(record, "created_at", "")},
                                          {"file_path", get_or(record, "file_path", "")}});
                                    });
}

// The relationships section ends at the chunk marker, and the record keys entity1 and entity2 fill
// entity_source and entity_target.
std::vector<LightRAGEdge> LightRAGRetriever::_convert_to_edges(const json& result) const {
  return read_section<LightRAGEdge>(_logger(), "edges", result, LightRAGRetrievalSection::RELATIONSHIPS,
                                    LightRAGRetrievalSection::DOCUMENT_CHUNKS, [](const json& record) {
                                      return LightRAGEdge::from_json(json{
                                          {"id", get_or(record, "id", 0)},
                                          {"entity_source", get_or(record, "entity1", "")},
                                          {"entity_target", get_or(record, "entity2", "")},
                                          {"description", get_or(record, "description", "")},
                                          {"created_at", get_or(record, "created_at", "")},
                                          {"file_path", get_or(record, "file_path", "")}});
                                    });
}

}  // namespace vexl_retrieval::retriever::graph_retriever
