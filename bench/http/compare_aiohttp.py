#!/usr/bin/python3
"""Runs the same JSON POST load with vexl_http and with aiohttp against one
loopback server and prints requests per second and their ratio.

Usage: bench/http/compare_aiohttp.py [path/to/vexl_http_benchmark]
Needs Debian's python3-aiohttp (scripts/install-deps.sh installs it).
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import aiohttp

CONCURRENCY = 32
SEQUENTIAL_REQUESTS = 2000
CONCURRENT_REQUESTS = 6400


async def post(session, url, body):
    async with session.post(url, json=body) as response:
        if response.status != 200:
            raise RuntimeError(f"unexpected status {response.status}")
        await response.json()


async def sequential(url, body, count):
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await post(session, url, body)  # open the connection outside the timing
        start = time.perf_counter()
        for _ in range(count):
            await post(session, url, body)
        return count / (time.perf_counter() - start)


async def concurrent(url, body, count, width):
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await asyncio.gather(*(post(session, url, body) for _ in range(width)))
        start = time.perf_counter()
        for _ in range(count // width):
            await asyncio.gather(*(post(session, url, body) for _ in range(width)))
        return (count // width) * width / (time.perf_counter() - start)


def vexl_rates(binary, url):
    output = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_min_time=2"],
        env={**os.environ, "VEXL_HTTP_BENCH_URL": url},
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for entry in json.loads(output)["benchmarks"]:
        name = entry["name"]
        key = "concurrent" if "Concurrent" in name else "sequential"
        rates[key] = entry["items_per_second"]
    return rates


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "build", "support", "vexl_http", "vexl_http_benchmark")
    server = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        body = json.loads(server.stdout.readline())
        ours = vexl_rates(binary, url)
        theirs = {
            "sequential": asyncio.run(sequential(url, body, SEQUENTIAL_REQUESTS)),
            "concurrent": asyncio.run(concurrent(url, body, CONCURRENT_REQUESTS, CONCURRENCY)),
        }
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    print(f"JSON POST to {url}, requests per second (aiohttp {aiohttp.__version__})")
    print(f"{'load':<16}{'vexl_http':>12}{'aiohttp':>12}{'ratio':>8}")
    for load, label in (("sequential", "sequential"), ("concurrent", f"{CONCURRENCY}-way")):
        print(f"{label:<16}{ours[load]:>12.0f}{theirs[load]:>12.0f}{ours[load] / theirs[load]:>8.2f}")


if __name__ == "__main__":
    main()
