#!/usr/bin/python3
"""Scores 32 pairs of 128 tokens with a BERT cross-encoder of 6 layers,
hidden size 384 and 12 heads (random weights), in the C++ cross-encoder and
in a NumPy forward pass on one BLAS thread, and prints pairs per second of
CPU time (fairer than wall time on a shared machine) and their ratio.

    bench/python_reference/compare_cross_encoder.py \
        [build/support/vexl_cross_encoder/vexl_cross_encoder_benchmark]

The model directory is temporary. Needs Debian's python3-numpy and
python3-sentencepiece (scripts/install-deps.sh); run it with /usr/bin/python3.
"""

import os

# One BLAS thread, set before NumPy loads its BLAS.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import json  # noqa: E402
import math  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "support", "vexl_cross_encoder", "testdata"))
from make_tiny_models import random_weights, write_safetensors  # noqa: E402

LAYERS, HIDDEN, HEADS, INTERMEDIATE = 6, 384, 12, 1536
VOCAB_WORDS, POSITIONS, EPS = 30000, 512, 1e-12
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
PAIRS, QUERY_WORDS, TOKENS = 32, 16, 128
PASSAGE_WORDS = TOKENS - 3 - QUERY_WORDS


def write_model(directory, weights):
    write_safetensors(os.path.join(directory, "model.safetensors"), weights)
    config = {"model_type": "bert", "hidden_act": "gelu", "vocab_size": len(SPECIALS) + VOCAB_WORDS,
              "hidden_size": HIDDEN, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
              "intermediate_size": INTERMEDIATE, "max_position_embeddings": POSITIONS, "type_vocab_size": 2,
              "layer_norm_eps": EPS, "pad_token_id": 0, "id2label": {"0": "LABEL_0"}}
    with open(os.path.join(directory, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    with open(os.path.join(directory, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(SPECIALS + [f"w{i}" for i in range(VOCAB_WORDS)]) + "\n")


def batch_ids():
    """The pairs of the C++ benchmark: word j of pair p is w<(p*131 + j*7) % 30000>,
    as "[CLS] query [SEP] passage [SEP]"."""
    cls, sep = SPECIALS.index("[CLS]"), SPECIALS.index("[SEP]")
    ids, types = [], []
    for p in range(PAIRS):
        word = [len(SPECIALS) + (p * 131 + j * 7) % VOCAB_WORDS for j in range(QUERY_WORDS + PASSAGE_WORDS)]
        ids.append([cls] + word[:QUERY_WORDS] + [sep] + word[QUERY_WORDS:] + [sep])
        types.append([0] * (QUERY_WORDS + 2) + [1] * (PASSAGE_WORDS + 1))
    return np.array(ids), np.array(types)


def erf(x):
    # Abramowitz and Stegun 7.1.26, absolute error under 1.5e-7: enough for float32.
    t = 1.0 / (1.0 + 0.3275911 * np.abs(x))
    poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))))
    return np.sign(x) * (1.0 - poly * np.exp(-x * x))


def forward(w, ids, types):
    """BERT sequence classification in float32 over a batch of equal lengths."""
    batch, length = ids.shape
    size = HIDDEN // HEADS

    def linear(name, x):
        return x @ w[name + ".weight"].T + w[name + ".bias"]

    def layer_norm(name, x):
        mean = x.mean(-1, keepdims=True)
        var = ((x - mean) ** 2).mean(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + EPS) * w[name + ".weight"] + w[name + ".bias"]

    def split(x):
        return x.reshape(batch, length, HEADS, size).transpose(0, 2, 1, 3)

    x = (w["bert.embeddings.word_embeddings.weight"][ids]
         + w["bert.embeddings.position_embeddings.weight"][np.arange(length)]
         + w["bert.embeddings.token_type_embeddings.weight"][types]).reshape(batch * length, HIDDEN)
    x = layer_norm("bert.embeddings.LayerNorm", x)
    for i in range(LAYERS):
        at = f"bert.encoder.layer.{i}."
        q, k, v = (split(linear(at + "attention.self." + part, x)) for part in ("query", "key", "value"))
        scores = (q @ k.transpose(0, 1, 3, 2)) * np.float32(1 / math.sqrt(size))
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        context = (scores / scores.sum(-1, keepdims=True)) @ v
        context = context.transpose(0, 2, 1, 3).reshape(batch * length, HIDDEN)
        x = layer_norm(at + "attention.output.LayerNorm", linear(at + "attention.output.dense", context) + x)
        hidden = linear(at + "intermediate.dense", x)
        hidden = np.float32(0.5) * hidden * (1 + erf(hidden * np.float32(1 / math.sqrt(2))))
        x = layer_norm(at + "output.LayerNorm", linear(at + "output.dense", hidden) + x)
    first = x.reshape(batch, length, HIDDEN)[:, 0]
    return linear("classifier", np.tanh(linear("bert.pooler.dense", first)))


def cpp_rates(binary, directory):
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        env=dict(os.environ, VEXL_CROSS_ENCODER_BENCH_MODEL=directory), check=True, capture_output=True,
        text=True).stdout
    rates = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"{entry['name']}: {entry.get('error_message')}")
        if entry.get("aggregate_name") == "median":
            rates[entry["run_name"].split("/")[0]] = entry["items_per_second"]
    return rates


def numpy_rate(weights, runs=2):
    ids, types = batch_ids()
    best = math.inf
    for _ in range(runs):
        start = time.process_time()
        forward(weights, ids, types)
        best = min(best, time.process_time() - start)
    return PAIRS / best


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "support", "vexl_cross_encoder", "vexl_cross_encoder_benchmark")
    weights = random_weights("bert.", len(SPECIALS) + VOCAB_WORDS, POSITIONS, 2, "bert", seed=7, hidden=HIDDEN,
                             layers=LAYERS, intermediate=INTERMEDIATE, scale=0.02)
    with tempfile.TemporaryDirectory(prefix="vexl-cross-encoder-") as directory:
        write_model(directory, weights)
        ours = cpp_rates(binary, directory)
    theirs = numpy_rate(weights)
    blas = "unknown"
    for info in ("openblas_info", "blas_opt_info", "blas_info"):
        try:
            libraries = np.__config__.get_info(info).get("libraries")
        except AttributeError:
            break
        if libraries:
            blas = ",".join(sorted(set(libraries)))
            break
    print(f"BERT {LAYERS} layers, hidden {HIDDEN}, {HEADS} heads; {PAIRS} pairs of {TOKENS} tokens per pass; "
          f"pairs per CPU second (NumPy {np.__version__}, BLAS {blas}, one thread)")
    print(f"{'C++ forward pass':<34}{ours['BM_CrossEncoderForward']:>10.1f}")
    print(f"{'C++ compute_score (with tokenizer)':<34}{ours['BM_FlagRerankerComputeScore']:>10.1f}")
    print(f"{'NumPy forward pass':<34}{theirs:>10.1f}")
    print(f"{'ratio C++ / NumPy (forward)':<34}{ours['BM_CrossEncoderForward'] / theirs:>10.2f}")


if __name__ == "__main__":
    main()
