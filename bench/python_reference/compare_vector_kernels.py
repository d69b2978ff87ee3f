#!/usr/bin/python3
"""Runs the C++ dot-and-norm pass over 1,000 vectors of 1,024 floats, a plain
read of the same 4 MB and NumPy's dot products and norms of a matrix that
size, alternating in one run, and prints CPU times and ratios.

    bench/python_reference/compare_vector_kernels.py [--binary build/platform/vexl_core/vexl_core_benchmark]

The goal is the C++ pass within 1.2x of the read. NumPy runs on one BLAS
thread; run this with /usr/bin/python3 (Debian's python3-numpy).
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import alternate, cpu_seconds, python_cpu_seconds  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/platform/vexl_core/vexl_core_benchmark")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    m = np.random.default_rng(1).standard_normal((1000, 1024), dtype=np.float32)
    q = m[0].copy()

    def numpy_side():
        return {"numpy": python_cpu_seconds(lambda: (m @ q, np.einsum("ij,ij->i", m, m)))}

    names = {"BM_DotAndSquaredNorm1000x1024": "c++ dot and norm", "BM_Read4MB": "read 4 MB",
             "BM_DotAndSquaredNorm1000x1024_portable": "c++ portable"}

    def cpp_side():
        return {names[name]: seconds for name, seconds in cpu_seconds(args.binary, list(names)).items()}

    times = alternate(args.rounds, [numpy_side, cpp_side])
    print(f"1,000 x 1,024 floats, CPU time per pass, median of {args.rounds} alternating rounds")
    for name, seconds in times.items():
        print(f"{name + ':':18}{seconds * 1e6:9.1f} us")
    print(f"c++ / read:       {times['c++ dot and norm'] / times['read 4 MB']:.2f}")
    print(f"portable / read:  {times['c++ portable'] / times['read 4 MB']:.2f} (what a baseline x86-64 build runs)")
    print(f"numpy / c++:      {times['numpy'] / times['c++ dot and norm']:.2f}x")


if __name__ == "__main__":
    main()
