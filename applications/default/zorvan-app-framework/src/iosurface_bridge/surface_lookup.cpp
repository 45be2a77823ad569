/*
 * Gives a process read-only access to a surface that was created elsewhere and is known only by
 * its id. open turns the id into a shared-memory name, checks owner and size, and maps the object.
 * The result is a move-only MappedSurface that holds the mapping and removes it on destruction.
 * The creating side builds names with surface_object_name too, so a change there affects both
 * ends.
 */
#include "iosurface_bridge/surface_lookup.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zorvan::framework {

// Id 42 becomes "/zorvan-surface-42".
std::string surface_object_name(std::uint32_t id) {
    return "/zorvan-surface-" + std::to_string(id);
}

// The source is left null and empty, so its destructor skips the unmapping.
MappedSurface::MappedSurface(MappedSurface&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      id_(std::exchange(other.id_, 0)) {}

MappedSurface& MappedSurface::operator=(MappedSurface&& other) noexcept {
    if (this != &other) {
        // The mapping held so far must go before its address is overwritten. munmap takes a
        // non-const pointer, hence the cast.
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

MappedSurface::~MappedSurface() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<MappedSurface, std::string> MappedSurface::open(std::uint32_t id, std::uint32_t height,
                                                       std::uint32_t stride) {
    std::string name = surface_object_name(id);
    int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return unexpected("cannot open surface " + name + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the cause is saved first.
        int err = errno;
        ::close(fd);
        return unexpected("cannot stat surface " + name + ": " + std::strerror(err));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return unexpected("surface " + name + " belongs to another user");
    }
    // The product is formed in 64 bits; in 32 bits a height and stride of 65536 each would come
    // out as 0. A true zero is refused below, as there would be nothing to read.
    std::uint64_t needed = static_cast<std::uint64_t>(height) * stride;
    auto actual = static_cast<std::uint64_t>(st.st_size);
    if (actual < needed || needed == 0) {
        ::close(fd);
        return unexpected("surface " + name + " holds " + std::to_string(actual) +
                          " bytes, expected " + std::to_string(needed));
    }
    // The whole object is mapped, not just the needed part, so size() can be larger than height *
    // stride.
    void* map = ::mmap(nullptr, static_cast<std::size_t>(actual), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return unexpected("cannot map surface " + name + ": " + std::strerror(errno));
    MappedSurface surface;
    surface.data_ = static_cast<const std::uint8_t*>(map);
    surface.size_ = static_cast<std::size_t>(actual);
    surface.id_ = id;
    return surface;
}

}  // namespace zorvan::framework
