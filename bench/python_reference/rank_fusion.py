"""Weighted reciprocal rank fusion in plain Python, written for this comparison.

It follows the C++ algorithm step for step: score table keyed by id, ranks from
1, first object per id kept, stable sort by fused score, scores written back.
"""


class Item:
    __slots__ = ("id", "content", "score")

    def __init__(self, id, content="", score=None):
        self.id = id
        self.content = content
        self.score = score


def unique_by_key(iterable, key):
    seen = set()
    for element in iterable:
        k = key(element)
        if k in seen:
            continue
        seen.add(k)
        yield element


def weighted_reciprocal_rank(doc_lists, weights, rank_constant=60, set_scores=False):
    if not doc_lists:
        return []
    if len(doc_lists) != len(weights):
        raise ValueError(
            f"Number of rank lists ({len(doc_lists)}) must equal number of weights ({len(weights)})."
        )
    rrf_score = {}
    for doc_list, weight in zip(doc_lists, weights):
        for rank, doc in enumerate(doc_list, start=1):
            rrf_score[doc.id] = rrf_score.get(doc.id, 0.0) + weight / (rank + rank_constant)
    all_docs = [doc for doc_list in doc_lists for doc in doc_list]
    fused = sorted(unique_by_key(all_docs, lambda doc: doc.id), key=lambda doc: rrf_score[doc.id], reverse=True)
    if set_scores:
        for doc in fused:
            doc.score = rrf_score[doc.id]
    return fused
