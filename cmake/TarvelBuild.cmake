# tarvel_warnings(target): the project's warning set, errors when TARVEL_WERROR is on.
# TARVEL_WARNING_OVERRIDES comes after the set, so that a preset can turn one of its warnings
# off. The presets' exceptions (a JSON file has no comments):
# - asan builds with clang 14 (in about half of GCC's time) and keeps every warning as an error:
#   the release build is GCC's warning gate, the asan build clang's.
# - tsan stays with GCC: clang's thread sanitizer links its own operator new statically, which
#   the tests that make allocations fail must replace. It turns off -Wmaybe-uninitialized (at -O1
#   with instrumentation GCC 12 reports it inside the standard library, std::regex and
#   std::function among others) and -Wnull-dereference (GCC 12 with -fsanitize=thread reports a
#   "potential null pointer dereference" in std::string's move constructor, inlined into a
#   std::vector<std::string>::insert at the front: a false positive of its flow analysis after
#   inlining; the release and asan builds keep the warning on the same code).
# - fuzz (clang 14) keeps warnings but not as errors: a fuzz target is a quick harness. It builds
#   file by file, not in unity units: a target links only the objects of a library that it uses,
#   and libFuzzer's cost per input grows with the coverage counters of all the code linked in (as
#   one unit, the stand-in's library gave its targets 80 times the counters at half the speed).
set(TARVEL_WARNING_OVERRIDES "" CACHE STRING "Flags after the warning set (a preset's exceptions)")
add_library(tarvel_warnings INTERFACE)
target_compile_options(tarvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(TARVEL_WERROR)
  target_compile_options(tarvel_warnings INTERFACE -Werror)
endif()
target_compile_options(tarvel_warnings INTERFACE ${TARVEL_WARNING_OVERRIDES})

# Unity build: all of a target's files are compiled as one translation unit, so that the
# standard library's and our own headers are parsed, and their inline functions compiled, once
# per target instead of once per file: the build takes about 60% of the processor time, and on
# two cores fewer, larger units are the quickest. The files of a target therefore share one
# scope: names at file scope (anonymous namespaces included) must differ between all the files of
# a target (one unit per target, so that a clash shows as soon as it is written, not when a new
# file moves the batch boundaries), and a file that needs a header must include it itself (the
# debug preset builds file by file and shows a missing include). Files named for an instruction
# set (...Avx2.cpp, ...Avx512.cpp) and the vector kernels written once for all of them
# (...Vector.cpp, which Highway compiles once per target by including them again) are compiled
# on their own, so that their target attributes, macros and pragmas stay in their file; any other
# file that must stay alone sets SKIP_UNITY_BUILD_INCLUSION.
option(TARVEL_UNITY_BUILD "Compile each target's files as one unit (unity build)" ON)
set(TARVEL_UNITY_OWN_FILES "(Avx[0-9]*|Vector)\\.(cpp|cc)$")

# Marks a target's instruction-set files to be compiled on their own; runs once the whole tree is
# read, so that it also sees the files that other folders add to the target.
function(tarvel_unity_own_files name)
  get_target_property(sources ${name} SOURCES)
  get_target_property(folder ${name} SOURCE_DIR)
  set(own "")
  foreach(source IN LISTS sources)
    if(source MATCHES "${TARVEL_UNITY_OWN_FILES}")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder})
      list(APPEND own ${source})
    endif()
  endforeach()
  if(own)
    # Nor do they take the tests' precompiled header: GCC's arm64 cross compiler fails on
    # arm_sve.h after one.
    set_source_files_properties(${own} TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                           SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Every target of ours links this to get the warning set, and is built as one unit.
function(tarvel_target name)
  target_link_libraries(${name} PRIVATE tarvel_warnings)
  if(TARVEL_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # A deferred call's arguments are read when it runs: the name goes in as it is now.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
                                             CALL tarvel_unity_own_files [[${name}]])")
  endif()
endfunction()

# Adds every child folder that has a CMakeLists.txt, in name order after those named FIRST.
function(tarvel_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "FIRST" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  # The folders named FIRST come first, in their order: those that define a target that the
  # others add to, whatever the others are called.
  if(ARG_FIRST)
    list(REMOVE_ITEM children ${ARG_FIRST})
    list(PREPEND children ${ARG_FIRST})
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tarvel_gtest(name sources... LIBS libs... [PROPERTIES ctest-properties...]): one GoogleTest
# program whose tests are registered with CTest one by one. The test programs share one
# precompiled header of GoogleTest and GoogleMock, made once per build by tarvel_gtest_pch (a
# program with the test programs' flags, never run), so that no test file parses them again.
# The test files themselves are compiled at -O1 in every build: the code they test keeps its
# build's optimisation in its libraries, and the tests compile in half the time.
set(TARVEL_TEST_COMPILE_OPTIONS -O1)
function(tarvel_gtest name)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  if(NOT TARGET tarvel_gtest_pch)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tarvel_gtest_pch.cpp
         CONTENT "int main() { return 0; }\n")
    add_executable(tarvel_gtest_pch ${CMAKE_BINARY_DIR}/tarvel_gtest_pch.cpp)
    set_target_properties(tarvel_gtest_pch PROPERTIES
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    tarvel_target(tarvel_gtest_pch)
    target_compile_options(tarvel_gtest_pch PRIVATE ${TARVEL_TEST_COMPILE_OPTIONS})
    target_link_libraries(tarvel_gtest_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(tarvel_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  tarvel_target(${name})
  target_compile_options(${name} PRIVATE ${TARVEL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM tarvel_gtest_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TARVEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
                                  ${T_PROPERTIES})
endfunction()

# tarvel_fuzzer(name sources... LIBS libs...): one libFuzzer target (the `fuzz` preset, clang),
# named fuzz_<name>; its seed corpus lives beside its sources in corpus/, and the file
# fuzz_<name>.corpus beside the program names that folder for scripts/fuzz. Outside the fuzz
# preset this does nothing, so fuzz folders cost the other builds nothing.
function(tarvel_fuzzer name)
  if(NOT TARVEL_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_UNPARSED_ARGUMENTS})
  tarvel_target(fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tarvel_fuzzers fuzz_${name})
  file(WRITE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fuzz_${name}.corpus
       "${CMAKE_CURRENT_SOURCE_DIR}/corpus\n")
endfunction()
