// Shared-memory stand-in for global IOSurfaces.
#include "iosurface_bridge/iosurface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include <span>

#include "iosurface_bridge/surface_lookup.hpp"
#include "zorvan/common/random.hpp"

// The object behind the opaque C handle. base and size are kept because unmapping needs both, and
// id because the shared-memory name is rebuilt from it on release.
struct ZorvanIOSurface {
    std::uint32_t id;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bytes_per_row;
    std::size_t size;
    void* base;
};

namespace {

// Zero is never handed out, since zorvan_iosurface_get_id returns 0 for a null handle. A failed
// fill sets id back to 0, so the loop draws again instead of using whatever the buffer holds.
std::uint32_t random_id() {
    std::uint32_t id = 0;
    while (id == 0) {
        if (!zorvan::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof(id)))) id = 0;
    }
    return id;
}

}  // namespace

extern "C" {

ZorvanIOSurfaceRef zorvan_iosurface_create_bgra8(int32_t width, int32_t height,
                                                 int32_t bytes_per_row) {
    // Once the values are known to be positive, the casts to unsigned types below keep them
    // unchanged.
    if (width <= 0 || height <= 0 || bytes_per_row <= 0) return nullptr;
    // 64-bit arithmetic: a row stride below the pixel width is a caller bug, not a wrap.
    if (static_cast<std::uint64_t>(bytes_per_row) < static_cast<std::uint64_t>(width) * 4) {
        return nullptr;
    }
    std::uint64_t size = static_cast<std::uint64_t>(bytes_per_row) * static_cast<std::uint64_t>(height);
    // Both factors are below 2^31, so the product stays under 2^62 and cannot wrap. The limit
    // matters where pointers are 32 bits wide.
    if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;

    int fd = -1;
    std::uint32_t id = 0;
    // O_EXCL makes a name already in use fail with EEXIST, and a new id is then drawn, up to 64
    // times. Any other error ends the attempt at once.
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        id = random_id();
        std::string name = zorvan::framework::surface_object_name(id);
        fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return nullptr;
    }
    if (fd < 0) return nullptr;
    std::string name = zorvan::framework::surface_object_name(id);
    // A new shared-memory object has length zero, and touching a mapping beyond its end raises a
    // signal, so it is sized before mapping. From here on each failure must also unlink the name,
    // which would otherwise outlive the process.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        ::shm_unlink(name.c_str());
        return nullptr;
    }
    // Pre-fault now: the first touch of fresh pages is far too slow for the frame path.
    void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd, 0);
    ::close(fd);
    // The descriptor is already closed at this point; a successful mapping keeps the memory alive
    // without it.
    if (base == MAP_FAILED) {
        ::shm_unlink(name.c_str());
        return nullptr;
    }
    // The non-throwing form keeps an allocation failure from leaving this C interface as an
    // exception. The null pointer is returned after the cleanup below.
    auto* surface = new (std::nothrow) ZorvanIOSurface{
        id, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
        static_cast<std::uint32_t>(bytes_per_row), static_cast<std::size_t>(size), base};
    if (surface == nullptr) {
        ::munmap(base, static_cast<std::size_t>(size));
        ::shm_unlink(name.c_str());
    }
    return surface;
}

// Unlinking removes only the name. A process that has mapped the surface keeps its view until it
// unmaps, but nobody can open the surface by id any more.
void zorvan_iosurface_release(ZorvanIOSurfaceRef surface) {
    if (surface == nullptr) return;
    ::munmap(surface->base, surface->size);
    ::shm_unlink(zorvan::framework::surface_object_name(surface->id).c_str());
    delete surface;
}

uint32_t zorvan_iosurface_get_id(ZorvanIOSurfaceRef surface) { return surface ? surface->id : 0; }
void* zorvan_iosurface_get_base_address(ZorvanIOSurfaceRef surface) {
    return surface ? surface->base : nullptr;
}
uint32_t zorvan_iosurface_get_width(ZorvanIOSurfaceRef surface) { return surface ? surface->width : 0; }
uint32_t zorvan_iosurface_get_height(ZorvanIOSurfaceRef surface) {
    return surface ? surface->height : 0;
}
uint32_t zorvan_iosurface_get_bytes_per_row(ZorvanIOSurfaceRef surface) {
    return surface ? surface->bytes_per_row : 0;
}
size_t zorvan_iosurface_get_alloc_size(ZorvanIOSurfaceRef surface) {
    return surface ? surface->size : 0;
}

}  // extern "C"
