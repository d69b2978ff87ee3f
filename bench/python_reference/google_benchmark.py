"""Runs Google Benchmarks of a C++ binary (on an input file, if given) and
returns their times in seconds; shared by the compare scripts."""

import json
import os
import statistics
import subprocess
import tempfile
import time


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


def cpu_seconds(binary, benchmarks, env=None):
    """Runs the benchmarks `benchmarks` (exact names) once and returns the
    CPU seconds per iteration of each, by name."""
    pattern = "^(" + "|".join(benchmarks) + ")$"
    out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue  # complexity fits
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
        times[run["name"]] = run["cpu_time"] * scale
    return times


def cpu_seconds_on_input(binary, benchmarks, env_var, text):
    """`cpu_seconds` with `text` in a temporary file named in `env_var`."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        return cpu_seconds(binary, benchmarks, dict(os.environ, **{env_var: path}))
    finally:
        os.unlink(path)


def python_cpu_seconds(fn, min_seconds=0.5):
    """CPU seconds per call of `fn`, over at least `min_seconds` of CPU time."""
    calls, start = 0, time.process_time()
    while True:
        fn()
        calls += 1
        spent = time.process_time() - start
        if spent >= min_seconds:
            return spent / calls


def alternate(rounds, sides):
    """Runs each of `sides` (name -> function returning a dict of seconds)
    in turn, `rounds` times, so a busy machine slows all of them alike, and
    returns the median of every reported time."""
    samples = {}
    for _ in range(rounds):
        for side in sides:
            for name, seconds in side().items():
                samples.setdefault(name, []).append(seconds)
    return {name: statistics.median(values) for name, values in samples.items()}
