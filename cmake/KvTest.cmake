# kv_add_test(NAME LABEL SOURCES... [LIBS ...])
# One GoogleTest executable per component; every case becomes a CTest test carrying the
# component's label so that `ctest -L LABEL` runs one component.
# Test code itself is built without optimisation: optimising the large functions the test macros
# expand to takes more than half of the whole build, and buys nothing, since the code under test
# comes from the libraries, built with the build's own flags.
function(kv_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

function(kv_add_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kv_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${label}.")
endfunction()
