/*
 * Table-driven checks that py_repr, is_falsy, py_str, py_equal and py_compare match Python's
 * output. They cover float layout thresholds, string quoting and escaping, exact integer-float
 * comparison near 2**53, 2**63 and 2**64, and NaN. Each equality and ordering row runs in both
 * argument orders, so every row also checks symmetry.
 */
#include "vexl_model/pyvalue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexl_model {
namespace {

using Json = nlohmann::ordered_json;

TEST(PyRepr, PrintsValuesAsPythonDoes) {
  struct Case {
    Json value;
    std::string repr;
  };
  // The rows around 0.0001/1e-05 and 1e15/1e16 sit on either side of py_float_repr's switch to
  // exponent form. The string rows cover each quoting choice, ASCII escapes, kept and escaped
  // non-ASCII, and a byte that is not UTF-8.
  const Case cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345e100, "1.2345e+100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {"text", "'text'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnew\nret\r", "'tab\\tnew\\nret\\r'"},
      {std::string("nul\x01\x7f", 5), "'nul\\x01\\x7f'"},
      {"caf\xc3\xa9 \xe2\x82\xac", "'caf\xc3\xa9 \xe2\x82\xac'"},       // printable kept
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},                                  // U+00A0 is a separator
      {"zw\xe2\x80\x8bsp", "'zw\\u200bsp'"},                            // U+200B is a format char
      {"bad\xff", "'bad\\xff'"},                                        // not UTF-8
      {Json::array({1, "a", nullptr, 2.0}), "[1, 'a', None, 2.0]"},
      {Json::array(), "[]"},
      {Json{{"b", 1}, {"a", Json::array({true})}}, "{'b': 1, 'a': [True]}"},
      {Json::object(), "{}"},
  };
  // The JSON dump is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.repr) << c.value.dump();
}

TEST(IsFalsy, FollowsPythonsTruthTest) {
  // -0.0 and unsigned 0 exercise the zero test for floats and for unsigned values.
  for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(-0.0), Json(0U), Json(""),
                            Json::array(), Json::object()}) {
    EXPECT_TRUE(is_falsy(falsy)) << falsy.dump();
  }
  // An object whose only key is empty is still truthy, because it has one member.
  for (const Json& truthy : {Json(true), Json(1), Json(-1), Json(0.5), Json("0"), Json(" "), Json::array({0}),
                             Json::object({{"", nullptr}})}) {
    EXPECT_FALSE(is_falsy(truthy)) << truthy.dump();
  }
}

TEST(PyStr, StringIsItselfOtherValuesTheirRepr) {
  // A top-level string comes back unquoted even with a quote inside, while the list row shows that
  // nested strings stay quoted.
  EXPECT_EQ(py_str("it's"), "it's");
  EXPECT_EQ(py_str(nullptr), "None");
  EXPECT_EQ(py_str(1.0), "1.0");
  EXPECT_EQ(py_str(Json::array({"a"})), "['a']");
}

TEST(PyEqual, ComparesAsPythonDoes) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // Rows cover booleans as 0 and 1, the int64 minimum equalling -2**63 exactly, and NaN unequal to
  // itself. They also cover uint64 max against 2**64 and 2**53 + 1 against 2**53, both of which a
  // double comparison would call equal.
  const Case cases[] = {
      {true, 1, true},
      {true, 1.0, true},
      {false, 0, true},
      {false, 0.0, true},
      {true, 2, false},
      {1, 1.0, true},
      {1, 1.5, false},
      {-1, std::numeric_limits<std::uint64_t>::max(), false},
      {std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0, true},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0, false},
      {9007199254740993LL, 9007199254740992.0, false},  // 2**53 + 1 != 2.0**53
      {std::nan(""), std::nan(""), false},
      {"1", 1, false},
      {nullptr, nullptr, true},
      {nullptr, false, false},
      {"a", "a", true},
      {Json::array({1, true}), Json::array({1.0, 1}), true},
      {Json::array({1}), Json::array({1, 1}), false},
      {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2.0}, {"a", true}}, true},
      {Json{{"a", 1}}, Json{{"a", 1}, {"b", 2}}, false},
      {Json{{"a", 1}}, Json{{"b", 1}}, false},
      {Json::object(), Json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_equal(c.a, c.b), c.equal) << c.a.dump() << " == " << c.b.dump();
    // Equality must hold with the operands swapped.
    EXPECT_EQ(py_equal(c.b, c.a), c.equal) << c.b.dump() << " == " << c.a.dump();
  }
}

TEST(PyCompare, OrdersNumbersExactlyAndStringsByCodePoint) {
  struct Case {
    Json a;
    Json b;
    std::optional<int> order;
  };
  // 2**53 is the point above which doubles no longer hold every integer.
  const std::int64_t two_53 = 9007199254740992LL;
  // -9223372036854777856.0 is the next double below -2**63 (spacing 2048 there), so the int64
  // minimum is greater than it. true against 1, a string against a number, and null or array pairs
  // have no order.
  const Case cases[] = {
      {1, 2, -1},
      {2, 2.0, 0},
      {two_53 + 1, static_cast<double>(two_53), 1},  // a float would round both to 2**53
      {two_53, two_53 + 1, -1},
      {-1, std::numeric_limits<std::uint64_t>::max(), -1},
      {std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0, 0},
      {std::numeric_limits<std::int64_t>::min(), -9223372036854777856.0, 1},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0, -1},
      {3, 2.5, 1},
      {-3, -2.5, -1},
      {0, -0.0, 0},
      {1, std::numeric_limits<double>::infinity(), -1},
      {1, -std::numeric_limits<double>::infinity(), 1},
      {1, std::nan(""), std::nullopt},
      {1.5, std::nan(""), std::nullopt},
      {true, 1, std::nullopt},
      {"a", 1, std::nullopt},
      {"a", "b", -1},
      {"\u00e9", "z", 1},  // code points, not bytes read as signed
      {"ab", "a", 1},
      {nullptr, nullptr, std::nullopt},
      {Json::array({1}), Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_compare(c.a, c.b), c.order) << c.a.dump() << " <=> " << c.b.dump();
    // Swapping the operands must negate a defined order and leave an undefined one undefined.
    const auto reversed = c.order ? std::optional<int>(-*c.order) : std::nullopt;
    EXPECT_EQ(py_compare(c.b, c.a), reversed) << c.b.dump() << " <=> " << c.a.dump();
  }
}

}  // namespace
}  // namespace vexl_model
