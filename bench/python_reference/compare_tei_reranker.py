#!/usr/bin/python3
"""Reranks 32 chunks of 200 bytes against one loopback TEI-like server, with
TEIReranker and with the same calls made through aiohttp, one call at a time
and 32 at once, and prints reranks per second and their ratio.

    bench/python_reference/compare_tei_reranker.py \
        [build/vexl_retrieval/reranker/vexl_retrieval_reranker_benchmark]

Needs Debian's python3-aiohttp (scripts/install-deps.sh installs it).
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import aiohttp

CHUNKS = 32
CHUNK_BYTES = 200
CONCURRENCY = 32
SEQUENTIAL_CALLS = 2000
CONCURRENT_CALLS = 3200
QUERY = "what keeps a sourdough starter healthy?"


def make_chunks():
    chunks = []
    for i in range(CHUNKS):
        text = f"passage {i}:"
        while len(text) < CHUNK_BYTES:
            text += " lorem"
        chunks.append({"id": f"c{i}", "content": text[:CHUNK_BYTES]})
    return chunks


async def rerank(session, url, chunks):
    """What the reranker does: one POST, only 200 counts, then reorder."""
    body = {"query": QUERY, "texts": [chunk["content"] for chunk in chunks]}
    async with session.post(url, json=body) as response:
        if response.status != 200:
            raise RuntimeError(f"unexpected status {response.status}")
        results = await response.json()
    reranked = [chunks[result["index"]] for result in results]
    if len(reranked) != len(chunks):
        raise RuntimeError("unexpected reply")
    return reranked


async def sequential(url, chunks, count):
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await rerank(session, url, chunks)  # open the connection outside the timing
        start = time.perf_counter()
        for _ in range(count):
            await rerank(session, url, chunks)
        return count / (time.perf_counter() - start)


async def concurrent(url, chunks, count, width):
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        await asyncio.gather(*(rerank(session, url, chunks) for _ in range(width)))
        start = time.perf_counter()
        for _ in range(count // width):
            await asyncio.gather(*(rerank(session, url, chunks) for _ in range(width)))
        return (count // width) * width / (time.perf_counter() - start)


def vexl_rates(binary, base_url):
    output = subprocess.run(
        [binary, "--benchmark_filter=^BM_TeiRerank", "--benchmark_format=json", "--benchmark_min_time=2"],
        env={**os.environ, "VEXL_TEI_BENCH_URL": base_url},
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for entry in json.loads(output)["benchmarks"]:
        key = "concurrent" if "Concurrent" in entry["name"] else "sequential"
        rates[key] = entry["items_per_second"]
    return rates


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "build", "vexl_retrieval", "reranker", "vexl_retrieval_reranker_benchmark")
    server = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base_url = server.stdout.readline().strip()
        url = base_url + "/rerank"
        chunks = make_chunks()
        ours = vexl_rates(binary, base_url)
        theirs = {
            "sequential": asyncio.run(sequential(url, chunks, SEQUENTIAL_CALLS)),
            "concurrent": asyncio.run(concurrent(url, chunks, CONCURRENT_CALLS, CONCURRENCY)),
        }
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    print(f"TEI rerank of {CHUNKS} x {CHUNK_BYTES} B at {url}, reranks per second (aiohttp {aiohttp.__version__})")
    print(f"{'load':<16}{'TEIReranker':>13}{'aiohttp':>12}{'ratio':>8}")
    for load, label in (("sequential", "sequential"), ("concurrent", f"{CONCURRENCY}-way")):
        print(f"{label:<16}{ours[load]:>13.0f}{theirs[load]:>12.0f}{ours[load] / theirs[load]:>8.2f}")


if __name__ == "__main__":
    main()
