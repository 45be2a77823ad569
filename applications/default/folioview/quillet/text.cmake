# Text layout: fontconfig finds the fonts, FreeType opens and rasterises them, HarfBuzz
# shapes, ICU breaks lines and orders bidirectional text.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLET_TEXT REQUIRED IMPORTED_TARGET harfbuzz freetype2 fontconfig libxxhash)
find_package(ICU REQUIRED COMPONENTS uc)

set(quillet_text_sources theme.cpp font_system.cpp text_layout.cpp text_cache.cpp
  selection_rects.cpp)
foreach(source IN LISTS quillet_text_sources)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/text/${source})
    target_sources(quillet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/text/${source})
  endif()
endforeach()
target_link_libraries(quillet PUBLIC PkgConfig::QUILLET_TEXT ICU::uc)

if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp)
  zorvan_test(NAME quillet_text_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/test_fonts.cpp
    LIBS folioview::quillet LABELS folioview)
endif()
