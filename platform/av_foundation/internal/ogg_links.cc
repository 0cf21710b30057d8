#include "platform/av_foundation/internal/ogg_links.h"

#include <string.h>

#include <algorithm>

#include <ogg/ogg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace nuvela {
namespace av_standin {
namespace {

constexpr int32_t kOggMaxRate = 768000;
constexpr int kOggMaxChannels = 64;
// Read per call; a source may return less.
constexpr long kOggReadBytes = 32768;
// Opus decodes this far (80 ms at 48 kHz) before a sought sample to have
// converged there.
constexpr int64_t kOpusPreRoll = 3840;
// Granule positions from the bytes are held within this.
constexpr int64_t kOggMaxGranule = int64_t{1} << 60;

uint32_t OggLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t OggFramesToUs(int64_t frames, int64_t rate) {
  return static_cast<int64_t>(static_cast<__int128>(frames) * 1000000 / rate);
}

// The frame nearest |us|.
int64_t OggUsToFrames(int64_t us, int64_t rate) {
  return static_cast<int64_t>((static_cast<__int128>(us) * rate + 500000) /
                              1000000);
}

bool IsVorbisHeader(const uint8_t* p, long n, uint8_t type) {
  return n >= 7 && p[0] == type && memcmp(p + 1, "vorbis", 6) == 0;
}

bool IsOpusHead(const uint8_t* p, long n) {
  return n >= 19 && memcmp(p, "OpusHead", 8) == 0;
}

// 48 kHz samples of an Opus packet, from its table of contents; -1 when
// it has none.
int64_t OpusPacketFrames(const uint8_t* p, long n) {
  if (n < 1)
    return -1;
  const int config = p[0] >> 3;
  int64_t size;
  if (config < 12) {
    static const int kSilk[4] = {480, 960, 1920, 2880};
    size = kSilk[config & 3];
  } else if (config < 16) {
    size = (config & 1) ? 960 : 480;
  } else {
    static const int kCelt[4] = {120, 240, 480, 960};
    size = kCelt[config & 3];
  }
  switch (p[0] & 3) {
    case 0:
      return size;
    case 1:
    case 2:
      return 2 * size;
    default:
      return n < 2 ? -1 : size * (p[1] & 0x3f);
  }
}

}  // namespace

struct OggLinks::Page {
  ogg_page page;
  int64_t offset = 0;
};

// Pages one after the other from an offset, each checked whole (its
// checksum) however few bytes each read of the source returns.
class OggLinks::PageReader {
 public:
  enum { kPage = 1, kEnd = 0, kReadError = -1, kLost = -2 };

  PageReader(ByteSource* source, int64_t offset)
      : source_(source), offset_(offset), read_at_(offset) {
    ogg_sync_init(&sync_);
  }
  ~PageReader() { ogg_sync_clear(&sync_); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  int Next(Page* page) {
    for (;;) {
      const long n = ogg_sync_pageseek(&sync_, &page->page);
      if (n > 0) {
        page->offset = offset_;
        offset_ += n;
        return kPage;
      }
      if (n < 0)
        return kLost;  // bytes that are no page, or a page whose sum fails
      if (at_end_)
        return kEnd;
      char* buffer = ogg_sync_buffer(&sync_, kOggReadBytes);
      if (!buffer)
        return kReadError;
      const int64_t got =
          source_->Read(read_at_, reinterpret_cast<uint8_t*>(buffer), kOggReadBytes);
      if (got < 0 || got > kOggReadBytes)
        return kReadError;
      if (got == 0)
        at_end_ = true;
      else
        ogg_sync_wrote(&sync_, static_cast<long>(got));
      read_at_ += got;
    }
  }

  // Bytes of a page begun but not ended were left at the end.
  bool CutShort() const { return at_end_ && sync_.fill > sync_.returned; }

 private:
  ByteSource* const source_;
  int64_t offset_;
  int64_t read_at_;
  bool at_end_ = false;
  ogg_sync_state sync_;
};

struct OggLinks::Link {
  // Its first page, and the serial number of its audio stream.
  int64_t offset = 0;
  uint32_t serial = 0;
  // Vorbis or Opus, known from its first packet.
  bool audio = false;
  bool opus = false;
  int32_t rate = 0;
  int32_t channels = 0;
  int64_t pre_skip = 0;
  std::vector<std::vector<uint8_t>> headers;
  bool headers_done = false;
  // Its first sample played and its last granule position (-1: unknown),
  // and where its first sample decoded lies (before 0 when trimmed).
  int64_t zero = -1;
  int64_t first_decoded = 0;
  int64_t last_granule = -1;
  // The serial numbers of the streams beside its audio (a Skeleton, a
  // second audio stream), whose pages are passed over wherever reading
  // begins.
  std::vector<uint32_t> others;
  // Its pages that end a packet: where they begin and their granule.
  struct Mark {
    int64_t offset;
    int64_t granule;
  };
  std::vector<Mark> marks;

  int64_t frames() const {
    return zero >= 0 && last_granule >= 0
               ? std::max<int64_t>(last_granule - zero, 0)
               : 0;
  }

  // Of its first packet (the page beginning its stream): whether it is
  // Vorbis or Opus, and its format.
  void Identify(const uint8_t* p, long n) {
    audio = false;
    // Vorbis: version 0, block sizes of 2^6..2^13 the short no longer than
    // the long, the framing bit.
    const int short_block = n >= 30 ? p[28] & 0x0f : 0;
    const int long_block = n >= 30 ? p[28] >> 4 : 0;
    if (IsVorbisHeader(p, n, 1) && n >= 30 && OggLe32(p + 7) == 0 &&
        short_block >= 6 && short_block <= long_block && long_block <= 13 &&
        (p[29] & 1)) {
      opus = false;
      channels = p[11];
      rate = static_cast<int32_t>(std::min<uint32_t>(OggLe32(p + 12), INT32_MAX));
      pre_skip = 0;
      audio = true;
    } else if (IsOpusHead(p, n) && (p[8] >> 4) == 0) {
      opus = true;
      channels = p[9];
      rate = 48000;
      pre_skip = p[10] | p[11] << 8;
      audio = true;
    }
  }

  bool FormatUsable() const {
    return audio && rate > 0 && rate <= kOggMaxRate && channels > 0 &&
           channels <= kOggMaxChannels;
  }

  // Takes a header packet; false when it is not the header expected.
  bool AddHeader(const uint8_t* p, long n) {
    const size_t k = headers.size();
    if (opus) {
      if (k == 1 && (n < 8 || memcmp(p, "OpusTags", 8) != 0))
        return false;
    } else if (k > 0 && !IsVorbisHeader(p, n, static_cast<uint8_t>(2 * k + 1))) {
      return false;
    }
    headers.emplace_back(p, p + n);
    headers_done = headers.size() == (opus ? 2u : 3u);
    return true;
  }

  // What libavcodec takes as its decoder's headers.
  std::vector<uint8_t> Extradata() const {
    if (opus)
      return headers[0];
    // Xiph lacing: the count less one, the first two sizes, the headers.
    std::vector<uint8_t> out = {2};
    for (size_t i = 0; i < 2; ++i) {
      size_t n = headers[i].size();
      for (; n >= 255; n -= 255)
        out.push_back(255);
      out.push_back(static_cast<uint8_t>(n));
    }
    for (const std::vector<uint8_t>& header : headers)
      out.insert(out.end(), header.begin(), header.end());
    return out;
  }
};

struct OggLinks::Decoder {
  ogg_stream_state stream;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<int16_t> pcm;

  Decoder() { ogg_stream_init(&stream, 0); }
  ~Decoder() {
    ogg_stream_clear(&stream);
    avcodec_free_context(&codec);
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&swr);
  }

  bool Open(const Link& link) {
    avcodec_free_context(&codec);
    if (!packet)
      packet = av_packet_alloc();
    if (!frame)
      frame = av_frame_alloc();
    const AVCodec* decoder =
        avcodec_find_decoder(link.opus ? AV_CODEC_ID_OPUS : AV_CODEC_ID_VORBIS);
    if (!decoder || !packet || !frame)
      return false;
    codec = avcodec_alloc_context3(decoder);
    if (!codec)
      return false;
    const std::vector<uint8_t> extradata = link.Extradata();
    codec->extradata = static_cast<uint8_t*>(
        av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata)
      return false;
    memcpy(codec->extradata, extradata.data(), extradata.size());
    codec->extradata_size = static_cast<int>(extradata.size());
    codec->sample_rate = link.rate;
    av_channel_layout_default(&codec->ch_layout, link.channels);
    received = false;
    return avcodec_open2(codec, decoder, nullptr) >= 0;
  }

  // Decodes one packet into |pcm| (interleaved s16); false when it cannot.
  bool Run(const uint8_t* data, long bytes, int channels) {
    pcm.clear();
    packet->data = const_cast<uint8_t*>(data);
    packet->size = static_cast<int>(bytes);
    // Samples are placed here by the granule positions, the pre-skip
    // dropped with what lies before a start: libavcodec is asked to mark
    // its delay (Opus's pre-skip, from the headers) rather than drop it,
    // which it does on the first frame only; asked for every frame, it
    // adds a mark to each, at a cost.
    if (received)
      codec->flags2 &= ~AV_CODEC_FLAG2_SKIP_MANUAL;
    else
      codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    const int sent = avcodec_send_packet(codec, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0)
      return false;
    for (;;) {
      const int got = avcodec_receive_frame(codec, frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
        return true;
      if (got < 0)
        return false;
      received = true;
      const bool ok = Convert(channels);
      av_frame_unref(frame);
      if (!ok)
        return false;
    }
  }

  bool Convert(int channels) {
    const int n = frame->nb_samples;
    if (frame->ch_layout.nb_channels != channels || n <= 0)
      return n == 0;
    if (!swr || frame->format != swr_format || frame->sample_rate != swr_rate ||
        channels != swr_channels) {
      swr_free(&swr);
      // The same layout on both sides: the sample format alone converts.
      AVChannelLayout layout;
      av_channel_layout_default(&layout, channels);
      const int rate = std::max(frame->sample_rate, 1);
      const int made = swr_alloc_set_opts2(
          &swr, &layout, AV_SAMPLE_FMT_S16, rate, &layout,
          static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr);
      av_channel_layout_uninit(&layout);
      if (made < 0 || swr_init(swr) < 0)
        return false;
      swr_format = frame->format;
      swr_rate = frame->sample_rate;
      swr_channels = channels;
    }
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(n) * channels);
    auto* out = reinterpret_cast<uint8_t*>(pcm.data() + at);
    const int got = swr_convert(swr, &out, n,
                                const_cast<const uint8_t**>(frame->extended_data), n);
    if (got < 0)
      return false;
    pcm.resize(at + static_cast<size_t>(got) * channels);
    return true;
  }

  // The decoder has given a frame since it was opened.
  bool received = false;
  SwrContext* swr = nullptr;
  int swr_format = -1;
  int swr_rate = 0;
  int swr_channels = 0;
};

OggLinks::OggLinks(ByteSource* source, bool whole)
    : source_(source), whole_(whole) {}

OggLinks::~OggLinks() = default;

std::unique_ptr<OggLinks> OggLinks::Open(ByteSource* source, bool whole) {
  if (!source)
    return nullptr;
  // The first page begins a stream of Vorbis or Opus.
  uint8_t magic[4];
  for (int64_t at = 0; at < 4;) {
    const int64_t n = source->Read(at, magic + at, 4 - at);
    if (n <= 0 || n > 4 - at)
      return nullptr;
    at += n;
  }
  if (memcmp(magic, "OggS", 4) != 0)
    return nullptr;
  // One of the pages that begin the first link's streams (a Skeleton's
  // comes first) begins one of Vorbis or Opus.
  PageReader reader(source, 0);
  Page page;
  Link first;
  while (!first.audio && reader.Next(&page) == PageReader::kPage &&
         ogg_page_bos(&page.page)) {
    first.Identify(page.page.body, page.page.body_len);
  }
  if (!first.audio)
    return nullptr;
  std::unique_ptr<OggLinks> links(new OggLinks(source, whole));
  if (whole)
    links->Scan();
  return links;
}

void OggLinks::Scan() {
  index_.clear();
  PageReader reader(source_, 0);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0);
  AVVorbisParseContext* parser = nullptr;
  bool group = false;
  // Of the link scanned: its first audio packet is still to come, and its
  // samples on the first page that ends a packet.
  bool first_packet = true;
  int64_t first_page_frames = 0;
  Page page;
  auto usable = [&]() { return !index_.empty() && index_.back().audio; };
  while (reader.Next(&page) == PageReader::kPage) {
    const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&page.page));
    if (ogg_page_bos(&page.page)) {
      Link probe;
      probe.Identify(page.page.body, page.page.body_len);
      if (index_.empty() || !group) {
        index_.emplace_back();
        index_.back().offset = page.offset;
        group = true;
        av_vorbis_parse_free(&parser);
        first_packet = true;
        first_page_frames = 0;
      } else if (usable() || !probe.audio) {
        index_.back().others.push_back(serial);
        continue;
      } else {
        // The audio follows a stream of another kind, which is passed over.
        index_.back().others.push_back(index_.back().serial);
      }
      Link& link = index_.back();
      const int64_t offset = link.offset;
      std::vector<uint32_t> others = std::move(link.others);
      link = probe;
      link.offset = offset;
      link.serial = serial;
      link.others = std::move(others);
      ogg_stream_reset_serialno(&stream, static_cast<int>(serial));
    } else {
      group = false;
      if (!index_.empty() &&
          std::find(index_.back().others.begin(), index_.back().others.end(),
                    serial) != index_.back().others.end())
        continue;
      if (index_.empty() || serial != index_.back().serial)
        break;  // a page lost: the links after it are not known
    }
    Link& link = index_.back();
    const int64_t granule = ogg_page_granulepos(&page.page);
    if (link.headers_done && link.zero >= 0) {
      // Only where pages end packets is needed past the link's start.
      if (granule >= 0) {
        link.marks.push_back({page.offset, std::min(granule, kOggMaxGranule)});
        link.last_granule = std::min(granule, kOggMaxGranule);
      }
      continue;
    }
    if (!link.audio || ogg_stream_pagein(&stream, &page.page) != 0)
      continue;
    ogg_packet packet;
    int got;
    while ((got = ogg_stream_packetout(&stream, &packet)) != 0) {
      if (got < 0)
        break;
      if (!link.headers_done) {
        if (!link.AddHeader(packet.packet, packet.bytes)) {
          link.audio = false;  // read, it ends in an error
          break;
        }
        // A later link whose headers its decoder refuses is where the play
        // ends (the first is tried when read).
        if (link.headers_done && index_.size() > 1) {
          Decoder trial;
          if (!link.FormatUsable() || !trial.Open(link)) {
            link.audio = false;
            break;
          }
        }
        if (link.headers_done && !link.opus) {
          const std::vector<uint8_t> extradata = link.Extradata();
          parser = av_vorbis_parse_init(extradata.data(),
                                        static_cast<int>(extradata.size()));
          if (!parser) {
            link.audio = false;
            break;
          }
        }
        continue;
      }
      int64_t frames =
          link.opus ? OpusPacketFrames(packet.packet, packet.bytes)
                    : av_vorbis_parse_frame(parser, packet.packet,
                                            static_cast<int>(packet.bytes));
      // Vorbis's first packet only primes the decoder.
      if (!link.opus && first_packet)
        frames = 0;
      first_packet = false;
      first_page_frames += std::max<int64_t>(frames, 0);
    }
    if (link.audio && link.headers_done && !first_packet && granule >= 0) {
      const int64_t at = std::min(granule, kOggMaxGranule);
      // A link of one page: its granule position ends it, its start is 0.
      const int64_t first =
          ogg_page_eos(&page.page) ? 0 : at - first_page_frames;
      link.zero = std::max<int64_t>(first, 0) + link.pre_skip;
      link.first_decoded = first;
      link.marks.push_back({page.offset, at});
      link.last_granule = at;
    }
  }
  av_vorbis_parse_free(&parser);
  ogg_stream_clear(&stream);
}

int OggLinks::links() const {
  return static_cast<int>(index_.size());
}

bool OggLinks::Duration(int64_t* value, int32_t* timescale) const {
  if (index_.empty())
    return false;
  const bool one_rate =
      std::all_of(index_.begin(), index_.end(),
                  [this](const Link& link) { return link.rate == index_[0].rate; });
  int64_t sum = 0;
  for (const Link& link : index_) {
    if (!link.FormatUsable() || link.zero < 0)
      break;  // read up to here, the play ends in an error
    sum += one_rate ? link.frames() : OggFramesToUs(link.frames(), link.rate);
  }
  *value = sum;
  *timescale = one_rate ? index_[0].rate : 1000000;
  return index_[0].FormatUsable();
}

bool OggLinks::Restart(int link, int64_t offset) {
  reader_ = std::make_unique<PageReader>(source_, offset);
  if (!decoder_)
    decoder_ = std::make_unique<Decoder>();
  avcodec_free_context(&decoder_->codec);
  pending_.clear();
  position_known_ = false;
  restart_from_link_start_ = false;
  group_ = false;
  const bool inside = link >= 0 && offset != index_[link].offset;
  from_link_start_ = !inside;
  if (!inside) {
    // The link that begins at |offset| is read from its first page.
    link_.reset();
    link_number_ = std::max(link, 0) - 1;
    zero_ = -1;
    return true;
  }
  link_ = std::make_unique<Link>(index_[link]);
  link_number_ = link;
  zero_ = link_->zero;
  ogg_stream_reset_serialno(&decoder_->stream, static_cast<int>(link_->serial));
  return decoder_->Open(*link_);
}

bool OggLinks::Start(int64_t start_us, int64_t end_us) {
  ready_.clear();
  error_.clear();
  failed_ = false;
  ended_ = false;
  delivered_frames_ = 0;
  start_us_ = std::max<int64_t>(start_us, 0);
  end_us_ = end_us;
  link_base_us_ = 0;
  if (!whole_ || start_us_ == 0 || index_.empty())
    return Restart(-1, 0);  // a stream is decoded up to the start
  int64_t base_us = 0;
  for (size_t k = 0; k < index_.size(); ++k) {
    const Link& link = index_[k];
    if (!link.FormatUsable() || link.zero < 0 || !link.headers_done) {
      // Read from there, it ends in an error.
      link_base_us_ = base_us;
      return Restart(static_cast<int>(k), link.offset);
    }
    const int64_t frame = OggUsToFrames(start_us_ - base_us, link.rate);
    if (frame < link.frames()) {
      link_base_us_ = base_us;
      target_abs_ = link.zero + frame;
      // The page before the last one that ends at or before where decoding
      // must begin: the packet it cuts is dropped, the next primes.
      const int64_t from = target_abs_ - (link.opus ? kOpusPreRoll : 0);
      size_t j = 0;
      while (j < link.marks.size() && link.marks[j].granule <= from)
        ++j;
      if (j < 3)
        return Restart(static_cast<int>(k), link.offset);
      return Restart(static_cast<int>(k), link.marks[j - 2].offset);
    }
    base_us += OggFramesToUs(link.frames(), link.rate);
  }
  ended_ = true;  // past the last link's end
  return true;
}

OggLinks::Result OggLinks::Fail(const char* why) {
  if (!failed_)
    error_ = why;
  failed_ = true;
  return kError;
}

void OggLinks::CloseLink() {
  if (!link_)
    return;
  int64_t frames = 0;
  if (whole_ && link_number_ >= 0 &&
      link_number_ < static_cast<int>(index_.size()) &&
      index_[link_number_].offset == link_->offset) {
    frames = index_[link_number_].frames();
  } else if (zero_ >= 0 && position_known_) {
    frames = std::max<int64_t>(next_abs_ - zero_, 0);
  }
  if (link_->rate > 0)
    link_base_us_ += OggFramesToUs(frames, link_->rate);
  link_.reset();
}

bool OggLinks::OpenDecoder() {
  if (!link_->FormatUsable()) {
    Fail("a link with an unusable format");
    return false;
  }
  if (!decoder_->Open(*link_)) {
    Fail("a link of the stream cannot be decoded");
    return false;
  }
  return true;
}

bool OggLinks::TakePage(const Page& page) {
  const ogg_page* og = &page.page;
  const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(og));
  if (ogg_page_bos(og)) {
    Link probe;
    probe.Identify(og->body, og->body_len);
    if (!link_ || !group_) {
      // A link begins.
      CloseLink();
      if (end_us_ >= 0 && link_base_us_ >= end_us_) {
        ended_ = true;
        return false;
      }
      link_ = std::make_unique<Link>(probe);
      link_->offset = page.offset;
      link_->serial = serial;
      ++link_number_;
      group_ = true;
      zero_ = -1;
      position_known_ = false;
      pending_.clear();
      from_link_start_ = true;
      // Where a link found up front starts is known before its first page
      // is decoded whole.
      if (whole_ && link_number_ >= 0 &&
          link_number_ < static_cast<int>(index_.size()) &&
          index_[link_number_].offset == page.offset &&
          index_[link_number_].zero >= 0) {
        zero_ = index_[link_number_].zero;
        next_abs_ = index_[link_number_].first_decoded;
        position_known_ = true;
      }
      avcodec_free_context(&decoder_->codec);
    } else if (link_->audio || !probe.audio) {
      link_->others.push_back(serial);
      return true;
    } else {
      // The audio follows a stream of another kind, which is passed over.
      std::vector<uint32_t> others = std::move(link_->others);
      others.push_back(link_->serial);
      const int64_t offset = link_->offset;
      *link_ = probe;
      link_->offset = offset;
      link_->serial = serial;
      link_->others = std::move(others);
    }
    ogg_stream_reset_serialno(&decoder_->stream, static_cast<int>(serial));
  } else {
    group_ = false;
    if (link_ && std::find(link_->others.begin(), link_->others.end(),
                           serial) != link_->others.end())
      return true;
    if (!link_ || serial != link_->serial) {
      Fail("a page of the stream is lost or corrupt");
      return false;
    }
    if (!link_->audio) {
      Fail("a link of another codec");
      return false;
    }
  }
  if (!link_->audio)
    return true;  // a stream beside it may be the audio
  if (ogg_stream_pagein(&decoder_->stream, const_cast<ogg_page*>(og)) != 0) {
    Fail("a page of the stream is lost or corrupt");
    return false;
  }
  return true;
}

int OggLinks::PullPacket() {
  ogg_packet packet;
  const int got = ogg_stream_packetout(&decoder_->stream, &packet);
  if (got == 0)
    return 0;
  if (got < 0) {
    Fail("a page of the stream is lost or corrupt");
    return -1;
  }
  if (!link_->headers_done) {
    if (!link_->AddHeader(packet.packet, packet.bytes)) {
      Fail("a link's headers cannot be read");
      return -1;
    }
    if (link_->headers_done && !OpenDecoder())
      return -1;
    return 1;
  }
  if (!decoder_->codec && !OpenDecoder())
    return -1;
  if (!Decode(packet.packet, packet.bytes,
              packet.granulepos >= 0
                  ? std::min<int64_t>(packet.granulepos, kOggMaxGranule)
                  : -1,
              packet.e_o_s != 0)) {
    return -1;
  }
  return ended_ || restart_from_link_start_ ? -1 : 1;
}

bool OggLinks::Decode(const uint8_t* data, long bytes, int64_t granule,
                      bool eos) {
  const int channels = link_->channels;
  // A packet of no bytes is a valid one that decodes to nothing (to
  // libavcodec, it would end the stream).
  if (bytes > 0 && !decoder_->Run(data, bytes, channels)) {
    Fail("a packet of the stream cannot be decoded");
    return false;
  }
  if (bytes == 0)
    decoder_->pcm.clear();
  std::vector<int16_t>& pcm = decoder_->pcm;
  if (!position_known_) {
    // Where the samples lie is known at the first packet that ends a page.
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
    if (granule < 0)
      return true;
    int64_t frames = static_cast<int64_t>(pending_.size()) / channels;
    int64_t first = granule - frames;
    if (eos && first < 0) {
      // A link of one page: its granule position ends it, its start is 0.
      first = 0;
      frames = std::min(frames, granule);
    }
    if (zero_ < 0)
      zero_ = std::max<int64_t>(first, 0) + link_->pre_skip;
    position_known_ = true;
    if (!from_link_start_ && first > std::max(target_abs_, zero_)) {
      restart_from_link_start_ = true;
      return true;
    }
    Emit(pending_.data(), frames, first);
    pending_.clear();
    return true;
  }
  int64_t frames = static_cast<int64_t>(pcm.size()) / channels;
  // The page's granule position ends its last packet: the link's last
  // page ends it where its last packet's samples run on.
  if (granule >= 0)
    frames = std::clamp<int64_t>(granule - next_abs_, 0, frames);
  Emit(pcm.data(), frames, next_abs_);
  return true;
}

void OggLinks::Emit(const int16_t* pcm, int64_t frames, int64_t abs) {
  next_abs_ = abs + frames;
  const int64_t rate = link_->rate;
  const int channels = link_->channels;
  // Of the link's time line: before its first sample played, before the
  // start, from the end on.
  int64_t first = std::max<int64_t>(zero_ - abs, 0);
  if (start_us_ > link_base_us_)
    first = std::max(first, zero_ + OggUsToFrames(start_us_ - link_base_us_, rate) - abs);
  int64_t last = frames;
  if (end_us_ >= 0) {
    last = std::min(last, zero_ + OggUsToFrames(end_us_ - link_base_us_, rate) - abs);
    if (last <= 0 || last < frames)
      ended_ = true;
  }
  if (first >= last)
    return;
  PcmChunk chunk;
  chunk.bytes.assign(reinterpret_cast<const uint8_t*>(pcm + first * channels),
                     reinterpret_cast<const uint8_t*>(pcm + last * channels));
  chunk.sample_rate = static_cast<int32_t>(rate);
  chunk.channels = channels;
  chunk.pts_us = link_base_us_ + OggFramesToUs(abs + first - zero_, rate);
  delivered_frames_ += last - first;
  ready_.push_back(std::move(chunk));
}

bool OggLinks::Step() {
  // A packet at a time: what a page holds (up to a second) is not decoded
  // ahead of what is asked.
  if (link_ && link_->audio && decoder_) {
    const int pulled = PullPacket();
    if (pulled > 0)
      return true;
    if (pulled < 0) {
      if (restart_from_link_start_)
        return RestartLink();
      return false;
    }
  }
  Page page;
  const int read = reader_->Next(&page);
  if (read == PageReader::kReadError) {
    Fail("cannot read the source");
    return false;
  }
  if (read == PageReader::kLost) {
    Fail("a page of the stream is lost or corrupt");
    return false;
  }
  if (read == PageReader::kEnd) {
    if (reader_->CutShort())
      Fail("the stream is cut inside a page");
    else if (link_ && link_->audio && !link_->headers_done)
      Fail("a link's headers are cut short");
    else if (link_ && !link_->audio)
      Fail("a link of another codec");
    ended_ = true;
    return false;
  }
  return TakePage(page);
}

bool OggLinks::RestartLink() {
  // A page near the start began past it: the link from its start.
  const int link = link_number_;
  ready_.clear();
  if (!Restart(link, index_[link].offset)) {
    Fail("a link of the stream cannot be decoded");
    return false;
  }
  return true;
}

OggLinks::Result OggLinks::Next(PcmChunk* chunk) {
  for (;;) {
    if (!ready_.empty()) {
      *chunk = std::move(ready_.front());
      ready_.pop_front();
      return kChunk;
    }
    if (failed_)
      return kError;
    if (ended_) {
      // Read from its start to its end without a sample, the stream holds
      // no audio: a file that cannot be played, not a play of nothing.
      if (delivered_frames_ == 0 && start_us_ == 0 && end_us_ != 0)
        return Fail("no audio in the stream");
      return kEnd;
    }
    if (!reader_)
      return Fail("not started");
    Step();
  }
}

}  // namespace av_standin
}  // namespace nuvela
