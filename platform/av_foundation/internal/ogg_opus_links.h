// The links of a chained Ogg Opus file, read from its page headers: a
// chained file holds several streams one after the other, each with its
// own header (channels, pre-skip) and granule positions counted from 0.
//
//   std::vector<int64_t> frames;
//   if (OggOpusLinkFrames(source, &frames)) { ... }  // 48 kHz frames
//
// Bad input gives false, never a crash or an endless loop.
//
// Threading: one thread at a time per source.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_OGG_OPUS_LINKS_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_OGG_OPUS_LINKS_H_

#include <stdint.h>

#include <vector>

#include "platform/av_foundation/internal/byte_source.h"

namespace nuvela {
namespace av_standin {

// True when the last page of |source| (a whole file) belongs to another
// stream than its first: a chain. Reads the first page and the last 64 KiB.
bool OggIsChained(ByteSource* source);

// The 48 kHz frames each link of the Ogg Opus file |source| plays (its last
// granule position less its pre-skip), in order; false when its pages do
// not read as Ogg Opus links one after the other.
bool OggOpusLinkFrames(ByteSource* source, std::vector<int64_t>* frames);

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_OGG_OPUS_LINKS_H_
