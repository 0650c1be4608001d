# kv_add_test(NAME LABEL SOURCES... [LIBS ...])
# One GoogleTest executable per component; every case becomes a CTest test carrying the
# component's label so that `ctest -L LABEL` runs one component.
# Test code itself is built without optimisation: optimising the large functions the test macros
# expand to takes more than half of the whole build, and buys nothing, since the code under test
# comes from the libraries, built with the build's own flags.
#
# The test framework's headers cost every test source a few seconds of parsing, about a quarter of
# the whole build; they are compiled once, into a precompiled header every test target reuses.
# It is compiled as the test programs are (position-independent executable code, not a library's);
# the compiler checks the flags and a target whose flags differ would parse the headers as before,
# so only test programs use it.
#
# In a sanitized build the test code itself is not instrumented: the checks are for the code under
# test, which the libraries carry, and instrumenting the test bodies nearly doubled their compile
# time. The sanitizer runtime is still linked into every test program, so the heap checks and the
# leak check cover every allocation, the test's own included. Test code is then compiled exactly
# as in a plain build (the sanitizers' options skip targets marked KV_TEST_CODE), so CI's
# sanitized run reuses its plain run's folder and compiles only the libraries and programs again.
# Test code that must know what the build is (a memory bound that the sanitizer's allocator would
# break) asks kvtest::AddressSanitized() (kv_test_build.h, in every test source) at run time.
set(KV_TEST_CODE_OPTIONS -O0)
# Test programs, fuzz targets and the fixture programs tests run land here, out of the programs'
# bin/. They find the build's libraries by the build's path.
set(KV_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests/bin)
set(KV_TEST_CODE_DEFINITIONS KV_BUILD_ROOT="${CMAKE_BINARY_DIR}")
# The thread sanitizer is the exception: it sees an order between threads only where instrumented
# code makes it, so the tests' own atomics and locks are instrumented too, and its build says so.
if(KV_SANITIZE MATCHES "thread")
  list(APPEND KV_TEST_CODE_DEFINITIONS KV_SANITIZED_THREAD=1)
endif()
add_library(kv_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/kv_test_pch.cpp)
set_target_properties(kv_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
set_target_properties(kv_test_pch PROPERTIES KV_TEST_CODE ON)
target_compile_options(kv_test_pch PRIVATE -fPIE ${KV_TEST_CODE_OPTIONS})
target_compile_definitions(kv_test_pch PRIVATE ${KV_TEST_CODE_DEFINITIONS})
target_link_libraries(kv_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(kv_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
  ${CMAKE_CURRENT_LIST_DIR}/kv_test_build.h)

# A test's own program into KV_TEST_BIN_DIR. The copy an older build folder holds in bin/ goes, so
# that a folder built before keeps programs only there too.
function(kv_test_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_TEST_BIN_DIR})
  file(REMOVE ${CMAKE_BINARY_DIR}/bin/${target})
endfunction()

function(kv_test_code target)
  set_target_properties(${target} PROPERTIES KV_TEST_CODE ON)
  target_compile_options(${target} PRIVATE ${KV_TEST_CODE_OPTIONS})
  # KV_BUILD_ROOT: tests that run the build's programs as another user map build paths to a
  # staged copy.
  target_compile_definitions(${target} PRIVATE ${KV_TEST_CODE_DEFINITIONS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM kv_test_pch)
    kv_test_program(${target})
  endif()
endfunction()

# COST: the seconds a case of the program is known to take. ctest starts costly cases first, so
# that a long wait overlaps the short cases rather than ending the run alone; a fresh build has
# no timings of its own yet.
function(kv_add_test name label)
  cmake_parse_arguments(T "" "COST" "SOURCES;LIBS" ${ARGN})
  set(moto_fixture ${PROJECT_SOURCE_DIR}/Platform/PailWire/tests/moto_fixture.cpp)
  if(moto_fixture IN_LIST T_SOURCES)
    list(REMOVE_ITEM T_SOURCES ${moto_fixture})
    list(APPEND T_LIBS KvMotoFixture)
  endif()
  add_executable(${name} ${T_SOURCES})
  kv_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(properties LABELS ${label})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${label}.")
endfunction()
