"""The metadata PII resolver's two text steps in plain Python, written for this
comparison.

It follows the C++ algorithm step for step: entities longest first (stable),
the whole-word pattern, else the neighbour pattern, matches that touch an
earlier token refused (the search then resumes one character on); restoring
is one left-to-right pass in which the longest token at each place wins.
"""

import re


def _matches_outside(pattern, text, tokens):
    """Spans of the matches of `pattern` that touch no span in `tokens` (sorted)."""
    out = []
    pos = 0
    nxt = 0
    while True:
        m = pattern.search(text, pos)
        if m is None:
            return out
        start, end = m.span()
        while nxt < len(tokens) and tokens[nxt][1] <= start:
            nxt += 1
        if nxt == len(tokens) or tokens[nxt][0] >= end:
            out.append((start, end))
            pos = end if end > start else end + 1
        else:
            pos = start + 1
        if pos > len(text):
            return out


def _put_tokens(text, tokens, matches, token):
    parts = []
    spans = []
    size = 0
    copied = 0
    nxt = 0

    def copy_until(up_to):
        nonlocal size, copied, nxt
        base = size
        parts.append(text[copied:up_to])
        size += up_to - copied
        while nxt < len(tokens) and tokens[nxt][1] <= up_to:
            spans.append((base + tokens[nxt][0] - copied, base + tokens[nxt][1] - copied))
            nxt += 1

    for start, end in matches:
        copy_until(start)
        spans.append((size, size + len(token)))
        parts.append(token)
        size += len(token)
        copied = end
    copy_until(len(text))
    return "".join(parts), spans


def anonymize(query, pii_map):
    text = query
    tokens = []
    entries = [(entity, token) for entity, token in pii_map.items() if entity]
    entries.sort(key=lambda kv: len(kv[0]), reverse=True)
    for entity, token in entries:
        escaped = re.escape(entity)
        matches = _matches_outside(re.compile(r"\b" + escaped + r"\b"), text, tokens)
        if not matches:
            matches = _matches_outside(re.compile(r"(?<!\w)" + escaped + r"(?!\w)"), text, tokens)
        if matches:
            text, tokens = _put_tokens(text, tokens, matches, token)
    return text


def deanonymize_text(content, token_map):
    tokens = sorted((t for t in token_map if t), key=len, reverse=True)
    if not tokens:
        return content
    pattern = re.compile("|".join(re.escape(t) for t in tokens))
    return pattern.sub(lambda m: token_map[m.group()], content)
