# One static library per folder, its tests in one GoogleTest binary and its
# benchmarks in one Google Benchmark binary, all found by file name:
#   module.cpp            -> the library
#   module_test.cpp       -> <target>_test
#   module_benchmark.cpp  -> <target>_benchmark
#
# vexl_module(<target>
#   [PREFIX <prefix>...]        a sub-target: only the folder's files named <prefix>*
#                               (a prefix "sub/" takes a subfolder's files)
#   [OPTION <variable>]         built only when <variable> is ON; otherwise its
#                               files are left out of the folder's build
#   [INCLUDE_ROOT <dir>]        directory that public includes are relative to
#   [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [PRIVATE_INCLUDES ...] [PCH_ASIO]
#   [SINGLE_TEST]               the test binary is one ctest test (its cases share a costly fixture)
#
# Each target is exported, and known in the build tree, as vexl::<name> with
# "vexl_" and "vexl_retrieval_" left off: vexl_retrieval_retriever is
# vexl::retriever, vexl_core is vexl::core.
#
# A folder can hold optional backends as sub-targets with their own library,
# tests and benchmarks, so that a user of the folder's main target links none
# of them. Declare the sub-targets first; the main target then takes every
# file that no sub-target claimed:
#   vexl_module(vexl_retrieval_sql_utils PREFIX sql_ OPTION VEXL_WITH_POSTGRES ...)
#   vexl_module(vexl_retrieval_utils ...)
set(VEXL_EXPORTED_TARGETS "" CACHE INTERNAL "")

function(vexl_module target)
  cmake_parse_arguments(M "PCH_ASIO;SINGLE_TEST" "INCLUDE_ROOT;OPTION"
      "PREFIX;DEPS;PRIVATE_DEPS;TEST_DEPS;PRIVATE_INCLUDES" ${ARGN})
  if(NOT M_INCLUDE_ROOT)
    set(M_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  get_directory_property(main_declared VEXL_MAIN_MODULE)
  if(M_PREFIX AND main_declared)
    message(FATAL_ERROR "vexl_module(${target} PREFIX ${M_PREFIX}): declare sub-targets before ${main_declared}")
  endif()
  set(patterns ${M_PREFIX})
  list(TRANSFORM patterns REPLACE "(.+)" "${CMAKE_CURRENT_SOURCE_DIR}/\\1*.cpp")
  if(NOT M_PREFIX)
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  list(REMOVE_DUPLICATES sources)
  get_directory_property(claimed VEXL_CLAIMED_SOURCES)
  if(M_PREFIX)
    set_property(DIRECTORY APPEND PROPERTY VEXL_CLAIMED_SOURCES ${sources})
  else()
    set_property(DIRECTORY PROPERTY VEXL_MAIN_MODULE ${target})
    if(claimed)
      list(REMOVE_ITEM sources ${claimed})
    endif()
  endif()
  if(M_OPTION AND NOT ${M_OPTION})
    return()
  endif()
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(benches ${sources})
  list(FILTER benches INCLUDE REGEX "_benchmark\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_(test|benchmark)\\.cpp$")

  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope}
      $<BUILD_INTERFACE:${M_INCLUDE_ROOT}> $<INSTALL_INTERFACE:include>)
  target_link_libraries(${target} ${scope} ${M_DEPS})
  if(sources)
    target_link_libraries(${target} PRIVATE ${M_PRIVATE_DEPS})
    target_include_directories(${target} SYSTEM PRIVATE ${M_PRIVATE_INCLUDES})
    if(M_PCH_ASIO)
      vexl_asio_pch(${target})
    endif()
  endif()
  string(REGEX REPLACE "^vexl_(retrieval_)?" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  add_library(vexl::${export_name} ALIAS ${target})
  set(VEXL_EXPORTED_TARGETS ${VEXL_EXPORTED_TARGETS} ${target} CACHE INTERNAL "")

  if(VEXL_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
        vexl_testing GTest::gmock GTest::gtest_main)
    target_include_directories(${target}_test SYSTEM PRIVATE ${M_PRIVATE_INCLUDES})
    target_precompile_headers(${target}_test REUSE_FROM vexl_test_pch)
    if(M_SINGLE_TEST)
      add_test(NAME ${target}_test COMMAND ${target}_test WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
      set_tests_properties(${target}_test PROPERTIES ENVIRONMENT "VEXL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    else()
      gtest_discover_tests(${target}_test
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
          DISCOVERY_MODE PRE_TEST
          PROPERTIES ENVIRONMENT "VEXL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
  if(VEXL_BUILD_BENCHMARKS AND benches)
    add_executable(${target}_benchmark ${benches})
    target_link_libraries(${target}_benchmark PRIVATE ${target} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
        vexl_testing benchmark::benchmark_main)
  endif()
endfunction()

# Asio, JSON, fmt and GoogleTest are most of the compile time of the targets
# that use them. Two precompiled headers serve the libraries and the test
# binaries: one for each (executables are compiled as PIE, the libraries as
# PIC, and a header precompiled one way is refused the other); an other
# executable that asks for one (the example) precompiles its own.
# A target that reuses one must be compiled with the same flags; definitions
# the headers never read may differ.
set(VEXL_PCH_HEADERS
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <optional> <functional>)

add_library(vexl_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vexl_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(vexl_pch PRIVATE ${VEXL_PCH_HEADERS})

if(VEXL_BUILD_TESTS)
  add_executable(vexl_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(vexl_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
      GTest::gmock GTest::gtest_main)
  target_precompile_headers(vexl_test_pch PRIVATE ${VEXL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(vexl_asio_pch target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} PRIVATE ${VEXL_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM vexl_pch)
  endif()
endfunction()
