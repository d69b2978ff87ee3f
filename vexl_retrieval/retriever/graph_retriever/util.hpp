#pragma once
// Clean-up and checking of Cypher that a language model wrote.
//
// `clean_cypher_query` makes a generated query runnable: code fences (runs of
// three or more backticks) go with the language tag after one, every
// whitespace run becomes one space (a line break that ends a `//` comment
// stays a line feed), a leading "cypher" tag goes, the keywords MATCH,
// RETURN, COUNT, DISTINCT and AS are upper-cased, a one-key map with a
// double-quoted value loses the spaces around its key and gets one after the
// colon, and the ends are trimmed.
//
// Text inside string literals ('...' and "..." with backslash escapes; an
// unterminated one runs to the end), comments (// to a carriage return or
// line feed, and /* */) and backtick-quoted names of the given query is never
// changed. A keyword in a name position keeps its case: directly after ".",
// ":" or "$" (a property, label, type or parameter), or as a map key.
//
// `clean_read_only_cypher_query` is the clean-up followed by a check that
// the query only reads: generated queries run with the least rights.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexl_retrieval::retriever::graph_retriever {

// The cleaned query. Raises `RetrievalTypeError` for text that is not valid
// UTF-8 and passes on `vexl_text::RegexError` (a runaway match); both are
// logged on "vexl_retrieval.retriever.graph_retriever.util" with the
// query's length (its text only at debug level).
std::string clean_cypher_query(std::string_view query);

// The procedures a read-only query may CALL unless the caller names its
// own: vector and fulltext index searches and the schema listings.
const std::vector<std::string>& read_only_procedures();

// The function families a read-only query may never call, because their
// functions run query text or reach outside the database: "apoc.cypher.*",
// "apoc.load.*", "apoc.import.*", "apoc.export.*", "apoc.periodic.*",
// "apoc.do.*", "apoc.bolt.*" and "apoc.static.*" (server settings).
const std::vector<std::string>& refused_cypher_functions();

// The cleaned query, or `RetrievalValueError` naming the first word that is
// not part of a reading query. Every clause must be MATCH, OPTIONAL MATCH,
// WHERE, WITH, UNWIND, RETURN, ORDER BY, SKIP, LIMIT, UNION or a CALL of one
// of `procedures` (exact names, with YIELD); words are read as tokens of the
// cleaned text, so a keyword inside a literal, comment or backtick name is
// none. A name is made of letters, digits, combining marks and connectors
// (such as "_"); any other code point ends it, as it ends a name for the
// server.
//
// Calls of functions of `refused_cypher_functions()` and of
// `more_refused_functions` are refused too, wherever they stand. An entry
// is a function's full name ("apoc.text.join") or a namespace followed by
// ".*" ("custom.*", every function beneath it); names compare as Java's
// equalsIgnoreCase does, and a name written in backtick parts counts as the
// same name. Built-in and other functions stay allowed.
std::string clean_read_only_cypher_query(std::string_view query,
                                         std::span<const std::string> procedures = read_only_procedures(),
                                         std::span<const std::string> more_refused_functions = {});

}  // namespace vexl_retrieval::retriever::graph_retriever
