// Where an MP4 (ISO base media file) audio track's last real sample lies,
// from the file's own boxes: the movie and media timescales (mvhd, mdhd),
// the track's edit list (elst) and its sample table's durations (stts).
//
//   std::vector<Mp4TrackTimes> tracks;
//   if (ReadMp4Tracks(source.get(), &tracks))
//     Mp4TrackEnd(tracks[0]);  // e.g. 1023: samples after the media start
//
// An encoder writes the edit list's duration in the movie's timescale,
// often whole milliseconds, so that it ends up to half a millisecond either
// side of the last sample; the sample table is exact. Where the edit's
// duration is coarser than a sample and lies within one of its units of
// the table's end (or past it), the track ends where its table ends; an
// edit that ends at least a unit earlier, or that counts in a timescale as
// fine as the samples', trims the end as it says.
//
// Only a track of one edit (its media start at 0 or later, played at the
// normal rate) is measured; a movie of fragments, several edits, no edit
// list, a sample table without durations, or boxes that are cut short or
// out of range give -1: the caller keeps what its demuxer says.
//
// Threading: one thread at a time per source.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_MP4_TRACK_END_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_MP4_TRACK_END_H_

#include <stdint.h>

#include <vector>

#include "platform/av_foundation/internal/byte_source.h"

namespace nuvela {
namespace av_standin {

// The boxes' figures for one track; 0 where a box is absent.
struct Mp4TrackTimes {
  int64_t track_id = 0;
  int64_t movie_timescale = 0;
  int64_t media_timescale = 0;
  // Edits in the track's edit list; of the first, its duration (movie
  // timescale), media start (media timescale, -1: an empty edit) and rate.
  int64_t edits = 0;
  uint64_t edit_duration = 0;
  int64_t edit_media_time = 0;
  int32_t edit_rate = 0;
  // The sample table's durations summed (media timescale), and whether the
  // track has one at all.
  bool has_sample_table = false;
  uint64_t samples_duration = 0;
};

// Reads the times of every track of the "moov" box of |source|, a file
// that begins with an "ftyp" box; false (and no tracks) when it does not,
// or when the boxes up to the last track cannot be walked.
bool ReadMp4Tracks(ByteSource* source, std::vector<Mp4TrackTimes>* tracks);

// Where the track ends, in samples of its media timescale after its edit's
// media start; -1 when its boxes do not say (see above).
int64_t Mp4TrackEnd(const Mp4TrackTimes& track);

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_MP4_TRACK_END_H_
