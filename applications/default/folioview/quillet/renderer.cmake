# The renderer: Vulkan 1.3 (lavapipe headless in tests), GLSL shaders compiled to SPIR-V
# at build time and embedded, a glyph atlas with its own pipeline, a tessellator for
# rectangles, and the import of the shared surfaces as render targets.
find_package(Vulkan REQUIRED)
find_program(QUILLET_GLSLANG glslangValidator REQUIRED)
pkg_check_modules(QUILLET_LZ4 REQUIRED IMPORTED_TARGET liblz4)

set(quillet_shader_dir ${CMAKE_CURRENT_BINARY_DIR}/quillet_shaders)
file(MAKE_DIRECTORY ${quillet_shader_dir})
set(quillet_shader_headers)
foreach(shader IN ITEMS shape.vert shape.frag image.vert image.frag glyph.vert glyph_coverage.frag glyph_color.frag
    glyph_point.vert glyph_point.frag)
  string(REPLACE "." "_" shader_name ${shader})
  set(source ${CMAKE_CURRENT_LIST_DIR}/renderer/shaders/${shader})
  set(header ${quillet_shader_dir}/${shader_name}_spv.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${QUILLET_GLSLANG} -V --target-env vulkan1.3 --quiet --vn k_${shader_name} -o ${header} ${source}
    DEPENDS ${source}
    COMMENT "Compiling shader ${shader}"
    VERBATIM)
  list(APPEND quillet_shader_headers ${header})
endforeach()

# Material Icons Round for the check boxes of task items: the WOFF2 embedded, the code
# points taken from the package's map.
set(quillet_icons ${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/material-icons)
set(quillet_icon_font ${quillet_icons}/iconfont/material-icons-round.woff2)
set(quillet_icon_map ${quillet_icons}/css/_codepoints.scss)
if(NOT EXISTS ${quillet_icon_font} OR NOT EXISTS ${quillet_icon_map})
  message(FATAL_ERROR "quillet: ${quillet_icons} is missing; run scripts/bootstrap")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillet_icon_font} ${quillet_icon_map})
file(SHA256 ${quillet_icon_font} ICON_FONT_SHA256)
set(ICON_FONT_PATH ${quillet_icon_font})
configure_file(${CMAKE_CURRENT_LIST_DIR}/renderer/icon_font.cpp.in ${quillet_shader_dir}/icon_font.cpp @ONLY)
set_source_files_properties(${quillet_shader_dir}/icon_font.cpp PROPERTIES OBJECT_DEPENDS ${quillet_icon_font})
file(READ ${quillet_icon_map} quillet_codepoints)
set(quillet_icon_lines "")
foreach(icon IN ITEMS check_box check_box_outline_blank)
  string(REGEX MATCH "\"${icon}\": ([0-9a-fA-F]+)" match "${quillet_codepoints}")
  if(NOT match)
    message(FATAL_ERROR "quillet: no code point for ${icon} in ${quillet_icon_map}")
  endif()
  string(REPLACE "_" ";" parts ${icon})
  set(constant "k")
  foreach(part IN LISTS parts)
    string(SUBSTRING ${part} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${part} 1 -1 rest)
    string(APPEND constant ${first}${rest})
  endforeach()
  string(APPEND quillet_icon_lines "inline constexpr std::uint32_t ${constant} = 0x${CMAKE_MATCH_1};\n")
endforeach()
file(CONFIGURE OUTPUT ${quillet_shader_dir}/material_icons_codepoints.hpp CONTENT
"#pragma once
// Generated from the material-icons package's code point map.
#include <cstdint>
namespace folioview::quillet::material_icons {
${quillet_icon_lines}}
")

target_sources(quillet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/renderer/vk_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer/tessellator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer/glyph_atlas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer/image_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer/renderer.cpp
  ${quillet_shader_dir}/icon_font.cpp
  ${quillet_shader_headers})
# Vulkan structures are written as {sType} with the remaining members zeroed.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/renderer/vk_device.cpp ${CMAKE_CURRENT_LIST_DIR}/renderer/image_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer/renderer.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
target_include_directories(quillet PRIVATE ${quillet_shader_dir})
target_link_libraries(quillet PUBLIC Vulkan::Vulkan zorvan::wire PRIVATE PkgConfig::QUILLET_LZ4)

# Tests and the benchmark draw on lavapipe: they point the Vulkan loader at its driver.
set(quillet_lavapipe /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/renderer_test.cpp)
  zorvan_test(NAME quillet_renderer_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/renderer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/tessellator_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/glyph_atlas_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/test_fonts.cpp
    LIBS folioview::quillet zorvan::app_framework zorvan::log_capture PkgConfig::QUILLET_LZ4
    LABELS folioview)
  target_compile_definitions(quillet_renderer_tests PRIVATE QUILLET_LAVAPIPE_ICD="${quillet_lavapipe}")
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/bench/renderer_bench.cpp)
  zorvan_benchmark(NAME quillet_renderer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/renderer_bench.cpp
    LIBS folioview::quillet zorvan::app_framework)
endif()
