# Every dependency is a Debian package (scripts/install-deps.sh).
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(pcre2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(sqlite3 REQUIRED IMPORTED_TARGET sqlite3)
if(VEXL_WITH_POSTGRES)
  pkg_check_modules(libpq REQUIRED IMPORTED_TARGET libpq)
  find_library(PG_QUERY_LIBRARY NAMES pg_query REQUIRED)
  find_path(PG_QUERY_INCLUDE_DIR pg_query.h REQUIRED)
endif()
if(VEXL_WITH_CROSS_ENCODER)
  pkg_check_modules(sentencepiece REQUIRED IMPORTED_TARGET sentencepiece)
endif()
# The benchmarks share the tests' scripted fakes (vexl_testing), which use gmock.
if(VEXL_BUILD_TESTS OR VEXL_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(VEXL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers need these relaxations to hit the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
if(VEXL_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ takes a source included into a unity unit for a header and warns about
  # its anonymous-namespace types, which no other unit can name anyway.
  add_compile_options(-Wno-subobject-linkage)
endif()
if(VEXL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# Asio's coroutine support; keeps g++ 12 from warning about its own headers.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
