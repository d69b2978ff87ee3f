#!/usr/bin/python3
"""Runs the same JSON POST load with vexl_http and with aiohttp against one
loopback server and prints requests per second, client CPU time per request
and their ratios.

Usage: bench/http/compare_aiohttp.py [path/to/vexl_http_benchmark]
Needs Debian's python3-aiohttp (scripts/install-deps.sh installs it).
"""

import asyncio
import json
import os
import sys

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiohttp_load import concurrent, print_rates, sequential, serving, vexl_rates  # noqa: E402

CONCURRENCY = 32
SEQUENTIAL_REQUESTS = 2000
CONCURRENT_REQUESTS = 6400


async def post(session, url, body):
    async with session.post(url, json=body) as response:
        if response.status != 200:
            raise RuntimeError(f"unexpected status {response.status}")
        await response.json()


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "build", "support", "vexl_http", "vexl_http_benchmark")
    with serving(binary) as served:
        url = served.readline().strip()
        body = json.loads(served.readline())
        ours = vexl_rates(binary, [], {"VEXL_HTTP_BENCH_URL": url})

        def call(session):
            return post(session, url, body)

        theirs = {
            "sequential": asyncio.run(sequential(call, SEQUENTIAL_REQUESTS)),
            "concurrent": asyncio.run(concurrent(call, CONCURRENT_REQUESTS, CONCURRENCY)),
        }

    title = f"JSON POST to {url}, requests per second (aiohttp {aiohttp.__version__})"
    print_rates(title, "vexl_http", ours, theirs, CONCURRENCY)


if __name__ == "__main__":
    main()
