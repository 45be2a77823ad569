# Text layout: fontconfig finds the fonts, FreeType opens and rasterises them, HarfBuzz
# shapes, ICU breaks lines and orders bidirectional text.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUILLET_TEXT REQUIRED IMPORTED_TARGET harfbuzz freetype2 fontconfig libxxhash)
find_package(ICU REQUIRED COMPONENTS uc)

target_sources(quillet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/text/theme.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/font_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/text_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/text_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/selection_rects.cpp)
target_link_libraries(quillet PUBLIC PkgConfig::QUILLET_TEXT ICU::uc)

if(BUILD_TESTING)
  zorvan_test(NAME quillet_text_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/test_fonts.cpp
    LIBS folioview::quillet LABELS folioview)
endif()
