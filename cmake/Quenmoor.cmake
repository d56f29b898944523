# Shared build helpers: warnings, sanitizers and the library/test/bench/fuzz
# wrappers every folder uses.

add_library(qm_build_flags INTERFACE)
target_compile_options(qm_build_flags INTERFACE
  -Wall -Wextra -Werror -Wnon-virtual-dtor -Wno-missing-field-initializers)
# GCC 12 at -O2 and above reports "may overlap" for `"text" + std::string&&`
# inside libstdc++ itself, and "may be used uninitialized" for JSON values
# moved through std::variant (both fixed in GCC 13); noise, not our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qm_build_flags INTERFACE -Wno-restrict
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()
if(QM_FUZZ)
  target_compile_options(qm_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
# lld links the large sanitized test executables several times faster than
# the default linker.
find_program(QM_LLD ld.lld)
if(QM_LLD AND NOT QM_NO_LLD)
  target_link_options(qm_build_flags INTERFACE -fuse-ld=lld)
endif()
if(QM_SANITIZE)
  target_compile_options(qm_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qm_build_flags INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links its sanitizer runtime into the executable by default, and
    # the application's version script (it exports nothing) would then hide
    # the runtime's malloc from the libraries it loads: they would free with
    # the C library what the runtime allocated. As with GCC, the runtime is a
    # shared library instead.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE QM_CLANG_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_link_options(qm_build_flags INTERFACE -shared-libsan -Wl,-rpath,${QM_CLANG_RUNTIME_DIR})
  endif()
endif()

# Executables that only tests, benchmarks and fuzzing run are linked as
# position-dependent: a sanitized test executable of 100 to 250 MB otherwise
# spends most of its start (half a second to a second, paid by each of the
# suite's cases, each run in a process of its own) applying millions of
# relative relocations. The application itself stays position-independent.
add_library(qm_test_executable INTERFACE)
target_link_libraries(qm_test_executable INTERFACE qm_build_flags)
target_link_options(qm_test_executable INTERFACE -no-pie)
# Every test runs threads (GoogleTest's own among them). Compiled with
# -pthread whether or not its libraries ask for it, all test sources can
# share one precompiled header, which records the setting.
target_compile_options(qm_test_executable INTERFACE -pthread)

# Build time: most of a cold build goes into compiling the JSON and
# GoogleTest template code that every test source instantiates for itself.
# Test sources are compiled without optimisation (about half the compile
# time of -O1 under the sanitizers): they run little, and the libraries
# they test keep the build's own optimisation level. (Shared precompiled
# headers were tried and dropped: with GCC, loading the 130 MB header costs
# more than parsing JSON saves, seven times the compile of a small source.)

# With QM_UNITY_TESTS (CI's cold builds), the sources of a test executable
# marked UNITY are compiled in batches of up to eight: the JSON and
# GoogleTest templates every test source instantiates are then parsed and
# compiled once per batch, not once per file (14 tool test sources took
# 110 CPU-seconds as one source against more than twice that apart). Off
# by default: a developer's edit of one test would recompile its batch. A
# UNITY executable's sources must give their helpers, in anonymous
# namespaces too, names of their own: each source puts its code in a
# namespace named after the file (HACKING.md).
option(QM_UNITY_TESTS "Compile the sources of each test executable as unity batches" OFF)
# QM_UNITY_LIBRARIES does the same for the libraries' own sources: each of
# them pays again for the JSON, standard-library and GTK headers that its
# neighbours already parsed, which made the libraries more than half of a
# cold build. A library's sources must then also keep their private helpers'
# names apart; a source that cannot is kept alone with the source property
# SKIP_UNITY_BUILD_INCLUSION.
option(QM_UNITY_LIBRARIES "Compile the sources of each library as unity batches" OFF)

# qm_library(<name> [HOT] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [UNITY_ALONE ...])
# Defines qm_<name> with public headers under include/ and alias quenmoor::<name>.
# UNITY_ALONE: sources compiled on their own under QM_UNITY_LIBRARIES (a
# private helper named as a neighbour's, or headers it needs included with
# its own settings).
# HOT: a library whose tests spend their time in its own code (parsers of
# whole documents and images); a test build that compiles the libraries
# without optimisation (CI's) still optimises this one, which halves those
# tests' time for little compile time.
function(qm_library name)
  cmake_parse_arguments(ARG "HOT" "" "SOURCES;DEPS;PRIVATE_DEPS;UNITY_ALONE" ${ARGN})
  if(ARG_SOURCES)
    add_library(qm_${name} STATIC ${ARG_SOURCES})
    if(ARG_HOT AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_FLAGS MATCHES "-O0")
      target_compile_options(qm_${name} PRIVATE -O1)
    endif()
    if(QM_UNITY_LIBRARIES)
      set_target_properties(qm_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      if(ARG_UNITY_ALONE)
        set_source_files_properties(${ARG_UNITY_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
    target_include_directories(qm_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS} PRIVATE qm_build_flags ${ARG_PRIVATE_DEPS})
    if(QM_SANITIZE)
      target_link_options(qm_${name} INTERFACE -fsanitize=address,undefined)
    endif()
  else()
    add_library(qm_${name} INTERFACE)
    target_include_directories(qm_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(qm_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quenmoor::${name} ALIAS qm_${name})
endfunction()

# QM_TEST_SHARDS=ON (CI) registers each test executable with CTest as a few
# shards (GoogleTest's own sharding), each running its share of the cases
# in one process, rather than one process per case. A sanitized executable
# takes up to a second to start, which one process per case paid about
# 1,400 times: most of the suite's time on two cores. Off by default, where
# each case is a test of its own (ctest -R picks one).
option(QM_TEST_SHARDS "Run each test executable's cases in a few processes, not one each" OFF)

# QM_TEST_PCH: with clang, every test executable's C++ sources start from
# one precompiled header of GoogleTest, nlohmann::json and the standard
# headers nearly all of them include, built once. Parsing and instantiating
# those was about a fifth of compiling a test batch. GCC builds without it
# (it would need each executable's exact options to match the header's).
option(QM_TEST_PCH "Compile the tests against one precompiled header (clang)" ON)

# The target that owns that header; every test executable reuses it, so it
# is compiled with the options every test executable has.
function(qm_test_pch_target)
  if(TARGET qm_test_pch OR NOT QM_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_library(qm_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(qm_test_pch PRIVATE qm_test_executable GTest::gmock GTest::gtest)
  # No timestamp in the header, so that ccache can reuse what it compiled.
  target_compile_options(qm_test_pch PRIVATE -O0 -Xclang -fno-pch-timestamp)
  target_precompile_headers(qm_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <utility> <variant> <vector>)
endfunction()

# qm_test(<name> [UNITY] SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds]
#         [SHARDS n] [COST seconds])
# One GoogleTest executable, its cases registered with CTest one by one.
# UNITY: its sources may be compiled in unity batches (QM_UNITY_TESTS).
# TIMEOUT: for each case (each shard gets at least 15 minutes).
# SHARDS: how many shards under QM_TEST_SHARDS (2 by default; 0 keeps one
# process per case, for cases that each need a fresh process); COST: about
# how many seconds all of its cases take together (with SHARDS 0, one case),
# so that CTest starts the long ones first.
function(qm_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "UNITY" "TIMEOUT;SHARDS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_test_executable ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -O0)
  qm_test_pch_target()
  if(TARGET qm_test_pch)
    target_precompile_headers(${name} REUSE_FROM qm_test_pch)
  endif()
  if(QM_UNITY_TESTS AND ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(env "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_TESTDATA_DIR=${PROJECT_SOURCE_DIR}/testing/data")
  if(NOT DEFINED ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 10)
  endif()
  if(QM_TEST_SHARDS AND ARG_SHARDS GREATER 0)
    math(EXPR shard_cost "${ARG_COST} / ${ARG_SHARDS}")
    set(shard_timeout 900)
    if(ARG_TIMEOUT GREATER shard_timeout)
      set(shard_timeout ${ARG_TIMEOUT})
    endif()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(test_name ${name}/${number}of${ARG_SHARDS})
      add_test(NAME ${test_name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test_name} PROPERTIES TIMEOUT ${shard_timeout} COST ${shard_cost}
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      if(ARG_LABELS)
        set_tests_properties(${test_name} PROPERTIES LABELS "${ARG_LABELS}")
      endif()
    endforeach()
    return()
  endif()
  # gtest_discover_tests hands its properties on as one flat list of names
  # and values, which a list value would split, shifting every pair after it
  # (the tests' labels and cost were lost): the discovered tests are given
  # the source folder alone, and find the corpora where the build put them.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_SHARDS EQUAL 0)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qm_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable,
# built when QM_BUILD_BENCH is on: scripts/bench builds and runs them on an
# optimised build. scripts/test leaves them out (they are not tests, and
# compiling them with the sanitizers cost CI's cold build over four
# minutes on two cores) unless asked with QM_BUILD_BENCH=ON.
function(qm_bench name)
  if(NOT QM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_test_executable ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qm_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# A libFuzzer target (LLVMFuzzerTestOneInput). With QM_FUZZ it links against
# libFuzzer; otherwise against a small driver that replays the corpus and a
# batch of generated inputs, registered as a test so every parser keeps being
# exercised in CI.
function(qm_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qm_test_executable ${ARG_DEPS})
  if(QM_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE qm_fuzz_driver)
    # A replaying target is a test executable like the others, and starts
    # from their precompiled header (most of a fuzz source's compile was
    # parsing JSON and the standard headers), compiled as they are.
    qm_test_pch_target()
    if(TARGET qm_test_pch)
      target_compile_options(${name} PRIVATE -O0)
      target_precompile_headers(${name} REUSE_FROM qm_test_pch)
      target_link_libraries(${name} PRIVATE GTest::gtest)
    endif()
    if(QM_BUILD_TESTS)
      if(NOT ARG_CORPUS)
        set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
      endif()
      add_test(NAME fuzz.${name}
               COMMAND ${PROJECT_SOURCE_DIR}/fuzz/driver/run_in_clean_tmp.sh $<TARGET_FILE:${name}> ${ARG_CORPUS})
      set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endif()
endfunction()
