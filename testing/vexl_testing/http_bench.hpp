#pragma once
// For benchmarks of clients against the loopback server: a context kept
// across iterations, and a main() that can run the server alone for a script
// that compares another client against it.

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vexl_core/async.hpp"
#include "vexl_testing/http_server.hpp"

namespace vexl_testing {

// Runs `task` to completion on a context kept across iterations, so kept
// connections stay usable; rethrows its error.
inline void run_on(boost::asio::io_context& context, vexl_core::awaitable<void> task) {
  boost::asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  context.run();
  context.restart();
}

// With `--serve`: starts a server, hands it to `serve` (routes, and what to
// print for the script) and serves until the parent closes our standard
// input. Otherwise runs the benchmarks.
inline int benchmark_main(int argc, char** argv, const std::function<void(HttpServer&)>& serve) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    HttpServer server;
    serve(server);
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vexl_testing
