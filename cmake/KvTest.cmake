# kv_add_test(NAME LABEL SOURCES... [LIBS ...])
# One GoogleTest executable per component; every case becomes a CTest test carrying the
# component's label so that `ctest -L LABEL` runs one component.
function(kv_add_test name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${label}.")
endfunction()
