#!/usr/bin/python3
"""Writes the tiny cross-encoder fixtures that the C++ tests read (CI only
reads them; run this by hand, from anywhere, to regenerate):

  xlmr/sentencepiece.bpe.model   SentencePiece BPE trained on corpus.txt
  xlmr/tokens.json               fairseq ids of single texts and of pairs
  bert/vocab.txt                 a WordPiece vocabulary drawn from corpus.txt
  bert/tokenizer_config.json     lower case, accents stripped
  bert/tokens.json               WordPiece ids of single texts and of pairs

Needs Debian's python3-sentencepiece (and, for the model weights still to
come, python3-numpy). Training runs on one thread, so the files come out
the same on every run.
"""

import collections
import json
import os
import unicodedata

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
# Cases only the BERT tokenizer's clean-up and splitting rules touch.
BERT_TEXTS = [
    "Unaffable bakers, naïve CAFÉ!",
    "\u4f60\u597d bread\u00a0rises\x01 $42",
    "rewinding re-feeding",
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


# BERT's basic tokenisation and WordPiece, written from their description:
# clean-up, CJK split, lower case and accent stripping, punctuation split,
# then greedy longest pieces with "##".

def is_punctuation(char):
    code = ord(char)
    if 33 <= code <= 47 or 58 <= code <= 64 or 91 <= code <= 96 or 123 <= code <= 126:
        return True
    return unicodedata.category(char).startswith("P")


def is_cjk(code):
    return any(low <= code <= high for low, high in (
        (0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F),
        (0x2B740, 0x2B81F), (0x2B820, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)))


def basic_tokens(text):
    cleaned = []
    for char in text:
        code = ord(char)
        if code == 0 or code == 0xFFFD:
            continue
        if char in "\t\n\r" or unicodedata.category(char) == "Zs":
            cleaned.append(" ")
        elif unicodedata.category(char).startswith("C"):
            continue
        elif is_cjk(code):
            cleaned.append(" " + char + " ")
        else:
            cleaned.append(char)
    out = []
    for word in "".join(cleaned).split():
        word = "".join(c for c in unicodedata.normalize("NFD", word.lower()) if unicodedata.category(c) != "Mn")
        piece = ""
        for char in word:
            if is_punctuation(char):
                if piece:
                    out.append(piece)
                out.append(char)
                piece = ""
            else:
                piece += char
        if piece:
            out.append(piece)
    return out


def word_pieces(word, vocab):
    if len(word) > 100:
        return ["[UNK]"]
    pieces, start = [], 0
    while start < len(word):
        end = len(word)
        while start < end:
            candidate = ("##" if start > 0 else "") + word[start:end]
            if candidate in vocab:
                break
            end -= 1
        if start == end:
            return ["[UNK]"]
        pieces.append(candidate)
        start = end
    return pieces


def write_bert():
    out = os.path.join(HERE, "bert")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(HERE, "corpus.txt"), encoding="utf-8") as f:
        words = collections.Counter(w for line in f for w in basic_tokens(line))
    # Whole words seen twice or more, every character alone and as "##x",
    # and a few suffixes, so that rarer words split into pieces.
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab += sorted(w for w, n in words.items() if n >= 2)
    chars = sorted({c for w in words for c in w})
    vocab += chars + ["##" + c for c in chars] + ["##ing", "##er", "##s", "##ed", "##able", "un"]
    vocab = list(dict.fromkeys(vocab))
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocab) + "\n")
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"do_lower_case": True, "strip_accents": None}, f)
        f.write("\n")
    index = {token: i for i, token in enumerate(vocab)}

    def ids(text):
        return [index[p] for w in basic_tokens(text) for p in word_pieces(w, index)]

    cls, sep = index["[CLS]"], index["[SEP]"]
    pairs = []
    for query, passage, max_length in PAIRS:
        first, second = truncate_longest_first(ids(query), ids(passage), max_length - 3)
        pairs.append({"query": query, "passage": passage, "max_length": max_length,
                      "input_ids": [cls] + first + [sep] + second + [sep],
                      "token_type_ids": [0] * (len(first) + 2) + [1] * (len(second) + 1)})
    record = {
        "texts": [{"text": text, "ids": ids(text)} for text in TEXTS + BERT_TEXTS],
        "pairs": pairs,
    }
    with open(os.path.join(out, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    write_xlmr()
    write_bert()
