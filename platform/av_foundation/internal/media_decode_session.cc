#include "platform/av_foundation/internal/media_decode_session.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/av_foundation/internal/ogg_links.h"

namespace nuvela {
namespace av_standin {
namespace {

constexpr int kIoBufferBytes = 65536;
constexpr int32_t kMaxSampleRate = 768000;
constexpr int kMaxChannels = 64;
// Corrupt packets are skipped; this many in a row is an error.
constexpr int kMaxBadPacketsInRow = 256;
constexpr AVRational kMicroseconds = {1, 1000000};
// Times from the bytes are held within this, in any unit.
constexpr int64_t kMaxTime = int64_t{1} << 60;

bool Decodable(const AVCodecParameters* par) {
  return par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 &&
         par->sample_rate <= kMaxSampleRate && par->ch_layout.nb_channels > 0 &&
         par->ch_layout.nb_channels <= kMaxChannels &&
         avcodec_find_decoder(par->codec_id) != nullptr;
}

int64_t ReadLe32(const uint8_t* p) {
  return static_cast<int64_t>(p[0]) | static_cast<int64_t>(p[1]) << 8 |
         static_cast<int64_t>(p[2]) << 16 | static_cast<int64_t>(p[3]) << 24;
}

}  // namespace

MediaDecodeSession::MediaDecodeSession() = default;

MediaDecodeSession::~MediaDecodeSession() {
  CloseCodec();
  if (format_)
    avformat_close_input(&format_);
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int MediaDecodeSession::ReadPacket(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<MediaDecodeSession*>(opaque);
  const int64_t n = self->source_->Read(self->position_, buffer, size);
  if (n < 0)
    return AVERROR(EIO);
  if (n == 0)
    return AVERROR_EOF;
  self->position_ += n;
  return static_cast<int>(n);
}

int64_t MediaDecodeSession::SeekTo(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<MediaDecodeSession*>(opaque);
  const int64_t size = self->source_->Size();
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size >= 0 ? size : AVERROR(ENOSYS);
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += self->position_;
      break;
    case SEEK_END:
      if (size < 0)
        return AVERROR(ENOSYS);
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0)
    return AVERROR(EINVAL);
  self->position_ = offset;
  return offset;
}

bool MediaDecodeSession::OpenDemuxer(const std::string& format) {
  AVFormatContext* context = avformat_alloc_context();
  if (!context)
    return false;
  context->pb = io_;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Nothing the bytes name (playlists, references) may open another input.
  context->protocol_whitelist = av_strdup("none");
  AVDictionary* options = nullptr;
  if (mp4_single_edits_)
    av_dict_set(&options, "advanced_editlist", "0", 0);
  const int opened = avformat_open_input(&context, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0)
    return false;  // libavformat freed |context|
  format_ = context;
  read_since_open_ = false;
  if (!format.empty() && format != format_->iformat->name)
    return false;
  return avformat_find_stream_info(format_, nullptr) >= 0;
}

bool MediaDecodeSession::Rewind() {
  const std::string name = FormatName();
  const unsigned streams = format_->nb_streams;
  avformat_close_input(&format_);
  if (avio_seek(io_, 0, SEEK_SET) != 0)
    return false;
  // The same bytes probe as the same streams; anything else is a source
  // that changed under the reader.
  return OpenDemuxer(name) && format_->nb_streams == streams;
}

bool MediaDecodeSession::Open(std::unique_ptr<ByteSource> source,
                              const std::string& format,
                              bool precise) {
  if (!source || format_)
    return false;
  source_ = std::move(source);
  // Ogg Vorbis and Opus are read link by link, each link found from its
  // pages and decoded with its own headers by its own codec's decoder.
  if (format.empty() || format == "ogg") {
    // Once a stream's last byte is in, it has a length: what it is read as
    // is taken once.
    const bool whole = WholeSource();
    ogg_ = OggLinks::Open(source_.get(), whole);
    if (ogg_) {
      audio_streams_ = {0};
      // A stream's length is known at its end only.
      return !whole || ogg_->Duration(&duration_value_, &duration_timescale_);
    }
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer)
    return false;
  io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &ReadPacket,
                           nullptr, &SeekTo);
  if (!io_) {
    av_free(buffer);
    return false;
  }
  // A demuxer that takes the input for seekable looks past a length the
  // header cannot know (a live WAV's 4 GiB data chunk) for what follows,
  // and would wait there for the stream's end.
  const bool seekable = source_->Seekable();
  if (!seekable)
    io_->seekable = 0;
  // libavformat's own edit handling drops the packets that begin past an
  // edit's end, and an edit in whole milliseconds can end before the last
  // packet begins (a last packet of one sample at 44.1 kHz). An MP4 whose
  // tracks have at most one edit each, whose end its boxes tell, is demuxed
  // with libavformat's simple edit handling, which trims the encoder's
  // delay as the edit says and drops no packet; the stream then ends where
  // its track's boxes say (Start).
  if (seekable && ReadMp4Tracks(source_.get(), &mp4_tracks_)) {
    mp4_single_edits_ = std::all_of(
        mp4_tracks_.begin(), mp4_tracks_.end(),
        [](const Mp4TrackTimes& track) {
          return track.edits == 0 || Mp4TrackEnd(track) >= 0;
        });
  }
  if (!OpenDemuxer(format))
    return false;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    if (Decodable(format_->streams[i]->codecpar))
      audio_streams_.push_back(static_cast<int>(i));
  }
  if (audio_streams_.empty())
    return false;
  const AVStream* stream = format_->streams[audio_streams_.back()];
  // What the bit rate suggests of a stream without a length is a guess at
  // where the bytes probed so far would end, not where the stream will.
  const bool guessed = !seekable && format_->duration_estimation_method ==
                                        AVFMT_DURATION_FROM_BITRATE;
  if (guessed) {
    // Unknown.
  } else if (precise) {
    // Every packet's end, in µs: exact whatever the header or bit rate says.
    int64_t end_us = 0;
    AVPacket* packet = av_packet_alloc();
    if (!packet)
      return false;
    read_since_open_ = true;
    while (av_read_frame(format_, packet) >= 0) {
      if (packet->stream_index == stream->index && packet->pts != AV_NOPTS_VALUE) {
        const int64_t end = packet->pts + std::max<int64_t>(packet->duration, 0);
        end_us = std::max(end_us, av_rescale_q(end, stream->time_base,
                                               kMicroseconds));
      } else if (packet->stream_index == stream->index) {
        end_us += av_rescale_q(packet->duration, stream->time_base,
                               kMicroseconds);
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (stream->start_time != AV_NOPTS_VALUE)
      end_us -= av_rescale_q(stream->start_time, stream->time_base,
                             kMicroseconds);
    duration_value_ = std::max<int64_t>(end_us, 0);
    duration_timescale_ = 1000000;
  } else if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE &&
             stream->time_base.num == 1 && stream->time_base.den > 0) {
    duration_value_ = stream->duration;
    duration_timescale_ = stream->time_base.den;
  } else if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE &&
             stream->time_base.num > 0 && stream->time_base.den > 0) {
    duration_value_ = av_rescale_q(stream->duration, stream->time_base,
                                   kMicroseconds);
    duration_timescale_ = 1000000;
  } else if (format_->duration > 0 && format_->duration != AV_NOPTS_VALUE) {
    duration_value_ = format_->duration;
    duration_timescale_ = AV_TIME_BASE;
  }
  // Otherwise the duration stays unknown: a stream without a length (a live
  // WAV's header claims up to 0xFFFFFFFF bytes, which says nothing) is
  // measured only by its end.
  const int64_t mp4_end = Mp4StreamEnd(*stream);
  if (mp4_end >= 0) {
    duration_value_ = mp4_end;
    duration_timescale_ = stream->time_base.den;
  }
  return true;
}

int64_t MediaDecodeSession::Mp4StreamEnd(const AVStream& stream) const {
  if (stream.time_base.num != 1 || stream.time_base.den <= 0)
    return -1;
  for (const Mp4TrackTimes& track : mp4_tracks_) {
    if (track.track_id == stream.id &&
        track.media_timescale == stream.time_base.den) {
      return Mp4TrackEnd(track);
    }
  }
  return -1;
}

void MediaDecodeSession::Duration(int64_t* value, int32_t* timescale) const {
  *value = duration_value_;
  *timescale = duration_timescale_;
}

std::string MediaDecodeSession::FormatName() const {
  if (ogg_)
    return "ogg";
  return format_ ? format_->iformat->name : "";
}

void MediaDecodeSession::CloseCodec() {
  avcodec_free_context(&codec_);
  swr_free(&swr_);
  av_packet_free(&packet_);
  av_packet_free(&ahead_);
  av_frame_free(&frame_);
  swr_rate_ = 0;
  swr_channels_ = 0;
  swr_format_ = -1;
}

bool MediaDecodeSession::Start(int stream, int64_t start_us, int64_t end_us) {
  CloseCodec();
  error_.clear();
  draining_ = false;
  ended_ = false;
  if (ogg_)
    return stream == 0 && ogg_->Start(start_us, end_us);
  if (!format_ ||
      std::find(audio_streams_.begin(), audio_streams_.end(), stream) ==
          audio_streams_.end()) {
    return false;
  }
  stream_ = stream;
  delivered_frames_ = 0;
  start_us_ = std::max<int64_t>(start_us, 0);
  end_us_ = end_us;
  // The stream's start is read from the first byte, not sought: a seek
  // lands where the demuxer's index says, which can be past the first
  // packets (an MP3 at 22.05 kHz whose delay of 1,105 samples spans two
  // packets lost its delay trimming that way) or nowhere at all (a FLAC
  // file shorter than the demuxer's seek search).
  bool from_first_byte = start_us_ == 0;
  // Where the stream's first packet lies on the frames' time line, and what
  // its container marks to skip of it (-1: nothing marked).
  int64_t first_packet_us = 0;
  int64_t first_packet_skip = -1;
  if (!from_first_byte) {
    if (read_since_open_ && !Rewind())
      return false;
    read_since_open_ = true;
    PeekFirstPacket(stream, &first_packet_us, &first_packet_skip);
    const AVStream* st = format_->streams[stream];
    const int64_t origin =
        st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t target =
        origin + av_rescale_q(start_us_, kMicroseconds, st->time_base);
    // Not seekable by time: from the first byte, dropping what lies before.
    from_first_byte =
        av_seek_frame(format_, stream, target, AVSEEK_FLAG_BACKWARD) < 0;
  }
  if (from_first_byte && read_since_open_ && !Rewind())
    return false;
  read_since_open_ = true;
  const AVStream* st = format_->streams[stream];
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  codec_ = avcodec_alloc_context3(decoder);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!codec_ || !packet_ || !frame_ ||
      avcodec_parameters_to_context(codec_, st->codecpar) < 0) {
    return false;
  }
  if (avcodec_open2(codec_, decoder, nullptr) < 0)
    return false;
  // A decoder with a delay of its own (Opus's pre-skip) drops it from its
  // first frame unless asked to mark it (below): marked, it is dropped
  // here, and counted where a seek's first frame is placed.
  frame_received_ = false;
  // After a seek the first frame is placed by its time, on a time line
  // whose zero the containers put apart: at the first sample played (Ogg's
  // granule positions), or at the first decoded, before the codec's delay
  // (Matroska, whose blocks count the delay, and MP3). Where the stream's
  // first sample lies on it is where its first packet lies plus what is
  // skipped of that packet. Of a stream with nothing to skip the first
  // packet's time says nothing more (a Vorbis stream's first packet decodes
  // to nothing, and is stamped back from the second's).
  first_sample_us_ = 0;
  const int64_t skip =
      first_packet_skip >= 0 ? first_packet_skip : codec_->delay;
  if (!from_first_byte && st->codecpar->sample_rate > 0 && skip > 0) {
    first_sample_us_ =
        first_packet_us + std::clamp<int64_t>(skip, 0, kMaxTime / 1000000) *
                              1000000 / st->codecpar->sample_rate;
  }
  // An Ogg Vorbis stream's last granule position tells where it ends, to
  // the sample, as libvorbisfile ends it; the end trimming that libavformat
  // marks on its last packet misses that by up to a packet either way (a
  // stream of 1,024 samples at 8 kHz decoded to 768). Of an Ogg Opus
  // stream, that mark is right and the duration counts the pre-skip too.
  // A duration guessed from the bit rate (of a stream whose last page is
  // not there yet) says nothing of its end.
  stream_end_us_ = -1;
  // Read from its first byte, an Ogg file or stream is read link by link
  // (a chained Opus one holds several, each with its own header, pre-skip
  // and granule positions counted from 0): each link ends where its last
  // packet's granule position says, as libvorbisfile ends it, and the next
  // is decoded by a decoder of its own, from a clean state, its pre-skip
  // dropped.
  links_ = from_first_byte && FormatName() == "ogg" &&
           (st->codecpar->codec_id == AV_CODEC_ID_VORBIS ||
            st->codecpar->codec_id == AV_CODEC_ID_OPUS);
  link_base_frames_ = 0;
  link_end_frames_ = -1;
  link_switch_ = false;
  ahead_result_ = 1;
  if (links_) {
    ahead_ = av_packet_alloc();
    if (!ahead_)
      return false;
  } else if (FormatName() == "ogg" &&
             st->codecpar->codec_id == AV_CODEC_ID_VORBIS &&
             source_->Seekable() &&
             format_->duration_estimation_method !=
                 AVFMT_DURATION_FROM_BITRATE &&
             st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
    stream_end_us_ = av_rescale_q_rnd(st->duration, st->time_base,
                                      kMicroseconds, AV_ROUND_NEAR_INF);
  }
  // An MP4's edit list says where its audio ends: libavformat trims the
  // encoder's delay by it but hands on the padding after the end. Its
  // duration counts in the movie's timescale, often whole milliseconds; its
  // sample table says the end to the sample (a source that cannot seek is
  // not read again for it). Otherwise libavformat reads the edit into the
  // stream's duration.
  if (FormatName().compare(0, 4, "mov,") == 0 && st->time_base.num > 0 &&
      st->time_base.den > 0) {
    const int64_t end = Mp4StreamEnd(*st);
    if (end >= 0) {
      stream_end_us_ = av_rescale_q_rnd(end, st->time_base, kMicroseconds,
                                        AV_ROUND_NEAR_INF);
    } else if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
      stream_end_us_ = av_rescale_q_rnd(
          std::min<int64_t>(st->duration, kMaxTime), st->time_base,
          kMicroseconds, AV_ROUND_NEAR_INF);
    }
  }
  position_known_ = from_first_byte;
  position_base_us_ = 0;
  position_frames_ = 0;
  position_rate_ = 0;
  skip_left_ = 0;
  vorbis_first_packet_ = -1;
  return true;
}

bool MediaDecodeSession::Convert(PcmChunk* chunk) {
  const int channels = frame_->ch_layout.nb_channels;
  const int rate = frame_->sample_rate;
  if (channels <= 0 || channels > kMaxChannels || rate <= 0 ||
      rate > kMaxSampleRate || frame_->nb_samples <= 0) {
    error_ = "decoded frame with an unusable format";
    return false;
  }
  if (!swr_ || rate != swr_rate_ || channels != swr_channels_ ||
      frame_->format != swr_format_) {
    swr_free(&swr_);
    // Channels are handed on as they come, whatever speakers a file names
    // (FL+FC, SL+SR...): the same layout on both sides converts the sample
    // format only, where the named one would be remixed or refused.
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, channels);
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, channels);
    const int made = swr_alloc_set_opts2(
        &swr_, &out_layout, AV_SAMPLE_FMT_S16, rate, &in_layout,
        static_cast<AVSampleFormat>(frame_->format), rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (made < 0 || swr_init(swr_) < 0) {
      error_ = "cannot convert the decoded samples";
      return false;
    }
    swr_rate_ = rate;
    swr_channels_ = channels;
    swr_format_ = frame_->format;
  }
  const int room = swr_get_out_samples(swr_, frame_->nb_samples);
  if (room <= 0)
    return false;
  chunk->bytes.resize(static_cast<size_t>(room) * channels * 2);
  uint8_t* out = chunk->bytes.data();
  const int n = swr_convert(swr_, &out, room,
                            const_cast<const uint8_t**>(frame_->extended_data),
                            frame_->nb_samples);
  if (n < 0) {
    error_ = "cannot convert the decoded samples";
    return false;
  }
  chunk->bytes.resize(static_cast<size_t>(n) * channels * 2);
  chunk->sample_rate = rate;
  chunk->channels = channels;
  return true;
}

void MediaDecodeSession::PeekFirstPacket(int stream,
                                         int64_t* pts_us,
                                         int64_t* skip) {
  const AVStream* st = format_->streams[stream];
  AVPacket* packet = av_packet_alloc();
  if (!packet)
    return;
  // Other streams' packets may come first; a stream whose first packet is
  // this far in is placed as if it began at 0.
  for (int i = 0; i < 64 && av_read_frame(format_, packet) >= 0; ++i) {
    if (packet->stream_index != stream) {
      av_packet_unref(packet);
      continue;
    }
    if (packet->pts != AV_NOPTS_VALUE) {
      __int128 ts = packet->pts;
      if (st->start_time != AV_NOPTS_VALUE)
        ts -= st->start_time;
      ts = std::clamp<__int128>(ts, -kMaxTime, kMaxTime);
      *pts_us = std::clamp<int64_t>(
          av_rescale_q(static_cast<int64_t>(ts), st->time_base, kMicroseconds),
          -kMaxTime, kMaxTime);
    }
    size_t size = 0;
    const uint8_t* side =
        av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (side && size >= 4)
      *skip = ReadLe32(side);
    av_packet_unref(packet);
    break;
  }
  av_packet_free(&packet);
}

int MediaDecodeSession::ReadLinkPacket() {
  const AVStream* st = format_->streams[stream_];
  auto read_ours = [this](AVPacket* packet) {
    for (;;) {
      const int read = av_read_frame(format_, packet);
      if (read < 0 || packet->stream_index == stream_)
        return read;
      av_packet_unref(packet);
    }
  };
  int read;
  if (ahead_result_ == 0) {
    av_packet_move_ref(packet_, ahead_);
    read = 0;
  } else {
    read = ahead_result_ == 1 ? read_ours(packet_) : ahead_result_;
  }
  if (read < 0)
    return read;
  // The packet after tells whether this one is its link's last: the file's
  // last, or one followed by a link that starts its time afresh.
  ahead_result_ = read_ours(ahead_);
  const bool new_link =
      ahead_result_ == 0 &&
      ((ahead_->pts != AV_NOPTS_VALUE && packet_->pts != AV_NOPTS_VALUE &&
        ahead_->pts < packet_->pts) ||
       av_packet_get_side_data(ahead_, AV_PKT_DATA_METADATA_UPDATE, nullptr));
  // libavformat gives the last packet of a link whose last granule position
  // falls before the packet's start (a link of 100 samples: a packet at 256
  // ending at 100) a negative duration, through an unsigned 32-bit value.
  int64_t duration = packet_->duration;
  if (duration > INT32_MAX && duration <= UINT32_MAX)
    duration -= int64_t{1} << 32;
  if ((ahead_result_ != 0 || new_link) && packet_->pts != AV_NOPTS_VALUE &&
      duration != 0 && st->codecpar->sample_rate > 0) {
    // Its end is the link's last granule position (less an Opus link's
    // pre-skip: the time of its first sample played), counted from the
    // link's start (the stream's for the first link, when it starts past 0).
    __int128 end = static_cast<__int128>(packet_->pts) + duration;
    if (link_base_frames_ == 0 && st->start_time != AV_NOPTS_VALUE &&
        (st->start_time > 0 || st->codecpar->codec_id != AV_CODEC_ID_OPUS))
      end -= st->start_time;
    end = std::clamp<__int128>(end, 0, kMaxTime);
    link_end_frames_ =
        link_base_frames_ + av_rescale_q(static_cast<int64_t>(end),
                                         st->time_base,
                                         AVRational{1, st->codecpar->sample_rate});
  }
  link_switch_ = new_link;
  return 0;
}

bool MediaDecodeSession::NextLink() {
  const AVStream* st = format_->streams[stream_];
  avcodec_free_context(&codec_);
  const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
  codec_ = avcodec_alloc_context3(decoder);
  if (!codec_ || avcodec_parameters_to_context(codec_, st->codecpar) < 0 ||
      avcodec_open2(codec_, decoder, nullptr) < 0) {
    error_ = "cannot decode the next link";
    return false;
  }
  // The next link's samples follow where this one ended.
  if (link_end_frames_ >= 0 && position_rate_ > 0)
    position_frames_ = link_end_frames_;
  link_base_frames_ = position_frames_;
  link_end_frames_ = -1;
  link_switch_ = false;
  draining_ = false;
  frame_received_ = false;
  vorbis_first_packet_ = -1;
  return true;
}

MediaDecodeSession::Result MediaDecodeSession::End() {
  ended_ = true;
  // A stream read from its start to its end without a sample holds no audio
  // (headers only, an empty data chunk, every frame corrupt): that is a file
  // that cannot be played, not a play of nothing.
  if (delivered_frames_ == 0 && start_us_ == 0 && end_us_ != 0) {
    error_ = "no audio in the stream";
    return kError;
  }
  return kEnd;
}

bool MediaDecodeSession::WholeSource() const {
  return source_->Seekable() && source_->Size() >= 0;
}

MediaDecodeSession::Result MediaDecodeSession::Next(PcmChunk* chunk) {
  if (ogg_) {
    switch (ogg_->Next(chunk)) {
      case OggLinks::kChunk:
        return kChunk;
      case OggLinks::kEnd:
        return kEnd;
      case OggLinks::kError:
        error_ = ogg_->error();
        return kError;
    }
  }
  if (!codec_ || ended_)
    return ended_ ? kEnd : kError;
  const AVStream* st = format_->streams[stream_];
  int bad_in_row = 0;
  for (;;) {
    int got = avcodec_receive_frame(codec_, frame_);
    if (got == 0) {
      frame_received_ = true;
      if (frame_->flags & AV_FRAME_FLAG_DISCARD) {
        av_frame_unref(frame_);
        continue;
      }
      int64_t skip = 0;
      int64_t discard = 0;
      const AVFrameSideData* side =
          av_frame_get_side_data(frame_, AV_FRAME_DATA_SKIP_SAMPLES);
      if (side && side->size >= 8) {
        skip = ReadLe32(side->data);
        discard = ReadLe32(side->data + 4);
      }
      int64_t pts_us = AV_NOPTS_VALUE;
      if (frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
        // Times come from the bytes: any value, kept where sums of them
        // cannot overflow.
        __int128 ts = frame_->best_effort_timestamp;
        if (st->start_time != AV_NOPTS_VALUE)
          ts -= st->start_time;
        ts = std::clamp<__int128>(ts, -kMaxTime, kMaxTime);
        pts_us = std::clamp<int64_t>(
            av_rescale_q(static_cast<int64_t>(ts), st->time_base,
                         kMicroseconds),
            -kMaxTime, kMaxTime);
      }
      if (!Convert(chunk)) {
        av_frame_unref(frame_);
        return kError;
      }
      av_frame_unref(frame_);
      const int64_t frames =
          static_cast<int64_t>(chunk->bytes.size()) / (chunk->channels * 2);
      const int64_t rate = chunk->sample_rate;
      // The delay to drop may span several frames (two MP3 packets at
      // 22.05 kHz and below).
      skip_left_ += skip;
      int64_t first = std::min(frames, skip_left_);
      skip_left_ -= first;
      if (first >= frames)
        continue;
      // Samples are placed one after the other from where reading started:
      // frame times are a packet's, which some decoders' first frames are
      // not (Vorbis gives nothing for its first packet and stamps what the
      // second gives with the second's time). Only after a seek does the
      // first frame's time say where it lies.
      if (!position_known_) {
        position_known_ = true;
        position_base_us_ = pts_us == AV_NOPTS_VALUE
                                ? 0
                                : pts_us + first * 1000000 / rate -
                                      first_sample_us_;
        position_frames_ = 0;
        position_rate_ = rate;
      } else if (position_rate_ != rate) {
        // Concatenated streams change rate between frames.
        if (position_rate_ > 0)
          position_base_us_ += position_frames_ * 1000000 / position_rate_;
        position_frames_ = 0;
        position_rate_ = rate;
      }
      // This frame's sample at a time, rounded to the nearest: times are
      // whole µs, a fraction of a frame off.
      const int64_t at = position_frames_ - first;
      auto index_of = [this, rate, at, frames](int64_t us) {
        const __int128 index =
            ((static_cast<__int128>(us) - position_base_us_) * rate +
             500000) / 1000000 - at;
        return static_cast<int64_t>(
            std::clamp<__int128>(index, -1, frames + 1));
      };
      position_frames_ += frames - first;
      int64_t last = frames;
      // Padding is dropped as libavcodec drops it, when this frame holds it
      // all, unless the stream's own end says where it ends.
      // libavformat counts a Vorbis stream's first packet, which decodes to
      // nothing, in the padding it marks at the end.
      if (discard > 0 && vorbis_first_packet_ > 0)
        discard = std::max<int64_t>(discard - vorbis_first_packet_, 0);
      if (discard > 0 && discard <= frames && stream_end_us_ < 0 && !links_)
        last = frames - discard;
      if (links_ && link_end_frames_ >= 0) {
        const int64_t end = link_end_frames_ - at;
        if (end <= first) {
          if (!link_switch_)
            return End();
          continue;  // past the link's end: the next link follows
        }
        last = std::min(last, end);
      }
      int64_t end_us = end_us_;
      if (stream_end_us_ >= 0 && (end_us < 0 || stream_end_us_ < end_us))
        end_us = stream_end_us_;
      if (end_us >= 0) {
        const int64_t end = index_of(end_us);
        if (end <= first)
          return End();
        last = std::min(last, end);
      }
      if (start_us_ > 0)
        first = std::max(first, std::min(frames, index_of(start_us_)));
      if (first >= last)
        continue;
      const size_t frame_bytes = static_cast<size_t>(chunk->channels) * 2;
      chunk->bytes.erase(chunk->bytes.begin() + last * frame_bytes,
                         chunk->bytes.end());
      chunk->bytes.erase(chunk->bytes.begin(),
                         chunk->bytes.begin() + first * frame_bytes);
      chunk->pts_us = position_base_us_ + (at + first) * 1000000 / rate;
      delivered_frames_ += last - first;
      return kChunk;
    }
    if (got == AVERROR_EOF) {
      if (link_switch_) {
        if (!NextLink())
          return kError;
        continue;
      }
      return End();
    }
    if (got != AVERROR(EAGAIN)) {
      // A frame the decoder could not make: go on with the next packet.
      if (++bad_in_row > kMaxBadPacketsInRow) {
        error_ = "too many undecodable frames";
        return kError;
      }
    }
    if (draining_)
      return End();
    if (link_switch_) {
      // The link's last packet is in: what the decoder holds of it comes
      // out, then the next link starts.
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    const int read = links_ ? ReadLinkPacket() : av_read_frame(format_, packet_);
    if (read == AVERROR_EOF) {
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (read < 0) {
      if (read == AVERROR(EIO)) {
        error_ = "cannot read the source";
        return kError;
      }
      // A demuxer that cannot go on: what was decoded is all there is.
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    if (vorbis_first_packet_ < 0) {
      vorbis_first_packet_ =
          position_known_ && st->codecpar->codec_id == AV_CODEC_ID_VORBIS &&
                  packet_->duration > 0
              ? av_rescale_q(packet_->duration, st->time_base,
                             AVRational{1, st->codecpar->sample_rate})
              : 0;
    }
    // What the container marks to drop (an encoder's delay and padding) is
    // dropped here, where the stream's own end can overrule it. Asked to
    // mark it rather than drop it, libavcodec adds what to drop to every
    // frame it decodes, which costs a stream with nothing to drop (WAV,
    // FLAC) a seventh of its decoding: it is asked for the frames of a
    // packet that carries a mark, and of the first packet of a decoder with
    // a delay of its own (Opus's pre-skip). libavcodec hands over the whole
    // of a mark with the frame, so nothing of it is left for libavcodec to
    // act on once asked no more.
    const bool marked =
        av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, nullptr) ||
        (codec_->delay > 0 && !frame_received_);
    if (marked)
      codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    else
      codec_->flags2 &= ~AV_CODEC_FLAG2_SKIP_MANUAL;
    const int sent = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      if (++bad_in_row > kMaxBadPacketsInRow) {
        error_ = "too many undecodable packets";
        return kError;
      }
    } else {
      bad_in_row = 0;
    }
  }
}

}  // namespace av_standin
}  // namespace nuvela
