// libvips, opened on first use. Linking it would load some 66 more shared
// libraries (its image formats and theirs) into every process, about 12 MiB
// resident, for a server that may never make a thumbnail; the headers are
// still libvips' own, so every call keeps its declared type.
#pragma once

#include <vips/vips.h>

#include <string>

namespace karuv::transfer {

// The functions the thumbnail makers call, named as in libvips without
// the prefix.
#define KARUV_VIPS_FUNCTIONS(X)                                  \
  X(init, vips_init)                                             \
  X(cache_set_max, vips_cache_set_max)                           \
  X(cache_set_max_files, vips_cache_set_max_files)               \
  X(cache_set_max_mem, vips_cache_set_max_mem)                   \
  X(concurrency_set, vips_concurrency_set)                       \
  X(thread_shutdown, vips_thread_shutdown)                       \
  X(error_buffer, vips_error_buffer)                             \
  X(error_clear, vips_error_clear)                               \
  X(source_new_from_descriptor, vips_source_new_from_descriptor) \
  X(jpegload_source, vips_jpegload_source)                       \
  X(pngload_source, vips_pngload_source)                         \
  X(gifload_source, vips_gifload_source)                         \
  X(tiffload_source, vips_tiffload_source)                       \
  X(heifload_source, vips_heifload_source)                       \
  X(magickload_buffer, vips_magickload_buffer)                   \
  X(image_get_width, vips_image_get_width)                       \
  X(image_get_height, vips_image_get_height)                     \
  X(image_get_bands, vips_image_get_bands)                       \
  X(image_get_format, vips_image_get_format)                     \
  X(image_get_interpretation, vips_image_get_interpretation)     \
  X(image_hasalpha, vips_image_hasalpha)                         \
  X(image_new_from_memory, vips_image_new_from_memory)           \
  X(colourspace, vips_colourspace)                               \
  X(flatten, vips_flatten)                                       \
  X(cast, vips_cast)                                             \
  X(region_new, vips_region_new)                                 \
  X(region_prepare, vips_region_prepare)                         \
  X(jpegsave_buffer, vips_jpegsave_buffer)                       \
  X(pngsave_buffer, vips_pngsave_buffer)                         \
  X(gifsave_buffer, vips_gifsave_buffer)                         \
  X(magicksave_buffer, vips_magicksave_buffer)                   \
  X(object_ref, g_object_ref)                                    \
  X(object_unref, g_object_unref)                                \
  X(free, g_free)                                                \
  X(log_set_handler, g_log_set_handler)

struct VipsApi {
#define KARUV_VIPS_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  KARUV_VIPS_FUNCTIONS(KARUV_VIPS_MEMBER)
#undef KARUV_VIPS_MEMBER
};

// Opens the library once (it stays open); nullptr with `err` set when it
// or one of the functions is missing.
const VipsApi* OpenVips(std::string* err);

}  // namespace karuv::transfer
