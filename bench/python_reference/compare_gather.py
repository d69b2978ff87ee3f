#!/usr/bin/python3
"""Runs vexl_core::gather and asyncio.gather over the same numbers of trivial
coroutines, alternating in one run, and prints the CPU time per task of each
and their ratio.

    bench/python_reference/compare_gather.py [--binary build/platform/vexl_core/vexl_core_benchmark]

Both sides reuse one event loop, so the time is the gather's, not the loop's
set-up.
"""

import argparse
import asyncio
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from google_benchmark import alternate, cpu_seconds, python_cpu_seconds  # noqa: E402


async def trivial(value):
    return value


async def gather_n(n):
    return sum(await asyncio.gather(*(trivial(i) for i in range(n))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/platform/vexl_core/vexl_core_benchmark")
    parser.add_argument("--tasks", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    loop = asyncio.new_event_loop()
    names = {f"BM_GatherTrivialCoroutines/{n}": n for n in args.tasks}

    def python_side():
        return {("python", n): python_cpu_seconds(lambda: loop.run_until_complete(gather_n(n))) / n
                for n in args.tasks}

    def cpp_side():
        times = cpu_seconds(args.binary, list(names))
        return {("c++", names[name]): seconds / names[name] for name, seconds in times.items()}

    times = alternate(args.rounds, [python_side, cpp_side])
    loop.close()
    print(f"CPU time per task, median of {args.rounds} alternating rounds")
    for n in args.tasks:
        python_s, cpp_s = times[("python", n)], times[("c++", n)]
        print(f"tasks={n}: python {python_s * 1e6:.2f} us, c++ {cpp_s * 1e6:.2f} us, "
              f"ratio (python / c++) {python_s / cpp_s:.1f}x")


if __name__ == "__main__":
    main()
