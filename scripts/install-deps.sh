#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the example need.
# Safe to run again: apt-get skips what is already there. (bench/http/compare_aiohttp.py,
# run by hand, also needs python3-aiohttp; the cross-encoder's fixture script and
# benchmark reference need python3-sentencepiece; that reference also needs
# python3-torch and libopenblas0-pthread, left out here for their size: see
# bench/python_reference/compare_cross_encoder.py.) python3-numpy runs the NumPy
# references of the benchmarks (bench/python_reference/). clang-16 and
# python3 build and seed the fuzz targets (scripts/fuzz.sh). SentencePiece
# is for the local cross-encoder (VEXL_WITH_CROSS_ENCODER). postgresql-15 is only
# started by the PostgreSQL store tests, in a private cluster of their own.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git ca-certificates
  libboost1.81-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libssl-dev libutf8proc-dev libpcre2-dev
  libpg-query-dev libsqlite3-dev libpq-dev postgresql-15
  libgtest-dev libgmock-dev libbenchmark-dev
  libsentencepiece-dev
  clang-16 libclang-rt-16-dev python3 python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
