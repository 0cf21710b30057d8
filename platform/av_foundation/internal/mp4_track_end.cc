#include "platform/av_foundation/internal/mp4_track_end.h"

#include <string.h>

#include <algorithm>

namespace nuvela {
namespace av_standin {
namespace {

// Boxes looked at before giving up, at every depth together: a moov holds
// a few dozen; a file of nothing but tiny boxes is not walked forever.
constexpr int kMaxBoxes = 4096;
// stts entries summed at most (8 bytes each): an audio track has a few.
constexpr uint64_t kMaxTimeToSampleEntries = uint64_t{1} << 20;
constexpr int64_t kReadChunk = 4096;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

uint64_t Be64(const uint8_t* p) {
  return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4);
}

class BoxReader {
 public:
  explicit BoxReader(ByteSource* source) : source_(source) {}

  // Exactly |length| bytes at |offset|.
  bool ReadAt(int64_t offset, uint8_t* out, int64_t length) {
    while (length > 0) {
      const int64_t n = source_->Read(offset, out, length);
      if (n <= 0 || n > length)
        return false;
      offset += n;
      out += n;
      length -= n;
    }
    return true;
  }

  struct Box {
    char type[4];
    int64_t body = 0;  // offset of the first byte after the header
    int64_t end = 0;
  };

  // The box at |at| within [.., |end|); false at the end or on a header
  // that does not fit.
  bool Next(int64_t at, int64_t end, Box* box) {
    if (++visited_ > kMaxBoxes || at < 0 || end - at < 8)
      return false;
    uint8_t header[16];
    if (!ReadAt(at, header, 8))
      return false;
    uint64_t size = Be32(header);
    int64_t body = at + 8;
    if (size == 1) {
      if (end - at < 16 || !ReadAt(at + 8, header + 8, 8))
        return false;
      size = Be64(header + 8);
      body = at + 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(end - at);  // to the end of its parent
    }
    if (size < static_cast<uint64_t>(body - at) ||
        size > static_cast<uint64_t>(end - at)) {
      return false;
    }
    memcpy(box->type, header + 4, 4);
    box->body = body;
    box->end = at + static_cast<int64_t>(size);
    return true;
  }

  // The first box of |type| directly within [|at|, |end|).
  bool Find(int64_t at, int64_t end, const char* type, Box* box) {
    while (Next(at, end, box)) {
      if (memcmp(box->type, type, 4) == 0)
        return true;
      at = box->end;
    }
    return false;
  }

 private:
  ByteSource* source_;
  int visited_ = 0;
};

// A full box's timescale (mvhd, mdhd): after the version and flags, the
// creation and modification times, 32 or 64 bits each.
bool ReadTimescale(BoxReader* reader, const BoxReader::Box& box,
                   int64_t* timescale) {
  uint8_t head[24];
  if (box.end - box.body < 16 || !reader->ReadAt(box.body, head, 4))
    return false;
  const int64_t at = head[0] == 1 ? 20 : 12;
  if (box.end - box.body < at + 4 || !reader->ReadAt(box.body + at, head, 4))
    return false;
  *timescale = Be32(head);
  return true;
}

bool ReadTrackId(BoxReader* reader, const BoxReader::Box& tkhd, int64_t* id) {
  uint8_t head[4];
  if (tkhd.end - tkhd.body < 16 || !reader->ReadAt(tkhd.body, head, 4))
    return false;
  const int64_t at = head[0] == 1 ? 20 : 12;
  if (tkhd.end - tkhd.body < at + 4 || !reader->ReadAt(tkhd.body + at, head, 4))
    return false;
  *id = Be32(head);
  return true;
}

bool ReadEditList(BoxReader* reader, const BoxReader::Box& elst,
                  Mp4TrackTimes* times) {
  uint8_t head[20];
  if (elst.end - elst.body < 8 || !reader->ReadAt(elst.body, head, 8))
    return false;
  const bool wide = head[0] == 1;
  times->edits = Be32(head + 4);
  if (times->edits == 0)
    return true;
  const int64_t entry = wide ? 20 : 12;
  if (elst.end - elst.body < 8 + entry ||
      !reader->ReadAt(elst.body + 8, head, entry)) {
    return false;
  }
  if (wide) {
    times->edit_duration = Be64(head);
    times->edit_media_time = static_cast<int64_t>(Be64(head + 8));
    times->edit_rate = static_cast<int32_t>(Be32(head + 16));
  } else {
    times->edit_duration = Be32(head);
    times->edit_media_time = static_cast<int32_t>(Be32(head + 4));
    times->edit_rate = static_cast<int32_t>(Be32(head + 8));
  }
  return true;
}

bool SumTimeToSample(BoxReader* reader, const BoxReader::Box& stts,
                     Mp4TrackTimes* times) {
  uint8_t head[8];
  if (stts.end - stts.body < 8 || !reader->ReadAt(stts.body, head, 8))
    return false;
  const uint64_t count = Be32(head + 4);
  if (count > kMaxTimeToSampleEntries ||
      static_cast<uint64_t>(stts.end - stts.body - 8) < count * 8) {
    return false;
  }
  times->has_sample_table = true;
  unsigned __int128 sum = 0;
  uint8_t chunk[kReadChunk];
  int64_t at = stts.body + 8;
  for (uint64_t left = count; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, kReadChunk / 8);
    if (!reader->ReadAt(at, chunk, static_cast<int64_t>(n * 8)))
      return false;
    for (uint64_t i = 0; i < n; ++i)
      sum += static_cast<uint64_t>(Be32(chunk + 8 * i)) * Be32(chunk + 8 * i + 4);
    at += static_cast<int64_t>(n * 8);
    left -= n;
  }
  // At most 2^52 entries' worth of 2^64: held as the most a uint64 takes.
  times->samples_duration =
      sum > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sum);
  return true;
}

// The track's boxes.
bool ReadTrack(BoxReader* reader, const BoxReader::Box& trak,
               Mp4TrackTimes* times) {
  BoxReader::Box box;
  if (!reader->Find(trak.body, trak.end, "tkhd", &box) ||
      !ReadTrackId(reader, box, &times->track_id)) {
    return false;
  }
  BoxReader::Box edts;
  if (reader->Find(trak.body, trak.end, "edts", &edts) &&
      reader->Find(edts.body, edts.end, "elst", &box) &&
      !ReadEditList(reader, box, times)) {
    return false;
  }
  BoxReader::Box mdia;
  BoxReader::Box minf;
  BoxReader::Box stbl;
  if (!reader->Find(trak.body, trak.end, "mdia", &mdia) ||
      !reader->Find(mdia.body, mdia.end, "mdhd", &box) ||
      !ReadTimescale(reader, box, &times->media_timescale)) {
    return false;
  }
  if (reader->Find(mdia.body, mdia.end, "minf", &minf) &&
      reader->Find(minf.body, minf.end, "stbl", &stbl) &&
      reader->Find(stbl.body, stbl.end, "stts", &box) &&
      !SumTimeToSample(reader, box, times)) {
    return false;
  }
  return true;
}

}  // namespace

bool ReadMp4Tracks(ByteSource* source, std::vector<Mp4TrackTimes>* tracks) {
  tracks->clear();
  BoxReader reader(source);
  const int64_t size = source->Size();
  const int64_t end = size >= 0 ? size : INT64_MAX;
  BoxReader::Box box;
  // Anything else is not walked: the first bytes of another format read
  // as a box's size could send the reader anywhere in the file.
  if (!reader.Next(0, end, &box) || memcmp(box.type, "ftyp", 4) != 0)
    return false;
  BoxReader::Box moov;
  int64_t movie_timescale = 0;
  if (!reader.Find(box.end, end, "moov", &moov) ||
      !reader.Find(moov.body, moov.end, "mvhd", &box) ||
      !ReadTimescale(&reader, box, &movie_timescale)) {
    return false;
  }
  for (int64_t at = moov.body; reader.Next(at, moov.end, &box); at = box.end) {
    if (memcmp(box.type, "trak", 4) != 0)
      continue;
    Mp4TrackTimes times;
    times.movie_timescale = movie_timescale;
    if (!ReadTrack(&reader, box, &times)) {
      tracks->clear();
      return false;
    }
    tracks->push_back(times);
  }
  return true;
}

int64_t Mp4TrackEnd(const Mp4TrackTimes& times) {
  // The edit's rate is 16.16 fixed point: 1 is 0x10000.
  if (times.edits != 1 || times.edit_media_time < 0 ||
      times.edit_rate != 0x10000 || times.movie_timescale <= 0 ||
      times.media_timescale <= 0 || !times.has_sample_table ||
      times.samples_duration <= static_cast<uint64_t>(times.edit_media_time)) {
    return -1;
  }
  const int64_t kMost = int64_t{1} << 60;
  const __int128 table_end = std::min<__int128>(
      static_cast<__int128>(times.samples_duration) - times.edit_media_time,
      kMost);
  // Both ends in the product of the timescales: the edit's duration is
  // times.edit_duration / movie, the table's end table_end / media.
  const __int128 movie = times.movie_timescale;
  const __int128 media = times.media_timescale;
  const __int128 edit_scaled =
      static_cast<__int128>(times.edit_duration) * media;
  const __int128 table_scaled = table_end * movie;
  // One unit of the edit's duration, scaled, is |media|: coarser than a
  // sample (|movie|) when the movie's timescale is the smaller.
  const bool coarse = movie < media;
  if (times.edit_duration == 0 || edit_scaled >= table_scaled ||
      (coarse && edit_scaled > table_scaled - media)) {
    return static_cast<int64_t>(table_end);
  }
  // Rounded to the nearest sample, as the demuxer rescales it.
  return static_cast<int64_t>((edit_scaled + movie / 2) / movie);
}

}  // namespace av_standin
}  // namespace nuvela
