/*
 * Unit tests for TypeSpec: lax conversion of scalars, dates, literals, enums and containers, union
 * member selection and error tagging, union flattening, and the printed name, repr and tag forms.
 * Most conversion tests are tables of Conversion cases run by check_conversions. An accepted case
 * must yield the expected value with the same JSON type. A refused case must raise a
 * ValidationError with exactly one item of the named type, at an empty location, carrying the
 * original input.
 */
#include "vexl_model/types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexl_model {
namespace {

using Json = nlohmann::ordered_json;

// One accepted or refused input of a type.
struct Conversion {
  TypeSpec type;
  Json input;
  // Only compared when error_type is empty; refused cases put nullptr here as a placeholder.
  Json expected;            // the converted value when accepted
  // The ValidationError item type the input must produce, e.g. "int_parsing"; empty marks an input
  // that must be accepted.
  std::string error_type;   // empty when accepted
};

std::string describe(const Conversion& c) { return c.type.repr() + " <- " + c.input.dump(); }

void check_conversions(const std::vector<Conversion>& cases) {
  for (const auto& c : cases) {
    if (c.error_type.empty()) {
      try {
        const Json out = c.type.validate(c.input);
        EXPECT_EQ(out, c.expected) << describe(c);
        // Checked separately because nlohmann json compares integers and floats numerically, so 42
        // and 42.0 pass EXPECT_EQ; this line tells an int result from a float one.
        EXPECT_EQ(out.type(), c.expected.type()) << describe(c);
      } catch (const ValidationError& e) {
        ADD_FAILURE() << describe(c) << ": " << e.what();
      }
    } else {
      try {
        c.type.validate(c.input);
        ADD_FAILURE() << describe(c) << " was accepted";
      } catch (const ValidationError& e) {
        // ASSERT in a void helper returns from check_conversions, so the remaining cases of that
        // table are skipped once a refusal yields a different number of errors.
        ASSERT_EQ(e.error_count(), 1u) << describe(c) << ": " << e.what();
        EXPECT_EQ(e.errors()[0].type, c.error_type) << describe(c) << ": " << e.what();
        EXPECT_EQ(e.errors()[0].input, c.input) << describe(c);
        // validate is called without a location, so a scalar error must sit at the root.
        EXPECT_TRUE(e.errors()[0].loc.empty()) << describe(c);
      }
    }
  }
}

const double kInf = std::numeric_limits<double>::infinity();

// Traced against parse_int: "1_000" keeps digits around a single underscore, while "1__0" fails
// because the underscore is followed by another underscore; "42.0" passes because its fraction is
// all zeros, and "42.5" does not; "1e3" fails because 'e' is no digit. The uint64 maximum exceeds
// int64 and comes back unsigned. The 23-digit string overflows from_chars and gives
// int_parsing_size. The float 42.5 gives int_from_float, and infinity gives finite_number.
TEST(TypeSpecConversion, Int) {
  const auto t = TypeSpec::integer();
  check_conversions({
      {t, 42, 42, ""},
      {t, -7, -7, ""},
      {t, "42", 42, ""},
      {t, " -42 ", -42, ""},
      {t, "+5", 5, ""},
      {t, "1_000", 1000, ""},
      {t, "42.0", 42, ""},
      {t, 42.0, 42, ""},
      {t, true, 1, ""},
      {t, false, 0, ""},
      {t, "18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {t, "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {t, "4x", nullptr, "int_parsing"},
      {t, "", nullptr, "int_parsing"},
      {t, "1e3", nullptr, "int_parsing"},
      {t, "42.5", nullptr, "int_parsing"},
      {t, "1__0", nullptr, "int_parsing"},
      {t, "99999999999999999999999", nullptr, "int_parsing_size"},
      {t, 42.5, nullptr, "int_from_float"},
      {t, kInf, nullptr, "finite_number"},
      {t, nullptr, nullptr, "int_type"},
      {t, Json::array({1}), nullptr, "int_type"},
  });
}

// Integers and booleans become floats (3 gives 3.0, checked by type). "inf" and "1e3" are read by
// std::from_chars. "--1" fails because parse_float strips one sign and then refuses a second one.
TEST(TypeSpecConversion, Float) {
  const auto t = TypeSpec::number();
  check_conversions({
      {t, 1.5, 1.5, ""},
      {t, 3, 3.0, ""},
      {t, "1.5", 1.5, ""},
      {t, " -2 ", -2.0, ""},
      {t, "1e3", 1000.0, ""},
      {t, "inf", kInf, ""},
      {t, true, 1.0, ""},
      {t, "abc", nullptr, "float_parsing"},
      {t, "", nullptr, "float_parsing"},
      {t, "--1", nullptr, "float_parsing"},
      {t, nullptr, nullptr, "float_type"},
      {t, Json::object(), nullptr, "float_type"},
  });
}

// Numbers convert only when exactly 0 or 1, so 2 is a parsing error rather than a type error.
// Strings are lowercased but not trimmed, so " yes" fails while "No" and "TRUE" pass. null and
// arrays cannot be converted at all and give bool_type.
TEST(TypeSpecConversion, Bool) {
  const auto t = TypeSpec::boolean();
  check_conversions({
      {t, true, true, ""},
      {t, 0, false, ""},
      {t, 1.0, true, ""},
      {t, "yes", true, ""},
      {t, "No", false, ""},
      {t, "TRUE", true, ""},
      {t, "off", false, ""},
      {t, "t", true, ""},
      {t, "y", true, ""},
      {t, "0", false, ""},
      {t, 2, nullptr, "bool_parsing"},
      {t, "maybe", nullptr, "bool_parsing"},
      {t, " yes", nullptr, "bool_parsing"},
      {t, nullptr, nullptr, "bool_type"},
      {t, Json::array(), nullptr, "bool_type"},
  });
}

TEST(TypeSpecConversion, StrAndNone) {
  check_conversions({
      {TypeSpec::str(), "text", "text", ""},
      {TypeSpec::str(), "", "", ""},
      {TypeSpec::str(), 1, nullptr, "string_type"},
      {TypeSpec::str(), nullptr, nullptr, "string_type"},
      {TypeSpec::none(), nullptr, nullptr, ""},
      {TypeSpec::none(), 0, nullptr, "none_required"},
      {TypeSpec::any(), Json::array({1, "a"}), Json::array({1, "a"}), ""},
  });
}

// The test expects a seconds timestamp at midnight and the same value times 1000 to give the same
// date, and one second past midnight to give date_from_datetime_inexact. A "+0000" offset is
// printed as "Z", and a half second is printed with six fraction digits. A date-only string is
// accepted as a datetime at midnight.
TEST(TypeSpecConversion, DateAndDatetime) {
  const auto d = TypeSpec::date();
  const auto dt = TypeSpec::datetime();
  check_conversions({
      {d, "2024-02-29", "2024-02-29", ""},
      {d, 1704067200, "2024-01-01", ""},
      {d, 1704067200000LL, "2024-01-01", ""},
      {d, "2023-02-29", nullptr, "date_parsing"},
      {d, "2024-13-01", nullptr, "date_parsing"},
      {d, "2024-1-01", nullptr, "date_parsing"},
      {d, "2024-01-01T10:00", nullptr, "date_parsing"},
      {d, 1704067201, nullptr, "date_from_datetime_inexact"},
      {d, true, nullptr, "date_type"},
      {dt, "2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z", ""},
      {dt, "2024-05-01 10:20", "2024-05-01T10:20:00", ""},
      {dt, "2024-05-01T10:20:30.5+02:00", "2024-05-01T10:20:30.500000+02:00", ""},
      {dt, "2024-05-01T10:20:30+0000", "2024-05-01T10:20:30Z", ""},
      {dt, "2024-05-01", "2024-05-01T00:00:00", ""},
      {dt, 0, "1970-01-01T00:00:00Z", ""},
      {dt, 1.5, "1970-01-01T00:00:01.500000Z", ""},
      {dt, -1, "1969-12-31T23:59:59Z", ""},
      {dt, "2024-05-01T25:00", nullptr, "datetime_parsing"},
      {dt, "2024-05-01T10:20:30X", nullptr, "datetime_parsing"},
      {dt, "yesterday", nullptr, "datetime_parsing"},
      {dt, 1e20, nullptr, "datetime_parsing"},
      {dt, nullptr, nullptr, "datetime_type"},
  });
}

// The literal 1 accepts 1.0 and returns the declared integer 1, because run stores the matched
// literal rather than the input. true and "1" are refused because literal_matches keeps booleans
// and strings apart from numbers. Enum matching is case-sensitive and reports "enum" instead of
// "literal_error".
TEST(TypeSpecConversion, LiteralAndEnum) {
  const auto lit = TypeSpec::literal({"a", "b"});
  const auto one = TypeSpec::literal({1});
  const auto mode = TypeSpec::str_enum("ConstraintMode", {"all", "previous"});
  check_conversions({
      {lit, "a", "a", ""},
      {lit, "c", nullptr, "literal_error"},
      {lit, "A", nullptr, "literal_error"},
      {one, 1, 1, ""},
      {one, 1.0, 1, ""},
      {one, true, nullptr, "literal_error"},
      {one, "1", nullptr, "literal_error"},
      {mode, "previous", "previous", ""},
      {mode, "PREVIOUS", nullptr, "enum"},
      {mode, 1, nullptr, "enum"},
  });
  try {
    TypeSpec::literal({"a", "b", "c"}).validate("d");
    FAIL();
  } catch (const ValidationError& e) {
    // expected_list puts commas between the values and " or " before the last one.
    EXPECT_EQ(e.errors()[0].msg, "Input should be 'a', 'b' or 'c'");
  }
}

// The set converts "1" to 1 first and then drops it as a repeat of the earlier 1. A one-item tuple
// given two items fails its arity check before any item is run. The dict converts its values. The
// opaque type passes the object through untouched.
TEST(TypeSpecConversion, Containers) {
  check_conversions({
      {TypeSpec::list(TypeSpec::integer()), Json::array({"1", 2.0}), Json::array({1, 2}), ""},
      {TypeSpec::list(), Json::array({"x", 1}), Json::array({"x", 1}), ""},
      {TypeSpec::list(TypeSpec::str()), "abc", nullptr, "list_type"},
      {TypeSpec::set(TypeSpec::integer()), Json::array({1, "1", 2}), Json::array({1, 2}), ""},
      {TypeSpec::tuple({TypeSpec::integer(), TypeSpec::str()}), Json::array({"1", "a"}),
       Json::array({1, "a"}), ""},
      {TypeSpec::tuple({TypeSpec::integer()}), Json::array({1, 2}), nullptr, "too_long"},
      {TypeSpec::dict(TypeSpec::str(), TypeSpec::integer()), Json{{"a", "1"}}, Json{{"a", 1}}, ""},
      {TypeSpec::dict(), Json::array(), nullptr, "dict_type"},
      {TypeSpec::opaque("Retriever"), Json{{"any", "thing"}}, Json{{"any", "thing"}}, ""},
  });
}

// Validation continues past the first bad item, so both failures are reported. Each error's
// location is the given prefix followed by the item's index. The error's title is the list's tag,
// because the type is not a model.
TEST(TypeSpecConversion, ListErrorsCarryTheirPosition) {
  try {
    TypeSpec::list(TypeSpec::integer()).validate(Json::array({1, "x", 3, "y"}), {"values"});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.error_count(), 2u);
    EXPECT_EQ(format_location(e.errors()[0].loc), "values.1");
    EXPECT_EQ(format_location(e.errors()[1].loc), "values.3");
    EXPECT_EQ(e.title(), "list[int]");
  }
}

// "1" is an exact match for str even though int could convert it. With number before int, the
// input 3 passes number strictly but not exactly (native_match wants a float), so int, which
// matches exactly, wins and the result stays an integer. When no member matches strictly, the
// first member that converts in lax mode wins.
TEST(TypeSpecUnion, PrefersExactThenStrictThenLaxMember) {
  const auto value = TypeSpec::union_of({TypeSpec::str(), TypeSpec::integer(), TypeSpec::number(),
                                         TypeSpec::boolean(), TypeSpec::list()},
                                        TypeSpec::UnionStyle::typing);
  check_conversions({
      {value, "1", "1", ""},
      {value, 5, 5, ""},
      {value, 1.5, 1.5, ""},
      {value, true, true, ""},
      {value, Json::array({1}), Json::array({1}), ""},
  });
  const auto float_or_int = TypeSpec::union_of({TypeSpec::number(), TypeSpec::integer()});
  EXPECT_TRUE(float_or_int.validate(3).is_number_integer());
  // No strict match: the first member that converts wins.
  EXPECT_EQ(TypeSpec::union_of({TypeSpec::integer(), TypeSpec::boolean()}).validate("1"), 1);
}

// null is accepted through the union's None member without trying the others. The None member is
// left out of the error report, so 5 gives two errors, each tagged with its member's tag after the
// "site" prefix.
TEST(TypeSpecUnion, ReportsEveryMemberUnderItsTag) {
  const auto site = TypeSpec::union_of({TypeSpec::str(), TypeSpec::list(TypeSpec::str()), TypeSpec::none()});
  EXPECT_EQ(site.validate(nullptr), nullptr);
  try {
    site.validate(5, {"site"});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.error_count(), 2u);
    EXPECT_EQ(format_location(e.errors()[0].loc), "site.str");
    EXPECT_EQ(format_location(e.errors()[1].loc), "site.list[str]");
  }
  // An optional of one type reports that type's error alone, untagged.
  try {
    TypeSpec::optional(TypeSpec::integer()).validate("x");
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.error_count(), 1u);
    EXPECT_TRUE(e.errors()[0].loc.empty());
    EXPECT_EQ(e.errors()[0].type, "int_parsing");
  }
}

TEST(TypeSpecPrinting, NamesReprsAndTags) {
  struct Case {
    TypeSpec type;
    std::string name;
    std::string repr;
  };
  // A model with no fields, used only for its name in the printed forms.
  const ModelSpec meta("Meta", {});
  const Case cases[] = {
      {TypeSpec::integer(), "int", "<class 'int'>"},
      {TypeSpec::str(), "str", "<class 'str'>"},
      {TypeSpec::boolean(), "bool", "<class 'bool'>"},
      {TypeSpec::none(), "NoneType", "<class 'NoneType'>"},
      {TypeSpec::date(), "date", "<class 'datetime.date'>"},
      {TypeSpec::datetime(), "datetime", "<class 'datetime.datetime'>"},
      {TypeSpec::any(), "Any", "typing.Any"},
      {TypeSpec::literal({"a", "b"}), "Literal", "typing.Literal['a', 'b']"},
      {TypeSpec::list(TypeSpec::str()), "list", "list[str]"},
      {TypeSpec::list(), "list", "<class 'list'>"},
      {TypeSpec::list(meta.type()), "list", "list[Meta]"},
      {TypeSpec::list(TypeSpec::date()), "list", "list[datetime.date]"},
      {TypeSpec::union_of({TypeSpec::integer(), TypeSpec::str()}), "int | str", "int | str"},
      {TypeSpec::union_of({TypeSpec::integer(), TypeSpec::str()}, TypeSpec::UnionStyle::typing), "Union",
       "typing.Union[int, str]"},
      {TypeSpec::optional(TypeSpec::integer()), "Optional", "typing.Optional[int]"},
      {TypeSpec::optional(TypeSpec::integer(), TypeSpec::UnionStyle::pipe), "int | None", "int | None"},
      {meta.type(), "Meta", "<class 'Meta'>"},
      {TypeSpec::dict(), "dict", "<class 'dict'>"},
      {TypeSpec::dict(TypeSpec::str(), TypeSpec::integer()), "dict", "dict[str, int]"},
      {TypeSpec::set(TypeSpec::str()), "set", "set[str]"},
      {TypeSpec::tuple({TypeSpec::integer(), TypeSpec::str()}), "tuple", "tuple[int, str]"},
      {TypeSpec::str_enum("ConstraintMode", {"all"}), "ConstraintMode", "<enum 'ConstraintMode'>"},
      {TypeSpec::opaque("Retriever"), "Retriever", "<class 'Retriever'>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.name(), c.name);
    EXPECT_EQ(c.type.repr(), c.repr);
  }
  // Tags use lowercase "literal" and no space after the comma, unlike the repr.
  EXPECT_EQ(TypeSpec::literal({"a", "b"}).tag(), "literal['a','b']");
  EXPECT_EQ(TypeSpec::list(TypeSpec::str()).tag(), "list[str]");
}

// The nested union's members are flattened into the outer one, and the repeated int appears only
// once. Two separately built literal({"a"}) types collapse to one member, so the union becomes
// that literal itself. without_none drops None but keeps both remaining members as a union.
TEST(TypeSpecUnion, FlattensAndDropsRepeatedMembers) {
  const auto inner = TypeSpec::union_of({TypeSpec::integer(), TypeSpec::str()});
  const auto outer = TypeSpec::union_of({inner, TypeSpec::integer(), TypeSpec::none()});
  EXPECT_EQ(outer.repr(), "int | str | None");
  EXPECT_EQ(TypeSpec::union_of({TypeSpec::literal({"a"}), TypeSpec::literal({"a"})}).kind(),
            TypeSpec::Kind::literal);
  EXPECT_EQ(outer.without_none().repr(), "int | str");
  EXPECT_TRUE(outer.is_optional());
  EXPECT_FALSE(inner.is_optional());
}

}  // namespace
}  // namespace vexl_model
