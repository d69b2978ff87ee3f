#!/usr/bin/python3
"""Times the batch cosine of one query against 1,000 embeddings of 1,024
floats in C++ (EMComponent::_calculate_similarities) and in NumPy in one run,
and prints both and their ratio.

    bench/python_reference/compare_cosine.py \\
        [--binary build/platform/vexl_inference/vexl_inference_benchmark]

Needs Debian's python3-numpy (scripts/install-deps.sh installs it).
"""

import argparse
import os
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import median_seconds  # noqa: E402

COUNT = 1000
DIMENSIONS = 1024


def calculate_similarities(query, vectors):
    """The cosine of `query` with each row of `vectors`; 0.0 for a zero vector."""
    denominator = np.linalg.norm(vectors, axis=1) * np.linalg.norm(query)
    dots = vectors @ query
    return np.divide(dots, denominator, out=np.zeros_like(dots), where=denominator != 0)


def self_check():
    query = np.array([1, 0, 0], dtype=np.float32)
    vectors = np.array([[3, 0, 0], [0, 2, 0], [-1, 0, 0], [0, 0, 0]], dtype=np.float32)
    assert np.allclose(calculate_similarities(query, vectors), [1.0, 0.0, -1.0, 0.0])


def time_numpy(repeat):
    rng = np.random.default_rng(7)
    query = rng.standard_normal(DIMENSIONS, dtype=np.float32)
    vectors = rng.standard_normal((COUNT, DIMENSIONS), dtype=np.float32)
    timer = timeit.Timer(lambda: calculate_similarities(query, vectors))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/platform/vexl_inference/vexl_inference_benchmark")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    self_check()
    numpy_s = time_numpy(args.repeat)
    cpp_s = median_seconds(args.binary, f"BM_CalculateSimilarities/{COUNT}/{DIMENSIONS}")
    print(f"vectors={COUNT} dimensions={DIMENSIONS} ({COUNT * DIMENSIONS * 4 / 1e6:.1f} MB)")
    print(f"numpy: {numpy_s * 1e3:.3f} ms per call")
    print(f"c++:   {cpp_s * 1e3:.3f} ms per call")
    print(f"ratio (numpy / c++): {numpy_s / cpp_s:.2f}x")


if __name__ == "__main__":
    main()
