/*
 * Tests the two SQL helpers that handle text written by a model. format_sql_query trims white
 * space and peels a lowercase sql fence from the ends of a reply. validate_query parses a single
 * statement for postgres or sqlite. Refusals are examined through refusal and parse_cause, which
 * return the RetrievalValueError and the SqlParseError stored as its cause. Deeply nested queries
 * run in child processes on a 256 KB stack through validate_on_small_stack.
 */
#include "vexl_retrieval/utils/sql_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "vexl_retrieval/exceptions.hpp"
#include "vexl_testing/stack.hpp"

namespace vexl_retrieval::utils {
namespace {

TEST(FormatSqlQuery, CleansModelReplies) {
  struct Case {
    std::string name, reply, expected;
  };
  // The expected values show the rule: white space is trimmed, a leading "```sql" is removed once
  // and only in lower case, a trailing "```" is removed once, and the result is trimmed again. For
  // "```sqlite\nSELECT 1\n```", six characters go and leave "ite\nSELECT 1\n```"; the closing
  // fence then goes, giving "ite\nSELECT 1".
  const Case cases[] = {
      {"tagged fence around statement", "  \n```sql\nSELECT * FROM t;\n```\n  ", "SELECT * FROM t;"},
      {"no fences: only trimmed", "\t SELECT  a ,b -- keep\n FROM t; \r\n", "SELECT  a ,b -- keep\n FROM t;"},
      {"upper-case tag stays", "```SQL\nSELECT 1\n```", "```SQL\nSELECT 1"},
      {"mixed-case tag stays", "```Sql SELECT 1```", "```Sql SELECT 1"},
      {"bare opening fence stays", "```\nSELECT 1\n```", "```\nSELECT 1"},
      {"sqlite tag loses six characters", "```sqlite\nSELECT 1\n```", "ite\nSELECT 1"},
      {"only tagged fence", "```sql", ""},
      {"only three backquotes", "```", ""},
      {"tagged fence then closing fence", "```sql```", ""},
      {"text after closing fence", "```sql\nSELECT 1\n```\nHope this helps.", "SELECT 1\n```\nHope this helps."},
      {"text before opening fence", "Here it is:\n```sql\nSELECT 1\n```", "Here it is:\n```sql\nSELECT 1"},
      {"closing fence followed by white space", "```sql SELECT 1```  \n\n ", "SELECT 1"},
      {"six backquotes lose three", "SELECT 1``````", "SELECT 1```"},
      {"opening tag removed once", "```sql```sql SELECT 1", "```sql SELECT 1"},
      {"empty", "", ""},
      {"only white space", " \t\n\r\v\f", ""},
      {"Unicode white space trimmed",
       "\u3000\u00a0\u2028\u0085\x1c```sql\nSELECT 1\n```\u2029\u202f\u205f\u1680\u2000\u200a\x1f",
       "SELECT 1"},
      {"zero-width space is not white space", "\u200b```sql SELECT 1```\u200b", "\u200b```sql SELECT 1```\u200b"},
      {"byte-order mark is not white space", "\ufeff```sql SELECT 1\n```", "\ufeff```sql SELECT 1"},
      {"inner white space kept", "```sql\nSELECT\u00a0a\n\nFROM t\n```", "SELECT\u00a0a\n\nFROM t"},
  };
  for (const auto& c : cases) {
    // The case name is streamed into the failure message, so a failing row is identified without
    // an index.
    EXPECT_EQ(format_sql_query(c.reply), c.expected) << c.name;
  }
}

// A reply cut inside a character still comes back, every byte kept.
TEST(FormatSqlQuery, KeepsBytesThatAreNotUtf8) {
  struct Case {
    std::string reply, expected;
  };
  // Lone or cut UTF-8 bytes are kept as they are and never taken for white space. In the last case
  // only the ASCII space is trimmed, and the four 0x80 bytes stay.
  const Case cases[] = {
      {"SELECT '\xff'", "SELECT '\xff'"},
      {"  ```sql\nSELECT '\xe2\x82'\n```\u3000", "SELECT '\xe2\x82'"},
      {"\xff```sql SELECT 1```\xff", "\xff```sql SELECT 1```\xff"},
      {"```sql\xa0SELECT 1\xc2```", "\xa0SELECT 1\xc2"},  // a split U+00A0 is not white space
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so the failure message stays readable.
    EXPECT_EQ(format_sql_query(c.reply), c.expected) << testing::PrintToString(c.reply);
  }
}

// One input row for the validation tests: the query text and the dialect name passed with it.
struct Refusal {
  std::string query;
  std::string dialect;
};

// Runs validate_query and returns the error it raised; fails the test when
// it raised none.
RetrievalValueError refusal(const std::string& query, const std::string& dialect) {
  try {
    validate_query(query, dialect);
  } catch (const RetrievalValueError& e) {
    return e;
  }
  // Reached only when validate_query returned normally. The test is marked failed and a
  // default-constructed error is returned, so the calling loop goes on through its other rows.
  ADD_FAILURE() << "accepted: " << query << " (" << dialect << ")";
  return RetrievalValueError();
}

// What the cause of a refusal says, when the cause is a SqlParseError.
struct ParseCause {
  std::string message, dialect;
  std::optional<std::size_t> position;
};

std::optional<ParseCause> parse_cause(const RetrievalValueError& e) {
  // An error without a cause yields nullopt at once, because rethrowing a null exception_ptr is
  // undefined behaviour.
  if (!e.cause()) return std::nullopt;
  try {
    // Rethrowing is how the stored exception's type is inspected. Any cause other than
    // SqlParseError falls into the empty catch and gives nullopt.
    std::rethrow_exception(e.cause());
  } catch (const SqlParseError& cause) {
    return ParseCause{cause.message(), cause.dialect(), cause.position()};
  } catch (...) {
  }
  return std::nullopt;
}

TEST(ValidateQuery, AcceptsOneStatementThatParses) {
  // Unknown tables and functions, a trailing comment and an extra semicolon after the one
  // statement are all accepted here.
  const Refusal accepted[] = {
      {"SELECT 1", "postgres"},
      {"SELECT a, count(*) FROM sales WHERE region = 'EU' GROUP BY a ORDER BY 2 DESC LIMIT 5;", "postgres"},
      {"  SELECT 1; -- trailing comment\n", "postgres"},
      {"SELECT 1;;", "postgres"},
      {"WITH x AS (SELECT 1 AS n) SELECT n FROM x", "postgres"},
      {"SELECT '{not a pattern} 100%'", "postgres"},
      {"INSERT INTO t (a) VALUES (1)", "postgres"},
      {"SELECT 1", "sqlite"},
      {"SELECT a FROM missing_table WHERE b = 1", "sqlite"},  // tables need not exist
      {"SELECT unknown_fn(a) FROM t LIMIT 3;", "sqlite"},
      {"SELECT `x` FROM [t] /* note */ ;", "sqlite"},
      {"SELECT 1; -- done", "sqlite"},
      {"SELECT 1;;", "sqlite"},
  };
  for (const auto& c : accepted) {
    EXPECT_NO_THROW(validate_query(c.query, c.dialect)) << c.query << " (" << c.dialect << ")";
  }
}

// Called without a dialect, validate_query behaves as postgres: a :: cast passes and backquoted
// names fail.
TEST(ValidateQuery, DefaultsToPostgres) {
  EXPECT_NO_THROW(validate_query("SELECT 1::int"));     // a PostgreSQL cast
  EXPECT_THROW(validate_query("SELECT `x` FROM t"), RetrievalValueError);  // SQLite quoting
  EXPECT_NO_THROW(validate_query("SELECT `x` FROM t", "sqlite"));
}

TEST(ValidateQuery, RefusesWithTheQueryVerbatimAndTheParserErrorAsCause) {
  // The rows with braces, percent signs and newlines check that these characters reach the refusal
  // message unchanged.
  const Refusal refused[] = {
      {"SELEC 1", "postgres"},
      {"SELECT * FROM", "postgres"},
      {"SELECT {a} FROM t WHERE x LIKE '%s%' AND", "postgres"},
      {"SELECT {} FROM t WHERE\nname = '{0}' 100% %d", "postgres"},
      {"SELECT 'unterminated", "postgres"},
      {"SELEC 1", "sqlite"},
      {"SELECT * FROM t WHERE", "sqlite"},
      {"SELECT '{x}\n%", "sqlite"},
      // Sound behaviour: nothing to run, or more than the one statement checked.
      {"", "postgres"},
      {"   \n\t", "postgres"},
      {"-- just a comment\n/* and another */", "postgres"},
      {";", "postgres"},
      {"SELECT 1; DROP TABLE users", "postgres"},
      {"SELECT 1; SELECT 2;", "postgres"},
      {"", "sqlite"},
      {" -- note", "sqlite"},
      {"SELECT 1; DROP TABLE users", "sqlite"},
      {"SELECT a FROM missing; SELECT b FROM other", "sqlite"},
      {std::string("SELECT 1\0; DROP TABLE users", 27), "postgres"},
      {std::string("SELECT 1\0; DROP TABLE users", 27), "sqlite"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.query) + " (" + c.dialect + ")");
    const RetrievalValueError e = refusal(c.query, c.dialect);
    EXPECT_EQ(e.message(), "Invalid SQL query generated: " + c.query + ". Fix the SQL syntax and retry.");
    const auto cause = parse_cause(e);
    // ASSERT_TRUE leaves the whole test when the cause is missing, since the lines below
    // dereference the optional.
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->dialect, c.dialect);
    EXPECT_FALSE(cause->message.empty());
  }
}

TEST(ValidateQuery, CauseCarriesTheParserDiagnosis) {
  const auto e = refusal("SELECT * FROM t WHERE ORDER", "postgres");
  const auto cause = parse_cause(e);
  ASSERT_TRUE(cause);
  EXPECT_THAT(cause->message, testing::HasSubstr("syntax error"));
  // Position 22 is the zero-based offset of the offending token. "SELECT * FROM t WHERE " is 22
  // characters long, so it points at ORDER; the sqlite query below also errs at offset 22, on the
  // ")".
  EXPECT_EQ(cause->position, std::optional<std::size_t>(22));
  // The parser's diagnosis stays in the cause, and the user-facing message carries only the query.
  EXPECT_THAT(e.message(), testing::Not(testing::HasSubstr("syntax error")));

  const auto s = refusal("SELECT 1 FROM t WHERE )", "sqlite");
  ASSERT_TRUE(parse_cause(s));
  EXPECT_THAT(parse_cause(s)->message, testing::HasSubstr("syntax error"));
  EXPECT_EQ(parse_cause(s)->position, std::optional<std::size_t>(22));
}

TEST(ValidateQuery, BytesThatAreNotUtf8PassOrGiveTheParseFailure) {
  const Refusal cases[] = {
      {"SELECT '\xff'", "postgres"}, {"SELECT \xff FROM t", "postgres"}, {"SELECT 1 -- \xe2\x82", "postgres"},
      {"SELEC '\xff'", "postgres"},  {"SELECT '\xff'", "sqlite"},        {"SELEC '\xff'", "sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query) + " (" + c.dialect + ")");
    // Passing and refusing are both fine, as long as every refusal carries a SqlParseError cause.
    // Any other std::exception counts as a failure.
    try {
      validate_query(c.query, c.dialect);
    } catch (const RetrievalValueError& e) {
      EXPECT_TRUE(parse_cause(e));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "foreign error: " << e.what();
    }
  }
}

// Builds head, then unit repeated count times, then tail; repeated("SELECT ", "(", 3, "1") gives
// "SELECT (((1". Reserving the full size first avoids regrowth in the million-unit cases.
std::string repeated(std::string_view head, std::string_view unit, std::size_t count, std::string_view tail = "") {
  std::string text(head);
  text.reserve(head.size() + unit.size() * count + tail.size());
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text += tail;
}

// Checks `query` on a 256 KB stack and ends the process: 0 when it passed or
// was refused as a parse failure, 1 for any other error.
[[noreturn]] void validate_on_small_stack(const std::string& query, const std::string& dialect) {
  int code = 0;
  // code is captured by reference and set inside the lambda that runs on the small stack. It stays
  // 0 only for a pass or for a refusal with a parse cause.
  vexl_testing::run_on_stack(256 * 1024, [&] {
    try {
      validate_query(query, dialect);
    } catch (const RetrievalValueError& e) {
      if (!parse_cause(e)) code = 1;
    } catch (...) {
      code = 1;
    }
  });
  // std::exit hands the code to EXPECT_EXIT in the parent process.
  std::exit(code);
}

// A model can write SQL nested as deep as it likes. Each check runs in a child
// process, so a stack overflow fails the test instead of ending the run.
TEST(ValidateQueryDeathTest, DeepQueriesNeverExhaustASmallStack) {
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // current process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name, query;
  };
  // Counts are one short of the names because the head already holds the first term: "SELECT 1"
  // plus 999,999 copies of "+1" makes a million terms.
  const Case cases[] = {
      {"a million terms", repeated("SELECT 1", "+1", 999'999)},
      {"a hundred thousand conditions", repeated("SELECT 1 FROM t WHERE a = 1", " OR a = 1", 99'999)},
      {"a million parentheses", repeated("SELECT ", "(", 1'000'000, "1") + std::string(1'000'000, ')')},
      {"a thousand ranges", repeated("SELECT 1", " BETWEEN 1 AND 2", 999)},
      {"five hundred unions", repeated("SELECT 1", " UNION SELECT 1", 499)},
      {"a thousand nested calls", repeated("SELECT ", "coalesce(", 1000, "1") + repeated("", ", 1)", 1000)},
  };
  for (const auto& c : cases) {
    for (const std::string dialect : {"postgres", "sqlite"}) {
      SCOPED_TRACE(c.name + " (" + dialect + ")");
      // Exit code 0 is required whether the parser accepts or refuses. A crash from stack
      // exhaustion gives a different status and fails the test.
      EXPECT_EXIT(validate_on_small_stack(c.query, dialect), testing::ExitedWithCode(0), "");
    }
  }
}

TEST(ValidateQuery, RefusesUnknownDialectsNamingTheSupportedOnes) {
  // "Postgres" differs from a supported name only in case and is refused, so the match is case
  // sensitive. The empty name is refused too.
  for (const std::string dialect : {"mysql", "Postgres", "", "bigquery"}) {
    try {
      validate_query("SELECT 1", dialect);
      ADD_FAILURE() << dialect;
    } catch (const RetrievalValueError& e) {
      EXPECT_EQ(e.message(), "The SQL dialect '" + dialect +
                                 "' is not supported. Use \"postgres\" or \"sqlite\" and retry.");
      // Unlike parse failures, an unsupported dialect carries no cause.
      EXPECT_FALSE(e.cause());
    }
  }
}

}  // namespace
}  // namespace vexl_retrieval::utils
