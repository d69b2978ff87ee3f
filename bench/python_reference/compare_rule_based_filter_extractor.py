#!/usr/bin/env python3
"""Runs the C++ and the plain-Python rule-based filter extraction on the same
generated queries in one run and prints the time per query of each and their
ratio.

    python3 bench/python_reference/compare_rule_based_filter_extractor.py \
        --binary build/vexl_retrieval/filter_extractor/vexl_retrieval_filter_extractor_benchmark --queries 1000

The queries are written to a temporary file that the C++ benchmark binary
reads (VEXL_RULE_EXTRACTION_INPUT), so both sides extract identical input.
"""

import argparse
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import median_seconds_on_input  # noqa: E402
from rule_based_filter_extractor import Field, RuleBasedFilterExtractor  # noqa: E402

TOPICS = ["security audit", "quarterly revenue", "hiring plan", "incident review"]
DEPTS = ["HR", "InfoSec", "Finance", "Legal"]
TAGS = ["urgent", "internal", "draft", "public"]


def make_queries(count, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        q = f"find {rng.choice(TOPICS)} year={2000 + rng.randrange(25)}"
        if rng.randrange(2):
            q += " archived=" + rng.choice(["yes", "No"])
        q += f" dept={rng.choice(DEPTS)}"
        if rng.randrange(3):
            q += f" tag:{rng.choice(TAGS)}"
        q += f" since {2020 + rng.randrange(5)}-0{1 + rng.randrange(9)}-1{rng.randrange(10)}"
        if rng.randrange(2):
            q += f" by @author{rng.randrange(100)}"
        out.append(q)
    return out


def author(text):
    at = text.find("@")
    if at < 0:
        return None
    end = text.find(" ", at)
    return text[at + 1:] if end < 0 else text[at + 1:end]


def make_extractor():
    catalog = [Field("year", "int"), Field("archived", "bool"), Field("dept", "literal", DEPTS),
               Field("tags", "list", item_kind="str"), Field("since", "date"), Field("author", "str")]
    rules = [("year", r"year=(\d+)", "gte"), ("archived", r"archived=(\w+)", "eq"), ("dept", r"dept=(\w+)", "eq"),
             ("tags", r"tag:(\w+)", "array_contains"), ("since", r"since (\d{4}-\d{2}-\d{2})", "gte"),
             ("author", author, "eq")]
    return RuleBasedFilterExtractor(r"find (?P<value>.+?) year=", rules, catalog)


def self_check():
    result = make_extractor().extract("find hiring plan year=2021 archived=No dept=HR tag:draft since 2023-04-12 by @ann")
    assert result["query"] == "hiring plan", result
    values = [c["value"] for c in result["query_filter"]["filters"]]
    assert values == [2021, False, "HR", ["draft"], "2023-04-12", "ann"], values


def time_python(queries, repeat):
    extractor = make_extractor()
    timer = timeit.Timer(lambda: [extractor.extract(q) for q in queries])
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number / len(queries)


def time_cpp(binary, queries):
    text = "\n".join(queries) + "\n"
    return median_seconds_on_input(binary, "BM_RuleBasedExtraction_FromFile", "VEXL_RULE_EXTRACTION_INPUT",
                                   text) / len(queries)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary",
                        default="build/vexl_retrieval/filter_extractor/vexl_retrieval_filter_extractor_benchmark")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    self_check()
    queries = make_queries(args.queries, args.seed)
    python_s = time_python(queries, args.repeat)
    cpp_s = time_cpp(args.binary, queries)
    print(f"queries={args.queries}")
    print(f"python: {python_s * 1e6:.2f} us per query")
    print(f"c++:    {cpp_s * 1e6:.2f} us per query")
    print(f"ratio (python / c++): {python_s / cpp_s:.1f}x")


if __name__ == "__main__":
    main()
