#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix and builds a
# tiny outside project against it with find_package(vexl_retrieval).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
mkdir -p "$work/app"
cat > "$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(outside CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(vexl_retrieval REQUIRED)
add_executable(outside main.cpp)
target_link_libraries(outside PRIVATE vexl::retrieval)
CMAKE
cat > "$work/app/main.cpp" <<'CPP'
#include <iostream>
#include <vexl_retrieval.hpp>
int main() {
  try {
    throw vexl_retrieval::RetrievalValueError();
  } catch (const vexl_core::ValueError& e) {
    std::cout << vexl_retrieval::RetrievalValueError::code << ": " << e.what() << "\n";
  }
}
CPP
cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/app/build" > /dev/null
"$work/app/build/outside"
