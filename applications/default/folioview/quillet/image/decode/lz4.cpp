// Pictures are kept as one LZ4 frame each; the renderer decompresses them for every upload.

#include <lz4frame.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "quillet/image/decode/compression.hpp"

namespace folioview::quillet::image {

namespace {

// Also the input size from which the output chunk is computed, so no single update may be given
// more than this.
constexpr std::size_t kPiece = 8192;

// Owns the LZ4 context; copying is deleted because two owners would free it twice. The constructor
// does not report failure: ctx then stays null and the user of the object must test it.
struct CompressionContext {
    LZ4F_cctx* ctx = nullptr;
    CompressionContext() { LZ4F_createCompressionContext(&ctx, LZ4F_VERSION); }
    ~CompressionContext() { LZ4F_freeCompressionContext(ctx); }
    CompressionContext(const CompressionContext&) = delete;
    CompressionContext& operator=(const CompressionContext&) = delete;
};

// The same ownership rule and null test apply as for CompressionContext.
struct DecompressionContext {
    LZ4F_dctx* ctx = nullptr;
    DecompressionContext() { LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION); }
    ~DecompressionContext() { LZ4F_freeDecompressionContext(ctx); }
    DecompressionContext(const DecompressionContext&) = delete;
    DecompressionContext& operator=(const DecompressionContext&) = delete;
};

// Allocation failure is the only way compression into memory can fail.
void check(std::size_t code) {
    if (LZ4F_isError(code)) throw std::bad_alloc();
}

}  // namespace

// The frame is built in a fixed order: begin writes the header, updates add data, end closes it. A
// size of zero still gives a complete, empty frame.
std::vector<std::uint8_t> compress_rgba(const std::uint8_t* pixels, std::size_t size) {
    CompressionContext context;
    if (context.ctx == nullptr) throw std::bad_alloc();
    std::vector<std::uint8_t> out;
    // Large enough for the worst case of one update, including data LZ4 still holds from earlier
    // ones, and for the header. It is reused for each step.
    std::vector<std::uint8_t> chunk(std::max<std::size_t>(LZ4F_compressBound(kPiece, nullptr),
                                                          LZ4F_HEADER_SIZE_MAX));
    std::size_t written = LZ4F_compressBegin(context.ctx, chunk.data(), chunk.size(), nullptr);
    check(written);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(written));
    for (std::size_t offset = 0; offset < size; offset += kPiece) {
        // The last piece may be shorter: 20,000 bytes are fed as 8192, 8192 and 3616.
        const std::size_t piece = std::min(kPiece, size - offset);
        written = LZ4F_compressUpdate(context.ctx, chunk.data(), chunk.size(), pixels + offset,
                                      piece, nullptr);
        check(written);
        // written can be 0 here, because LZ4 collects input until a block is full.
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(written));
    }
    // Flushes the data still buffered and writes the end mark, without which decompress_rgba would
    // report a truncated frame.
    written = LZ4F_compressEnd(context.ctx, chunk.data(), chunk.size(), nullptr);
    check(written);
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(written));
    out.shrink_to_fit();
    return out;
}

zorvan::Result<std::vector<std::uint8_t>, std::string> decompress_rgba(const ImageData& image) {
    const auto [width, height] = image.dimensions;
    // Widening width first makes the whole product size_t arithmetic instead of 32-bit.
    const std::size_t expected = std::size_t{width} * height * kBytesPerPixel;
    DecompressionContext context;
    if (context.ctx == nullptr) return zorvan::unexpected(std::string("out of memory"));
    // Allocated at its final size, so LZ4 writes straight into the result and can never be offered
    // more room than the image has.
    std::vector<std::uint8_t> out(expected);
    std::size_t in_offset = 0;
    std::size_t out_offset = 0;
    const std::size_t in_size = image.lz4_blob.size();
    for (;;) {
        // Both values go in as the space or input available and come back as the bytes written or
        // consumed.
        std::size_t out_room = expected - out_offset;
        std::size_t in_room = in_size - in_offset;
        const std::size_t hint =
            LZ4F_decompress(context.ctx, out.data() + out_offset, &out_room,
                            image.lz4_blob.data() + in_offset, &in_room, nullptr);
        if (LZ4F_isError(hint)) {
            return zorvan::unexpected(std::string(LZ4F_getErrorName(hint)));
        }
        in_offset += in_room;
        out_offset += out_room;
        if (hint == 0) break;  // the frame is complete
        if (in_room == 0 && out_room == 0) {
            // No progress: either the input ended early or the frame holds more pixels than
            // the dimensions say.
            return zorvan::unexpected(std::string(
                in_offset == in_size ? "truncated LZ4 frame" : "LZ4 frame larger than the image"));
        }
    }
    // A frame can end properly and still hold too few pixels; the rest of out would then be zero
    // filler.
    if (out_offset != expected) {
        return zorvan::unexpected(std::string("LZ4 frame smaller than the image"));
    }
    return out;
}

// Units are tested from the largest down and the first threshold reached wins: 1,250,000 ns gives
// "1.25ms". Anything below 1,000 ns, zero included, stays in nanoseconds.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const auto ns = static_cast<double>(elapsed.count());
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
    return fmt::format("{:.2f}ns", ns);
}

}  // namespace folioview::quillet::image
