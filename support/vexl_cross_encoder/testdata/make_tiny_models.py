#!/usr/bin/python3
"""Writes the tiny cross-encoder fixtures that the C++ tests read (CI only
reads them; run this by hand, from anywhere, to regenerate):

  xlmr/sentencepiece.bpe.model   SentencePiece BPE trained on corpus.txt
  xlmr/tokens.json               fairseq ids of single texts and of pairs
  bert/vocab.txt                 a WordPiece vocabulary drawn from corpus.txt
  bert/tokenizer_config.json     lower case, accents stripped
  bert/tokens.json               WordPiece ids of single texts and of pairs
  <model>/config.json            2 layers, hidden size 32, 4 heads, one label
  <model>/model.safetensors      random F32 weights (fixed seed), public tensor names
  <model>/logits.json            the logits of this script's own NumPy forward pass

Needs Debian's python3-sentencepiece (and, for the model weights still to
come, python3-numpy). Training runs on one thread, so the files come out
the same on every run.
"""

import collections
import json
import math
import os
import unicodedata

import numpy as np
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


# The tiny models: random weights and a NumPy forward pass written from the
# architecture (BERT and RoBERTa sequence classification), not from the C++.

HIDDEN, LAYERS, HEADS, INTERMEDIATE = 32, 2, 4, 64


def write_safetensors(path, tensors):
    header, offset, blobs = {"__metadata__": {"format": "pt"}}, 0, []
    for name, array in tensors.items():
        data = np.ascontiguousarray(array, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text + b"".join(blobs))


def random_weights(prefix, vocab_size, positions, type_vocab, head, seed,
                   hidden=HIDDEN, layers=LAYERS, intermediate=INTERMEDIATE, scale=0.2):
    """Random F32 weights under the public tensor names; also the benchmark
    model of bench/python_reference/compare_cross_encoder.py."""
    rng = np.random.default_rng(seed)
    weights = {}

    def add(name, *shape, scale=scale):
        weights[name] = (rng.standard_normal(shape) * scale).astype(np.float32)

    def layer_norm(name):
        weights[name + ".weight"] = (1 + rng.standard_normal(hidden) * 0.1).astype(np.float32)
        weights[name + ".bias"] = (rng.standard_normal(hidden) * 0.1).astype(np.float32)

    def linear(name, out_size, in_size):
        add(name + ".weight", out_size, in_size)
        add(name + ".bias", out_size, scale=0.05)

    add(prefix + "embeddings.word_embeddings.weight", vocab_size, hidden)
    add(prefix + "embeddings.position_embeddings.weight", positions, hidden)
    add(prefix + "embeddings.token_type_embeddings.weight", type_vocab, hidden)
    layer_norm(prefix + "embeddings.LayerNorm")
    for i in range(layers):
        at = f"{prefix}encoder.layer.{i}."
        for part in ("query", "key", "value"):
            linear(at + "attention.self." + part, hidden, hidden)
        linear(at + "attention.output.dense", hidden, hidden)
        layer_norm(at + "attention.output.LayerNorm")
        linear(at + "intermediate.dense", intermediate, hidden)
        linear(at + "output.dense", hidden, intermediate)
        layer_norm(at + "output.LayerNorm")
    if head == "bert":
        linear(prefix + "pooler.dense", hidden, hidden)
        linear("classifier", 1, hidden)
    else:
        linear("classifier.dense", hidden, hidden)
        linear("classifier.out_proj", 1, hidden)
    return weights


def erf(x):
    return np.vectorize(math.erf)(x)


def forward(w, prefix, input_ids, token_type_ids, positions, eps, head):
    def linear(name, x):
        return x @ w[name + ".weight"].T.astype(np.float64) + w[name + ".bias"]

    def layer_norm(name, x):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * w[name + ".weight"] + w[name + ".bias"]

    x = (w[prefix + "embeddings.word_embeddings.weight"][input_ids].astype(np.float64)
         + w[prefix + "embeddings.position_embeddings.weight"][positions]
         + w[prefix + "embeddings.token_type_embeddings.weight"][token_type_ids])
    x = layer_norm(prefix + "embeddings.LayerNorm", x)
    size = HIDDEN // HEADS
    for i in range(LAYERS):
        at = f"{prefix}encoder.layer.{i}."
        q, k, v = (linear(at + "attention.self." + part, x).reshape(-1, HEADS, size).transpose(1, 0, 2)
                   for part in ("query", "key", "value"))
        scores = q @ k.transpose(0, 2, 1) / math.sqrt(size)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        context = (scores / scores.sum(-1, keepdims=True)) @ v
        context = context.transpose(1, 0, 2).reshape(-1, HIDDEN)
        x = layer_norm(at + "attention.output.LayerNorm", linear(at + "attention.output.dense", context) + x)
        hidden = linear(at + "intermediate.dense", x)
        hidden = 0.5 * hidden * (1 + erf(hidden / math.sqrt(2)))
        x = layer_norm(at + "output.LayerNorm", linear(at + "output.dense", hidden) + x)
    first = x[0]
    if head == "bert":
        return linear("classifier", np.tanh(linear(prefix + "pooler.dense", first)))
    return linear("classifier.out_proj", np.tanh(linear("classifier.dense", first)))


def write_model(name, model_type, vocab_size, positions, type_vocab, eps, pad, seed):
    out = os.path.join(HERE, name)
    prefix, head = ("bert.", "bert") if model_type == "bert" else ("roberta.", "roberta")
    weights = random_weights(prefix, vocab_size, positions, type_vocab, head, seed)
    write_safetensors(os.path.join(out, "model.safetensors"), weights)
    config = {"model_type": model_type, "hidden_act": "gelu", "vocab_size": vocab_size, "hidden_size": HIDDEN,
              "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": INTERMEDIATE,
              "max_position_embeddings": positions, "type_vocab_size": type_vocab, "layer_norm_eps": eps,
              "pad_token_id": pad, "id2label": {"0": "LABEL_0"}}
    with open(os.path.join(out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "tokens.json"), encoding="utf-8") as f:
        pairs = json.load(f)["pairs"]
    cases = []
    for pair in pairs:
        ids = np.array(pair["input_ids"])
        types = np.array(pair.get("token_type_ids", [0] * len(ids)))
        # XLM-R counts positions from padding_idx + 1.
        position = np.arange(len(ids)) + (pad + 1 if model_type == "xlm-roberta" else 0)
        logits = forward(weights, prefix, ids, types, position, eps, head)
        cases.append({"input_ids": ids.tolist(), "token_type_ids": types.tolist(), "logits": logits.tolist()})
    with open(os.path.join(out, "logits.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    write_xlmr()
    write_bert()
    with open(os.path.join(HERE, "bert", "vocab.txt"), encoding="utf-8") as f:
        bert_vocab = len(f.read().splitlines())
    write_model("bert", "bert", bert_vocab, 64, 2, 1e-12, 0, seed=11)
    xlmr_vocab = spm.SentencePieceProcessor(
        model_file=os.path.join(HERE, "xlmr", "sentencepiece.bpe.model")).get_piece_size() + 1
    write_model("xlmr", "xlm-roberta", xlmr_vocab, 66, 1, 1e-5, 1, seed=12)
