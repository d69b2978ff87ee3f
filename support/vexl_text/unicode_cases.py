#!/usr/bin/env python3
"""Writes unicode_cases.json: what Python's str methods return for a set of
inputs. Run by hand when the cases change; the test reads the JSON only."""

import json
import pathlib
import re
import sys
import unicodedata

INPUTS = [
    "",
    " ",
    "abc",
    "  abc  ",
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f abc \x85\xa0",
    "\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a x \u2028\u2029\u202f\u205f\u3000",
    "\u200bzero width\u200b",
    "\ufeffbom\ufeff",
    "\u180emongolian vowel separator\u180e",
    "a\u00a0b",
    "Hello World",
    "\u0130stanbul",
    "\u0391\u03a3",
    "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3",
    "\u03a3",
    "A\u03a3.",
    "A\u03a3'B",
    "A\u03a3\u0301",
    "\u00c9COLE \u00dcBER STRA\u00dfE \u1e9e",
    "\u01c5 \u01c4 \u01c6 \u1f88",
    "\u2160\u216f \u24b6\u24cf",
    "\U00010400\U00010428 \U0001e900",
    "\u0410\u0411\u0412 \u0556",
    "line1\nline2\r\nline3\rline4",
    "a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i",
    "trailing\n",
    "\n\n",
    "\r\n\r",
    "no\x1fbreak",
    "mixed \U0001f600 emoji \u00e9\u0301",
    "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8",
    "\u00aa\u03a3 \u00ba\u03a3 \U0001f130\u03a3 \u24b6\u03a3 \u2160\u03a3 \u02b0\u03a3",
    "A\u03a3\u00aa A\u03a3\U0001f170 A\u03a3\u0345 A\u03a3\u1d2c",
]

SLICES = [(0, None), (1, None), (-1, None), (-3, None), (0, 2), (1, -1), (-2, -1),
          (2, 1), (5, 100), (-100, 3), (100, None), (0, 0), (-1, 0)]


def main() -> None:
    cases = []
    for s in INPUTS:
        cases.append({
            "input": s,
            "isspace": s.isspace(),
            "strip": s.strip(),
            "lstrip": s.lstrip(),
            "rstrip": s.rstrip(),
            "lower": s.lower(),
            "splitlines": s.splitlines(),
            "splitlines_keepends": s.splitlines(True),
            "length": len(s),
            "slices": [[a, b, s[a:b]] for a, b in SLICES],
        })
    # Code points assigned in Python's Unicode version, so a newer utf8proc
    # table is not held to mappings Python does not know yet.
    lower_map = {}
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        if unicodedata.category(ch) == "Cn":
            continue
        if ch.lower() != ch:
            lower_map[str(c)] = ch.lower()
    # Final sigma, over every code point assigned in Python's Unicode version:
    # after which a capital sigma ending the text lowers to final sigma, and
    # before which a capital sigma after "A" stays a plain sigma.
    def ranges(pred):
        out = []
        for c in range(0x110000):
            if not assigned(c) or not pred(chr(c)):
                continue
            if out and out[-1][1] == c - 1:
                out[-1][1] = c
            else:
                out.append([c, c])
        return out

    def assigned(c):
        return not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != "Cn"

    data = {
        "python": sys.version.split()[0],
        "unicode": unicodedata.unidata_version,
        "space_code_points": [c for c in range(0x110000) if chr(c).isspace()],
        "lower_map": lower_map,
        "assigned": ranges(lambda ch: True),
        "final_sigma_after": ranges(lambda ch: (ch + "\u03a3").lower()[-1] == "\u03c2"),
        "sigma_not_final_before": ranges(lambda ch: ("A\u03a3" + ch).lower()[1] == "\u03c3"),
        "cases": cases,
    }
    out = pathlib.Path(__file__).with_name("unicode_cases.json")
    text = json.dumps(data, indent=1)
    text = re.sub(r"\[\s+(\d+),\s+(\d+)\s+\]", r"[\1, \2]", text)  # one code point range a line
    out.write_text(text + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
