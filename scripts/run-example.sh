#!/usr/bin/env bash
# Installs, builds and runs the example pipeline on the embedded defaults:
# scripts/run-example.sh ["your question"]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DVEXL_BUILD_TESTS=OFF -DVEXL_BUILD_BENCHMARKS=OFF
cmake --build build --parallel "$(nproc)" --target rag_pipeline
./build/examples/rag_pipeline "${1:-How do I keep my sourdough starter healthy?}"
