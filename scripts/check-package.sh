#!/usr/bin/env bash
# Installs the library from a build tree into a scratch prefix and builds two
# outside programs against it with find_package(vexl_retrieval): one that
# runs the store, a retriever, dedupe, both SQL dialects and an HTTP session
# (so the exported link interface is complete), and one that fills options
# structs with designated initialisers under -Wall -Wextra -Werror.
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
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(vexl_retrieval REQUIRED)
add_executable(outside main.cpp)
target_link_libraries(outside PRIVATE vexl::retrieval)
add_executable(designated designated.cpp)
target_compile_options(designated PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(designated PRIVATE vexl::retrieval)
CMAKE
cat > "$work/app/main.cpp" <<'CPP'
#include <chrono>
#include <iostream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vexl_datastore/in_memory_data_store.hpp>
#include <vexl_http/client_session.hpp>
#include <vexl_http/errors.hpp>
#include <vexl_retrieval.hpp>
#include <vexl_retrieval/chunk_processor.hpp>
#include <vexl_retrieval/retriever.hpp>
#include <vexl_retrieval/utils.hpp>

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

  vexl_retrieval::utils::validate_query("SELECT 1", "postgres");
  vexl_retrieval::utils::validate_query("SELECT 1", "sqlite");
  std::cout << "validated both SQL dialects\n";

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
cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/app/build" > /dev/null
"$work/app/build/outside"
"$work/app/build/designated"
echo "outside programs built and ran"
