#ifndef ZORVAN_IOSURFACE_H
#define ZORVAN_IOSURFACE_H
/* Shared BGRA surfaces: a POSIX shared-memory object "/zorvan-surface-<id>" (mode
 * 0600) per surface, with a 32-bit id unique among live surfaces, mapped once. The
 * host opens a surface by its id. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZorvanIOSurface* ZorvanIOSurfaceRef;

/* Creates a surface of height rows of bytes_per_row bytes; null on failure (bad
 * sizes, bytes_per_row below width * 4, or no shared memory). */
ZorvanIOSurfaceRef zorvan_iosurface_create_bgra8(int32_t width, int32_t height,
                                                 int32_t bytes_per_row);
/* Releases a surface (its memory and its name); null is ignored. */
void zorvan_iosurface_release(ZorvanIOSurfaceRef surface);

uint32_t zorvan_iosurface_get_id(ZorvanIOSurfaceRef surface);
void* zorvan_iosurface_get_base_address(ZorvanIOSurfaceRef surface);
uint32_t zorvan_iosurface_get_width(ZorvanIOSurfaceRef surface);
uint32_t zorvan_iosurface_get_height(ZorvanIOSurfaceRef surface);
uint32_t zorvan_iosurface_get_bytes_per_row(ZorvanIOSurfaceRef surface);
size_t zorvan_iosurface_get_alloc_size(ZorvanIOSurfaceRef surface);

#ifdef __cplusplus
}
#endif

#endif
