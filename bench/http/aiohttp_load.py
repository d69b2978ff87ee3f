"""Runs the same calls through aiohttp, one at a time and many at once, reads
a vexl benchmark binary's rates for those loads, and prints both side by
side; shared by the scripts that compare a C++ client with aiohttp against
one loopback server."""

import asyncio
import contextlib
import json
import os
import subprocess
import time

import aiohttp


async def sequential(call, count):
    """Calls per second of `count` awaited `call(session)`, one after another."""
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await call(session)  # open the connection outside the timing
        start = time.perf_counter()
        for _ in range(count):
            await call(session)
        return count / (time.perf_counter() - start)


async def concurrent(call, count, width):
    """Calls per second of `count` calls of `call(session)`, `width` at once."""
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await asyncio.gather(*(call(session) for _ in range(width)))
        start = time.perf_counter()
        for _ in range(count // width):
            await asyncio.gather(*(call(session) for _ in range(width)))
        return (count // width) * width / (time.perf_counter() - start)


def vexl_rates(binary, flags, env):
    """Items per second of the binary's sequential and concurrent benchmarks,
    run with `flags` and `env` added to this process's environment."""
    output = subprocess.run(
        [binary, *flags, "--benchmark_format=json", "--benchmark_min_time=2"],
        env={**os.environ, **env},
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for entry in json.loads(output)["benchmarks"]:
        key = "concurrent" if "Concurrent" in entry["name"] else "sequential"
        rates[key] = entry["items_per_second"]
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
    """A table of both rates and their ratio for each load."""
    column = max(12, len(ours_label) + 2)
    print(title)
    print(f"{'load':<16}{ours_label:>{column}}{'aiohttp':>12}{'ratio':>8}")
    for load, label in (("sequential", "sequential"), ("concurrent", f"{concurrency}-way")):
        print(f"{label:<16}{ours[load]:>{column}.0f}{theirs[load]:>12.0f}{ours[load] / theirs[load]:>8.2f}")
