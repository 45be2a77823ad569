#pragma once
// The limit on open file descriptors, as a server sizes itself by it: every accepted
// connection holds one, and one past the limit can be neither served nor refused
// cleanly.

#include <cstddef>
#include <cstdint>

namespace zorvan::net {

// Raises this process's soft limit on open descriptors to its hard limit (as far as the
// kernel allows) and returns the soft limit in force afterwards; 0 when it cannot be
// read.
std::uint64_t raise_descriptor_limit();

// The soft limit in force now; 0 when it cannot be read.
std::uint64_t descriptor_limit();

// Descriptors this process has open now.
std::size_t open_descriptors();

// How many more descriptors fit under the soft limit once `spare` are kept for
// everything but connections; 0 when none do.
std::size_t descriptors_left(std::size_t spare);

}  // namespace zorvan::net
