"""Expected anonymisations for metadata_pii_resolver_test.cpp.

Runs the plain algorithm (longest entity first, whole-word pattern, else the
neighbour pattern) with Python's own `re` and writes anonymize_cases.json.
The rows here are ones where a token never holds an entity and no two
entities overlap, so the resolver's stricter rules give the same result.
Regenerate with: python3 anonymize_cases.py > anonymize_cases.json
"""
import json
import re
import sys

ROWS = [
    # (query, entity map as pairs in order)
    ("no entities here", []),
    ("cat category", [("cat", "T1")]),
    ("Cat and cat", [("cat", "T1")]),
    ("ab_c ab", [("ab", "T1")]),
    ("New York and York", [("York", "T1"), ("New York", "T2")]),
    ("a b c", [("a b", "X1"), ("b c", "X2")]),
    ("a b c", [("b c", "X2"), ("a b", "X1")]),
    ("see #42 now", [("#42", "T")]),
    ("x+7 and +7", [("+7", "T")]),
    ("call +7 now", [("+7", "T")]),
    ("I like C++ and C", [("C++", "<LANG_1>"), ("C", "<LANG_2>")]),
    ("mail ann@example.com or ann", [("ann@example.com", "<EMAIL_1>"), ("ann", "<PERSON_1>")]),
    ("Ann Lee met Lee Ann", [("Ann", "<P1>"), ("Lee", "<P2>")]),
    ("a.b axb a.b.", [("a.b", "<D>")]),
    ("(x) x (x)", [("(x)", "<G>")]),
    ("Zoë met Zoëy and Zoë.", [("Zoë", "<PERSON_1>")]),
    ("Zoé and Zoe\u0301", [("Zoé", "<PERSON_1>")]),
    ("José, Jose", [("Jose", "<P>")]),
    ("x42 42 4242 42.", [("42", "<N>")]),
    ("٣٤ and ٣", [("٣", "<N>")]),
    ("山田さん and 山田 san", [("山田", "<P>")]),
    ("Ωmega Ω Ω_", [("Ω", "<O>")]),
    ("_id id_ id", [("id", "<I>")]),
    ("Иван и Иванов", [("Иван", "<P>")]),
    ("tab\tsep\tval", [("sep", "<S>")]),
    ("edge", [("edge", "<E>")]),
    ("-5 and 5-", [("-5", "<M>"), ("5-", "<P>")]),
]


def anonymize(query, pairs):
    text = query
    for entity, token in sorted(pairs, key=lambda kv: len(kv[0]), reverse=True):
        escaped = re.escape(entity)
        pattern = r"\b" + escaped + r"\b"
        if re.search(pattern, text):
            text = re.sub(pattern, lambda _: token, text)
        else:
            text = re.sub(r"(?<!\w)" + escaped + r"(?!\w)", lambda _: token, text)
    return text


def main():
    cases = [
        {"query": q, "pii_map": dict(pairs), "expected": anonymize(q, pairs)}
        for q, pairs in ROWS
    ]
    json.dump({"python": sys.version.split()[0], "cases": cases}, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
