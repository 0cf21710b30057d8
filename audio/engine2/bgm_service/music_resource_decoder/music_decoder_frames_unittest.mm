// Every frame of a file, once: each container the player takes, at every
// rate, from one frame long to over 100 ms and around a packet's length,
// decoded at the file's own format and held against another decoder's
// reading of the same file: the samples themselves for WAV and FLAC,
// libvorbisfile's length (through sox) for Ogg Vorbis, libavcodec's decode
// for the rest.
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_decoder_apple.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_apple.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:WarmGnustepClassCaches\n";
}

extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace nuvela {
namespace {

class GnustepWarmUp : public testing::Environment {
 public:
  void SetUp() override { test::WarmGnustepClassCaches(); }
};
testing::Environment* const g_gnustep_warm_up =
    testing::AddGlobalTestEnvironment(new GnustepWarmUp);

class Collector : public MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    const int16_t* data = frame->data();
    if (data)
      pcm.insert(pcm.end(), data, data + frame->size() / 2);
  }
  void OnDecodeError(int64_t, const std::string&) override { ++errors; }
  void OnDecodeEnd() override { ++ends; }
  void Drain(MusicResourceDecoder* decoder) {
    for (int i = 0; i < 100000 && ends == 0 && errors == 0; ++i)
      decoder->Decode();
  }

  std::vector<int16_t> pcm;
  int errors = 0;
  int ends = 0;
};

// Frame n of |frames|: a value no other frame of the file holds in its
// first channel, the negation in the second (a pseudo-random walk over
// 50001 values that a lossy codec keeps as noise).
std::vector<int16_t> Numbered(int32_t channels, int64_t frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int64_t n = 0; n < frames; ++n) {
    const int16_t v = static_cast<int16_t>((n * 7919) % 50001 - 25000);
    pcm[static_cast<size_t>(n * channels)] = v;
    if (channels == 2)
      pcm[static_cast<size_t>(n * channels + 1)] = static_cast<int16_t>(-v);
  }
  return pcm;
}

struct Container {
  const char* name;
  const char* extension;
  test::MusicContainer kind;
  bool lossless;
  std::vector<int32_t> rates;
  // Frames per packet at a rate: lengths one either side are tried.
  int32_t (*packet)(int32_t rate);
};

int32_t Mp3Packet(int32_t rate) { return rate >= 32000 ? 1152 : 576; }
int32_t AacPacket(int32_t) { return 1024; }
int32_t OpusPacket(int32_t) { return 960; }
int32_t VorbisPacket(int32_t) { return 1024; }
int32_t FlacPacket(int32_t rate) { return rate <= 16000 ? 1152 : 4608; }
int32_t WavPacket(int32_t) { return 4096; }

const std::vector<int32_t> kRates = {8000,  11025, 16000, 22050,
                                     32000, 44100, 48000};

struct Row {
  std::string label;
  int64_t source = 0;
  int64_t peer = 0;
  int64_t ours = 0;
  int64_t after_seek_past_end = 0;
  int64_t seek_error = 0;
};

// Where |after| (decoded from a seek to |target|) lies in |expected|, in
// frames from |target|: the best match of a stretch past the decoder's
// warm-up after a seek.
int64_t SeekError(const std::vector<int16_t>& after,
                  const std::vector<int16_t>& expected,
                  int32_t channels,
                  int64_t target) {
  constexpr int64_t kWarmUp = 4096;
  constexpr int64_t kStretch = 1024;
  constexpr int64_t kRange = 4096;
  const int64_t ours = static_cast<int64_t>(after.size()) / channels;
  const int64_t theirs = static_cast<int64_t>(expected.size()) / channels;
  if (ours < kWarmUp + kStretch)
    return 99999;
  int64_t best = 99999;
  double best_cost = 1e300;
  for (int64_t d = -kRange; d <= kRange; ++d) {
    const int64_t at = target + d + kWarmUp;
    if (at < 0 || at + kStretch > theirs)
      continue;
    double cost = 0;
    for (int64_t i = 0; i < kStretch * channels; ++i) {
      cost += std::abs(after[kWarmUp * channels + i] -
                       expected[at * channels + i]);
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = d;
    }
  }
  return best;
}

// With NUVELA_FRAME_TABLE naming a file, one line per case is added to it:
// "case|source|peer|ours|after a seek past the end|seek error" (-1: not
// opened; the seek error in frames, of files over 100 ms); of the M4A edge
// cases "case|source|peer|ours|end after a seek near the end less the
// source's|end after a seek to 0 less the source's".
void Print(const Row& row) {
  const char* name = getenv("NUVELA_FRAME_TABLE");
  FILE* file = name ? fopen(name, "a") : nullptr;
  if (!file)
    return;
  fprintf(file, "%s|%lld|%lld|%lld|%lld|%lld\n", row.label.c_str(),
          static_cast<long long>(row.source), static_cast<long long>(row.peer),
          static_cast<long long>(row.ours),
          static_cast<long long>(row.after_seek_past_end),
          static_cast<long long>(row.seek_error));
  fclose(file);
}

TEST(MusicDecoderFramesTest, EveryFrameThePeerDecoderGivesOnce) {
  ASSERT_EQ(0, access("/usr/bin/sox", X_OK))
      << "sox is needed (scripts/install-deps.sh)";
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const Container containers[] = {
      {"WAV", "wav", test::kWav, true, kRates, &WavPacket},
      {"FLAC", "flac", test::kFlac, true, kRates, &FlacPacket},
      {"Ogg Vorbis", "ogg", test::kOggVorbis, false, kRates, &VorbisPacket},
      {"MP3", "mp3", test::kMp3, false, kRates, &Mp3Packet},
      {"ADTS AAC", "aac", test::kAdts, false, kRates, &AacPacket},
      {"M4A", "m4a", test::kM4a, false, kRates, &AacPacket},
      {"MKV AAC", "mkv", test::kMkv, false, {16000, 44100}, &AacPacket},
      {"Ogg Opus", "opus", test::kOggOpus, false, {48000}, &OpusPacket},
  };
  for (const Container& container : containers) {
    for (size_t r = 0; r < container.rates.size(); ++r) {
      const int32_t rate = container.rates[r];
      // Both channel counts, by turns across the rates.
      const int32_t channels = 1 + static_cast<int32_t>(r % 2);
      const int32_t packet = container.packet(rate);
      std::vector<int64_t> lengths = {1,    2,    3,    1023, 1024,  1025,
                                      2047, 2049, 4095, 4097, 11521, 24001};
      for (int64_t n : {packet - 1, packet, packet + 1}) {
        if (std::find(lengths.begin(), lengths.end(), n) == lengths.end())
          lengths.push_back(n);
      }
      for (int64_t frames : lengths) {
        Row row;
        row.label = std::string(container.name) + " " + std::to_string(rate) +
                    "/" + std::to_string(channels) + " " +
                    std::to_string(frames);
        SCOPED_TRACE(row.label);
        row.source = frames;
        const std::vector<int16_t> source = Numbered(channels, frames);
        const std::string path = dir.GetPath().value() + "/numbered." +
                                 container.extension;
        ASSERT_TRUE(test::WriteMusic(path, container.kind, rate, channels,
                                     source));
        const std::vector<int16_t> libav = test::DecodeWithLibav(
            path, rate, channels,
            container.kind == test::kM4a ? test::kEveryM4aPacket : nullptr);
        std::vector<int16_t> expected = libav;
        // libavcodec's Vorbis decoder and libvorbis round a sample apart by
        // at most this; a frame out of place differs by thousands.
        int tolerance = 0;
        if (container.lossless) {
          // The peer reads the samples back exactly.
          ASSERT_TRUE(libav == source);
          expected = source;
        } else if (container.kind == test::kOggVorbis) {
          expected = test::DecodeWithSox(path, rate, channels);
          ASSERT_FALSE(expected.empty());
          tolerance = 1;
        } else if (container.kind == test::kM4a) {
          // libavcodec hands on the encoder's padding after the source's
          // last frame.
          if (static_cast<size_t>(frames * channels) < expected.size())
            expected.resize(static_cast<size_t>(frames * channels));
        }
        row.peer = static_cast<int64_t>(expected.size()) / channels;

        int32_t code = 0;
        auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
        // What the peer cannot decode either (libavcodec's AAC encoder
        // writes a few short files that way) may be refused.
        if (row.peer > 0) {
          EXPECT_NE(decoder, nullptr);
        }
        if (!decoder) {
          row.ours = row.after_seek_past_end = -1;
          Print(row);
          continue;
        }
        decoder->SetOutputFormat(rate, channels);
        Collector whole;
        decoder->SetCallback(&whole);
        whole.Drain(decoder.get());
        row.ours = static_cast<int64_t>(whole.pcm.size()) / channels;
        EXPECT_EQ(whole.errors, 0);
        EXPECT_EQ(whole.ends, 1);
        EXPECT_EQ(row.ours, row.peer);
        // Aligned: the same samples, frame by frame.
        const size_t overlap = std::min(whole.pcm.size(), expected.size());
        size_t misplaced = 0;
        for (size_t i = 0; i < overlap; ++i) {
          if (std::abs(whole.pcm[i] - expected[i]) > tolerance)
            ++misplaced;
        }
        EXPECT_EQ(misplaced, 0u);

        // A seek to the middle starts at the frame of that time.
        if (frames >= 11521) {
          const int64_t mid_ms = frames * 1000 / rate / 2;
          const int64_t target = (mid_ms * rate + 500) / 1000;
          EXPECT_TRUE(decoder->Seek(mid_ms));
          Collector mid;
          decoder->SetCallback(&mid);
          mid.Drain(decoder.get());
          row.seek_error = SeekError(mid.pcm, expected, channels, target);
          // The tail after a seek ends where the whole does.
          if (container.lossless || container.kind == test::kM4a) {
            EXPECT_EQ(mid.pcm.size(), expected.size() - target * channels);
          }
          if (container.lossless) {
            EXPECT_TRUE(std::equal(mid.pcm.begin(), mid.pcm.end(),
                                   expected.begin() + target * channels,
                                   expected.end()));
          }
        }

        // A seek to the first whole ms past the last frame: nothing.
        EXPECT_TRUE(decoder->Seek(row.peer * 1000 / rate + 1));
        Collector past;
        decoder->SetCallback(&past);
        past.Drain(decoder.get());
        decoder->SetCallback(nullptr);
        row.after_seek_past_end =
            static_cast<int64_t>(past.pcm.size()) / channels;
        EXPECT_EQ(past.errors, 0);
        EXPECT_EQ(past.ends, 1);
        EXPECT_EQ(row.after_seek_past_end, 0);
        Print(row);
      }
    }
  }
}

// The M4A decode of |path| at its own |rate| and |channels|: from its start
// (|seek_ms| < 0), or from a seek to |seek_ms| after a whole decode.
Collector DecodeM4a(const std::string& path,
                    int32_t rate,
                    int32_t channels,
                    int64_t seek_ms) {
  Collector out;
  int32_t code = 0;
  auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
  if (!decoder) {
    out.errors = -1;
    return out;
  }
  decoder->SetOutputFormat(rate, channels);
  if (seek_ms >= 0) {
    Collector first;
    decoder->SetCallback(&first);
    first.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_TRUE(decoder->Seek(seek_ms));
  }
  decoder->SetCallback(&out);
  out.Drain(decoder.get());
  decoder->SetCallback(nullptr);
  return out;
}

// Regression: an M4A ended where its edit list ends it, and ffmpeg (as
// most encoders) writes the edit's duration in the movie's timescale of
// whole milliseconds: 1,023 frames at 44.1 kHz decoded to 1,014, 700.25 ms
// at 48 kHz lost 12 frames and 700.75 ms played 12 frames of the encoder's
// padding. Every M4A ends at its source's last frame, as its sample table
// counts it, at every rate, mono and stereo, whatever the length's
// millisecond rounding, from its start, after a seek near its end and
// after a seek to 0; from the start its frames are the peer decoder's
// (libavcodec after libavformat, which hands on the padding after the
// end).
TEST(MusicDecoderFramesTest, AnM4aEndsAtItsSourcesLastFrame) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  for (int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100,
                       48000, 64000, 88200, 96000}) {
    // 700 ms and a quarter (the edit's milliseconds round down) or three
    // quarters (they round up) of a millisecond; a packet less one frame;
    // one frame past a packet.
    const int64_t ms700 = int64_t{rate} * 7 / 10;
    for (int64_t frames : {ms700 + rate / 4000, ms700 + 3 * rate / 4000,
                           int64_t{1023}, int64_t{2049}}) {
      for (int32_t channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels
                                        << " channels, " << frames
                                        << " frames");
        const std::string path = dir.GetPath().value() + "/edge.m4a";
        ASSERT_TRUE(test::WriteMusic(path, test::kM4a, rate, channels,
                                     Numbered(channels, frames)));
        std::vector<int16_t> peer =
            test::DecodeWithLibav(path, rate, channels, test::kEveryM4aPacket);
        const size_t samples = static_cast<size_t>(frames * channels);
        ASSERT_GE(peer.size(), samples);
        peer.resize(samples);

        const int64_t near_end_ms = frames * 1000 / rate - 5;
        Row row;
        row.label = "M4A edge " + std::to_string(rate) + "/" +
                    std::to_string(channels) + " " + std::to_string(frames);
        row.source = frames;
        row.peer = static_cast<int64_t>(peer.size()) / channels;
        for (int64_t seek_ms : {int64_t{-1}, near_end_ms, int64_t{0}}) {
          SCOPED_TRACE(testing::Message() << "seek to " << seek_ms << " ms");
          const Collector out = DecodeM4a(path, rate, channels, seek_ms);
          EXPECT_EQ(0, out.errors);
          EXPECT_EQ(1, out.ends);
          // The reader starts at the time in the asset's timescale, the
          // sample rate's here, in whole units.
          const int64_t target = seek_ms < 0 ? 0 : seek_ms * rate / 1000;
          const int64_t decoded =
              static_cast<int64_t>(out.pcm.size()) / channels;
          // In the table: the whole, and how far each seek's end lies from
          // the source's.
          if (seek_ms < 0)
            row.ours = decoded;
          else if (seek_ms > 0)
            row.after_seek_past_end = decoded + target - frames;
          else
            row.seek_error = decoded - frames;
          EXPECT_EQ(frames - target, decoded);
          if (decoded != frames - target)
            continue;
          // A seek into the file decodes its first packet without the
          // overlap of the one before: the frames of the whole only from
          // the start.
          if (target == 0) {
            EXPECT_TRUE(out.pcm == peer);
          }
        }
        Print(row);
      }
    }
  }
}

uint32_t Be32At(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 |
         bytes[at + 2] << 8 | bytes[at + 3];
}

void PutBe32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Where the body of the box at |path| (the first of each type, boxes of
// 32-bit sizes) begins in |bytes|; 0 when there is none.
size_t BoxBody(const std::vector<uint8_t>& bytes,
               std::initializer_list<const char*> path) {
  size_t at = 0;
  size_t end = bytes.size();
  size_t body = 0;
  for (const char* type : path) {
    body = 0;
    while (at + 8 <= end) {
      const size_t size = Be32At(bytes, at);
      if (size < 8 || size > end - at)
        return 0;
      if (memcmp(&bytes[at + 4], type, 4) == 0) {
        body = at + 8;
        end = at + size;
        break;
      }
      at += size;
    }
    if (!body)
      return 0;
    at = body;
  }
  return body;
}

// An M4A whose boxes say other things of its end than its encoder wrote:
// the edit past the samples, or none, or a sample table without durations,
// or figures out of range. Each decodes to a clear end, never a crash: to
// the last sample the table holds, to where an edit that trims the end
// (in milliseconds, or to the sample in a timescale of samples) ends it,
// or, where the boxes say nothing usable, to an end or an error.
TEST(MusicDecoderFramesTest, AnM4aWhoseBoxesSayOtherThingsOfItsEnd) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  constexpr int32_t kRate = 44100;
  constexpr int64_t kFrames = kRate * 7 / 10 + 11;
  const std::string written = dir.GetPath().value() + "/written.m4a";
  ASSERT_TRUE(test::WriteMusic(written, test::kM4a, kRate, 1,
                               Numbered(1, kFrames)));
  const std::vector<uint8_t> bytes = test::ReadBytes(written);
  const size_t mvhd = BoxBody(bytes, {"moov", "mvhd"});
  const size_t edts = BoxBody(bytes, {"moov", "trak", "edts"});
  const size_t elst = BoxBody(bytes, {"moov", "trak", "edts", "elst"});
  const size_t stts =
      BoxBody(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
  // Version 0 boxes, one edit, in milliseconds.
  ASSERT_TRUE(mvhd && edts && elst && stts);
  ASSERT_EQ(0, bytes[mvhd]);
  ASSERT_EQ(1000u, Be32At(bytes, mvhd + 12));
  ASSERT_EQ(0, bytes[elst]);
  ASSERT_EQ(1u, Be32At(bytes, elst + 4));
  const uint32_t edit = Be32At(bytes, elst + 8);
  const uint32_t priming = Be32At(bytes, elst + 12);
  const uint32_t entries = Be32At(bytes, stts + 4);
  ASSERT_GT(entries, 0u);

  // -1: any length; -2: refused, an error or an end, whichever.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> change;
    int64_t frames;
  };
  const Case cases[] = {
      {"as written", [](std::vector<uint8_t>*) {}, kFrames},
      {"an edit a second past the samples",
       [&](std::vector<uint8_t>* b) { PutBe32(b, elst + 8, edit + 1000); },
       kFrames},
      {"an edit 100 ms short",
       [&](std::vector<uint8_t>* b) { PutBe32(b, elst + 8, edit - 100); },
       (int64_t{edit - 100} * kRate + 500) / 1000},
      {"an edit to 441 frames short, in a timescale of samples",
       [&](std::vector<uint8_t>* b) {
         PutBe32(b, mvhd + 12, kRate);
         PutBe32(b, elst + 8, kFrames - 441);
       },
       kFrames - 441},
      {"an edit to the last frame, in a timescale of samples",
       [&](std::vector<uint8_t>* b) {
         PutBe32(b, mvhd + 12, kRate);
         PutBe32(b, elst + 8, kFrames);
       },
       kFrames},
      // Every sample the table holds: the encoder's delay too.
      {"no edit list",
       [&](std::vector<uint8_t>* b) { memcpy(&(*b)[edts - 4], "free", 4); },
       kFrames + priming},
      {"an edit without a duration",
       [&](std::vector<uint8_t>* b) { PutBe32(b, elst + 8, 0); }, -2},
      {"a media start past the samples",
       [&](std::vector<uint8_t>* b) { PutBe32(b, elst + 12, 0x7FFFFFFF); },
       -2},
      {"a sample table of no entries",
       [&](std::vector<uint8_t>* b) { PutBe32(b, stts + 4, 0); }, -2},
      {"a sample table of durations 0",
       [&](std::vector<uint8_t>* b) {
         for (uint32_t i = 0; i < entries; ++i)
           PutBe32(b, stts + 12 + 8 * i, 0);
       },
       -2},
      {"a sample table claiming more entries than it holds",
       [&](std::vector<uint8_t>* b) { PutBe32(b, stts + 4, 0xFFFFFFF0u); },
       -2},
      {"timescales of 0",
       [&](std::vector<uint8_t>* b) { PutBe32(b, mvhd + 12, 0); }, -2},
      {"an edit list of a billion edits",
       [&](std::vector<uint8_t>* b) { PutBe32(b, elst + 4, 1000000000u); },
       -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> changed = bytes;
    c.change(&changed);
    const std::string path = dir.GetPath().value() + "/changed.m4a";
    ASSERT_TRUE(test::WriteBytes(path, changed));
    const Collector out = DecodeM4a(path, kRate, 1, -1);
    if (c.frames == -2) {
      EXPECT_TRUE(out.errors == -1 || out.ends + out.errors == 1);
      continue;
    }
    EXPECT_EQ(0, out.errors);
    EXPECT_EQ(1, out.ends);
    EXPECT_EQ(c.frames, static_cast<int64_t>(out.pcm.size()));
  }
}

// Regression: a seek to 1 ms in Matroska Opus started at frame 0, not 48:
// the first frame after a seek is placed by its time, which in Matroska
// counts the codec delay. A seek of a millisecond, or of a few frames more,
// lands on its frame in each container that places by time.
TEST(MusicDecoderFramesTest, ASeekOfAMillisecondLandsOnItsFrame) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  constexpr int32_t kRate = 48000;
  const std::vector<int16_t> source = Numbered(1, kRate);
  const struct {
    const char* name;
    test::MusicContainer kind;
  } containers[] = {{"mkv", test::kMkvOpus},
                    {"opus", test::kOggOpus},
                    {"mka", test::kMkv}};
  for (const auto& container : containers) {
    const std::string path =
        dir.GetPath().value() + "/numbered." + container.name;
    ASSERT_TRUE(test::WriteMusic(path, container.kind, kRate, 1, source));
    const std::vector<int16_t> expected = test::DecodeWithLibav(path, kRate, 1);
    ASSERT_FALSE(expected.empty());
    int32_t code = 0;
    auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
    ASSERT_NE(decoder, nullptr);
    decoder->SetOutputFormat(kRate, 1);
    for (int64_t ms : {1, 3, 20}) {
      SCOPED_TRACE(testing::Message() << container.name << " " << ms << " ms");
      EXPECT_TRUE(decoder->Seek(ms));
      Collector after;
      decoder->SetCallback(&after);
      after.Drain(decoder.get());
      decoder->SetCallback(nullptr);
      EXPECT_EQ(0, SeekError(after.pcm, expected, 1, ms * kRate / 1000));
      EXPECT_EQ(expected.size() - static_cast<size_t>(ms * kRate / 1000),
                after.pcm.size());
    }
  }
}

// Regression: a chained Ogg Vorbis file (links one after the other, each
// with its own headers) played only as many frames as its last link holds
// (30,001 + 20,001 gave 20,001), and reported success. Every link plays,
// each to its own last granule position as libvorbisfile counts it, in
// order: the links' sources one after the other.
TEST(MusicDecoderFramesTest, EveryLinkOfAChainedOggVorbisPlays) {
  ASSERT_EQ(0, access("/usr/bin/sox", X_OK));
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  constexpr int32_t kRate = 16000;
  const std::vector<std::vector<int64_t>> chains = {{30001, 20001},
                                                    {100, 4001, 50}};
  for (const std::vector<int64_t>& lengths : chains) {
    std::vector<uint8_t> chained;
    std::vector<int16_t> expected;
    int64_t offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const std::string link =
          dir.GetPath().value() + "/link" + std::to_string(i) + ".ogg";
      std::vector<int16_t> source = Numbered(1, offset + lengths[i]);
      source.erase(source.begin(), source.begin() + offset);
      offset += lengths[i];
      ASSERT_TRUE(test::WriteMusic(link, test::kOggVorbis, kRate, 1, source));
      // Each link alone, as libvorbisfile (through sox) decodes it.
      const std::vector<int16_t> alone = test::DecodeWithSox(link, kRate, 1);
      ASSERT_EQ(lengths[i], static_cast<int64_t>(alone.size()));
      expected.insert(expected.end(), alone.begin(), alone.end());
      const std::vector<uint8_t> bytes = test::ReadBytes(link);
      chained.insert(chained.end(), bytes.begin(), bytes.end());
    }
    const std::string path = dir.GetPath().value() + "/chained.ogg";
    ASSERT_TRUE(test::WriteBytes(path, chained));
    SCOPED_TRACE(path);
    EXPECT_EQ(lengths, test::VorbisfileLinkFrames(path));
    int32_t code = 0;
    auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
    ASSERT_NE(decoder, nullptr);
    decoder->SetOutputFormat(kRate, 1);
    Collector whole;
    decoder->SetCallback(&whole);
    whole.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(0, whole.errors);
    EXPECT_EQ(1, whole.ends);
    ASSERT_EQ(expected.size(), whole.pcm.size());
    size_t misplaced = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (std::abs(whole.pcm[i] - expected[i]) > 1)
        ++misplaced;
    }
    EXPECT_EQ(0u, misplaced);
  }
}

}  // namespace
}  // namespace nuvela
