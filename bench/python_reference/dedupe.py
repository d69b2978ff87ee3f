"""Deduplication of chunks in plain Python, written for this comparison.

It follows the C++ processor step for step: a set of seen ids, an
insertion-ordered dict from the SHA-256 digest of each content to its entry,
duplicates recorded under "dupes" in the kept chunk's metadata.
"""

import hashlib
from dataclasses import dataclass, field


@dataclass
class Chunk:
    id: str
    content: str = ""
    metadata: dict = field(default_factory=dict)
    score: float | None = None


def dedupe_chunks(chunks):
    seen_ids = set()
    entries = {}
    for chunk in chunks:
        if chunk.id in seen_ids:
            continue
        seen_ids.add(chunk.id)
        digest = hashlib.sha256(chunk.content.encode("utf-8")).hexdigest()
        entry = entries.get(digest)
        if entry is None:
            entries[digest] = (chunk, {})
        else:
            entry[1][chunk.id] = chunk.metadata
    result = []
    for kept, dupes in entries.values():
        if not dupes:
            result.append(kept)
        else:
            result.append(Chunk(id=kept.id, content=kept.content, metadata={**kept.metadata, "dupes": dupes}))
    return result
