# Shared build settings and helpers for every module folder.

# Unity build: each target's sources are compiled in batches, one compiler run per batch. Most of
# a source's compile time goes to parsing the headers it includes (the standard library's C++20
# headers, fmt, spdlog, GoogleTest), which a batch parses once; a build from scratch (the first
# scripts/run, every CI tree) takes about half the CPU time. An edit recompiles its source's whole
# batch: for incremental work configure the tree with -DCMAKE_UNITY_BUILD=OFF.
# Sources of one target share a unit, so names local to a source (anonymous namespace, static)
# must differ within a target; a source that cannot share one is marked SKIP_UNITY_BUILD_INCLUSION
# (sources with compile options or definitions of their own are compiled alone anyway).
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile each target's sources in batches (off: one source per compiler run)")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16 CACHE STRING "Sources per batch of the unity build")

set(OXA_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (address+undefined) or 'thread'")
set_property(CACHE OXA_SANITIZE PROPERTY STRINGS "" address thread)

option(OXA_BUILD_FUZZERS "Build the libFuzzer programs of the fuzz targets (clang only)" OFF)
if(OXA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OXA_BUILD_FUZZERS needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Coverage for the fuzzer in every object, which still links into plain test programs.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(OXA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    # clang's C driver leaves out the C++ part of the undefined-behaviour runtime, which the C
    # programs need for the C++ code of the libraries they link.
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
elseif(OXA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT OXA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OXA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Warnings for our own code only (third-party headers come in as SYSTEM includes).
add_library(oxa_warnings INTERFACE)
add_library(oxa::warnings ALIAS oxa_warnings)
target_compile_options(oxa_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Wformat-security -Werror>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wformat-security -Werror>)
# clang checks the lock annotations (common/base/thread_annotations.h: GUARDED_BY, REQUIRES, ...);
# under other compilers the annotations are empty. The clang tree (build-asan) is CI's check.
target_compile_options(oxa_warnings INTERFACE
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wthread-safety>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports a false -Wrestrict on `"literal" + std::string` once std::string's insert is
  # inlined (at -O3, the Release build): it sees the memcpy of the literal overlap the string's own
  # buffer at sizes no string can have. Other compilers keep the warning.
  target_compile_options(oxa_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(OXA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's flow analysis gives false "maybe uninitialized" and "stringop-overflow" reports on
  # standard-library code once the sanitizers instrument it; the regular build keeps the warnings.
  target_compile_options(oxa_warnings INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow)
endif()

# Precompiled headers: the standard library headers most of our sources include, and GoogleTest
# in the tests, parsed once per build instead of once per source file. One header target per
# kind of object (-fPIC libraries, -fPIE test programs: GCC refuses a header made with the other),
# reused by every target of that kind; a header that cannot be used is an error (-Winvalid-pch
# under -Werror). Headers whose use depends on a definition some targets lack (fmt's FMT_SHARED)
# stay out. With ccache in front of the compiler the sloppiness it needs for them is set.
# Off by default: g++ 12 loses the system-header status of standard-library code inlined from a
# precompiled header and reports false -Warray-bounds errors in it, at -O2 and in the -O1
# ThreadSanitizer tree; clang's AddressSanitizer tree uses them.
option(OXA_PRECOMPILED_HEADERS "Precompile the standard library and GoogleTest headers" OFF)
set(OXA_PCH_STD_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <thread> <unordered_map> <vector>)
if(OXA_PRECOMPILED_HEADERS)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# oxa_use_pch(<target> <kind>): <target> reuses the precompiled header of <kind> (lib or test),
# made on first use by the target oxa_<kind>_pch. Targets with hidden visibility get one of their
# own (oxa_<kind>_hidden_pch): clang refuses a header made with other visibility settings. Their
# properties are often set after this call, so the header is chosen at the end of the folder.
function(oxa_use_pch target kind)
  if(NOT OXA_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL oxa_reuse_pch [[${target}]] [[${kind}]])")
endfunction()

function(oxa_reuse_pch target kind)
  get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
  set(pch oxa_${kind}_pch)
  if(visibility STREQUAL "hidden")
    set(pch oxa_${kind}_hidden_pch)
  endif()
  if(NOT TARGET ${pch})
    set(headers ${OXA_PCH_STD_HEADERS})
    if(kind STREQUAL "test")
      add_executable(${pch} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/empty_main.cc)
      target_link_libraries(${pch} PRIVATE oxa::warnings GTest::gtest Threads::Threads)
      list(APPEND headers <gtest/gtest.h>)
    else()
      add_library(${pch} STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/empty_main.cc)
      target_link_libraries(${pch} PRIVATE oxa::warnings)
    endif()
    if(visibility STREQUAL "hidden")
      set_target_properties(${pch} PROPERTIES
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# oxa_add_library(<name> [STATIC|OBJECT|INTERFACE] SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Makes the target <name> with the alias oxa::<name>; include paths are from the repository root.
# The target oxa_libraries builds every such library that has sources (in the clang tree, every
# library's code passes the lock analysis without building the tests).
if(NOT TARGET oxa_libraries)
  add_custom_target(oxa_libraries)
endif()
function(oxa_add_library name)
  cmake_parse_arguments(ARG "STATIC;OBJECT;INTERFACE" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  else()
    if(ARG_OBJECT)
      add_library(${name} OBJECT ${ARG_SOURCES})
    else()
      add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE oxa::warnings ${ARG_DEPS})
    oxa_use_pch(${name} lib)
    add_dependencies(oxa_libraries ${name})
  endif()
  add_library(oxa::${name} ALIAS ${name})
endfunction()

# oxa_concurrency_tests builds every test binary that carries the label `concurrency` (the
# ThreadSanitizer pass builds only these); oxa_untrusted_tests those labelled `untrusted` (the
# AddressSanitizer pass); oxa_stack_concurrency_tests the end-to-end ones of the first (labels
# `integration` and `concurrency`: the ThreadSanitizer pass's share on a small machine).
set(OXA_PASS_LABELS concurrency untrusted)
foreach(pass_target IN LISTS OXA_PASS_LABELS ITEMS stack_concurrency)
  if(NOT TARGET oxa_${pass_target}_tests)
    add_custom_target(oxa_${pass_target}_tests)
  endif()
endforeach()

# CTest's time-out for each test, and the bound of the watchdog linked into every test binary
# (testing/test_watchdog.cc), which reports a test that is still running then with the stack of
# its thread: a hang says where it waits before CTest kills it.
set(OXA_TEST_TIMEOUT 300)
set(OXA_TEST_WATCHDOG 270)

# oxa_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [NO_GTEST_MAIN])
# One GoogleTest binary per folder; its tests are registered with CTest one by one and carry
# LABELS (default `unit`). Label `concurrency` for tests of concurrent code: they also run under
# ThreadSanitizer in CI. Label `untrusted` for tests of code that reads bytes from outside (model
# parsers, wire decoding, the service's receiver): they also run under AddressSanitizer and
# UndefinedBehaviorSanitizer in CI.
function(oxa_add_tests name)
  if(NOT OXA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_GTEST_MAIN" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:test_watchdog>)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE oxa::warnings ${ARG_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE oxa::warnings ${ARG_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  oxa_use_pch(${name} test)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  foreach(pass_label IN LISTS OXA_PASS_LABELS)
    if(pass_label IN_LIST labels)
      add_dependencies(oxa_${pass_label}_tests ${name})
    endif()
  endforeach()
  if("integration" IN_LIST labels AND "concurrency" IN_LIST labels)
    add_dependencies(oxa_stack_concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${OXA_TEST_TIMEOUT} ENVIRONMENT OXA_TEST_WATCHDOG_S=${OXA_TEST_WATCHDOG})
  # Labels are a list, which the discovery's PROPERTIES cannot carry: set them once the
  # discovered tests are known.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# oxa_add_fuzzer(<name> SOURCES ... [DEPS ...])
# A fuzz target: SOURCES define LLVMFuzzerTestOneInput. With any compiler, <name>_replay runs
# every input file (or every file of an input folder) named on its command line, and the test
# <name>_replay (labels fuzz, untrusted) replays the committed corpus tests/fuzz/corpus/<name>/.
# With OXA_BUILD_FUZZERS also the libFuzzer program <name> (target oxa_fuzzers builds them all).
if(NOT TARGET oxa_fuzzers)
  add_custom_target(oxa_fuzzers)
endif()
function(oxa_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(OXA_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE oxa::warnings ${ARG_DEPS} Threads::Threads)
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    add_test(NAME ${name}_replay
             COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(${name}_replay PROPERTIES LABELS "fuzz;untrusted" TIMEOUT ${OXA_TEST_TIMEOUT})
    add_dependencies(oxa_untrusted_tests ${name}_replay)
  endif()
  if(OXA_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE oxa::warnings ${ARG_DEPS} Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    add_dependencies(oxa_fuzzers ${name})
    # scripts/fuzz finds the programs in <build>/fuzz_targets.txt ("<name> <path>" lines).
    set_property(GLOBAL APPEND PROPERTY OXA_FUZZ_TARGETS "${name} $<TARGET_FILE:${name}>")
  endif()
endfunction()

# oxa_add_bench(<name> SOURCES ... [DEPS ...])
function(oxa_add_bench name)
  if(NOT OXA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE oxa::warnings ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
endfunction()
