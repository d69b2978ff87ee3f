#!/usr/bin/env python3
"""Writes regex_cases.json: what Python's re returns for a set of patterns.
Run by hand when the cases change; the test reads the JSON only. Offsets are
converted to UTF-8 byte offsets, as the C++ wrapper reports them.

    python3 regex_cases.py /path/to/re_tests.py

re_tests.py is CPython's own regex corpus (Lib/test/re_tests.py, in Debian's
libpython3.11-testsuite); every str case of it is kept."""

import importlib.util
import json
import pathlib
import re
import sys
import warnings

FLAGS = {"i": re.IGNORECASE, "m": re.MULTILINE, "s": re.DOTALL, "x": re.VERBOSE, "a": re.ASCII}

# (pattern, flags, subject, [(replacement, count), ...])
CASES = [
    (r"(?P<key>\w+)=(?P<value>\d+)?", "", "a=1 b= c=33", [(r"\g<value>:\g<key>", 0), (r"[\2]", 1)]),
    (r"(a)|(b)", "", "xaybz", [(r"<\1|\2>", 0)]),
    (r"x*", "", "abxd", [("-", 0), ("-", 2)]),
    (r"\b", "", "a b", [("|", 0)]),
    (r"\s*", "", "a  b", [("_", 0)]),
    (r"x*|a", "", "ab", [("-", 0)]),
    (r"^\w+$", "m", "one\ntwo\n", [(r"<\g<0>>", 0)]),
    (r"^\w+$", "", "one\ntwo\n", [("X", 0)]),
    (r"two$", "", "one two\n", [("2", 0)]),
    (r"two\Z", "", "one two\n", [("2", 0)]),
    (r"a.b", "", "a\nb a-b", [("*", 0)]),
    (r"a.b", "s", "a\nb a-b", [("*", 0)]),
    (r"stra\u00dfe", "i", "STRASSE Stra\u00dfe STRA\u00dfE", [("street", 0)]),
    (r"\u00e9+", "", "caf\u00e9\u00e9 \U0001f600\u00e9", [("E", 0)]),
    (r"\w+", "", "na\u00efve \u65e5\u672c\u8a9e x_1 \u0661\u0662", [("W", 0)]),
    (r"\d+", "", "12 \u0661\u0662\u0663 \uff14", [("#", 0)]),
    (r"\s+", "", "a\x1cb\u180ec\u00a0d\u200be\u3000f", [(" ", 0)]),
    (r"[\s,]+", "", "a,\x1f b\u2028c", [("|", 0)]),
    (r"\S+", "", "a\x1cb c", [("<\\g<0>>", 0)]),
    ("(?P<word>[a-z]+)  # a word [with a class\n \\s* (?P<num>\\d{,2})", "x", "abc 123 de 4", [(r"\g<num>\g<word>", 0)]),
    (r"a{,2}", "", "aaaa", [("b", 0)]),
    (r"(\w)(\w)?", "", "abc", [(r"\2\1", 0), (r"\g<2>-\g<1>\n", 0)]),
    (r"(,)", "", "a,b,,c", [(r"\\\1", 0)]),
    (r",", "", "a,b,,c", [(r"\.", 0)]),
    (r"(?:)", "", "", [("x", 0)]),
    (r"((a)|b)+", "", "ab", [(r"[\1\2]", 0)]),
    (r"(?i)select\b", "", "SELECT Selection select", [("pick", 0)]),
    (r"(\d)(\d)(\d)(\d)(\d)(\d)(\d)(\d)(\d)(\d)(\d)", "", "12345678901", [(r"\11-\10-\101", 0)]),
    (r"```(?:sql)?\s*(?P<sql>.*?)```", "s", "Here:\n```sql\nSELECT 1;\n```\nbye", [(r"\g<sql>", 0)]),
    (r"^", "m", "a\nb\n", [(">", 0)]),
    (r"$", "m", "a\nb\n", [("<", 0)]),
    # Case-insensitive matching: I, i, U+0130 and U+0131 are one class, and
    # Python's extra pairs (U+0390/U+1FD3, U+03B0/U+1FE3, U+FB05/U+FB06).
    (r"(?i)distinct", "", "d\u0131st\u0131nct D\u0130ST\u0130NCT DISTINCT", [("x", 0)]),
    (r"[a-z]+", "i", "\u0130\u0131 K\u212a \u017fs", [("<\\g<0>>", 0)]),
    (r"[^a-z]+", "i", "\u0130\u0131-\u212a", [("_", 0)]),
    (r"\u0390|\u03b0|\ufb05", "i", "\u1fd3 \u1fe3 \ufb06 \u0390", [("#", 0)]),
    (r"\u03c3+", "i", "\u03a3\u03c3\u03c2", [("s", 0)]),
    (r"[\u0100-\u017f]+", "i", "\u0100\u0101\u0178\u00ff k", [("L", 0)]),
    (r"(?i:a)B", "", "AB Ab aB", [("-", 0)]),
    (r"(?-i:a)B", "i", "AB ab aB Ab", [("-", 0)]),
    # Case-insensitive back-references compare simple lower cases.
    (r"(\u03c3)\1", "i", "\u03c3\u03c2 \u03c3\u03a3 \u03c3\u03c3", [("<\\1>", 0)]),
    (r"(i)\1", "i", "i\u0130 \u0131I iI", [("<\\1>", 0)]),
    (r"(?P<w>\w+) (?P=w)", "i", "Stra\u00dfe STRASSE hello HELLO", [("\\g<w>", 0)]),
    (r"(a)|\1b", "i", "Ab", [("-", 0)]),
    # Python's sets inside brackets, and \v is U+000B only.
    (r"[^\S\n]+", "", "a\x1cb\n c\u180ed", [("_", 0)]),
    (r"[\S]+", "", "a\u180eb\x1fc d", [("<\\g<0>>", 0)]),
    (r"[\W\d]+", "", "ab-12 \u00e9\u0663!", [("|", 0)]),
    (r"[\D]+", "", "ab\u0663cd", [("|", 0)]),
    (r"\v|[\v]", "", "\x0b\x0c\n\x85\u2028", [("V", 0)]),
    # Verbose mode and comments.
    ("(?x) a # a [ in a comment\n b", "", "ab a b", [("-", 0)]),
    (r"(?#[)a", "", "a[", [("-", 0)]),
    ("(?x)a # \\users\nb", "", "ab", [("-", 0)]),
    ("a\u0085b", "x", "a\u0085b ab", [("-", 0)]),
    ("a [ ] b", "x", "a b a  b", [("-", 0)]),
    ("(?x: a b ) c", "", "ab c abc", [("-", 0)]),
    # Empty strings, repeats, sets and octal escapes read as Python does.
    (r"\B", "", "", [("x", 0)]),
    (r"\b", "", "", [("x", 0)]),
    (r"a{,}", "", "aaa", [("b", 0)]),
    (r"a{", "", "a{", [("b", 0)]),
    (r"a{1,2", "", "a{1,2", [("b", 0)]),
    (r"x{}", "", "x{}", [("b", 0)]),
    (r"[[:digit:]x]+", "", "1:x]dig", [("<\\g<0>>", 0)]),
    (r"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)\119", "", "abcdefghijkk9", [("\\11", 0)]),
    (r"\0\01\141\1410", "", "\x00\x01aa0", [("z", 0)]),
    (r"[\1\41]", "", "\x01!", [("z", 0)]),
    # Template group numbers follow Python's int().
    (r"(a)(b)", "", "ab", [("\\g< 1 >", 0), ("\\g<+1>", 0), ("\\g<0_2>", 0), ("\\g<\u0661>", 0)]),
    # The ASCII and Unicode flags.
    (r"(?u)\w+", "", "na\u00efve", [("W", 0)]),
    (r"(?a)\w+", "", "na\u00efve_1", [("W", 0)]),
    (r"\d+\s\b\D", "a", "1\u0663 2 x\u00a0\u0663", [("#", 0)]),
    (r"(?a)k", "i", "kK\u212a", [("-", 0)]),
    (r"(?a)[^\W\d]+", "", "ab\u00e9c1_", [("-", 0)]),
    (r"(?a:\w+)\w", "", "\u00e9ab\u00e9", [("-", 0)]),
    (r"(?a)\Bb\B", "", "abc \u00e9b\u00e9", [("-", 0)]),
    (r"(?s:.)(?m:^b$).", "", "a\nb\nc", [("-", 0)]),
    # Python's own constructs: conditionals, atomic groups, possessive repeats.
    (r"(<)?\w+(?(1)>|$)", "", "<a> b <c", [("[\\g<0>]", 0)]),
    (r"(?P<q>')?x(?(q)')", "", "'x' x", [("-", 0)]),
    (r"(?>a+)b|a++c|a?+d", "", "aab aac ad", [("-", 0)]),
    (r"(?<=ab|cd)e", "", "abe cde xe", [("-", 0)]),
    (r"(?<!\d{2})x", "", "12x 1x", [("-", 0)]),
    (r"(?<=(?=b)+b)c|(?=(x))*?y|(?:\b)+z", "", "bc xy y z", [("<\\1>", 0)]),
]

# Which group a filter-extraction rule takes from the first match: the "value"
# group if the pattern has one, else group 1 when any group took part, else
# the whole match; a selected group that took no part gives None.
SELECTION = [
    (r"(?P<value>.+)", "  padded  "),
    (r"shoes", "red shoes"),
    (r"(\w+) (\w+)", "red shoes"),
    (r"(\w+) (?P<value>\w+)", "red shoes"),
    (r"(?P<value>\w+) (\w+)", "red shoes"),
    (r"shoes( now)?", "red shoes"),
    (r"(a)|(b)", "b"),
    (r"(a)|(b)", "a"),
    (r"x(?P<value>y)?", "x"),
    (r"x(?P<value>y)?", "xy"),
    (r"(?:n=)(\d*)", "n="),
    (r"zzz", "red shoes"),
]


def selected(pattern, subject):
    rx = re.compile(pattern)
    m = rx.search(subject)
    if m is None:
        return {"pattern": pattern, "subject": subject, "match": False, "selected": None}
    if "value" in rx.groupindex:
        text = m.group("value")
    elif m.lastindex is not None:
        text = m.group(1)
    else:
        text = m.group(0)
    return {"pattern": pattern, "subject": subject, "match": True, "selected": text}


# Patterns Python refuses; the wrapper must refuse them as well.
ERRORS = [
    r"\p{L}", r"\P{L}", r"\h", r"\H", r"\R", r"\K", r"\Qa.\E", r"\z", r"\G", r"\X", r"\C", r"\e", r"\o{101}",
    r"\x{41}", r"\ca", r"\g1", r"\g{1}", r"\k<n>", r"[\p{L}]", r"[\h]", r"[[:alpha:]]x\Ey",
    r"(?|(a)|(b))", r"(a)(?1)", r"(?R)", r"(?&n)", r"(*FAIL)", r"(*UTF)a", r"(?<name>a)", r"(?'name'a)", r"(?P>n)",
    r"(?<=a|bc)", r"(?<=a+)b", r"(?<!a*)b", r"a(?i)b", r"(a)(?x)", r"(a\1)", r"(?P<n>a(?P=n))", r"\400", r"[\400]",
    r"(?<=(a)\1)", r"(?(2)a|b)", r"(?(1)a|b|c)", r"(?P<1>a)", r"(?P<a-b>a)", r"(?P<a>x)(?P<a>y)", r"(?L)a",
    r"(?au)a", r"(?-u:a)", r"(?i-i:a)", r"(?z)", r"(?", r"a**", r"a{2}{3}", r"^*", r"(?:", r"[z-a]", r"[\d-z]",
    "x\\", r"\u12", r"\U00110000", r"a{3,2}", r"a{4294967296}", r"(?#x", r"(?i)a(?x)", r"\8", r"(?(0)a)",
    r"(?(-1)a)", r"(?(a b)x)",
]

# Python constructs the wrapper refuses, with the text its message names.
UNSUPPORTED = [
    [r"\N{EM DASH}", "\\N{EM DASH}"],
    [r"[\N{EM DASH}]", "\\N{EM DASH}"],
    [r"(?t)a", "(?t)"],
    [r"a{70000}", "65535"],
]


def byte_offset(s, i):
    return len(s[:i].encode("utf-8")) if i >= 0 else -1


def describe(m, s):
    if m is None:
        return None
    n = (m.re.groups or 0) + 1
    return {
        "spans": [[byte_offset(s, m.start(g)), byte_offset(s, m.end(g))] for g in range(n)],
        "groups": [m.group(g) for g in range(n)],
        "groupdict": m.groupdict(),
    }


def compile_flags(letters):
    f = 0
    for ch in letters:
        f |= FLAGS[ch]
    return f


def load_re_tests(path):
    spec = importlib.util.spec_from_file_location("re_tests", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.tests


def re_test_rows(path):
    rows = []
    for t in load_re_tests(path):
        pattern, subject = t[0], t[1]
        if not isinstance(pattern, str) or not isinstance(subject, str):
            continue
        row = {"pattern": pattern, "subject": subject}
        if "\\N{" in pattern:
            row["unsupported"] = True
        try:
            rx = re.compile(pattern)
        except (re.error, OverflowError, ValueError):
            row["error"] = True
            rows.append(row)
            continue
        row["search"] = describe(rx.search(subject), subject)
        rows.append(row)
    return rows


def case_row(pattern, flags, subject, subs):
    rx = re.compile(pattern, compile_flags(flags))
    return {
        "pattern": pattern,
        "flags": flags,
        "subject": subject,
        "groups": rx.groups,
        "groupindex": sorted(rx.groupindex.items(), key=lambda kv: kv[1]),
        "search": describe(rx.search(subject), subject),
        "search_past_end": describe(rx.search(subject, len(subject) + 3), subject),
        "match": describe(rx.match(subject), subject),
        "fullmatch": describe(rx.fullmatch(subject), subject),
        "finditer": [describe(m, subject) for m in rx.finditer(subject)],
        "split": rx.split(subject),
        "split_max1": rx.split(subject, maxsplit=1),
        "sub": [[r, c, rx.sub(r, subject, count=c)] for r, c in subs],
    }


def main():
    warnings.simplefilter("ignore")
    if len(sys.argv) != 2:
        sys.exit("usage: regex_cases.py /path/to/re_tests.py")
    for pattern in ERRORS:
        try:
            re.compile(pattern)
        except (re.error, OverflowError, ValueError):
            continue
        sys.exit(f"Python accepts {pattern!r}; it does not belong in ERRORS")
    data = {
        "python": sys.version.split()[0],
        "cases": [case_row(*case) for case in CASES],
        "errors": ERRORS,
        "unsupported": UNSUPPORTED,
        "selection": [selected(*case) for case in SELECTION],
        "re_tests": re_test_rows(sys.argv[1]),
    }
    path = pathlib.Path(__file__).with_name("regex_cases.json")
    # One line per corpus case keeps the file short enough to read.
    rows = data.pop("re_tests")
    text = json.dumps(data, indent=1, ensure_ascii=False)
    lines = ",\n  ".join(json.dumps(r, ensure_ascii=False) for r in rows)
    text = text[:-2] + ',\n "re_tests": [\n  ' + lines + "\n ]\n}"
    json.loads(text)
    path.write_text(text + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
