#pragma once
// Clean-up and checking of Cypher that a language model wrote.
//
// `clean_cypher_query` makes a generated query runnable: backticks go (a code
// fence among them), every whitespace run becomes one space (a line feed
// that ends a `//` comment stays a line feed), a leading "cypher" tag goes,
// the keywords MATCH, RETURN, COUNT, DISTINCT and AS are upper-cased, a
// one-key map with a double-quoted value loses the spaces around its key and
// gets one after the colon, and the ends are trimmed.
//
// Text inside string literals ('...' and "..." with backslash escapes; an
// unterminated one runs to the end) and comments (// and /* */) of the
// given query is never changed; a backtick-quoted name is plain text. A
// keyword in a name position keeps its case: directly after ".", ":" or "$"
// (a property, label, type or parameter), or as a map key.
//
// `clean_read_only_cypher_query` is the clean-up followed by a check that
// the query only reads: generated queries run with the least rights.

#include <string>
#include <string_view>

namespace vexl_retrieval::retriever::graph_retriever {

// The cleaned query. Raises `RetrievalTypeError` for text that is not valid
// UTF-8 and passes on `vexl_text::RegexError` (a runaway match); both are
// logged on "vexl_retrieval.retriever.graph_retriever.util" with the
// query's length (its text only at debug level).
std::string clean_cypher_query(std::string_view query);

// The cleaned query, or `RetrievalValueError` naming the first clause word
// that writes or runs a procedure: CREATE, MERGE, DELETE, DETACH, SET,
// REMOVE, DROP, FOREACH, LOAD, CALL, ALTER, GRANT, DENY or REVOKE (whole
// words, in any case, outside literals, comments and name positions).
std::string clean_read_only_cypher_query(std::string_view query);

}  // namespace vexl_retrieval::retriever::graph_retriever
