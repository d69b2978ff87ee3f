#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix and builds
# outside programs against it with find_package(vexl_retrieval):
#   readme       the README's program, cut from README.md, which must be
#                examples/quickstart.cpp word for word
#   outside      the store, a retriever, dedupe, both SQL dialects and an HTTP
#                session through vexl::retrieval (the exported link interface
#                is complete)
#   designated   options structs filled with designated initialisers under
#                -Wall -Wextra -Werror
#   vector_retriever_alone, similarity_reranker_alone
#                one component through its own target each; neither link line
#                nor ldd may show a PostgreSQL, Bedrock or SentencePiece library
#
#   scripts/check-package.sh [build-dir] [--without-optional]
# --without-optional: first configures, builds and tests <build-dir> with
# VEXL_WITH_POSTGRES=OFF and VEXL_WITH_CROSS_ENCODER=OFF (default build-minimal),
# then checks that package.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
minimal=0
for arg in "$@"; do
  case $arg in
    --without-optional) minimal=1; build=build-minimal ;;
    *) build=$arg ;;
  esac
done
if [ $minimal = 1 ]; then
  bash scripts/test.sh "$build" -DVEXL_WITH_POSTGRES=OFF -DVEXL_WITH_CROSS_ENCODER=OFF -DVEXL_BUILD_BENCHMARKS=OFF \
    -DVEXL_BUILD_EXAMPLES=OFF -DVEXL_WERROR=ON -DCMAKE_CXX_COMPILER="${CXX:-clang++-16}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
mkdir -p "$work/app"
awk '/examples\/quickstart\.cpp/ { found = 1 } found && /^```$/ { exit } code { print } found && /^```cpp$/ { code = 1 }' \
  README.md > "$work/app/readme.cpp"
if ! diff -u examples/quickstart.cpp "$work/app/readme.cpp"; then
  echo "README.md's program differs from examples/quickstart.cpp (above): make them one text again"
  exit 1
fi
cat > "$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(outside CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(vexl_retrieval REQUIRED)
add_executable(readme readme.cpp)
target_link_libraries(readme PRIVATE vexl::retriever vexl::reranker)
add_executable(outside main.cpp)
target_link_libraries(outside PRIVATE vexl::retrieval)
# A build without PostgreSQL has no SQL checks.
target_compile_definitions(outside PRIVATE WITH_SQL_CHECKS=$<TARGET_EXISTS:vexl::sql_utils>)
add_executable(vector_retriever_alone vector_retriever_alone.cpp)
target_link_libraries(vector_retriever_alone PRIVATE vexl::retriever)
add_executable(similarity_reranker_alone similarity_reranker_alone.cpp)
target_link_libraries(similarity_reranker_alone PRIVATE vexl::reranker)
add_executable(designated designated.cpp)
target_compile_options(designated PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(designated PRIVATE vexl::retrieval)
CMAKE
cat > "$work/app/main.cpp" <<'CPP'
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vexl_datastore/in_memory_data_store.hpp>
#include <vexl_http/client_session.hpp>
#include <vexl_http/errors.hpp>
#include <vexl_retrieval.hpp>
#include <vexl_retrieval/chunk_processor.hpp>
#include <vexl_retrieval/retriever.hpp>
#if WITH_SQL_CHECKS
#include <vexl_retrieval/utils/sql_utils.hpp>
#endif

using vexl_core::Chunk;

vexl_core::awaitable<int> run() {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::vector<Chunk> chunks{Chunk{.id = "a", .content = "sourdough starter"},
                            Chunk{.id = "b", .content = "tyre pressure"}};
  co_await store->add_chunks(std::move(chunks));
  vexl_retrieval::retriever::VectorRetriever retriever(store);
  vexl_retrieval::retriever::RetrieveOptions options{.top_k = 2};
  auto found = co_await retriever.retrieve("starter", options);
  found.push_back(found.front());
  vexl_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
  auto unique = co_await dedupe.process_chunks(std::move(found));
  std::cout << "retrieved " << unique.size() << " unique chunks, first " << unique.front().id << "\n";

#if WITH_SQL_CHECKS
  vexl_retrieval::utils::validate_query("SELECT 1", "postgres");
  vexl_retrieval::utils::validate_query("SELECT 1", "sqlite");
  std::cout << "validated both SQL dialects\n";
#endif

  vexl_http::ClientSessionOptions session_options{.timeout = {.total = std::chrono::seconds(5)}};
  vexl_http::ClientSession session(session_options);
  try {
    co_await session.get("http://127.0.0.1:1/");  // nothing listens on port 1
    std::cout << "unexpected reply\n";
    co_return 1;
  } catch (const vexl_http::ClientError& error) {
    std::cout << "HTTP session refused as expected: " << error.what() << "\n";
  }
  co_await session.close();
  co_return 0;
}

int main() {
  boost::asio::io_context context;
  int status = 1;
  boost::asio::co_spawn(context, run(), [&](std::exception_ptr error, int result) {
    if (error) std::rethrow_exception(error);
    status = result;
  });
  context.run();
  return status;
}
CPP
cat > "$work/app/designated.cpp" <<'CPP'
// Options structs filled with designated initialisers that name only some
// members must compile without a warning.
#include <vexl_datastore/in_memory_data_store.hpp>
#include <vexl_http/client_session.hpp>
#include <vexl_retrieval/chunk_processor.hpp>
#include <vexl_retrieval/retriever.hpp>

int main() {
  vexl_retrieval::retriever::RetrieveOptions retrieve{.top_k = 3};
  vexl_retrieval::retriever::EnsembleRetrieverOptions<vexl_core::Chunk> ensemble{.rank_constant = 10};
  vexl_retrieval::retriever::QuestraRetrieveOptions web{.top_k = 2};
  vexl_retrieval::retriever::QuestraWebRetrieverOptions web_client{.base_url = "https://example.invalid"};
  vexl_retrieval::chunk_processor::ChunkMetadataMergerOptions merger{.retained_keys = std::nullopt};
  vexl_datastore::InMemoryDataStoreOptions store{.bm25_k1 = 1.5};
  vexl_datastore::QueryOptions query{.limit = 4};
  vexl_http::ClientSessionOptions session{.max_body_size = 1024};
  vexl_core::Chunk chunk{.id = "a"};
  const bool filled = retrieve.top_k == 3 && ensemble.rank_constant == 10 && web.top_k == 2 && !web_client.token &&
                      !merger.retained_keys && store.bm25_k1 == 1.5 && query.limit == 4 &&
                      session.max_body_size == 1024 && chunk.id == "a";
  return filled ? 0 : 1;
}
CPP
cat > "$work/app/run_to_end.hpp" <<'CPP'
#pragma once
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vexl_core/async.hpp>

// Runs one coroutine on a fresh io_context; its error ends the program.
inline void run_to_end(vexl_core::awaitable<void> task) {
  boost::asio::io_context context;
  boost::asio::co_spawn(context, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
}
CPP
cat > "$work/app/vector_retriever_alone.cpp" <<'CPP'
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "run_to_end.hpp"

#include <vexl_datastore/in_memory_data_store.hpp>
#include <vexl_retrieval/retriever/vector_retriever_v2.hpp>

vexl_core::awaitable<void> run() {
  auto store = std::make_shared<vexl_datastore::InMemoryDataStore>();
  std::vector<vexl_core::Chunk> chunks{{.id = "a", .content = "sourdough starter"}, {.id = "b", .content = "tyres"}};
  co_await store->add_chunks(std::move(chunks));
  vexl_retrieval::retriever::VectorRetriever retriever(store);
  std::optional<std::string> query = "starter";
  const auto found = co_await retriever.retrieve(std::move(query));
  std::cout << "vector retriever alone: first " << found.front().id << "\n";
}

int main() { run_to_end(run()); }
CPP
cat > "$work/app/similarity_reranker_alone.cpp" <<'CPP'
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "run_to_end.hpp"

#include <vexl_inference/hashing_em_invoker.hpp>
#include <vexl_retrieval/reranker/similarity_reranker.hpp>

vexl_core::awaitable<void> run() {
  vexl_retrieval::reranker::SimilarityReranker reranker(std::make_shared<vexl_inference::HashingEMInvoker>());
  std::vector<vexl_core::Chunk> chunks{{.id = "a", .content = "tyres"}, {.id = "b", .content = "sourdough starter"}};
  std::optional<std::string> query = "sourdough starter";
  const auto ranked = co_await reranker.rerank(std::move(chunks), std::move(query));
  std::cout << "similarity reranker alone: first " << ranked.front().id << "\n";
}

int main() { run_to_end(run()); }
CPP
cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/app/build" > /dev/null
"$work/app/build/readme"
"$work/app/build/outside"
"$work/app/build/designated"

# One component's program links that component's family and what it stands
# on: no PostgreSQL, Bedrock or SentencePiece library, whether linked
# statically (the link line) or dynamically (ldd).
unwanted='^lib(pq|pg_query|vexl_bedrock|sentencepiece|sentencepiece_train|vexl_cross_encoder)[.]'
for program in vector_retriever_alone similarity_reranker_alone; do
  "$work/app/build/$program"
  libs=$(ninja -C "$work/app/build" -t commands "$program" | tail -n 1 | tr ' ' '\n' |
    grep -E '\.a$|\.so(\.[0-9.]+)?$|^-l' | sed -e 's#.*/##' -e 's#^-l\(.*\)#lib\1.#' | awk '!seen[$0]++')
  loaded=$(ldd "$work/app/build/$program" | awk '{ print $1 }')
  echo "$program links:" $libs
  if grep -E "$unwanted" <<<"$libs"$'\n'"$loaded"; then
    echo "$program pulls in the libraries above, which it does not use"
    exit 1
  fi
done
echo "outside programs built and ran"
