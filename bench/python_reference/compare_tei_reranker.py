#!/usr/bin/python3
"""Reranks 32 chunks of 200 bytes against one loopback TEI-like server, with
TEIReranker and with the same calls made through aiohttp, one call at a time
and 32 at once, and prints reranks per second and their ratio.

    bench/python_reference/compare_tei_reranker.py \
        [build/vexl_retrieval/reranker/vexl_retrieval_reranker_benchmark]

Needs Debian's python3-aiohttp (scripts/install-deps.sh installs it).
"""

import asyncio
import os
import sys

import aiohttp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "http"))
from aiohttp_load import concurrent, print_rates, sequential, serving, vexl_rates  # noqa: E402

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


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "build", "vexl_retrieval", "reranker", "vexl_retrieval_reranker_benchmark")
    with serving(binary) as served:
        base_url = served.readline().strip()
        url = base_url + "/rerank"
        chunks = make_chunks()
        ours = vexl_rates(binary, ["--benchmark_filter=^BM_TeiRerank"], {"VEXL_TEI_BENCH_URL": base_url})

        def call(session):
            return rerank(session, url, chunks)

        theirs = {
            "sequential": asyncio.run(sequential(call, SEQUENTIAL_CALLS)),
            "concurrent": asyncio.run(concurrent(call, CONCURRENT_CALLS, CONCURRENCY)),
        }

    title = f"TEI rerank of {CHUNKS} x {CHUNK_BYTES} B at {url}, reranks per second (aiohttp {aiohttp.__version__})"
    print_rates(title, "TEIReranker", ours, theirs, CONCURRENCY)


if __name__ == "__main__":
    main()
