#!/usr/bin/env bash
# Installs, builds and runs the example pipeline on the embedded defaults:
# scripts/run-example.sh ["your question"] [--top-k N] [--topic NAME] [--data DIR]
# The binary is build-example/examples/rag_pipeline; run it again directly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build directory of its own, so that the test build (scripts/test.sh) keeps
# its tests.
dir=build-example
cmake -S . -B "$dir" -G Ninja -DVEXL_BUILD_TESTS=OFF -DVEXL_BUILD_BENCHMARKS=OFF
cmake --build "$dir" --parallel "$(nproc)" --target rag_pipeline
# The default question, unless the arguments start with one.
case "${1:-}" in
  "" | --top-k | --top-k=* | --topic | --topic=* | --data | --data=*)
    set -- "How do I keep my sourdough starter healthy?" "$@" ;;
esac
"./$dir/examples/rag_pipeline" "$@"
