#!/usr/bin/env python3
"""Runs the C++ and the plain-Python PII resolver text steps on the same text in
one run and prints the time of each and their ratio.

    python3 bench/python_reference/compare_pii_resolver.py \
        --binary build/vexl_retrieval/retriever/pii_resolver/vexl_retrieval_pii_resolver_benchmark --size 1048576

The text, its anonymised form and the entity map are written to a temporary
file that the C++ benchmark binary reads (VEXL_PII_INPUT); the binary refuses
to time a run whose results differ from Python's (the run then has no time).
"""

import argparse
import json
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import median_seconds_on_input  # noqa: E402
from pii_resolver import anonymize, deanonymize_text  # noqa: E402

WORDS = ["the", "report", "was", "filed", "by", "our", "office", "in", "March", "and", "reviewed", "twice",
         "zoë", "naïve", "café", "done."]


def make_input(size, entity_count, seed):
    rng = random.Random(seed)
    pii_map = {f"Person{i} Surname{i % 7}": f"<PERSON_{i}>" for i in range(entity_count)}
    entities = list(pii_map)
    parts = []
    length = 0
    while length < size:
        word = rng.choice(entities) if rng.randrange(25) == 0 else rng.choice(WORDS)
        parts.append(word)
        length += len(word.encode()) + 1
    text = " ".join(parts) + " "
    return text, pii_map


def self_check():
    assert anonymize("met Ann Lee Smith and ID_7", {"Ann Lee Smith": "<ID_7>", "ID_7": "<N>"}) == "met <ID_7> and <N>"
    assert anonymize("x+7 and +7", {"+7": "T"}) == "xT and +7"
    assert anonymize("Qzzz a a", {"Qzzz": "a", "a a": "<X>"}) == "a <X>"
    assert deanonymize_text("T_10 and T_1", {"T_1": "x", "T_10": "y"}) == "y and x"
    assert deanonymize_text("<A> <B>", {"<A>": "<B>", "<B>": "z"}) == "<B> z"


def time_python(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def time_cpp(binary, data, benchmark):
    # ASCII JSON, so the temporary file's encoding does not matter.
    return median_seconds_on_input(binary, benchmark, "VEXL_PII_INPUT", json.dumps(data))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary",
                        default="build/vexl_retrieval/retriever/pii_resolver/vexl_retrieval_pii_resolver_benchmark")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--entities", type=int, default=50)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    self_check()
    text, pii_map = make_input(args.size, args.entities, args.seed)
    anonymized = anonymize(text, pii_map)
    token_map = {token: entity for entity, token in pii_map.items()}
    assert deanonymize_text(anonymized, token_map) == text
    data = {"text": text, "anonymized": anonymized, "pii_map": pii_map}
    print(f"text={len(text.encode())} bytes entities={args.entities}")
    for name, fn, run_name in [
        ("anonymise", lambda: anonymize(text, pii_map), "BM_Anonymize_FromFile"),
        ("restore", lambda: deanonymize_text(anonymized, token_map), "BM_Restore_FromFile"),
    ]:
        python_s = time_python(fn, args.repeat)
        cpp_s = time_cpp(args.binary, data, run_name)
        print(f"{name}: python {python_s * 1e3:.2f} ms, c++ {cpp_s * 1e3:.2f} ms, "
              f"ratio (python / c++) {python_s / cpp_s:.1f}x")


if __name__ == "__main__":
    main()
