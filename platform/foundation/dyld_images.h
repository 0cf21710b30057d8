// The dynamic loader's list of loaded images for Linux, as the crash records
// read it: the number of images, and each one's header address and path.
//
//   for (uint32_t i = 0; i < _dyld_image_count(); ++i)
//     printf("%p %s\n", _dyld_get_image_header(i), _dyld_get_image_name(i));
//   // the executable first, then the shared libraries in load order
//
// How it differs from the dyld functions:
// - The list is read from the ELF loader (dl_iterate_phdr) on every call, so
//   walking it is quadratic in the number of images (a few hundred here) and
//   each call takes the loader's lock briefly; nothing is allocated.
// - The header address is that of the image's first loaded segment (its ELF
//   header), not of a Mach-O header.
// - The main executable's name is "" (the loader records no path for it);
//   the vdso has its kernel name. A null header and name are returned past
//   the end of the list, as when an image is unloaded meanwhile.
#ifndef PLATFORM_FOUNDATION_DYLD_IMAGES_H_
#define PLATFORM_FOUNDATION_DYLD_IMAGES_H_

#include <stdint.h>

uint32_t _dyld_image_count();
const void* _dyld_get_image_header(uint32_t image_index);
const char* _dyld_get_image_name(uint32_t image_index);

#endif  // PLATFORM_FOUNDATION_DYLD_IMAGES_H_
