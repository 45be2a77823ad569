# The positioner and its grid layout for tables.
target_sources(quillet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/positioner/grid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/positioner/positioner.cpp)

if(BUILD_TESTING)
  zorvan_test(NAME quillet_positioner_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/positioner_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/grid_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/test_fonts.cpp
    LIBS folioview::quillet LABELS folioview)
endif()

zorvan_benchmark(NAME quillet_layout_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/layout_bench.cpp
  LIBS folioview::quillet)
