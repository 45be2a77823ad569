#pragma once
// Frames as PNG files (libpng's simplified API).

#include <string>

#include "devhost/image.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

// Writes `image` as an 8-bit RGBA PNG. Surface pixels carry premultiplied alpha; PNG wants
// straight alpha, so partly transparent pixels are converted (opaque ones are unchanged).
// The file is written under a temporary name and renamed into place, so an existing
// symbolic link at `path` is replaced, never followed.
Result<void, std::string> write_png_file(const std::string& path, const Image& image);

// Reads a PNG into B,G,R,A rows with straight alpha.
Result<Image, std::string> read_png_file(const std::string& path);

}  // namespace devhost
