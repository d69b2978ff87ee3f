#!/usr/bin/env bash
# Installs, builds and runs the example pipeline on the embedded defaults:
# scripts/run-example.sh ["your question"]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build directory of its own, so that the test build (scripts/test.sh) keeps
# its tests.
dir=build-example
cmake -S . -B "$dir" -G Ninja -DVEXL_BUILD_TESTS=OFF -DVEXL_BUILD_BENCHMARKS=OFF
cmake --build "$dir" --parallel "$(nproc)" --target rag_pipeline
"./$dir/examples/rag_pipeline" "${1:-How do I keep my sourdough starter healthy?}"
