# The element tree and the viewer-facing records (selection, image completion).
target_sources(quillet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/element.cpp)

if(BUILD_TESTING)
  zorvan_test(NAME quillet_tree_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/element_test.cpp
    LIBS folioview::quillet LABELS folioview)
endif()
