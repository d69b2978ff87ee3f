"""Runs the same calls through aiohttp, one at a time and many at once, reads
a vexl benchmark binary's rates for those loads, and prints both side by
side; shared by the scripts that compare a C++ client with aiohttp against
one loopback server.

Each load reports calls per wall second and the client's CPU time per call:
the server is shared and bounds the wall rate, the CPU time is the client's
own cost."""

import asyncio
import contextlib
import json
import os
import subprocess
import time
from typing import NamedTuple

import aiohttp


class Load(NamedTuple):
    rate: float          # calls per wall second
    cpu_per_call: float  # client CPU seconds per call


async def timed(count, run):
    """Runs `await run()` once and returns its `Load` over `count` calls."""
    start, cpu = time.perf_counter(), time.process_time()
    await run()
    return Load(count / (time.perf_counter() - start), (time.process_time() - cpu) / count)


async def sequential(call, count):
    """Calls per second of `count` awaited `call(session)`, one after another."""
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await call(session)  # open the connection outside the timing

        async def run():
            for _ in range(count):
                await call(session)

        return await timed(count, run)


async def concurrent(call, count, width):
    """Calls per second of `count` calls of `call(session)`, `width` at once."""
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await asyncio.gather(*(call(session) for _ in range(width)))

        async def run():
            for _ in range(count // width):
                await asyncio.gather(*(call(session) for _ in range(width)))

        return await timed((count // width) * width, run)


def vexl_rates(binary, flags, env):
    """The `Load` of the binary's sequential and concurrent benchmarks, run
    with `flags` and `env` added to this process's environment."""
    output = subprocess.run(
        [binary, *flags, "--benchmark_format=json", "--benchmark_min_time=2"],
        env={**os.environ, **env},
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for entry in json.loads(output)["benchmarks"]:
        key = "concurrent" if "Concurrent" in entry["name"] else "sequential"
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
        # Rates are over real time: items per iteration = rate x real time.
        items = entry["items_per_second"] * entry["real_time"] * scale
        rates[key] = Load(entry["items_per_second"], entry["cpu_time"] * scale / items)
    return rates


@contextlib.contextmanager
def serving(binary):
    """Runs `binary --serve` and yields its standard output; closing its
    standard input stops it."""
    server = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield server.stdout
    finally:
        server.stdin.close()
        server.wait(timeout=10)


def print_rates(title, ours_label, ours, theirs, concurrency):
    """A table of both rates and client CPU times per call, and their ratios,
    for each load."""
    column = max(12, len(ours_label) + 2)
    print(title)
    print(f"{'load':<16}{ours_label:>{column}}{'aiohttp':>12}{'ratio':>8}"
          f"{'CPU us/call':>{column + 4}}{'aiohttp':>10}{'CPU ratio':>11}")
    for load, label in (("sequential", "sequential"), ("concurrent", f"{concurrency}-way")):
        a, b = ours[load], theirs[load]
        print(f"{label:<16}{a.rate:>{column}.0f}{b.rate:>12.0f}{a.rate / b.rate:>8.2f}"
              f"{a.cpu_per_call * 1e6:>{column + 4}.1f}{b.cpu_per_call * 1e6:>10.1f}"
              f"{a.cpu_per_call / b.cpu_per_call:>11.2f}")
