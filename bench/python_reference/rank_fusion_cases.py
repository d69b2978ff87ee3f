#!/usr/bin/python3
"""Writes random fusion cases and the Python reference's answers for the C++
differential test (vexl_retrieval/utils/rank_fusion_cases.json).

    bench/python_reference/rank_fusion_cases.py > vexl_retrieval/utils/rank_fusion_cases.json

Ids come from small pools, so lists overlap, repeat ids and tie; they have
every length the C++ index treats apart (empty, under 4, 4-7, 8-16, longer,
and long ones that differ only inside). Weights include zero and negatives.
"""

import json
import os
import random
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rank_fusion import Item, weighted_reciprocal_rank  # noqa: E402


def id_pool(rng, size):
    pool = {""}
    while len(pool) < size:
        length = rng.choice([1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 40])
        pool.add("".join(rng.choice("ab") for _ in range(length)))
    pool.add("x" * 20 + "1" + "x" * 20)
    pool.add("x" * 20 + "2" + "x" * 20)
    return sorted(pool)


def make_case(rng):
    pool = id_pool(rng, rng.choice([3, 8, 30]))
    list_count = rng.randint(1, 6)
    lists = [[rng.choice(pool) for _ in range(rng.randint(0, 25))] for _ in range(list_count)]
    weights = [rng.choice([0.0, -0.5, 0.25, 0.5, 1.0, rng.uniform(-2, 2)]) for _ in range(list_count)]
    rank_constant = rng.choice([60, 1, 0, -1000])
    fused = weighted_reciprocal_rank([[Item(i) for i in ids] for ids in lists], weights, rank_constant, True)
    return {"lists": lists, "weights": weights, "rank_constant": rank_constant,
            "ids": [item.id for item in fused], "scores": [item.score for item in fused]}


def main():
    rng = random.Random(18)
    json.dump([make_case(rng) for _ in range(100)], sys.stdout, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
