// Every frame of a file, once: each container the player takes, at every
// rate, from one frame long to over 100 ms and around a packet's length,
// decoded at the file's own format and held against another decoder's
// reading of the same file: the samples themselves for WAV and FLAC,
// libvorbisfile's length (through sox) for Ogg Vorbis, libavcodec's decode
// for the rest.
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_decoder_apple.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
// opened; the seek error in frames, of files over 100 ms).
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
        const std::vector<int16_t> libav =
            test::DecodeWithLibav(path, rate, channels);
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
          // libavcodec hands on the encoder's padding after the end that
          // the edit list gives, as libavformat reads it.
          const int64_t edit = test::EditListFrames(path);
          ASSERT_GE(edit, 0);
          if (static_cast<size_t>(edit * channels) < expected.size())
            expected.resize(static_cast<size_t>(edit * channels));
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

// Regression: an M4A that ffmpeg writes played the encoder's padding after
// its end, as libavcodec hands it on (44,101 frames decoded to 45,056). It
// ends where its edit list ends it as libavformat reads it, the source's
// length within the edit list's millisecond; from the start and from a
// seek, at every rate the AAC encoder takes.
TEST(MusicDecoderFramesTest, AnM4aEndsWhereItsEditListEndsIt) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  constexpr int64_t kFrames = 44101;
  const std::vector<int16_t> source = Numbered(1, kFrames);
  for (int32_t rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100,
                       48000, 64000, 88200, 96000}) {
    SCOPED_TRACE(rate);
    const std::string path = dir.GetPath().value() + "/edited.m4a";
    ASSERT_TRUE(test::WriteMusic(path, test::kM4a, rate, 1, source));
    // The edit list counts in milliseconds.
    const int64_t edit_frames = test::EditListFrames(path);
    EXPECT_NEAR(kFrames, edit_frames, rate / 1000 + 1);
    ASSERT_GT(static_cast<int64_t>(test::DecodeWithLibav(path, rate, 1).size()),
              kFrames);
    int32_t code = 0;
    auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
    ASSERT_NE(decoder, nullptr);
    decoder->SetOutputFormat(rate, 1);
    Collector whole;
    decoder->SetCallback(&whole);
    whole.Drain(decoder.get());
    EXPECT_EQ(edit_frames, static_cast<int64_t>(whole.pcm.size()));
    EXPECT_EQ(1, whole.ends);
    const int64_t seek_ms = 1000 * kFrames / rate / 3;
    const int64_t target = (seek_ms * rate + 500) / 1000;
    EXPECT_TRUE(decoder->Seek(seek_ms));
    Collector tail;
    decoder->SetCallback(&tail);
    tail.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(edit_frames - target, static_cast<int64_t>(tail.pcm.size()));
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
