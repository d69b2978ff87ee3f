#!/usr/bin/env python3
"""Runs the C++ and the plain-Python weighted reciprocal rank fusion on the same
generated lists in one run, alternating, and prints the CPU time of each,
their ratio and the C++ fusion against its one-pass hash-map lower bound.

    python3 bench/python_reference/compare_rank_fusion.py \
        --binary build/vexl_retrieval/utils/vexl_retrieval_utils_benchmark --lists 50 --items 1000

The lists are written to a temporary file that the C++ benchmark binary reads
(VEXL_RANK_FUSION_INPUT), so both sides fuse identical input. Times are CPU
times (a shared machine inflates wall time), medians over --rounds.
"""

import argparse
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import alternate, cpu_seconds_on_input, python_cpu_seconds  # noqa: E402
from rank_fusion import Item, weighted_reciprocal_rank  # noqa: E402


def make_lists(list_count, items, seed):
    rng = random.Random(seed)
    pool = [f"doc-{i}" for i in range(2 * items)]
    return [rng.sample(pool, items) for _ in range(list_count)]


def self_check():
    lists = [[Item("c1"), Item("c2"), Item("c3")], [Item("c2"), Item("c1"), Item("c4")]]
    fused = weighted_reciprocal_rank(lists, [0.2, 0.8], set_scores=True)
    assert [d.id for d in fused] == ["c2", "c1", "c4", "c3"], [d.id for d in fused]
    assert abs(fused[0].score - (0.2 / 62 + 0.8 / 61)) < 1e-12


def time_python(id_lists):
    lists = [[Item(i, "text") for i in ids] for ids in id_lists]
    weights = [1.0 / len(lists)] * len(lists)
    return {"python": python_cpu_seconds(lambda: weighted_reciprocal_rank(lists, weights, 60, True))}


def time_cpp(binary, id_lists):
    text = "".join(" ".join(ids) + "\n" for ids in id_lists)
    names = {"BM_WeightedReciprocalRank_FromFile": "c++", "BM_HashMapLowerBound_FromFile": "lower bound"}
    times = cpu_seconds_on_input(binary, list(names), "VEXL_RANK_FUSION_INPUT", text)
    return {names[name]: seconds for name, seconds in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/vexl_retrieval/utils/vexl_retrieval_utils_benchmark")
    parser.add_argument("--lists", type=int, default=50)
    parser.add_argument("--items", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    self_check()
    id_lists = make_lists(args.lists, args.items, args.seed)
    times = alternate(args.rounds, [lambda: time_python(id_lists), lambda: time_cpp(args.binary, id_lists)])
    print(f"lists={args.lists} items={args.items} total={args.lists * args.items} (CPU time, median of {args.rounds})")
    for name, seconds in times.items():
        print(f"{name + ':':13}{seconds * 1e3:.3f} ms per fusion")
    print(f"ratio (python / c++): {times['python'] / times['c++']:.1f}x")
    if "lower bound" in times:
        print(f"c++ / lower bound:    {times['c++'] / times['lower bound']:.2f}")


if __name__ == "__main__":
    main()
