# Images: decoding (libpng, libjpeg-turbo, giflib, libwebp, libtiff; SVG through librsvg
# and cairo) into LZ4-compressed RGBA, and loading from data URIs, local files and HTTP(S)
# (libcurl) on a fixed pool of loader threads.
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
find_package(TIFF REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(QUILLET_IMAGE REQUIRED IMPORTED_TARGET
  libwebp libwebpdemux librsvg-2.0 cairo gio-2.0 liblz4)

# The placeholder picture is part of the program: its PNG file becomes a byte array.
set(quillet_placeholder ${CMAKE_CURRENT_LIST_DIR}/image/mod/placeholder.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillet_placeholder})
file(READ ${quillet_placeholder} quillet_placeholder_hex HEX)
string(LENGTH "${quillet_placeholder_hex}" quillet_placeholder_length)
math(EXPR quillet_placeholder_size "${quillet_placeholder_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," quillet_placeholder_bytes
  "${quillet_placeholder_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/placeholder_png.cpp CONTENT
"// Generated from image/mod/placeholder.png.
#include <cstddef>
namespace folioview::quillet::image {
extern const unsigned char kPlaceholderPng[];
extern const std::size_t kPlaceholderPngSize;
const unsigned char kPlaceholderPng[] = {${quillet_placeholder_bytes}};
const std::size_t kPlaceholderPngSize = ${quillet_placeholder_size};
}  // namespace folioview::quillet::image
")

set(quillet_image_sources
  decode/decode.cpp decode/lz4.cpp decode/png.cpp decode/jpeg.cpp decode/gif.cpp
  decode/webp.cpp decode/tiff.cpp decode/svg.cpp
  mod/base64.cpp mod/download.cpp mod/loader.cpp mod/upload.cpp)
list(TRANSFORM quillet_image_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/image/)
target_sources(quillet PRIVATE ${quillet_image_sources}
  ${CMAKE_CURRENT_BINARY_DIR}/placeholder_png.cpp)
target_link_libraries(quillet
  PUBLIC zorvan::net
  PRIVATE PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF CURL::libcurl PkgConfig::QUILLET_IMAGE)

if(BUILD_TESTING)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(QUILLET_IMAGE_TEST REQUIRED IMPORTED_TARGET libwebpmux)
  set(quillet_image_tests tests/image_decode_test.cpp tests/image_fixtures.cpp)
  foreach(test IN ITEMS tests/image_loader_test.cpp tests/image_download_test.cpp)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test})
      list(APPEND quillet_image_tests ${test})
    endif()
  endforeach()
  list(TRANSFORM quillet_image_tests PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  zorvan_test(NAME quillet_image_tests SOURCES ${quillet_image_tests}
    LIBS folioview::quillet zorvan::log_capture zorvan::net_test_support
      zorvan::net_test_certificate zorvan::fake_image_server
      PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF ZLIB::ZLIB PkgConfig::QUILLET_IMAGE
      PkgConfig::QUILLET_IMAGE_TEST
    LABELS folioview)
  target_include_directories(quillet_image_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()
