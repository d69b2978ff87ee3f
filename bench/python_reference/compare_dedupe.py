#!/usr/bin/python3
"""Runs the C++ deduplicating chunk processor and a plain-Python one (dict and
SHA-256) on the same chunks in one run, alternating, and prints the CPU time
of each and their ratio per size.

    bench/python_reference/compare_dedupe.py \
        [--binary build/vexl_retrieval/chunk_processor/vexl_retrieval_chunk_processor_benchmark]

Both sides build the chunks of BM_DedupeTenPercentDuplicates: a few hundred
bytes each, every tenth repeating an earlier content under a new id.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dedupe import Chunk, dedupe_chunks  # noqa: E402
from google_benchmark import alternate, cpu_seconds, python_cpu_seconds  # noqa: E402


def chunks_with_duplicates(n):
    chunks = []
    for i in range(n):
        source = i // 2 if i % 10 == 9 else i
        chunks.append(Chunk(id=f"chunk-{i}", content=f"Passage {source}: " + "x" * 300,
                            metadata={"source": f"doc-{source // 50}", "page": source % 50}))
    return chunks


def self_check():
    fused = dedupe_chunks([Chunk("a", "x", {"k": 1}), Chunk("b", "x", {"k": 2}), Chunk("a", "y"), Chunk("c", "y")])
    assert [(c.id, c.metadata) for c in fused] == [("a", {"k": 1, "dupes": {"b": {"k": 2}}}), ("c", {})], fused


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/vexl_retrieval/chunk_processor/vexl_retrieval_chunk_processor_benchmark")
    parser.add_argument("--sizes", type=int, nargs="+", default=[1500, 10000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    self_check()
    inputs = {n: chunks_with_duplicates(n) for n in args.sizes}
    names = {f"BM_DedupeTenPercentDuplicates/{n}": n for n in args.sizes}

    def python_side():
        return {("python", n): python_cpu_seconds(lambda: dedupe_chunks(chunks)) for n, chunks in inputs.items()}

    def cpp_side():
        return {("c++", names[name]): seconds for name, seconds in cpu_seconds(args.binary, list(names)).items()}

    times = alternate(args.rounds, [python_side, cpp_side])
    print(f"CPU time per call, median of {args.rounds} alternating rounds")
    for n in args.sizes:
        python_s, cpp_s = times[("python", n)], times[("c++", n)]
        print(f"chunks={n}: python {python_s * 1e3:.3f} ms, c++ {cpp_s * 1e3:.3f} ms, "
              f"ratio (python / c++) {python_s / cpp_s:.1f}x")


if __name__ == "__main__":
    main()
