#!/usr/bin/env bash
# Configures, builds and runs every test: scripts/test.sh [build-dir] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests on, whatever an earlier configure of the same directory chose; a run
# that finds no test fails. A unity build (each target's sources compiled a
# few to a unit) cuts the compile of a fresh directory; pass
# -DCMAKE_UNITY_BUILD=OFF for one unit per file.
cmake -S . -B "$dir" -G Ninja -DVEXL_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON "$@"
cmake --build "$dir" --parallel "$(nproc)"
ctest --test-dir "$dir" --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 300
