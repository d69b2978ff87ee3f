#!/usr/bin/python3
"""Scores batches of 1, 16 and 64 pairs of 128 and 512 tokens with a BERT
cross-encoder of 6 layers, hidden size 384, 12 heads and intermediate size
1536 (random weights), in the C++ cross-encoder and in the same architecture
written in plain torch.nn, on one thread and on every core, and prints pairs
per second of wall time side by side, the C++ side's GFLOP/s and how far the
two sides' logits lie apart.

    bench/python_reference/compare_cross_encoder.py \
        [build-rel/support/vexl_cross_encoder/vexl_cross_encoder_benchmark] [--rounds N] [--peak-gflops G]
        [--shapes 1x128,16x128,...]

The two sides run in alternating rounds (three by default) and each figure
is the median of its rounds, so a busy machine slows both alike. --peak-gflops
(one core's peak in GFLOP/s) adds the fraction of the processor's peak reached;
--shapes runs a subset (torch on 64 x 512 takes minutes a call on one thread).

The reference is Debian's python3-torch on OpenBLAS (its reference BLAS
reaches about 2 GFLOP/s): it is not among scripts/install-deps.sh's packages
(it is large); install it by hand for this script,

    apt-get install --no-install-recommends python3-torch python3-sentencepiece libopenblas0-pthread

and check that libblas.so.3 points at OpenBLAS (update-alternatives --display
libblas.so.3-x86_64-linux-gnu): the script prints the BLAS library torch
loaded. Each torch setting runs in a process of its own, with
OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set before torch loads; on every
core torch's figure is the better of its threads over single-threaded BLAS
and one torch thread over BLAS on every core (both at once nest and
collapse). Run it with /usr/bin/python3 on a Release build.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "support", "vexl_cross_encoder", "testdata"))

LAYERS, HIDDEN, HEADS, INTERMEDIATE = 6, 384, 12, 1536
VOCAB_WORDS, POSITIONS, EPS = 30000, 512, 1e-12
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
QUERY_WORDS = 16
SHAPES = [(1, 128), (16, 128), (64, 128), (1, 512), (16, 512), (64, 512)]


def cores():
    return len(os.sched_getaffinity(0))


def make_weights():
    from make_tiny_models import random_weights  # noqa: E402  (NumPy, SentencePiece)
    return random_weights("bert.", len(SPECIALS) + VOCAB_WORDS, POSITIONS, 2, "bert", seed=7, hidden=HIDDEN,
                          layers=LAYERS, intermediate=INTERMEDIATE, scale=0.02)


def write_model(directory, weights):
    from make_tiny_models import write_safetensors  # noqa: E402
    write_safetensors(os.path.join(directory, "model.safetensors"), weights)
    config = {"model_type": "bert", "hidden_act": "gelu", "vocab_size": len(SPECIALS) + VOCAB_WORDS,
              "hidden_size": HIDDEN, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
              "intermediate_size": INTERMEDIATE, "max_position_embeddings": POSITIONS, "type_vocab_size": 2,
              "layer_norm_eps": EPS, "pad_token_id": 0, "id2label": {"0": "LABEL_0"}}
    with open(os.path.join(directory, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    with open(os.path.join(directory, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(SPECIALS + [f"w{i}" for i in range(VOCAB_WORDS)]) + "\n")


def batch_ids(pairs, tokens):
    """The pairs of the C++ benchmark: word j of pair p is w<(p*131 + j*7) % 30000>,
    as "[CLS] query [SEP] passage [SEP]"."""
    cls, sep = SPECIALS.index("[CLS]"), SPECIALS.index("[SEP]")
    passage = tokens - 3 - QUERY_WORDS
    ids, types = [], []
    for p in range(pairs):
        word = [len(SPECIALS) + (p * 131 + j * 7) % VOCAB_WORDS for j in range(QUERY_WORDS + passage)]
        ids.append([cls] + word[:QUERY_WORDS] + [sep] + word[QUERY_WORDS:] + [sep])
        types.append([0] * (QUERY_WORDS + 2) + [1] * (passage + 1))
    return ids, types


def flops_per_pair(tokens):
    """Multiply-adds counted twice: the dense layers and the two products of attention."""
    dense = 2 * tokens * (4 * HIDDEN * HIDDEN + 2 * HIDDEN * INTERMEDIATE)
    attention = 4 * tokens * tokens * HIDDEN
    return LAYERS * (dense + attention)


def torch_worker(threads, shapes):
    """Runs in its own process: the torch side at one thread count; prints JSON."""
    import numpy as np  # noqa: E402
    import torch  # noqa: E402
    import torch.nn.functional as F  # noqa: E402

    torch.set_num_threads(threads)
    w = {name: torch.from_numpy(np.ascontiguousarray(value)) for name, value in make_weights().items()}
    size = HIDDEN // HEADS

    class Bert(torch.nn.Module):
        def forward(self, ids, types):
            batch, length = ids.shape

            def linear(name, x):
                return F.linear(x, w[name + ".weight"], w[name + ".bias"])

            def norm(name, x):
                return F.layer_norm(x, (HIDDEN,), w[name + ".weight"], w[name + ".bias"], EPS)

            def split(x):
                return x.view(batch, length, HEADS, size).transpose(1, 2)

            x = (F.embedding(ids, w["bert.embeddings.word_embeddings.weight"])
                 + w["bert.embeddings.position_embeddings.weight"][:length]
                 + F.embedding(types, w["bert.embeddings.token_type_embeddings.weight"]))
            x = norm("bert.embeddings.LayerNorm", x)
            for i in range(LAYERS):
                at = f"bert.encoder.layer.{i}."
                q, k, v = (split(linear(at + "attention.self." + part, x)) for part in ("query", "key", "value"))
                scores = torch.softmax(q @ k.transpose(-1, -2) / size ** 0.5, dim=-1)
                context = (scores @ v).transpose(1, 2).reshape(batch, length, HIDDEN)
                x = norm(at + "attention.output.LayerNorm", linear(at + "attention.output.dense", context) + x)
                x = norm(at + "output.LayerNorm", linear(at + "output.dense", F.gelu(linear(at + "intermediate.dense", x))) + x)
            return linear("classifier", torch.tanh(linear("bert.pooler.dense", x[:, 0])))

    model = Bert().eval()
    results = {}
    with torch.inference_mode():
        for pairs, tokens in shapes:
            ids, types = batch_ids(pairs, tokens)
            ids, types = torch.tensor(ids), torch.tensor(types)
            start = time.perf_counter()
            logits = model(ids, types)  # warm-up, and the figure when a call is that long
            seconds = time.perf_counter() - start
            if seconds < 2.0:
                calls, start = 0, time.perf_counter()
                while calls == 0 or time.perf_counter() - start < 1.0:
                    logits = model(ids, types)
                    calls += 1
                seconds = (time.perf_counter() - start) / calls
            results[f"{pairs}x{tokens}"] = {"pairs_per_second": pairs / seconds,
                                            "logits": logits[:, 0].tolist()}
    blas = "unknown"
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            if "libblas" in line or "libopenblas" in line:
                blas = os.path.realpath(line.split()[-1])
                break
    print(json.dumps({"torch": torch.__version__, "blas": blas, "threads": torch.get_num_threads(),
                      "results": results}))


def shape_names(shapes):
    return ",".join(f"{pairs}x{tokens}" for pairs, tokens in shapes)


def parse_shapes(text):
    return [tuple(int(n) for n in shape.split("x")) for shape in text.split(",")]


def torch_rates(threads, blas_threads, shapes):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(blas_threads))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-worker", str(threads),
                          shape_names(shapes)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def cpp_rates(binary, directory, shapes):
    pattern = "|".join(f"pairs:{pairs}/tokens:{tokens}/" for pairs, tokens in shapes)
    out = subprocess.run(
        [binary, f"--benchmark_filter=^BM_CrossEncoderForward/({pattern})", "--benchmark_format=json",
         "--benchmark_min_time=1"],
        env=dict(os.environ, VEXL_CROSS_ENCODER_BENCH_MODEL=directory, VEXL_CROSS_ENCODER_BENCH_LOGITS="1"),
        check=True, capture_output=True, text=True).stdout
    results = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"{entry['name']}: {entry.get('error_message')}")
        fields = dict(part.split(":") for part in entry["run_name"].split("/")[1:] if ":" in part)
        key = (f"{fields['pairs']}x{fields['tokens']}", "1" if fields["threads"] == "1" else "all")
        logits = [entry[f"logit_{p}"] for p in range(int(fields["pairs"]))]
        results[key] = {"pairs_per_second": entry["items_per_second"], "logits": logits}
    return results


def main():
    args = sys.argv[1:]
    if args[:1] == ["--torch-worker"]:
        torch_worker(int(args[1]), parse_shapes(args[2]))
        return
    rounds, peak, shapes = 3, None, SHAPES
    if "--shapes" in args:
        i = args.index("--shapes")
        shapes = parse_shapes(args[i + 1])
        del args[i:i + 2]
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    if "--peak-gflops" in args:
        i = args.index("--peak-gflops")
        peak = float(args[i + 1])
        del args[i:i + 2]
    binary = args[0] if args else os.path.join(
        ROOT, "build-rel", "support", "vexl_cross_encoder", "vexl_cross_encoder_benchmark")
    every = cores()
    samples = {}
    logits = {}
    info = {}
    with tempfile.TemporaryDirectory(prefix="vexl-cross-encoder-") as directory:
        write_model(directory, make_weights())
        for _ in range(rounds):
            for key, value in cpp_rates(binary, directory, shapes).items():
                samples.setdefault(("ours",) + key, []).append(value["pairs_per_second"])
                logits[("ours",) + key] = value["logits"]
            # On every core, torch's own threads and OpenBLAS's nest (a torch
            # thread calling BLAS starts BLAS's threads) and run several times
            # slower than either alone: the figure is the better of the two.
            for label, configs in (("1", [(1, 1)]), ("all", [(every, 1), (1, every)])):
                best = {}
                for threads, blas_threads in configs:
                    reply = torch_rates(threads, blas_threads, shapes)
                    info.setdefault(label, reply)
                    for shape, value in reply["results"].items():
                        best[shape] = max(best.get(shape, 0.0), value["pairs_per_second"])
                        logits[("torch", shape, label)] = value["logits"]
                for shape, rate in best.items():
                    samples.setdefault(("torch", shape, label), []).append(rate)
    rate = {key: statistics.median(values) for key, values in samples.items()}
    print(f"BERT {LAYERS} layers, hidden {HIDDEN}, {HEADS} heads, intermediate {INTERMEDIATE}; pairs per second "
          f"(wall time, median of {rounds} alternating rounds); torch {info['1']['torch']} on {info['1']['blas']}; "
          f"all = {every} threads (torch: the better of {every} torch threads on 1 BLAS thread and the reverse)")
    header = (f"{'pairs x tokens':<15}{'ours 1':>9}{'torch 1':>9}{'ratio':>7}{'ours all':>10}{'torch all':>10}"
              f"{'ratio':>7}{'GFLOP/s 1':>11}{'GFLOP/s all':>12}")
    if peak:
        header += f"{'peak 1':>8}{'peak all':>9}"
    print(header + f"{'max |logit diff|':>18}")
    for pairs, tokens in shapes:
        shape = f"{pairs}x{tokens}"
        ours1, theirs1 = rate[("ours", shape, "1")], rate[("torch", shape, "1")]
        ours_all, theirs_all = rate[("ours", shape, "all")], rate[("torch", shape, "all")]
        gflops1 = ours1 * flops_per_pair(tokens) / 1e9
        gflops_all = ours_all * flops_per_pair(tokens) / 1e9
        diff = max(abs(a - b) for label in ("1", "all") for a, b in zip(logits[("ours", shape, label)],
                                                                         logits[("torch", shape, "1")]))
        line = (f"{shape:<15}{ours1:>9.1f}{theirs1:>9.1f}{ours1 / theirs1:>7.2f}{ours_all:>10.1f}{theirs_all:>10.1f}"
                f"{ours_all / theirs_all:>7.2f}{gflops1:>11.1f}{gflops_all:>12.1f}")
        if peak:
            line += f"{gflops1 / peak:>8.0%}{gflops_all / (peak * every):>9.0%}"
        print(line + f"{diff:>18.2e}")


if __name__ == "__main__":
    main()
