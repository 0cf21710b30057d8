#include "platform/av_foundation/internal/ogg_vorbis_chain.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <vorbis/vorbisfile.h>

namespace nuvela {
namespace av_standin {
namespace {

constexpr int32_t kLinkMaxRate = 768000;
constexpr int kLinkMaxChannels = 64;
constexpr size_t kLinkReadBytes = 32768;

// Where sample |frames| of a link at |rate| lies after the link's start.
int64_t LinkFramesToUs(int64_t frames, int64_t rate) {
  return static_cast<int64_t>(static_cast<__int128>(frames) * 1000000 / rate);
}

// The frame of a link at |rate| nearest |us| after its start.
int64_t LinkUsToFrames(int64_t us, int64_t rate) {
  return static_cast<int64_t>((static_cast<__int128>(us) * rate + 500000) /
                              1000000);
}

// Vorbis orders channels L C R (and the rears, then LFE); the other
// decoders hand them on in libav's default order for the count (L R C,
// LFE, rears), which the rest of the player takes: source channel of each
// output channel, for 3 to 8 channels.
const int kVorbisChannelOrder[6][8] = {
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

void ReorderVorbisChannels(int channels, uint8_t* bytes, size_t frames) {
  if (channels < 3 || channels > 8)
    return;
  const int* order = kVorbisChannelOrder[channels - 3];
  auto* samples = reinterpret_cast<int16_t*>(bytes);
  int16_t in[8];
  for (size_t f = 0; f < frames; ++f, samples += channels) {
    memcpy(in, samples, sizeof(int16_t) * channels);
    for (int c = 0; c < channels; ++c)
      samples[c] = in[order[c]];
  }
}

}  // namespace

struct OggVorbisChain::File {
  OggVorbis_File vf;
  bool opened = false;
  int64_t offset = 0;
  ByteSource* source = nullptr;

  ~File() {
    if (opened)
      ov_clear(&vf);
  }

  static size_t Read(void* buffer, size_t size, size_t count, void* opaque) {
    auto* file = static_cast<File*>(opaque);
    const int64_t n = file->source->Read(file->offset,
                                         static_cast<uint8_t*>(buffer),
                                         static_cast<int64_t>(size * count));
    if (n < 0) {
      errno = EIO;
      return 0;
    }
    errno = 0;
    file->offset += n;
    return static_cast<size_t>(n) / std::max<size_t>(size, 1);
  }

  static int Seek(void* opaque, ogg_int64_t offset, int whence) {
    auto* file = static_cast<File*>(opaque);
    int64_t to = offset;
    if (whence == SEEK_CUR) {
      to += file->offset;
    } else if (whence == SEEK_END) {
      const int64_t size = file->source->Size();
      if (size < 0)
        return -1;
      to += size;
    } else if (whence != SEEK_SET) {
      return -1;
    }
    if (to < 0)
      return -1;
    file->offset = to;
    return 0;
  }

  static long Tell(void* opaque) {
    return static_cast<long>(static_cast<File*>(opaque)->offset);
  }
};

OggVorbisChain::OggVorbisChain(ByteSource* source, bool seekable)
    : source_(source), seekable_(seekable) {}

OggVorbisChain::~OggVorbisChain() = default;

std::unique_ptr<OggVorbisChain> OggVorbisChain::Open(ByteSource* source,
                                                     bool seekable) {
  if (!source)
    return nullptr;
  std::unique_ptr<OggVorbisChain> chain(new OggVorbisChain(source, seekable));
  if (!chain->OpenFile())
    return nullptr;
  return chain;
}

bool OggVorbisChain::OpenFile() {
  file_.reset();
  read_ = false;
  auto file = std::make_unique<File>();
  file->source = source_;
  ov_callbacks callbacks;
  callbacks.read_func = &File::Read;
  // Without a seek, libvorbisfile reads links as they come.
  callbacks.seek_func = seekable_ ? &File::Seek : nullptr;
  callbacks.close_func = nullptr;
  callbacks.tell_func = &File::Tell;
  if (ov_open_callbacks(file.get(), &file->vf, nullptr, 0, callbacks) != 0)
    return false;
  file->opened = true;
  link_frames_.clear();
  link_rates_.clear();
  if (seekable_) {
    if (!ov_seekable(&file->vf))
      return false;
    const long links = ov_streams(&file->vf);
    for (long i = 0; i < links; ++i) {
      const vorbis_info* info = ov_info(&file->vf, static_cast<int>(i));
      const ogg_int64_t frames = ov_pcm_total(&file->vf, static_cast<int>(i));
      if (!info || info->rate <= 0 || info->rate > kLinkMaxRate ||
          info->channels <= 0 || info->channels > kLinkMaxChannels || frames < 0) {
        return false;
      }
      link_frames_.push_back(frames);
      link_rates_.push_back(static_cast<int32_t>(info->rate));
    }
    if (link_frames_.empty())
      return false;
  }
  file_ = std::move(file);
  return true;
}

bool OggVorbisChain::Duration(int64_t* value, int32_t* timescale) const {
  if (link_frames_.empty())
    return false;
  const bool one_rate =
      std::all_of(link_rates_.begin(), link_rates_.end(),
                  [this](int32_t rate) { return rate == link_rates_[0]; });
  int64_t sum = 0;
  for (size_t i = 0; i < link_frames_.size(); ++i)
    sum += one_rate ? link_frames_[i] : LinkFramesToUs(link_frames_[i], link_rates_[i]);
  *value = sum;
  *timescale = one_rate ? link_rates_[0] : 1000000;
  return true;
}

bool OggVorbisChain::Start(int64_t start_us, int64_t end_us) {
  error_.clear();
  ended_ = false;
  failed_ = false;
  hole_ = false;
  delivered_frames_ = 0;
  start_us_ = std::max<int64_t>(start_us, 0);
  end_us_ = end_us;
  link_ = -1;
  link_base_us_ = 0;
  link_position_ = 0;
  link_rate_ = 0;
  // A stream is read again from its first byte.
  if ((!file_ || (read_ && !seekable_)) && !OpenFile())
    return false;
  read_ = true;
  if (!seekable_)
    return true;  // decoded up to the start, which is dropped
  // The link that holds the start, and the start's frame in the chain.
  int64_t before = 0;
  int64_t base_us = 0;
  for (size_t i = 0; i < link_frames_.size(); ++i) {
    const int64_t length_us = LinkFramesToUs(link_frames_[i], link_rates_[i]);
    const int64_t frame = LinkUsToFrames(start_us_ - base_us, link_rates_[i]);
    if (frame < link_frames_[i]) {
      if (ov_pcm_seek(&file_->vf, before + frame) != 0)
        return false;
      link_ = static_cast<int>(i);
      link_base_us_ = base_us;
      link_position_ = frame;
      link_rate_ = link_rates_[i];
      return true;
    }
    before += link_frames_[i];
    base_us += length_us;
  }
  ended_ = true;  // past the last link's end
  return true;
}

OggVorbisChain::Result OggVorbisChain::End() {
  ended_ = true;
  // Read from its start to its end without a sample, the stream holds no
  // audio: a file that cannot be played, not a play of nothing.
  if (delivered_frames_ == 0 && start_us_ == 0 && end_us_ != 0) {
    error_ = "no audio in the stream";
    return kError;
  }
  return kEnd;
}

bool OggVorbisChain::LinkComplete() const {
  // A link whose length is known plays all of it: a page lost from its
  // end (or from its start, where nothing else tells) leaves it short.
  return !seekable_ || link_ < 0 ||
         link_ >= static_cast<int>(link_frames_.size()) ||
         link_position_ == link_frames_[link_];
}

OggVorbisChain::Result OggVorbisChain::Lost() {
  // What follows a lost or corrupt page would not be the music as encoded.
  error_ = "a page of the stream is lost or corrupt";
  failed_ = true;
  return kError;
}

OggVorbisChain::Result OggVorbisChain::Next(PcmChunk* chunk) {
  if (failed_ || !file_)
    return kError;
  if (ended_)
    return kEnd;
  buffer_.resize(kLinkReadBytes);
  for (;;) {
    int bitstream = -1;
    const long n =
        ov_read(&file_->vf, reinterpret_cast<char*>(buffer_.data()),
                static_cast<int>(buffer_.size()), 0, 2, 1, &bitstream);
    if (n == OV_HOLE && !hole_) {
      // Read as a stream, libvorbisfile reports a hole where one link ends
      // and the next begins too: only one that the next link does not
      // follow is a page lost or corrupt.
      hole_ = true;
      continue;
    }
    if (n == 0 && !hole_)
      return LinkComplete() ? End() : Lost();
    if (n == 0 || n == OV_HOLE || (hole_ && bitstream == link_))
      return Lost();
    if (n < 0) {
      // A link whose headers do not read: what follows would not be the
      // music.
      error_ = "a link of the stream cannot be decoded";
      failed_ = true;
      return kError;
    }
    hole_ = false;
    const vorbis_info* info = ov_info(&file_->vf, -1);
    if (!info || info->rate <= 0 || info->rate > kLinkMaxRate ||
        info->channels <= 0 || info->channels > kLinkMaxChannels) {
      error_ = "a link with an unusable format";
      failed_ = true;
      return kError;
    }
    const int channels = info->channels;
    const int32_t rate = static_cast<int32_t>(info->rate);
    if (bitstream != link_) {
      if (!LinkComplete())
        return Lost();
      // The next link follows where the one before ended.
      if (link_ >= 0 && link_rate_ > 0)
        link_base_us_ += LinkFramesToUs(link_position_, link_rate_);
      link_ = bitstream;
      link_position_ = 0;
    }
    link_rate_ = rate;
    const int64_t frames = n / (2 * channels);
    const int64_t at = link_position_;
    link_position_ += frames;
    int64_t first = 0;
    int64_t last = frames;
    if (end_us_ >= 0) {
      last = std::min(last, LinkUsToFrames(end_us_ - link_base_us_, rate) - at);
      if (last <= 0)
        return End();
    }
    if (start_us_ > 0) {
      first = std::clamp<int64_t>(
          LinkUsToFrames(start_us_ - link_base_us_, rate) - at, 0, frames);
    }
    if (first >= last)
      continue;
    const size_t frame_bytes = static_cast<size_t>(channels) * 2;
    chunk->bytes.assign(buffer_.begin() + first * frame_bytes,
                        buffer_.begin() + last * frame_bytes);
    ReorderVorbisChannels(channels, chunk->bytes.data(), static_cast<size_t>(last - first));
    chunk->sample_rate = rate;
    chunk->channels = channels;
    chunk->pts_us = link_base_us_ + LinkFramesToUs(at + first, rate);
    delivered_frames_ += last - first;
    return kChunk;
  }
}

}  // namespace av_standin
}  // namespace nuvela
