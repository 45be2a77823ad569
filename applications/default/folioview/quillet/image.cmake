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

set(quillet_image_sources
  decode/decode.cpp decode/lz4.cpp decode/png.cpp decode/jpeg.cpp decode/gif.cpp
  decode/webp.cpp decode/tiff.cpp decode/svg.cpp)
list(TRANSFORM quillet_image_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/image/)
target_sources(quillet PRIVATE ${quillet_image_sources})
target_link_libraries(quillet
  PUBLIC zorvan::net
  PRIVATE PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF CURL::libcurl PkgConfig::QUILLET_IMAGE)
