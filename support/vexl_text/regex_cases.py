#!/usr/bin/env python3
"""Writes regex_cases.json: what Python's re returns for a set of patterns.
Run by hand when the cases change; the test reads the JSON only. Offsets are
converted to UTF-8 byte offsets, as the C++ wrapper reports them."""

import json
import pathlib
import re

FLAGS = {"i": re.IGNORECASE, "m": re.MULTILINE, "s": re.DOTALL, "x": re.VERBOSE}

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


def main():
    out = []
    for pattern, flags, subject, subs in CASES:
        f = 0
        for ch in flags:
            f |= FLAGS[ch]
        rx = re.compile(pattern, f)
        out.append({
            "pattern": pattern,
            "flags": flags,
            "subject": subject,
            "groups": rx.groups,
            "groupindex": sorted(rx.groupindex.items(), key=lambda kv: kv[1]),
            "search": describe(rx.search(subject), subject),
            "match": describe(rx.match(subject), subject),
            "fullmatch": describe(rx.fullmatch(subject), subject),
            "finditer": [describe(m, subject) for m in rx.finditer(subject)],
            "split": rx.split(subject),
            "split_max1": rx.split(subject, maxsplit=1),
            "sub": [[r, c, rx.sub(r, subject, count=c)] for r, c in subs],
        })
    path = pathlib.Path(__file__).with_name("regex_cases.json")
    path.write_text(json.dumps(out, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
