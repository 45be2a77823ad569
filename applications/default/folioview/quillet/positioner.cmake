# The positioner and its grid layout for tables.
foreach(source IN ITEMS grid.cpp positioner.cpp)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/positioner/${source})
    target_sources(quillet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/positioner/${source})
  endif()
endforeach()

if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/positioner_test.cpp)
  zorvan_test(NAME quillet_positioner_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/positioner_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/grid_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/test_fonts.cpp
    LIBS folioview::quillet LABELS folioview)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/bench/layout_bench.cpp)
  zorvan_benchmark(NAME quillet_layout_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/layout_bench.cpp
    LIBS folioview::quillet)
endif()
