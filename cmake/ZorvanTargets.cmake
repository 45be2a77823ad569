# Shared compile settings and helpers for every target of the tree.

add_library(zorvan_warnings INTERFACE)
target_compile_options(zorvan_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zorvan_warnings INTERFACE -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
endif()

option(ZORVAN_SANITIZE_THREAD "Build with ThreadSanitizer (not with ZORVAN_SANITIZE)" OFF)
# With ZORVAN_SANITIZE and without ZORVAN_SANITIZE_UNDEFINED: the components whose own
# code gets UBSan all the same (the root CMakeLists.txt applies it per component).
set(ZORVAN_SANITIZE_UNDEFINED_IN "" CACHE STRING "Semicolon list of components built with UBSan too")
set(ZORVAN_UBSAN_FLAGS -fsanitize=undefined -fno-sanitize-recover=undefined)

if(ZORVAN_SANITIZE AND ZORVAN_SANITIZE_THREAD)
  message(FATAL_ERROR "ZORVAN_SANITIZE and ZORVAN_SANITIZE_THREAD exclude each other")
endif()
if(ZORVAN_SANITIZE)
  # UBSan more than doubles the compile time of the template-heavy sources (ASan alone adds
  # about a third to a plain build), so CI runs AddressSanitizer and leak checking, with
  # UBSan only for the components that are not Asio/Beast-heavy; the `sanitize` preset
  # adds UBSan everywhere.
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  if(ZORVAN_SANITIZE_UNDEFINED)
    add_compile_options(${ZORVAN_UBSAN_FLAGS})
  endif()
  if(ZORVAN_SANITIZE_UNDEFINED OR ZORVAN_SANITIZE_UNDEFINED_IN)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_link_options(-fsanitize=address)
  endif()
endif()
if(ZORVAN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(ZORVAN_SANITIZE OR ZORVAN_SANITIZE_THREAD)
  # Instrumented programs are a few hundred megabytes; lld links them about three times
  # faster than the default linker.
  find_program(ZORVAN_LLD ld.lld)
  if(ZORVAN_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# zorvan_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [RESOURCE_LOCK <locks...>] [QT])
# One GoogleTest executable registered as one CTest test per test case. QT: the test
# includes Qt's headers, which need a relaxed warning set.
include(GoogleTest)
function(zorvan_test)
  cmake_parse_arguments(ZT "QT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  add_executable(${ZT_NAME} ${ZT_SOURCES})
  target_link_libraries(${ZT_NAME} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ZT_QT)
    target_compile_options(${ZT_NAME} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wunused)
  else()
    target_link_libraries(${ZT_NAME} PRIVATE zorvan_warnings)
  endif()
  if(ZORVAN_UNITY_TESTS)
    # A test program's files share most of their template instantiations; compiled
    # together they cost far less than one by one.
    set_target_properties(${ZT_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ZT_TIMEOUT})
  if(ZT_LABELS)
    list(APPEND props LABELS "${ZT_LABELS}")
  endif()
  if(ZT_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ZT_RESOURCE_LOCK}")
  endif()
  if(ZT_ENV)
    list(APPEND props ENVIRONMENT "${ZT_ENV}")
  endif()
  gtest_discover_tests(${ZT_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zorvan_benchmark(NAME <name> SOURCES <files...> LIBS <libs...>)
function(zorvan_benchmark)
  if(NOT ZORVAN_BENCH)
    return()
  endif()
  cmake_parse_arguments(ZB "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ZB_NAME} ${ZB_SOURCES})
  target_link_libraries(${ZB_NAME} PRIVATE ${ZB_LIBS} benchmark::benchmark benchmark::benchmark_main zorvan_warnings)
  if(ZORVAN_SANITIZE)
    # A sanitizer build only checks that benchmarks compile; their figures come from the
    # bench preset, so their own files are not instrumented.
    target_compile_options(${ZB_NAME} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# zorvan_guest(): the one skeleton every guest application follows.
include(ZorvanGuest)
