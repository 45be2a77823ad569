# Every test program runs under a launcher that fails the test when it leaves a process
# behind (one would keep CTest waiting on its output until the time-out). Included after
# GTest is found: finding it loads GoogleTest again, which would undo the wrapper below.
option(ZORVAN_CHECK_LEFTOVERS "Fail a test that leaves processes running" ON)
if(NOT BUILD_TESTING)
  return()
endif()

if(ZORVAN_CHECK_LEFTOVERS)
  add_executable(zorvan_test_launcher ${CMAKE_CURRENT_LIST_DIR}/test_launcher.c)
  target_compile_options(zorvan_test_launcher PRIVATE -fno-sanitize=all)
  target_link_options(zorvan_test_launcher PRIVATE -fno-sanitize=all)
  set_target_properties(zorvan_test_launcher PROPERTIES
    OUTPUT_NAME zorvan-test-launcher RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set(ZORVAN_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/bin/zorvan-test-launcher)
endif()

# Every discovered test program, wherever it is declared, runs under the launcher and
# has its files batched.
function(gtest_discover_tests target)
  if(ZORVAN_CHECK_LEFTOVERS)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ZORVAN_TEST_LAUNCHER})
    add_dependencies(${target} zorvan_test_launcher)
  endif()
  zorvan_batch_test_sources(${target})
  _gtest_discover_tests(${target} ${ARGN})
endfunction()

if(ZORVAN_CHECK_LEFTOVERS)
  zorvan_test(NAME zorvan_test_launcher_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_launcher_test.cpp)
  zorvan_test_paths(zorvan_test_launcher_tests ZORVAN_TEST_LAUNCHER ${ZORVAN_TEST_LAUNCHER})
endif()
