/*
 * Walks the images loaded in the test process, expecting a header and a name for each and libc
 * among them, then checks that an index equal to the count yields null.
 */
#include "platform/foundation/dyld_images.h"

#include <string.h>

#include "gtest/gtest.h"

TEST(DyldImagesTest, ListsTheExecutableAndItsLibraries) {
  const uint32_t count = _dyld_image_count();
  ASSERT_GE(count, 2u);
  bool found_libc = false;
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(nullptr, _dyld_get_image_header(i));
    const char* name = _dyld_get_image_name(i);
    // Must hold before strstr(), which cannot take null.
    ASSERT_NE(nullptr, name);
    found_libc |= strstr(name, "libc.so") != nullptr;
  }
  EXPECT_TRUE(found_libc);
  // The executable's header is an ELF header.
  EXPECT_EQ(0, memcmp(_dyld_get_image_header(0),
                      "\x7f"
                      "ELF",
                      4));
  EXPECT_EQ(nullptr, _dyld_get_image_header(count));
  EXPECT_EQ(nullptr, _dyld_get_image_name(count));
}
