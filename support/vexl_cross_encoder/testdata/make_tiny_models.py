#!/usr/bin/python3
"""Writes the tiny cross-encoder fixtures that the C++ tests read (CI only
reads them; run this by hand, from anywhere, to regenerate):

  xlmr/sentencepiece.bpe.model   SentencePiece BPE trained on corpus.txt
  xlmr/tokens.json               fairseq ids of single texts and of pairs

Needs Debian's python3-sentencepiece (and, for the model weights still to
come, python3-numpy). Training runs on one thread, so the files come out
the same on every run.
"""

import json
import os

import sentencepiece as spm

HERE = os.path.dirname(os.path.abspath(__file__))

# The fairseq dictionary that XLM-R uses: four fixed ids, then every other
# SentencePiece piece shifted by one. SentencePiece's own <unk> (id 0) maps
# to the fairseq <unk>.
BOS, PAD, EOS, UNK = 0, 1, 2, 3
OFFSET = 1

TEXTS = [
    "How do I keep my sourdough starter healthy?",
    "Feed the starter every day.",
    "Café naïve résumé",
    "  spaces   around  ",
    "unseen words: zyzzyva qoph",
    "",
]
PAIRS = [
    ("What is the capital of France?", "Paris is the capital of France.", 64),
    ("starter", "Keep the jar loosely covered so the starter can breathe.", 12),
    ("a much longer question about flour water and a warm place", "short", 10),
]


def fairseq_ids(processor, text):
    return [piece_id + OFFSET if piece_id != 0 else UNK for piece_id in processor.encode(text)]


def truncate_longest_first(first, second, budget):
    first, second = list(first), list(second)
    while len(first) + len(second) > budget:
        if len(first) > len(second):
            first.pop()
        else:
            second.pop()
    return first, second


def write_xlmr():
    out = os.path.join(HERE, "xlmr")
    os.makedirs(out, exist_ok=True)
    spm.SentencePieceTrainer.train(
        input=os.path.join(HERE, "corpus.txt"),
        model_prefix=os.path.join(out, "sentencepiece.bpe"),
        model_type="bpe",
        vocab_size=160,
        character_coverage=1.0,
        hard_vocab_limit=False,
        num_threads=1,
        minloglevel=2,
    )
    os.remove(os.path.join(out, "sentencepiece.bpe.vocab"))
    processor = spm.SentencePieceProcessor(model_file=os.path.join(out, "sentencepiece.bpe.model"))
    pairs = []
    for query, passage, max_length in PAIRS:
        first, second = truncate_longest_first(
            fairseq_ids(processor, query), fairseq_ids(processor, passage), max_length - 4)
        pairs.append({"query": query, "passage": passage, "max_length": max_length,
                      "input_ids": [BOS] + first + [EOS, EOS] + second + [EOS]})
    record = {
        "texts": [{"text": text, "ids": fairseq_ids(processor, text)} for text in TEXTS],
        "pairs": pairs,
    }
    with open(os.path.join(out, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    write_xlmr()
