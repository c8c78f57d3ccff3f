# One library target per top-level folder. Sources are picked up by glob so that
# a new module is a new file, not an edit of a shared list. Files under a bin/
# folder are executables and never part of the library; a subfolder with a
# CMakeLists.txt of its own is a target of its own and never part of its
# parent's.

set(VORN_WARNINGS -Wall -Wextra -Werror)
# The sanitizer build uses another compiler (clang), whose warnings the
# default build does not hold the code to: shown, not fatal.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VORN_WARNINGS -Wall -Wextra)
endif()
# GCC's name for the warning a unity unit's unnamed namespaces would raise.
set(VORN_UNITY_FLAGS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)

# Build speed. Nearly every unit includes the same heavy headers (the standard
# library, nlohmann/json, fmt, spdlog, tl::expected; the suites also
# GoogleTest): each target compiles them once, as a precompiled header. The
# libraries and the suites are also built as unity builds, eight files to a
# unit: the project's own headers and the templates they instantiate are then
# compiled once for eight files instead of eight times (a library builds in
# about half the CPU time). A name in an unnamed namespace is then shared by
# the files of its unit, so such names must be unique within a library.
# VORN_PCH=OFF builds without (to check that every file includes what it uses).
option(VORN_PCH "Precompile the heavy headers every unit includes" ON)
option(VORN_UNITY_TESTS "Build the test suites as unity builds" ON)
option(VORN_UNITY_LIBS "Build the libraries as unity builds" ON)
set(VORN_TEST_CASES_PER_PROCESS 1 CACHE STRING
  "Test cases run in one process; 1 lists every case as a CTest test of its own")
set(VORN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h> <tl/expected.hpp>)
set(VORN_TEST_PCH_HEADERS ${VORN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
# The suites' own code (the cases, not the code they test) is built for
# debugging: -O2 on thousands of assertion macros costs about twice the
# compile time and buys nothing, since the cases wait on the code under test.
# Not lower than -Og (clang's -O1): the templates and inline functions a
# suite's unit instantiates (the JSON library, fmt, the HTTP library) are the
# same ones the libraries use, and the linker keeps the copy it meets first,
# the suite's; at -O0 the code under test would run those unoptimised, and a
# hub in a suite under the sanitizers answered too slowly for its clients'
# timeouts on a loaded machine. The libraries, the test support (the
# benchmarks link it) and the programs keep the build's own optimisation.
set(VORN_SUITE_FLAGS -Og $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# The fuzzer's coverage (the sanitizer build, VORN_FUZZ) goes only into the
# code the fuzz targets run: the targets and the libraries they link, named
# here (tests/fuzz checks that the list holds every library a target links).
# The application library, the test support, the suites and the programs
# never run under libFuzzer, and compile in about two thirds of the time
# without it.
set(VORN_FUZZED_LIBRARIES util util_http bitnames_rpc core chat_p2p hub)
set(VORN_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)

# The headers are compiled once for all libraries and once for all suites, by
# an object library of their own each, and every target reuses that header
# (they share the compiler flags that a precompiled header must match; GCC
# refuses one that does not fit, and -Winvalid-pch makes that an error). The
# code with the fuzzer's coverage has headers of its own (kinds "fuzzed" and
# "fuzz_..."): clang refuses a header whose coverage differs from the unit's.
function(vorn_precompile target kind)
  if(NOT VORN_PCH)
    return()
  endif()
  set(holder vorn_pch_${kind})
  if(NOT TARGET ${holder})
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${holder}.cpp
      CONTENT "// Only the precompiled headers of the ${kind} are made from this unit.\n")
    add_library(${holder} OBJECT ${PROJECT_BINARY_DIR}/${holder}.cpp)
    target_compile_options(${holder} PRIVATE ${VORN_WARNINGS} -pthread)
    if(kind MATCHES "^fuzz")
      target_compile_options(${holder} PRIVATE ${VORN_FUZZ_COVERAGE})
    endif()
    target_link_libraries(${holder} PRIVATE ${ARGN})
    if(kind STREQUAL "suites")
      target_compile_options(${holder} PRIVATE ${VORN_SUITE_FLAGS})
      target_precompile_headers(${holder} PRIVATE ${VORN_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${holder} PRIVATE ${VORN_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
  # The toolkit's flags bring -pthread (it defines _REENTRANT): every unit has it.
  target_compile_options(${target} PRIVATE -pthread)
  # What the precompiled headers declare is then part of every unit.
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

function(vorn_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # In a unity unit each file is an included file, where a type in an
  # unnamed namespace would count as a header's type.
  target_compile_options(${target} PRIVATE ${VORN_UNITY_FLAGS})
endfunction()

function(vorn_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.c)
  list(FILTER found EXCLUDE REGEX "/bin/")
  file(GLOB_RECURSE own_targets CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  set(kept "")
  foreach(src ${found})
    set(inside FALSE)
    foreach(lists ${own_targets})
      get_filename_component(sub ${lists} DIRECTORY)
      string(FIND "${src}" "${sub}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# A library's unity units: its files in path order, eight to a unit, where the
# files named APART (paths under the library's folder, or folders ending in
# "/") make units of their own. A program takes a library's units whole, so a
# file that brings in what most programs must not load (the desktop toolkit)
# is kept apart from the rest.
function(vorn_unity_library target)
  cmake_parse_arguments(ARG "" "" "APART" ${ARGN})
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  set(kept 0)
  set(apart 0)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    set(kind kept)
    foreach(prefix ${ARG_APART})
      string(FIND "${rel}" "${prefix}" at)
      if(at EQUAL 0)
        set(kind apart)
      endif()
    endforeach()
    math(EXPR unit "${${kind}} / 8")
    math(EXPR ${kind} "${${kind}} + 1")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${kind}_${unit}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE ${VORN_UNITY_FLAGS})
endfunction()

# vorn_library(NAME DEPS ... [UNITY_APART path...] [NO_UNITY])
# NO_UNITY: a library whose programs each take only a few of its files.
function(vorn_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;UNITY_APART" ${ARGN})
  vorn_glob_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set(pch_kind libraries)
    if(VORN_FUZZ AND name IN_LIST VORN_FUZZED_LIBRARIES)
      target_compile_options(${name} PRIVATE ${VORN_FUZZ_COVERAGE})
      set(pch_kind fuzzed_libraries)
    endif()
    vorn_precompile(${name} ${pch_kind} fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json tl::expected)
    if(VORN_UNITY_LIBS AND NOT ARG_NO_UNITY)
      vorn_unity_library(${name} APART ${ARG_UNITY_APART})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vorn::${name} ALIAS ${name})
endfunction()

# vorn_executable(NAME source... DEPS ...)
function(vorn_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# A program that only tests run, and run often (every case of a suite is a
# process of its own): linked at a fixed address. A position-independent
# executable is relocated at every start, and under AddressSanitizer that
# is millions of relocations, seconds of every case. The shipped programs
# stay position-independent.
function(vorn_test_program name)
  target_link_options(${name} PRIVATE -no-pie)
endfunction()

# vorn_test_suite(NAME folder DEPS ... [LABELS ...] [EXCLUDE regex] [LAUNCHER cmd...] [SLOW case...] [COST n]):
# every *_test.cpp in tests/<folder> (minus paths matching EXCLUDE) becomes one
# GoogleTest executable whose cases CTest lists one by one (or in shards, see
# VORN_TEST_CASES_PER_PROCESS). With LAUNCHER, each
# case runs as `cmd... <executable> --gtest_filter=<case>` (for instance inside
# scripts/with-session, which gives every case a private D-Bus session and
# keyring of its own). SLOW names cases (Suite.Case) that take far longer than
# the rest where cases share processes: each gets a CTest test of its own,
# started before the others. COST starts the suite's tests before those of
# suites without one (CTest's order where it has no timings yet, as on a
# fresh build).
function(vorn_test_suite name folder)
  cmake_parse_arguments(ARG "" "EXCLUDE;COST" "DEPS;LABELS;LAUNCHER;SLOW" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS} ${VORN_SUITE_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vorn_test_program(${name})
  vorn_precompile(${name} suites fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json tl::expected
    GTest::gmock GTest::gtest)
  if(VORN_UNITY_TESTS)
    vorn_unity(${name})
  endif()
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(ARG_LAUNCHER)
    # Each case starts its own bus and keyring daemon: under a loaded machine
    # those start-ups race with everything else, so run such cases alone.
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # A suite with a launcher gives each case a session of its own: never shared.
  if(VORN_TEST_CASES_PER_PROCESS GREATER 1 AND NOT ARG_LAUNCHER)
    vorn_add_test_shards(${name} "${srcs}" "${props}" "${ARG_SLOW}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# The suite as CTest tests of a few cases each, through GoogleTest's own
# sharding: shard i of n runs every n-th case. A process start costs more
# than most cases under AddressSanitizer (its shadow memory, the globals it
# registers, the leak check at exit), so the sanitizer build starts one
# process for every VORN_TEST_CASES_PER_PROCESS cases. The number of shards
# comes from the cases the sources declare. Each of the `slow` cases runs in a
# process of its own, and the shards leave them out: with a high COST CTest
# starts them first even on a fresh build, which has no timings yet, instead
# of perhaps last, where one would lengthen the whole run.
function(vorn_add_test_shards name srcs props slow)
  set(cases 0)
  foreach(src ${srcs})
    file(STRINGS ${src} declared REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH declared n)
    math(EXPR cases "${cases} + ${n}")
  endforeach()
  set(shard_env "")
  if(slow)
    foreach(case ${slow})
      add_test(NAME ${name}/${case} COMMAND ${name} --gtest_filter=${case})
      # Exactly that one case must run and pass: a misspelt name would
      # otherwise run nothing and pass. With a pass pattern CTest no longer
      # looks at the exit status, so a sanitizer's report (a leak is told at
      # exit, after the case passed) fails the test by its text. The time
      # limit is the suites' own three times over: under the fuzzer's
      # coverage on two loaded cores such a case takes minutes.
      set_tests_properties(${name}/${case} PROPERTIES ${props} COST 1000 TIMEOUT 900
        PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
        FAIL_REGULAR_EXPRESSION "ERROR: [A-Za-z]+Sanitizer|runtime error:")
    endforeach()
    list(LENGTH slow n)
    math(EXPR cases "${cases} - ${n}")
    list(JOIN slow ":" left_out)
    set(shard_env "GTEST_FILTER=-${left_out};")
  endif()
  math(EXPR shards "(${cases} + ${VORN_TEST_CASES_PER_PROCESS} - 1) / ${VORN_TEST_CASES_PER_PROCESS}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name})
    set_tests_properties(${name}/${i} PROPERTIES ${props}
      ENVIRONMENT "${shard_env}GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
