/*
 * Exercises the Cypher clean-up and the read-only check with table-driven cases and with the
 * queries of an openCypher TCK corpus. Clean-up cases compare `clean_cypher_query` against exact
 * expected strings. A passing read-only case must return exactly what `clean_cypher_query`
 * returns, so the check adds no change of its own. A refused case must raise `RetrievalValueError`
 * whose whole message names the refused word. The corpus test finds feature files through
 * `tck_dir`, pulls their queries out with `tested_queries`, and checks literals with
 * `split_literals`, a separate scanner that shares no code with the clean-up.
 */
#include "vexl_retrieval/retriever/graph_retriever/util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vexl_core/logging.hpp"
#include "vexl_retrieval/exceptions.hpp"
#include "vexl_text/errors.hpp"

namespace vexl_retrieval::retriever::graph_retriever {
namespace {

// One clean-up case: the raw generated text and the exact string the clean-up must return for it.
struct Row {
  std::string input;
  std::string expected;
};

// The input is streamed into each failure message, so a failing row in a long table is named by
// its own text.
void expect_cleaned(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(clean_cypher_query(row.input), row.expected) << row.input;
}

// The rows cover several cases. Fences of three or four backticks with a language tag are removed,
// including CRLF inside them. The "cypher" tag goes only when it is the very first text: a leading
// space keeps it, and only one copy goes. Only the five listed keywords are upper-cased. The map
// rule applies only to a double-quoted value, and with two keys only the first gains the space.
// Whitespace-only input, non-ASCII whitespace included, trims to empty.
TEST(CleanCypherQuery, NormalisesGeneratedQueries) {
  expect_cleaned({
      {"```cypher\nmatch (n) return n\n```", "MATCH (n) RETURN n"},
      {"````neo4j  \r\nmatch (n) return n\r\n````", "MATCH (n) RETURN n"},
      {"```\nmatch (n) return n```", "MATCH (n) RETURN n"},
      {"cypher MATCH (n) RETURN n", "MATCH (n) RETURN n"},
      {"CYPHER", ""},
      {"cypherMATCH (n)", "MATCH (n)"},
      {" cypher MATCH (n) RETURN n", "cypher MATCH (n) RETURN n"},  // the tag is no longer first
      {"cyphercypher MATCH (n)", "cypher MATCH (n)"},
      {"match (n) where n.age > 1 return distinct n.name as name",
       "MATCH (n) where n.age > 1 RETURN DISTINCT n.name AS name"},
      {"Match (n) With n Order By n.x Limit 1 Return Count(n)", "MATCH (n) With n Order By n.x Limit 1 RETURN COUNT(n)"},
      {"match (alias) where alias.has matches 'x' return alias", "MATCH (alias) where alias.has matches 'x' RETURN alias"},
      {"MATCH (n { name : \"Oslo\" }) RETURN n", "MATCH (n {name: \"Oslo\"}) RETURN n"},
      {"MATCH (n { name : 'Oslo' }) RETURN n", "MATCH (n { name : 'Oslo' }) RETURN n"},
      {"MATCH (n { name : Oslo }) RETURN n", "MATCH (n { name : Oslo }) RETURN n"},
      {"MATCH (n {a:\"x\",b:\"y\"}) RETURN n", "MATCH (n {a: \"x\",b:\"y\"}) RETURN n"},
      {"MATCH (n)\n\tRETURN n", "MATCH (n) RETURN n"},
      {"", ""},
      {" \n\t\u00a0\u2003", ""},
  });
}

// Each row checks that a literal, comment or backtick name survives byte for byte while the
// keywords around it change. Escaped quotes inside literals and doubled backticks inside names do
// not end them. CR, LF and CRLF ending a `//` comment all become one line feed. A line separator
// does not end the comment, so the `return` after it stays lower-case.
TEST(CleanCypherQuery, LeavesLiteralsCommentsAndNamesAlone) {
  expect_cleaned({
      {"match (n {name: 'Ann   Lee'}) return n", "MATCH (n {name: 'Ann   Lee'}) RETURN n"},
      {"```cypher\nmatch (n {name: 'Ann   Lee'})\nreturn n\n```", "MATCH (n {name: 'Ann   Lee'}) RETURN n"},
      {"match (n:`My  Label`) return n.`it's`, 'a  b'", "MATCH (n:`My  Label`) RETURN n.`it's`, 'a  b'"},
      {"RETURN n.`first  name`", "RETURN n.`first  name`"},
      {"RETURN n.x AS `count`, n.`match` as `as`", "RETURN n.x AS `count`, n.`match` AS `as`"},
      {"match (`a``b`)\nreturn ``", "MATCH (`a``b`) RETURN ``"},
      {"```cypher\nmatch (n) return n.`x  y`\n```", "MATCH (n) RETURN n.`x  y`"},
      {"return `open  name  ", "RETURN `open  name  "},
      {"return \"match  as\"", "RETURN \"match  as\""},
      {"return 'a `quoted` name'", "RETURN 'a `quoted` name'"},
      {"return 'it\\'s  match', \"say \\\"as\\\"  \"", "RETURN 'it\\'s  match', \"say \\\"as\\\"  \""},
      {"return 'open  match  ", "RETURN 'open  match  "},  // unterminated: runs to the end
      {"match (n:Match)-[:COUNT]->(m) where n.count > $distinct return n.as",
       "MATCH (n:Match)-[:COUNT]->(m) where n.count > $distinct RETURN n.as"},
      {"return {count: 1, as : 2}, count(*)", "RETURN {count: 1, as : 2}, COUNT(*)"},
      {"return '{ name : \"x\" }'", "RETURN '{ name : \"x\" }'"},
      {"match (n { name : \"a\\\"}\" }) return n", "MATCH (n { name : \"a\\\"}\" }) RETURN n"},
      {"match (n) // find it's\nreturn n", "MATCH (n) // find it's\nRETURN n"},
      {"match (n) // find it's\rreturn n", "MATCH (n) // find it's\nRETURN n"},
      {"match (n) // find it's\r\n  return n", "MATCH (n) // find it's\nRETURN n"},
      {"match (n) // a line separator\u2028return n", "MATCH (n) // a line separator\u2028return n"},
      {"match /* it's  here */ return n", "MATCH /* it's  here */ RETURN n"},
  });
}

TEST(CleanCypherQuery, TextThatIsNotUtf8IsATypeErrorLoggedWithoutTheText) {
  vexl_core::LogCapture capture;
  try {
    // The lone high byte inside the literal makes the text invalid UTF-8. The query is 32 bytes
    // long, which is the size the log message must report.
    clean_cypher_query("MATCH (n {name: 'Zo\xeb'}) RETURN n");
    FAIL() << "no error";
  } catch (const RetrievalTypeError& error) {
    EXPECT_EQ(error.message(), "The Cypher query is invalid. Fix the query syntax and retry.");
    ASSERT_TRUE(error.cause());
    // The type error carries the Unicode error as its cause, so the encoding failure stays visible
    // behind the general message.
    EXPECT_THROW(std::rethrow_exception(error.cause()), vexl_text::UnicodeError);
  }
  const auto errors = capture.records(vexl_core::LogLevel::error);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].logger, "vexl_retrieval.retriever.graph_retriever.util");
  EXPECT_THAT(errors[0].message, testing::StartsWith("Invalid Cypher input query: 32 bytes\nError: "));
  // The log gives only the length; the absence of "MATCH" shows the query text itself was not
  // written at error level.
  EXPECT_THAT(errors[0].message, testing::Not(testing::HasSubstr("MATCH")));
}

// Each case pairs a query with the word the error must name; an empty word means the query must
// pass.
TEST(ReadOnlyCypherQuery, RefusesClauseWordsThatWrite) {
  struct Case {
    std::string query;
    std::string refused;  // empty: passes
  };
  // Write words pass when they are inside literals, property names, labels, map keys, parameters,
  // comments or backtick names. The error names the offending word upper-cased, as with "create"
  // giving "CREATE", while a backtick name keeps its backticks. `OPTIONAL CALL` of a listed
  // procedure passes. A CALL subquery, an unlisted procedure or a listed name with an extra
  // segment is refused as CALL. A comment ended by CR, CRLF or LF then CR exposes the next clause.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n", ""},
      {"match (n) where n.name = 'create' or n.x = \"DELETE\" return n", ""},
      {"MATCH (n:Set)-[:MERGE]->(m) RETURN n.delete, {remove: 1}, $call, n.created", ""},
      {"MATCH (n) RETURN n // then delete it\n", ""},
      {"MATCH (n) DETACH DELETE n", "DETACH"},
      {"create (n)", "CREATE"},
      {"MATCH (n) SET n.x = 1", "SET"},
      {"MATCH (n) REMOVE n:Label", "REMOVE"},
      {"MERGE (n:A)", "MERGE"},
      {"CALL db.labels()", ""},
      {"CALL db.labels", ""},
      {"CALL db.index.vector.queryNodes('chunks', 5, $embedding) YIELD node, score RETURN node.text AS text, score", ""},
      {"OPTIONAL CALL db.`propertyKeys`() YIELD propertyKey RETURN propertyKey", ""},
      {"MATCH (n) RETURN n.name AS `create`", ""},
      {"MATCH (`set`) RETURN `set`.name", ""},
      {"OPTIONAL MATCH (n)-[r:KNOWS*1..3]->(m:!Person) WHERE n.name STARTS WITH 'a' AND NOT m.x IS NULL "
       "RETURN DISTINCT n ORDER BY n.name DESC SKIP 1 LIMIT 5",
       ""},
      {"MATCH (n) WITH * RETURN CASE WHEN n.x > 1 THEN 'a' ELSE 'b' END AS y, count(*) AS c, -n.x * 2", ""},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE m.x = 1 } RETURN n {.name, k: [x IN range(1, 3) | x * 2]}",
       ""},
      {"UNWIND $ids AS id MATCH (n {id: id}) RETURN n UNION ALL MATCH (m) RETURN m AS n;", ""},
      {"MATCH (n) RETURN n // a line separator\u2028DETACH DELETE n", ""},  // no line break to Cypher: all comment
      {"MATCH (n) RETURN n // note\rDETACH DELETE n", "DETACH"},
      {"MATCH (n) RETURN n // note\r\nDETACH DELETE n", "DETACH"},
      {"MATCH (n) RETURN n // note\n\rDETACH DELETE n", "DETACH"},
      {"INSERT (n:Person {name: 'x'})", "INSERT"},
      {"TERMINATE TRANSACTIONS 'tx-1'", "TERMINATE"},
      {"STOP DATABASE neo4j", "STOP"},
      {"MATCH (n) RETURN n UNION CREATE (m) RETURN m", "CREATE"},
      {"CALL apoc.create.node(['L'], {}) YIELD node RETURN node", "CALL"},
      {"CALL db.labels.extra()", "CALL"},
      {"MATCH ((a)-->(b))+ CREATE (c)", "CREATE"},
      {"MATCH (n) WHERE COUNT { CREATE (m) } > 0 RETURN n", "CREATE"},
      {"MATCH (n) RETURN n ORDER n.x", "ORDER"},
      {"MATCH (n) FINISH", "FINISH"},
      {"USE system MATCH (n) RETURN n", "USE"},
      {"`MATCH` (n) RETURN n", "`MATCH`"},
      {"MATCH (n) WITH n CALL { RETURN 1 AS one } RETURN n", "CALL"},
      {"load csv from 'file:///x' as row return row", "LOAD"},
      {"MATCH p = (n) FOREACH (x IN nodes(p) | SET x.seen = true)", "FOREACH"},
      {"DROP INDEX i", "DROP"},
      {"MATCH (n) /* it's harmless */ DETACH DELETE n", "DETACH"},
      {"```cypher\nmatch (n)\ndelete n\n```", "DELETE"},
      {"GRANT ALL ON GRAPH * TO x", "GRANT"},
  };
  for (const auto& c : cases) {
    if (c.refused.empty()) {
      EXPECT_EQ(clean_read_only_cypher_query(c.query), clean_cypher_query(c.query)) << c.query;
      continue;
    }
    // `ADD_FAILURE` rather than `FAIL` keeps the loop going, so every failing case is reported in
    // one run.
    try {
      clean_read_only_cypher_query(c.query);
      ADD_FAILURE() << "passed: " << c.query;
    } catch (const RetrievalValueError& error) {
      // The message is compared whole, so both the refused word and the hint text must match.
      EXPECT_EQ(error.message(), "The Cypher query is not read-only: it uses " + c.refused +
                                     ". Pass a query that only reads, or a validator that allows writes, and retry.")
          << c.query;
    }
  }
}

// Asserts a refusal naming `refused`, using the default procedure list and optional extra refused
// functions. Any other exception type escapes the catch and fails the test.
void expect_refused(const std::string& query, const std::string& refused,
                    std::span<const std::string> more_refused_functions = {}) {
  try {
    clean_read_only_cypher_query(query, read_only_procedures(), more_refused_functions);
    ADD_FAILURE() << "passed: " << query;
  } catch (const RetrievalValueError& error) {
    EXPECT_EQ(error.message(), "The Cypher query is not read-only: it uses " + refused +
                                   ". Pass a query that only reads, or a validator that allows writes, and retry.")
        << query;
  }
}

// Only letters, digits and connectors make up a name: any other code point
// ends the word before it, so the clause after it is seen.
TEST(ReadOnlyCypherQuery, SeparatorsThatAreNoPartOfANameEndIt) {
  for (const std::string separator : {"\u180E", "\u200B", "\uFEFF", "\u200C", "\u200D", "\u2060", "\u00AD",
                                      "\u2062", "\U000E0020", "\u2022"}) {
    // Each separator is spliced directly before a write clause; if it counted as part of a name,
    // the write word would be swallowed into the name before it and the query would pass.
    expect_refused("MATCH (n) WHERE n.x = n.y" + separator + "CREATE (m) RETURN 1", "CREATE");
    expect_refused("MATCH (n) RETURN n" + separator + "DETACH DELETE n", "DETACH");
  }
  // Letters, digits, combining marks and connectors of any script stay in the name.
  for (const std::string query : {"MATCH (n) WHERE n.x = n.y\u00e9CREATE RETURN 1",
                                  "MATCH (n:\u0421\u0442\u0430\u0442\u044c\u044f) RETURN n.\u540d\u524d",
                                  "MATCH (n) RETURN n.cafe\u0301, n.x\u0663, n.a\u203Fb, \u2160x.y"}) {
    // In the first query a letter is glued to CREATE, so the whole run is one name and no CREATE
    // clause is seen. The other queries must likewise pass unchanged.
    EXPECT_EQ(clean_read_only_cypher_query(query), clean_cypher_query(query)) << query;
  }
  // Cypher's own dashes and arrow heads outside ASCII are symbols.
  expect_refused("MATCH (a)\u2212[:R]\u2192(b) CREATE (c)", "CREATE");
  // Non-ASCII dashes and arrow heads must be read as pattern symbols, not as parts of a name, so
  // this reading query passes.
  EXPECT_NO_THROW(clean_read_only_cypher_query("MATCH (a)\u2010[:R]\u2010\u27e9(b) RETURN a"));
}

TEST(ReadOnlyCypherQuery, RefusesFunctionsThatRunQueryTextOrReachOutside) {
  // A refused name is reported with its case kept and its backtick parts joined. Comments,
  // whitespace and separators between the parts do not hide the name.
  for (const auto& [query, refused] : std::vector<std::pair<std::string, std::string>>{
           {"RETURN apoc.cypher.runFirstColumnSingle('MATCH (n) DETACH DELETE n RETURN 1', {})",
            "apoc.cypher.runFirstColumnSingle"},
           {"MATCH (n) WHERE apoc.cypher.runFirstColumnMany('CREATE (m) RETURN m', {}) <> [] RETURN n",
            "apoc.cypher.runFirstColumnMany"},
           {"RETURN APOC.Cypher.RunFirstColumn('CREATE (m)', {}, false)", "APOC.Cypher.RunFirstColumn"},
           {"RETURN `apoc`.`cypher`.runFirstColumnSingle('CREATE (m)', {})", "apoc.cypher.runFirstColumnSingle"},
           {"RETURN `apoc.cypher`.runFirstColumnSingle('CREATE (m)', {})", "apoc.cypher.runFirstColumnSingle"},
           {"RETURN apoc /* x */ . cypher\n.runFirstColumnSingle ('CREATE (m)', {})",
            "apoc.cypher.runFirstColumnSingle"},
           {"RETURN apoc\u180E.cypher.runFirstColumnSingle('CREATE (m)', {})", "apoc.cypher.runFirstColumnSingle"},
           {"RETURN apoc.\u017fTATIC.get('jdbc.url')", "apoc.\u017fTATIC.get"},  // Java's equalsIgnoreCase
           {"WITH apoc.load.jsonParams('http://10.0.0.1/', {}, null) AS x RETURN x", "apoc.load.jsonParams"},
           {"RETURN [x IN [1] | apoc.import.x(x)]", "apoc.import.x"},
           {"RETURN apoc.export.csv.data([], [], null, {})", "apoc.export.csv.data"},
           {"RETURN apoc.periodic.iterate('a', 'b', {})", "apoc.periodic.iterate"},
           {"RETURN apoc.do.when(true, 'CREATE (m)', '')", "apoc.do.when"},
           {"RETURN apoc.bolt.load('bolt://x', 'RETURN 1')", "apoc.bolt.load"},
       }) {
    expect_refused(query, refused);
  }
  // Built-in functions, other namespaces, properties and the procedures the
  // caller allows stay.
  for (const std::string query : {
           "MATCH (n) RETURN toLower(n.name), count(*), datetime.truncate('day', n.at), apoc.text.join(['a'], ',')",
           "MATCH (n) RETURN apoc.cypher, n.apoc.cypher, 'apoc.cypher.run(1)', n.`apoc.cypher.run`",
           "MATCH (n) RETURN n // apoc.cypher.runFirstColumnSingle('x', {})",
           "MATCH (n {cypher: 1}) RETURN apoc.cypherx.run(1), apoc.loader.x(2)",
       }) {
    // Only calls count. A bare namespace, a property chain, a mention in a string or comment, and
    // namespaces that merely start like a refused one (`apoc.cypherx`, `apoc.loader`) all pass.
    EXPECT_EQ(clean_read_only_cypher_query(query), clean_cypher_query(query)) << query;
  }
  const std::vector<std::string> procedures = {"apoc.load.json"};
  // A procedure on the caller's list may be CALLed even though functions in its namespace are
  // refused, because procedure calls and function calls are checked apart.
  EXPECT_NO_THROW(clean_read_only_cypher_query("CALL apoc.load.json('x') YIELD value RETURN value", procedures));
}

TEST(ReadOnlyCypherQuery, RefusesTheFunctionsTheCallerAdds) {
  // A ".*" entry refuses every function at any depth below its namespace; a plain entry refuses
  // one function. Case is ignored on both sides: "GDS.Graph.*" catches "gds.graph.exists".
  const std::vector<std::string> more = {"custom.*", "apoc.text.join", "GDS.Graph.*"};
  expect_refused("RETURN custom.answer(1)", "custom.answer", more);
  expect_refused("RETURN custom.deep.answer(1)", "custom.deep.answer", more);
  expect_refused("RETURN apoc.text.JOIN(['a'], ',')", "apoc.text.JOIN", more);
  expect_refused("RETURN gds.graph.exists('g')", "gds.graph.exists", more);
  // Adding entries keeps the built-in refused families in force.
  expect_refused("RETURN apoc.cypher.runFirstColumnSingle('x', {})", "apoc.cypher.runFirstColumnSingle", more);
  for (const std::string query :
       {"RETURN custom(1), customs.answer(1), apoc.text.joinAll(['a'])", "RETURN gds.graph(1)"}) {
    // Matching is by whole name parts, not prefix: `custom(1)`, `customs.answer`, `joinAll` and
    // the namespace `gds.graph` itself called as a function all pass.
    EXPECT_EQ(clean_read_only_cypher_query(query, read_only_procedures(), more), clean_cypher_query(query)) << query;
  }
}

TEST(ReadOnlyCypherQuery, CallsOnlyTheProceduresTheCallerNames) {
  const std::vector<std::string> own = {"apoc.meta.schema"};
  // The caller's list replaces the default one rather than adding to it: with `own`, db.labels is
  // refused, and without it apoc.meta.schema is. "call" keeps its case because the clean-up
  // upper-cases only five keywords.
  EXPECT_EQ(clean_read_only_cypher_query("call apoc.meta.schema() YIELD value return value", own),
            "call apoc.meta.schema() YIELD value RETURN value");
  EXPECT_THROW(clean_read_only_cypher_query("CALL db.labels()", own), RetrievalValueError);
  EXPECT_THROW(clean_read_only_cypher_query("CALL apoc.meta.schema()"), RetrievalValueError);
}

// ---- the openCypher TCK corpus

std::filesystem::path tck_dir() {
  // Without VEXL_SOURCE_DIR the path is resolved from the working directory.
  const char* root = std::getenv("VEXL_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / ".." / "shared" / "testdata" / "cypher" / "tck" / "features";
}

struct TckQuery {
  std::string text;
  bool valid = true;  // false: a template of an outline, or a query the scenario expects a syntax error of
};

// The queries of the "When executing query:" blocks of one feature file,
// with their common indentation removed.
std::vector<TckQuery> tested_queries(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<TckQuery> queries;
  bool outline = false;
  std::string line;
  bool wanted = false, inside = false;
  std::vector<std::string> block;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // one file has CRLF line ends
    const auto first = line.find_first_not_of(' ');
    const std::string trimmed = first == std::string::npos ? "" : line.substr(first);
    // Outline scenarios hold placeholders, so their queries are marked invalid.
    if (!inside && trimmed.starts_with("Scenario")) {
      outline = trimmed.starts_with("Scenario Outline");
    } else if (!inside && trimmed.starts_with("Then ") && !queries.empty() &&
               trimmed.find("SyntaxError") != std::string::npos) {
      queries.back().valid = false;
    }
    // Only the docstring right after this step is kept. Other docstrings, such as expected
    // results, are skipped but still toggle `inside`.
    if (!inside && trimmed == "When executing query:") {
      wanted = true;
    } else if (trimmed == "\"\"\"") {
      if (inside && wanted) {
        // The indent is the smallest count of leading spaces over non-blank lines. For example,
        // lines indented 6 and 8 become 0 and 2. `min` with the line size keeps short blank lines
        // in range.
        std::size_t indent = std::string::npos;
        for (const auto& l : block) {
          if (l.find_first_not_of(' ') != std::string::npos) indent = std::min(indent, l.find_first_not_of(' '));
        }
        std::string query;
        for (const auto& l : block) query += (query.empty() ? "" : "\n") + l.substr(std::min(indent, l.size()));
        queries.push_back({query, !outline});
        wanted = false;
      }
      // Every triple quote flips the state, so opening and closing markers pair up whether or not
      // the block is wanted.
      inside = !inside;
      block.clear();
    } else if (inside) {
      block.push_back(line);
    }
  }
  return queries;
}

// The test's own view of string literals and backtick names, written apart
// from the clean-up (std::regex recurses per character and the corpus holds
// 10,000-character literals): the literals and names in order, and the text
// with each replaced by "<>".
std::pair<std::vector<std::string>, std::string> split_literals(const std::string& query) {
  std::vector<std::string> found;
  std::string code;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char quote = query[i];
    if (quote != '\'' && quote != '"' && quote != '`') {
      code += quote;
      continue;
    }
    std::size_t j = i + 1;
    while (j < query.size() && query[j] != quote) j += quote != '`' && query[j] == '\\' ? 2 : 1;
    // The piece keeps both quotes. For example, in "a 'b' c", `found` gets "'b'" and `code`
    // becomes "a <> c".
    found.push_back(query.substr(i, std::min(j + 1, query.size()) - i));
    code += "<>";
    // `i` lands on the closing quote, and the loop's increment steps past it.
    i = std::min(j, query.size());
  }
  return {found, code};
}

TEST(CleanCypherQueryCorpus, TckQueriesKeepTheirLiteralsAndReadOnlyOnesPass) {
  const auto dir = tck_dir();
  if (!std::filesystem::exists(dir)) {
    // In CI a missing corpus fails the test; elsewhere the test is skipped.
    if (std::getenv("CI")) FAIL() << "missing test data: " << dir;
    GTEST_SKIP() << "missing test data: " << dir;
  }
  // Feature files sit in directories named after a clause; queries under these directories write.
  const std::vector<std::string> writing = {"create", "delete", "set", "remove", "merge", "call"};
  int read_passed = 0, read_total = 0, writes_refused = 0, writes_total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".feature") continue;
    const std::string clause = entry.path().parent_path().filename().string();
    const bool writes = std::find(writing.begin(), writing.end(), clause) != writing.end();
    for (const auto& [query, valid] : tested_queries(entry.path())) {
      const std::string cleaned = clean_cypher_query(query);
      const auto [cleaned_literals, code] = split_literals(cleaned);
      // The cleaned literals must equal the raw ones in order. No backtick or double space may
      // remain outside them, and cleaning twice must change nothing.
      EXPECT_EQ(cleaned_literals, split_literals(query).first) << query;
      EXPECT_EQ(code.find('`'), std::string::npos) << query;
      EXPECT_EQ(code.find("  "), std::string::npos) << query;
      EXPECT_EQ(clean_cypher_query(cleaned), cleaned) << query;
      bool refused = false;
      try {
        clean_read_only_cypher_query(query);
      } catch (const RetrievalValueError&) {
        refused = true;
      }
      (writes ? writes_total : read_total) += 1;
      if (writes) {
        writes_refused += refused;
        EXPECT_TRUE(refused) << query;
      } else if (valid) {  // what a server would not run may go either way
        read_passed += !refused;
        EXPECT_FALSE(refused) << query;
      }
    }
  }
  // The counts pin the corpus size, so a changed or partly read corpus is noticed.
  EXPECT_EQ(read_total, 59);
  EXPECT_EQ(writes_total, 41);
  // The pass counts are recorded as test properties for reports.
  RecordProperty("reads_passed", read_passed);
  RecordProperty("writes_refused", writes_refused);
}

}  // namespace
}  // namespace vexl_retrieval::retriever::graph_retriever
