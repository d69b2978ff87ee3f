/*
 * Normalises ISO-8601 dates and datetimes, given as strings or Unix timestamps, into canonical
 * strings, and returns a `Parsed` holding either the value or the reason for refusal. `read_date`
 * performs the shared YYYY-MM-DD check for both string parsers. `parse_datetime` then reads the
 * separator, the time, the optional seconds and fraction, and the offset, and checks each step
 * before looking at the next position. The timestamp converters treat large magnitudes as
 * milliseconds, bound the result to years 1 to 9999 and turn days into a date with
 * `civil_from_days`. Fractions are padded to six digits, and zero offsets are written as Z.
 */
#include "vexl_model/iso_datetime.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace vexl_model::iso {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m from 1 to 12; `read_date` checks the month range before the day check calls this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

Parsed fail(std::string reason) { return {false, {}, std::move(reason)}; }

// Reads `count` digits at text[pos]; false when one is not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // No bounds check here: each caller first makes sure that pos + count is within the text.
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[pos + i])) return false;
    out = out * 10 + (text[pos + i] - '0');
  }
  return true;
}

struct Date {
  int y = 0, m = 0, d = 0;
};

// Parses YYYY-MM-DD at the start of text.
Parsed read_date(std::string_view text, Date& date) {
  // Every later read is at a fixed offset up to 9, so the length is checked first.
  if (text.size() < 10) return fail("input is too short");
  if (!digits(text, 0, 4, date.y)) return fail("invalid character in year");
  if (text[4] != '-') return fail("invalid date separator, expected `-`");
  if (!digits(text, 5, 2, date.m)) return fail("invalid character in month");
  if (text[7] != '-') return fail("invalid date separator, expected `-`");
  if (!digits(text, 8, 2, date.d)) return fail("invalid character in day");
  if (date.m < 1 || date.m > 12) return fail("month value is outside expected range of 1-12");
  if (date.d < 1 || date.d > days_in_month(date.y, date.m))
    return fail("day value is outside expected range");
  // Rebuilt from the parsed numbers, which gives the same ten characters that were read.
  return {true, fmt::format("{:04}-{:02}-{:02}", date.y, date.m, date.d), {}};
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
Date civil_from_days(std::int64_t z) {
  // Shifts the count so that day 0 is the first of March of year 0, putting the leap day at the
  // end of each shifted year. For z = 0 this gives doe 135080, yoe 369, doy 306, mp 10, so day 1
  // of January 1970.
  z += 719468;
  // Floor division into 400-year eras of 146097 days, including negative counts.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the following year,
  // which is why the year gains one when m <= 2.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Values above this many seconds are read as milliseconds, as the host does.
constexpr double kMsThreshold = 2e10;
// The host's datetime range: years 1 to 9999.
constexpr double kMinSeconds = -62135596800.0;  // 0001-01-01T00:00:00
constexpr double kMaxSeconds = 253402300799.0;  // 9999-12-31T23:59:59

// Inclusive at both ends.
bool in_range(double seconds) { return seconds >= kMinSeconds && seconds <= kMaxSeconds; }

}  // namespace

Parsed parse_date(std::string_view text) {
  Date date;
  Parsed parsed = read_date(text, date);
  if (!parsed.ok) return parsed;
  // The first ten characters already passed `read_date`; anything after them is refused.
  if (text.size() > 10) return fail("unexpected extra characters at the end of the input");
  return parsed;
}

Parsed parse_datetime(std::string_view text) {
  Date date;
  Parsed parsed = read_date(text, date);
  if (!parsed.ok) return parsed;
  std::string out = parsed.value;
  // A bare date is accepted as midnight, with no zone added.
  if (text.size() == 10) return {true, out + "T00:00:00", {}};
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ' && sep != '_')
    return fail("invalid datetime separator, expected `T`, `t`, `_` or space");
  std::size_t pos = 11;
  int hh = 0, mm = 0, ss = 0;
  // The hour and minute are required: five characters after the separator.
  if (text.size() < pos + 5) return fail("input is too short");
  if (!digits(text, pos, 2, hh)) return fail("invalid character in hour");
  if (text[pos + 2] != ':') return fail("invalid time separator, expected `:`");
  if (!digits(text, pos + 3, 2, mm)) return fail("invalid character in minute");
  pos += 5;
  std::string fraction;
  // Seconds are optional and stay 0 when absent.
  if (pos < text.size() && text[pos] == ':') {
    if (text.size() < pos + 3) return fail("input is too short");
    if (!digits(text, pos + 1, 2, ss)) return fail("invalid character in second");
    pos += 3;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      while (pos < text.size() && is_digit(text[pos])) fraction += text[pos++];
      if (fraction.empty()) return fail("invalid character in second fraction");
      if (fraction.size() > 6) return fail("second fraction value is more than 6 digits long");
    }
  }
  // Ranges are checked only after all fields are read, so a second of 60 is refused.
  if (hh > 23) return fail("hour value is outside expected range of 0-23");
  if (mm > 59) return fail("minute value is outside expected range of 0-59");
  if (ss > 59) return fail("second value is outside expected range of 0-59");
  out += fmt::format("T{:02}:{:02}:{:02}", hh, mm, ss);
  if (!fraction.empty()) {
    // Right-padded: ".5" becomes ".500000".
    fraction.resize(6, '0');
    out += "." + fraction;
  }
  if (pos == text.size()) return {true, out, {}};
  const char tz = text[pos];
  // Z must be the final character.
  if (tz == 'Z' || tz == 'z') {
    if (pos + 1 != text.size()) return fail("unexpected extra characters at the end of the input");
    return {true, out + "Z", {}};
  }
  if (tz != '+' && tz != '-') return fail("invalid timezone sign");
  int oh = 0, om = 0;
  std::size_t p = pos + 1;
  if (text.size() < p + 2 || !digits(text, p, 2, oh)) return fail("invalid timezone hour");
  p += 2;
  // The colon in the offset is optional, and so are the minutes: "+05", "+0530" and "+05:30" all
  // read.
  if (p < text.size() && text[p] == ':') ++p;
  if (p < text.size()) {
    if (text.size() < p + 2 || !digits(text, p, 2, om)) return fail("invalid timezone minute");
    p += 2;
  }
  if (p != text.size()) return fail("unexpected extra characters at the end of the input");
  if (oh > 23 || om > 59) return fail("timezone offset must be less than 24 hours");
  // Zero offsets of either sign are written as Z.
  if (oh == 0 && om == 0) return {true, out + "Z", {}};
  return {true, out + fmt::format("{}{:02}:{:02}", tz, oh, om), {}};
}

Parsed date_from_timestamp(double value) {
  if (!std::isfinite(value)) return fail("invalid timestamp");
  // The same scaling as in `datetime_from_timestamp`, so both read a value the same way.
  double seconds = std::fabs(value) > kMsThreshold ? value / 1000.0 : value;
  if (!in_range(seconds)) return fail("timestamp is out of range");
  // Only whole days are accepted; a whole negative multiple gives a remainder of -0.0, which
  // compares equal to 0.
  if (std::fmod(seconds, 86400.0) != 0.0) return fail("inexact");
  // The division is exact here, so the cast loses nothing.
  const Date d = civil_from_days(static_cast<std::int64_t>(seconds / 86400.0));
  return {true, fmt::format("{:04}-{:02}-{:02}", d.y, d.m, d.d), {}};
}

Parsed datetime_from_timestamp(double value) {
  if (!std::isfinite(value)) return fail("invalid timestamp");
  double seconds = std::fabs(value) > kMsThreshold ? value / 1000.0 : value;
  if (!in_range(seconds)) return fail("timestamp is out of range");
  // Floor rather than truncation, so a negative fraction counts forward from the earlier second:
  // -0.25 gives whole -1 and 750000 microseconds.
  const double whole = std::floor(seconds);
  auto micros = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e6));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can produce a full second: 0.9999996 rounds to 1000000 microseconds and is carried
  // into the next second.
  if (micros == 1000000) {
    micros = 0;
    ++secs;
  }
  // C++ division truncates toward zero, so a negative remainder is moved up a day: -1 second gives
  // days -1 and rem 86399, so 23:59:59 on the day before the epoch.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Date d = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.y, d.m, d.d, rem / 3600,
                                rem % 3600 / 60, rem % 60);
  // Microseconds are written only when nonzero, always as six digits.
  if (micros) out += fmt::format(".{:06}", micros);
  return {true, out + "Z", {}};
}

}  // namespace vexl_model::iso
