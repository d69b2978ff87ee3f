#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan), seeds a scratch
# corpus for each from the tests' data and runs it for a while.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# VEXL_FUZZ_DIR: build directory (default build-fuzz); inputs that fail are
# kept in its artifacts/ folder. VEXL_FUZZ_CXX: the compiler (clang++-16).
# VEXL_FUZZ_JOBS: build jobs (4). Exits non-zero when a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
dir=${VEXL_FUZZ_DIR:-build-fuzz}

# -O1 with line tables and a unity build: instrumented builds are mostly
# compile time, and a finding still shows file and line.
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="${VEXL_FUZZ_CXX:-clang++-16}" -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
ninja -C "$dir" -j "${VEXL_FUZZ_JOBS:-4}"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < "$dir/fuzz_targets.txt"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dir/artifacts"
status=0
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  python3 fuzz/seed.py "$dir/$target.seeds" "$scratch/$target"
  echo "== $target for ${seconds}s"
  if ! "$dir/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -artifact_prefix="$dir/artifacts/$target-" "$scratch/$target" >"$dir/$target.log" 2>&1; then
    tail -n 60 "$dir/$target.log"
    echo "== $target found a fault; the input is in $dir/artifacts/"
    status=1
  else
    grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/$target.log" || true
  fi
done
exit $status
