"""Runs one Google Benchmark of a C++ binary on an input file and returns its
median real time in seconds; shared by the compare scripts."""

import json
import os
import subprocess
import tempfile


def median_seconds(binary, benchmark, env=None):
    """Runs the benchmark `benchmark` (an exact name) five times and returns
    its median real time in seconds."""
    out = subprocess.run(
        [binary, f"--benchmark_filter=^{benchmark}$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        env=env, check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    best = [r for r in runs if r.get("aggregate_name") == "median"] or runs
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[best[0]["time_unit"]]
    return best[0]["real_time"] * scale


def median_seconds_on_input(binary, benchmark, env_var, text):
    """Writes `text` to a temporary file, names it in `env_var` and runs the
    benchmark with `median_seconds`."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        return median_seconds(binary, benchmark, dict(os.environ, **{env_var: path}))
    finally:
        os.unlink(path)
