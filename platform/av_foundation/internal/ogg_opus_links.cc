/*
 * Reads Ogg page headers to tell whether a file is chained and how many frames each of its Opus
 * links plays. Both entry points go through one header reader and step over page bodies by their
 * summed lengths, so no audio is decoded. The chain check compares the serials of the first and
 * last pages, while the frame count walks the pages from offset 0. No state is kept between calls.
 */
#include "platform/av_foundation/internal/ogg_opus_links.h"

#include <string.h>

#include <algorithm>

namespace nuvela {
namespace av_standin {
namespace {

constexpr int kPageHeaderBytes = 27;
constexpr uint8_t kBeginsStream = 0x02;
constexpr int64_t kTailBytes = 65536;

struct Page {
  uint8_t flags = 0;
  int64_t granule = -1;
  uint32_t serial = 0;
  int64_t header_bytes = 0;
  int64_t body_bytes = 0;
};

// Little-endian, so it starts from the highest byte: 38 01 gives 0x0138, or 312.
uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | p[i];
  return value;
}

// The page header at |offset|; false when none is there.
bool ReadPage(ByteSource* source, int64_t offset, Page* page) {
  uint8_t head[kPageHeaderBytes + 255];
  if (source->Read(offset, head, kPageHeaderBytes) != kPageHeaderBytes ||
      memcmp(head, "OggS", 4) != 0 || head[4] != 0) {
    return false;
  }
  const int segments = head[26];
  if (source->Read(offset + kPageHeaderBytes, head + kPageHeaderBytes,
                   segments) != segments) {
    return false;
  }
  page->flags = head[5];
  page->granule = static_cast<int64_t>(Le(head + 6, 8));
  page->serial = static_cast<uint32_t>(Le(head + 14, 4));
  page->header_bytes = kPageHeaderBytes + segments;
  page->body_bytes = 0;
  // Each table entry is 0 to 255 and the body is their sum: 255, 255, 10 make 520 bytes.
  for (int i = 0; i < segments; ++i)
    page->body_bytes += head[kPageHeaderBytes + i];
  return true;
}

}  // namespace

bool OggIsChained(ByteSource* source) {
  const int64_t size = source->Size();
  Page first;
  if (size <= 0 || !ReadPage(source, 0, &first))
    return false;
  // The largest page is 27 + 255 + 255 * 255 = 65307 bytes, so a whole last page fits in this
  // tail.
  const int64_t from = std::max<int64_t>(0, size - kTailBytes);
  std::vector<uint8_t> tail(static_cast<size_t>(size - from));
  if (source->Read(from, tail.data(), static_cast<int64_t>(tail.size())) !=
      static_cast<int64_t>(tail.size())) {
    return false;
  }
  // The last page that reads whole to the file's end or to another page.
  for (size_t i = tail.size() >= 4 ? tail.size() - 4 : 0; i-- > 0;) {
    if (memcmp(tail.data() + i, "OggS", 4) != 0)
      continue;
    Page last;
    if (ReadPage(source, from + static_cast<int64_t>(i), &last) &&
        from + static_cast<int64_t>(i) + last.header_bytes + last.body_bytes <=
            size) {
      return last.serial != first.serial;
    }
  }
  return false;
}

bool OggOpusLinkFrames(ByteSource* source, std::vector<int64_t>* frames) {
  frames->clear();
  const int64_t size = source->Size();
  int64_t offset = 0;
  bool in_link = false;
  uint32_t serial = 0;
  int64_t pre_skip = 0;
  int64_t last_granule = -1;
  auto close_link = [&]() {
    // Last granule 48312 less pre-skip 312 gives 48000 frames; a link with no granule (-1) counts
    // as 0.
    if (in_link)
      frames->push_back(std::max<int64_t>(last_granule - pre_skip, 0));
  };
  Page page;
  while (offset < size && ReadPage(source, offset, &page)) {
    const int64_t body = offset + page.header_bytes;
    if (page.flags & kBeginsStream) {
      // A stream beside another (several streams at once) is no chain.
      if (in_link && page.serial == serial)
        return false;
      uint8_t head[19];
      if (page.body_bytes < 19 || source->Read(body, head, 19) != 19 ||
          memcmp(head, "OpusHead", 8) != 0) {
        return false;
      }
      // Must run before the new serial, pre-skip and granule are set, since it counts the old link
      // from them.
      close_link();
      in_link = true;
      serial = page.serial;
      pre_skip = static_cast<int64_t>(Le(head + 10, 2));
      last_granule = -1;
    } else if (!in_link || page.serial != serial) {
      return false;
    }
    if (page.granule >= 0)
      last_granule = page.granule;
    offset = body + page.body_bytes;
  }
  close_link();
  // An unreadable page stops the walk short of the size and a cut body carries it past; both give
  // false, though |frames| may already hold earlier links.
  return offset == size && !frames->empty();
}

}  // namespace av_standin
}  // namespace nuvela
