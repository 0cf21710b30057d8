#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_decoder_apple.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_apple.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_dummy.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_fix_no_suffix_url_loader.h"
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_extension_repairer.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/internal/trust_store.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "nuvela_base/logger/log_filter.h"
#include "platform/test/scoped_environment.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

// The Objective-C runtime's class tables (filled while libraries load) and
// the caches GNUstep's NSLog makes on first use live until the process ends,
// held where the leak checker cannot see them; so do the objects GNUstep's
// classes cache when they initialise (one each, however many files and
// responses a run has). WarmGnustepClassCaches initialises those classes
// before any test, so that our own code's frames excuse nothing.
// libvorbisfile (1.3.7) loses the 8-byte serial number list it made for a
// later link whose headers do not read, whoever calls it.
// Nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:WarmGnustepClassCaches\nleak:libvorbisfile.so\n";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// NSLogv frame that the suppression above names.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The Objective-C runtime and GNUstep take their own locks in either order
// while classes initialise (recursive locks, one thread); the report names
// only their frames. An object released last on another thread than the
// one that used it last (a loading request, finished on the URL session's
// thread, read on the decoder's) frees its NSCondition there: the
// reference count that orders the two is GNUstep's own, uninstrumented, so
// the sanitizer sees the mutex destroyed without the order. The
// Objective-C++ code is uninstrumented as well, so this hides nothing the
// sanitizer could otherwise see in it.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n"
         "race:libgnustep-base.so\n";
}

namespace nuvela {
namespace {

// The HTTP client reads its settings: none from the real home.
test::PrivateHome g_private_home;

class GnustepWarmUp : public testing::Environment {
 public:
  void SetUp() override { test::WarmGnustepClassCaches(); }
};
testing::Environment* const g_gnustep_warm_up =
    testing::AddGlobalTestEnvironment(new GnustepWarmUp);

using test::MusicContainer;

// Collects what a decoder delivers.
class Collector : public MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    rate = frame->sample_rate();
    channels = frame->channels();
    const int16_t* data = frame->data();
    if (data)
      pcm.insert(pcm.end(), data, data + frame->size() / 2);
    ++chunks;
  }
  void OnDecodeError(int64_t code, const std::string& text) override {
    error_code = code;
    message = text;
    ++errors;
  }
  void OnDecodeEnd() override { ++ends; }

  // Decodes until the end or an error (or a step limit).
  void Drain(MusicResourceDecoder* decoder, int max_steps = 100000) {
    for (int i = 0; i < max_steps && ends == 0 && errors == 0; ++i)
      decoder->Decode();
  }
  // Drains |decoder| at |rate| and |channels|, from |seek_ms| when it is
  // not negative.
  void DecodeFrom(MusicResourceDecoder* decoder,
                  int32_t rate,
                  int32_t channels,
                  int64_t seek_ms = -1) {
    decoder->SetOutputFormat(rate, channels);
    decoder->SetCallback(this);
    if (seek_ms >= 0) {
      EXPECT_TRUE(decoder->Seek(seek_ms)) << seek_ms;
    }
    Drain(decoder);
    decoder->SetCallback(nullptr);
  }

  std::vector<int16_t> pcm;
  int32_t rate = 0;
  int32_t channels = 0;
  int chunks = 0;
  int errors = 0;
  int ends = 0;
  int64_t error_code = 0;
  std::string message;
};

class MusicDecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    // What the test bodies get autoreleased goes with the test.
    pool_ = [NSAutoreleasePool new];
    // Each test sees its own log lines, however often a site logged before.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    tmp_ = dir_.GetPath().value() + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    tmpdir_ = std::make_unique<ScopedEnvironment>("TMPDIR", tmp_.c_str());
  }
  void TearDown() override {
    AVAssetReaderEndEarlyForTesting(-1, 0);
    AVAssetReaderSplitBuffersForTesting(0);
    [pool_ release];
  }
  std::string Path(const std::string& name) {
    return dir_.GetPath().value() + "/" + name;
  }
  std::string Make(const std::string& name,
                   MusicContainer container,
                   int32_t rate,
                   int32_t channels,
                   const std::vector<int16_t>& pcm) {
    const std::string path = Path(name);
    EXPECT_TRUE(test::WriteMusic(path, container, rate, channels, pcm)) << name;
    return path;
  }

  NSAutoreleasePool* pool_ = nil;
  base::ScopedTempDir dir_;
  std::string tmp_;
  std::unique_ptr<ScopedEnvironment> tmpdir_;
};

std::unique_ptr<MusicResourceDecoder> OpenDecoder(const std::string& url,
                                                  int32_t* code) {
  return CreateMusicResourceDecoder(url, code, 10000000);
}

// Decodes |path| to its end at 48 kHz stereo into |out|; false when it
// does not open.
bool DecodeAt48kStereo(const std::string& path, Collector* out) {
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  if (!decoder)
    return false;
  decoder->SetOutputFormat(48000, 2);
  decoder->SetCallback(out);
  out->Drain(decoder.get());
  decoder->SetCallback(nullptr);
  return true;
}

VoxCore_ZRCMusicResourceDecoderApple* Platform(MusicResourceDecoder* decoder) {
  return static_cast<VoxCore_ZRCMusicResourceDecoderApple*>(
      static_cast<MusicResourceDecoderApple*>(decoder)->platform_decoder());
}

// The ramp's value at |seconds| into a second.
double RampAt(double seconds) {
  return -20000.0 + 40000.0 * (seconds - std::floor(seconds));
}

TEST_F(MusicDecoderTest, FactoryRefusesAnUnreadablePathWithTheFirstCode) {
  test::LogCapture log;
  int32_t code = 0;
  EXPECT_EQ(OpenDecoder(Path("missing.mp3"), &code), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(log.Count("Used ffmpeg dummy decoder to open file!"), 1);
  EXPECT_EQ(log.Count("Can't create decoder or open url.Error Code: -1"), 1);
}

class RefusingSlot : public MusicResourceDecoderDummy {
 public:
  explicit RefusingSlot(int32_t code) : code_(code) {}
  int32_t Open(const std::string&) override { return code_; }

 private:
  const int32_t code_;
};

TEST_F(MusicDecoderTest, FactoryStopsAtAnUnavailableAnswer) {
  const std::string wav = Make("a.wav", test::kWav, 44100, 1,
                               test::Tone(44100, 1, 500, 440));
  for (int32_t unavailable : {5, 60}) {
    SCOPED_TRACE(unavailable);
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    int platform_made = 0;
    MusicResourceDecoderFactorySettings settings;
    settings.make_first = [unavailable] {
      return std::make_unique<RefusingSlot>(unavailable);
    };
    settings.make_platform = [&platform_made] {
      ++platform_made;
      return CreateMusicResourceDecoderApple();
    };
    int32_t code = 0;
    EXPECT_EQ(CreateMusicResourceDecoder(wav, &code, 0, settings), nullptr);
    EXPECT_EQ(code, unavailable);
    EXPECT_EQ(platform_made, 0);
    EXPECT_EQ(log.Count("Url is unavailable: " + wav), 1);
  }
}

TEST_F(MusicDecoderTest, FactoryDropsAFileSchemeInAnyCase) {
  const std::string wav = Make("a.wav", test::kWav, 44100, 1,
                               test::Tone(44100, 1, 500, 440));
  for (const char* scheme : {"file://", "FILE://", "File://"}) {
    int32_t code = 7;
    EXPECT_NE(OpenDecoder(scheme + wav, &code), nullptr) << scheme;
    EXPECT_EQ(code, -1);  // the placeholder slot's answer
  }
}

struct DecodeCase {
  const char* name;
  MusicContainer container;
  int32_t rate;
  int32_t channels;
};

// Lossless sources keep their ramp: each output sample lies where the
// source's value at that time says (order and rate both show).
TEST_F(MusicDecoderTest, WavDecodesTo48kStereoInOrder) {
  const DecodeCase cases[] = {{"mono.wav", test::kWav, 44100, 1},
                              {"stereo.wav", test::kWav, 22050, 2}};
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        Make(c.name, c.container, c.rate, c.channels,
             test::Ramp(c.rate, c.channels, 900));
    Collector out;
    ASSERT_TRUE(DecodeAt48kStereo(path, &out));
    EXPECT_EQ(out.errors, 0);
    EXPECT_EQ(out.ends, 1);
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    const size_t frames = out.pcm.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 48000 * 0.9, 48000 * 0.01);
    // Away from the edges, where the resampler's filter ramps up.
    int bad = 0;
    for (size_t i = 480; i + 480 < frames; ++i) {
      const double expected = RampAt(static_cast<double>(i) / 48000);
      if (std::fabs(out.pcm[2 * i] - expected) > 400 ||
          out.pcm[2 * i] != out.pcm[2 * i + 1])
        ++bad;
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(MusicDecoderTest, LossyFormatsDecodeTheirTone) {
  const DecodeCase cases[] = {{"a.mp3", test::kMp3, 44100, 2},
                              {"a.aac", test::kAdts, 44100, 2},
                              {"a.m4a", test::kM4a, 44100, 1},
                              {"a.mkv", test::kMkv, 48000, 2}};
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.container, c.rate, c.channels,
                                  test::Tone(c.rate, c.channels, 2000, 1000));
    int32_t code = 0;
    auto decoder = OpenDecoder(path, &code);
    ASSERT_NE(decoder, nullptr);
    EXPECT_NEAR(decoder->GetDuration(), 2000, 60);
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(out.errors, 0);
    EXPECT_EQ(out.ends, 1);
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 2);
    EXPECT_NEAR(out.pcm.size() / 2.0, 96000, 48000 * 0.06);
    EXPECT_NEAR(test::ZeroCrossingFrequency(out.pcm, 48000, 2), 1000, 10);
  }
}

// An MP3 made of valid streams at different rates and channel counts, one
// after the other: each part keeps its pitch and length, as libav's own
// decode gives them.
TEST_F(MusicDecoderTest, PartsAtDifferentRatesKeepTheirPitchAndLength) {
  struct Part {
    int32_t rate;
    int32_t channels;
    double frequency;
  };
  const Part parts[] = {{44100, 2, 440}, {22050, 1, 660}, {48000, 2, 880}};
  std::vector<uint8_t> joined;
  for (const Part& part : parts) {
    const std::string name = std::to_string(part.rate) + ".mp3";
    const std::vector<uint8_t> bytes = test::ReadBytes(
        Make(name, test::kMp3, part.rate, part.channels,
             test::Tone(part.rate, part.channels, 1000, part.frequency)));
    ASSERT_FALSE(bytes.empty());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  const std::string path = Path("joined.mp3");
  ASSERT_TRUE(test::WriteBytes(path, joined));
  const std::vector<int16_t> reference = test::DecodeWithLibav(path, 48000, 2);
  ASSERT_GT(reference.size() / 2, 48000u * 3);

  Collector out;
  ASSERT_TRUE(DecodeAt48kStereo(path, &out));
  EXPECT_EQ(out.errors, 0);
  EXPECT_EQ(out.ends, 1);
  const double seconds = out.pcm.size() / 2 / 48000.0;
  const double reference_seconds = reference.size() / 2 / 48000.0;
  EXPECT_NEAR(seconds, reference_seconds, 0.02);
  // The middle half of each part's second, in both decodes.
  auto window = [](const std::vector<int16_t>& pcm, double from, double to) {
    const size_t a = std::min(pcm.size(), static_cast<size_t>(from * 48000) * 2);
    const size_t b = std::min(pcm.size(), static_cast<size_t>(to * 48000) * 2);
    return std::vector<int16_t>(pcm.begin() + a, pcm.begin() + b);
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(parts[i].rate);
    const double from = reference_seconds * i / 3 + 0.25;
    const double theirs = test::ZeroCrossingFrequency(
        window(reference, from, from + 0.5), 48000, 2);
    const double ours =
        test::ZeroCrossingFrequency(window(out.pcm, from, from + 0.5), 48000, 2);
    EXPECT_NEAR(theirs, parts[i].frequency, 5);
    EXPECT_NEAR(ours, theirs, 5);
    printf("part %zu: %.1f Hz, libav %.1f Hz\n", i + 1, ours, theirs);
  }
  printf("length %.3f s, libav %.3f s\n", seconds, reference_seconds);
}

TEST_F(MusicDecoderTest, DurationOfTenSecondsAt44100) {
  const std::string path = Make("ten.wav", test::kWav, 44100, 1,
                                std::vector<int16_t>(441000, 0));
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->GetDuration(), 10000);
}

TEST_F(MusicDecoderTest, SeekRestartsReadingAndCountingThere) {
  const std::string path = Make("ramp.wav", test::kWav, 48000, 2,
                                test::Ramp(48000, 2, 5000));
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  ASSERT_NE(decoder, nullptr);
  Collector first;
  decoder->SetCallback(&first);
  decoder->Decode();
  VoxCore_ZRCMusicResourceDecoderApple* platform = Platform(decoder.get());
  EXPECT_GT([platform totalBytesRead], 0);
  EXPECT_TRUE(decoder->Seek(2250));
  EXPECT_EQ([platform totalBytesRead], 0);
  EXPECT_EQ([platform startTimeMs], 2250);
  Collector after;
  decoder->SetCallback(&after);
  decoder->Decode();
  ASSERT_GE(after.pcm.size(), 2u);
  // 2.25 s into the ramp: a quarter of its second cycle.
  EXPECT_NEAR(after.pcm[0], RampAt(2.25), 100);
  EXPECT_EQ([platform readLengthMs],
            static_cast<int64_t>(after.pcm.size() / 2 * 1000 / 48000));
  after.Drain(decoder.get());
  EXPECT_NEAR(after.pcm.size() / 2.0, 48000 * 2.75, 48);
  decoder->SetCallback(nullptr);
}

// A file at the output format decodes to exactly its samples, to its last
// frame, and a seek to a frame's time starts at that frame, whatever the
// lengths of the file and of its last packet.
TEST_F(MusicDecoderTest, AWavAtTheOutputFormatDecodesEveryFrameOnce) {
  for (int32_t frames : {4800, 12000, 24000, 24001, 30000, 36000, 48001}) {
    SCOPED_TRACE(frames);
    // Frame n: n + 1 on the left, its negation on the right.
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int32_t n = 0; n < frames; ++n) {
      pcm[2 * n] = static_cast<int16_t>(n % 30000 + 1);
      pcm[2 * n + 1] = static_cast<int16_t>(-(n % 30000 + 1));
    }
    const std::string path = Make("numbered.wav", test::kWav, 48000, 2, pcm);
    Collector whole;
    ASSERT_TRUE(DecodeAt48kStereo(path, &whole));
    EXPECT_EQ(whole.ends, 1);
    EXPECT_TRUE(whole.pcm == pcm)
        << whole.pcm.size() / 2 << " frames decoded of " << frames;

    if (frames <= 6000)
      continue;
    int32_t code = 0;
    auto decoder = OpenDecoder(path, &code);
    ASSERT_NE(decoder, nullptr);
    decoder->SetOutputFormat(48000, 2);
    ASSERT_TRUE(decoder->Seek(125));  // frame 6000, inside a packet
    Collector after;
    decoder->SetCallback(&after);
    after.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_TRUE(after.pcm == std::vector<int16_t>(pcm.begin() + 2 * 6000,
                                                  pcm.end()))
        << "from frame " << (after.pcm.empty() ? 0 : after.pcm[0] - 1) << ", "
        << after.pcm.size() / 2 << " frames";
  }
}

TEST_F(MusicDecoderTest, SeekAnswersTrueWhenRestartingFails) {
  const std::string path = Make("a.wav", test::kWav, 48000, 2,
                                test::Tone(48000, 2, 500, 440));
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(decoder->Seek(100));
}

TEST_F(MusicDecoderTest, PrematureEndsRetryThreeTimesThenFail) {
  const std::string path = Make("long.wav", test::kWav, 48000, 2,
                                test::Tone(48000, 2, 4000, 440));
  for (int early_readers : {3, 4}) {
    SCOPED_TRACE(early_readers);
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    int32_t code = 0;
    auto decoder = OpenDecoder(path, &code);
    ASSERT_NE(decoder, nullptr);
    // Set after opening: the first reader ends early too once read again.
    AVAssetReaderEndEarlyForTesting(1, early_readers);
    ASSERT_TRUE(decoder->Seek(0));
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    if (early_readers == 3) {
      EXPECT_EQ(out.errors, 0);
      EXPECT_EQ(out.ends, 1);
      EXPECT_EQ([Platform(decoder.get()) retryCount], 3);
    } else {
      EXPECT_EQ(out.errors, 1);
      EXPECT_EQ(out.error_code, -1);
      EXPECT_EQ(out.ends, 0);
    }
    // Each premature end is logged, the one that gives up too.
    EXPECT_EQ(log.Count("reader status is not completed, retry"),
              early_readers);
    AVAssetReaderEndEarlyForTesting(-1, 0);
  }
}

TEST_F(MusicDecoderTest, ABufferOfTwoAudioBuffersIsSkippedNotRepeated) {
  const std::string path = Make("ramp.wav", test::kWav, 48000, 2,
                                test::Ramp(48000, 2, 900));
  AVAssetReaderSplitBuffersForTesting(2);
  test::LogCapture log;
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  ASSERT_NE(decoder, nullptr);
  Collector out;
  decoder->SetCallback(&out);
  out.Drain(decoder.get());
  decoder->SetCallback(nullptr);
  EXPECT_EQ(out.ends, 1);
  EXPECT_EQ(log.Count("skipped a sample buffer"), 1);
  // Half the buffers went; nothing was delivered twice.
  std::vector<int16_t> whole;
  {
    AVAssetReaderSplitBuffersForTesting(0);
    auto again = OpenDecoder(path, &code);
    Collector all;
    again->SetCallback(&all);
    all.Drain(again.get());
    again->SetCallback(nullptr);
    whole = all.pcm;
  }
  EXPECT_LT(out.pcm.size(), whole.size() * 3 / 4);
  EXPECT_GT(out.pcm.size(), whole.size() / 4);
}

TEST_F(MusicDecoderTest, PreciseTimingOnlyForAacExtensions) {
  const std::string upper = Make("tone.AAC", test::kAdts, 44100, 2,
                                 test::Tone(44100, 2, 3000, 1000));
  int32_t code = 0;
  auto decoder = OpenDecoder(upper, &code);
  ASSERT_NE(decoder, nullptr);
  // Every packet counted: within a frame's padding of the true length.
  EXPECT_NEAR(decoder->GetDuration(), 3000, 50);
  VoxCore_ZRCMusicResourceDecoderApple* platform = Platform(decoder.get());
  EXPECT_TRUE([VoxCore_ZRCMusicResourceDecoderApple isFileUrl:
      [NSString stringWithUTF8String:upper.c_str()]]);
  (void)platform;
}

TEST_F(MusicDecoderTest, NetworkSchemesAreCaseInsensitive) {
  EXPECT_TRUE([VoxCore_ZRCMusicResourceDecoderApple isNetStream:@"HTTPS://x/a"]);
  EXPECT_TRUE([VoxCore_ZRCMusicResourceDecoderApple isNetStream:@"rtsp://x"]);
  EXPECT_FALSE([VoxCore_ZRCMusicResourceDecoderApple isNetStream:@"/http://x"]);
  EXPECT_FALSE([VoxCore_ZRCMusicResourceDecoderApple isNetStream:@"ftp://x"]);
}

TEST_F(MusicDecoderTest, AFileWithoutExtensionIsReadThroughAHardLink) {
  const std::string path = Make("track", test::kMp3, 44100, 2,
                                test::Tone(44100, 2, 1000, 1000));
  const std::string link = tmp_ + "/track_nq_link.mp3";
  int32_t code = 0;
  auto decoder = OpenDecoder(path, &code);
  ASSERT_NE(decoder, nullptr);
  struct stat original, linked;
  ASSERT_EQ(stat(path.c_str(), &original), 0);
  ASSERT_EQ(stat(link.c_str(), &linked), 0);
  EXPECT_EQ(original.st_ino, linked.st_ino);
  Collector out;
  decoder->SetCallback(&out);
  out.Drain(decoder.get());
  decoder->SetCallback(nullptr);
  EXPECT_EQ(out.ends, 1);
  EXPECT_NEAR(test::ZeroCrossingFrequency(out.pcm, 48000, 2), 1000, 10);
  VoxCore_ZRCMusicResourceExtensionRepairer* repairer =
      [Platform(decoder.get()) fileRepairer];
  // A second repair of the same path reuses the link.
  EXPECT_TRUE([[repairer repairedFilePath]
      isEqualToString:[NSString stringWithUTF8String:link.c_str()]]);
  decoder.reset();
  EXPECT_NE(access(link.c_str(), F_OK), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(MusicDecoderTest, RepairerEdgeCases) {
  const std::string named = Make("a.mp3", test::kMp3, 44100, 1,
                                 test::Tone(44100, 1, 300, 1000));
  const std::string symlink_path = Path("alias");
  ASSERT_EQ(symlink(named.c_str(), symlink_path.c_str()), 0);
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  VoxCore_ZRCMusicResourceExtensionRepairer* repairer =
      [[VoxCore_ZRCMusicResourceExtensionRepairer alloc]
          initWithFilePath:[NSString stringWithUTF8String:symlink_path.c_str()]];
  // The link resolves to a named file: nothing to repair.
  EXPECT_TRUE([[repairer repairedFilePath]
      isEqualToString:[NSString stringWithUTF8String:symlink_path.c_str()]]);
  EXPECT_EQ([repairer hardLinkFilePath], nil);
  for (const char* text : {"http://h/x", "https://h/x", "httpfile"}) {
    NSString* http = [NSString stringWithUTF8String:text];
    [repairer setRawFilePath:http];
    EXPECT_FALSE([repairer needRepair:http]);
    EXPECT_FALSE([repairer canDelete:http]);
    EXPECT_TRUE([[repairer repairedFilePath] isEqualToString:http]);
  }
  EXPECT_FALSE([repairer needUpdateRawFilePath:@"httpfile"]);
  EXPECT_TRUE([repairer needUpdateRawFilePath:nil]);
  [repairer release];
  [pool release];
  EXPECT_EQ(access(named.c_str(), F_OK), 0);
}

TEST_F(MusicDecoderTest, LoaderProbesTheType) {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  VoxCore_ZRCFixNoSuffixUrlLoader* loader = [[VoxCore_ZRCFixNoSuffixUrlLoader
      alloc] initWithURL:[NSURL URLWithString:@"http://127.0.0.1/x"]
                fileType:nil];
  NSData* m4a = [NSData dataWithBytes:"\0\0\0 ftypM4A " length:12];
  NSData* other = [NSData dataWithBytes:"ID3\3\0\0" length:6];
  EXPECT_TRUE([[loader probeAudioTypeWithHeadData:m4a contentType:@"text/plain"]
      isEqualToString:AVFileTypeAppleM4A]);
  EXPECT_TRUE([[loader probeAudioTypeWithHeadData:other
                                      contentType:@"application/octet-stream"]
      isEqualToString:AVFileTypeMPEGLayer3]);
  EXPECT_TRUE([[loader probeAudioTypeWithHeadData:nil contentType:nil]
      isEqualToString:AVFileTypeMPEGLayer3]);
  EXPECT_TRUE([[loader probeAudioTypeWithHeadData:other
                                      contentType:@"audio/x-m4a"]
      isEqualToString:AVFileTypeAppleM4A]);
  // "M4A" counts only as a brand of the leading "ftyp" box; ID3 and ADTS
  // heads are what they say whatever their tags or frames hold.
  struct Head {
    std::string bytes;
    NSString* type;
  } heads[] = {
      {std::string("ID3\4\0\0\0\0\1\0TALB M4A cover", 24),
       AVFileTypeMPEGLayer3},
      {std::string("\xff\xf1\x50\x80 M4A ", 9), @"public.aac-audio"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0isomM4A ", 24),
       AVFileTypeAppleM4A},
      {std::string("\0\0\0\x14" "ftypmp42\0\0\0\0isomM4A ", 24),
       AVFileTypeMPEG4},
      {std::string("\0\0\0\x10" "ftypisom\0\0\0\0mdat M4A", 24),
       AVFileTypeMPEG4},
  };
  for (const Head& head : heads) {
    SCOPED_TRACE(head.bytes);
    NSString* type = [loader
        probeAudioTypeWithHeadData:[NSData dataWithBytes:head.bytes.data()
                                                  length:head.bytes.size()]
                       contentType:nil];
    EXPECT_TRUE([type isEqualToString:head.type]) << [type UTF8String];
  }
  VoxCore_ZRCFixNoSuffixUrlLoader* typed = [[VoxCore_ZRCFixNoSuffixUrlLoader
      alloc] initWithURL:[NSURL URLWithString:@"http://127.0.0.1/x"]
                fileType:AVFileTypeMPEG4];
  EXPECT_TRUE([[typed probeAudioTypeWithHeadData:m4a contentType:@"audio/mpeg"]
      isEqualToString:AVFileTypeMPEG4]);
  [typed release];
  [loader release];
  [pool release];
}

// Serves |bytes| with Range support, recording each range asked for.
test::TestReply RangeReply(const std::vector<uint8_t>& bytes,
                           const std::string& mime,
                           const test::RecordedRequest& request) {
  test::TestReply reply;
  if (!mime.empty())
    reply.headers.push_back({"Content-Type", mime});
  const std::string range = request.Header("Range");
  long long first = 0;
  long long last = static_cast<long long>(bytes.size()) - 1;
  if (sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) >= 1) {
    if (first >= static_cast<long long>(bytes.size())) {
      reply.status = 416;
      return reply;
    }
    last = std::min<long long>(last, static_cast<long long>(bytes.size()) - 1);
    reply.status = 206;
    reply.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" +
                              std::to_string(last) + "/" +
                              std::to_string(bytes.size())});
  }
  reply.body.assign(bytes.begin() + first, bytes.begin() + last + 1);
  return reply;
}

// A server that ignores "Range" and sends the whole body with 200.
test::TestReply WholeReply(const std::vector<uint8_t>& bytes,
                           const test::RecordedRequest&) {
  test::TestReply reply;
  reply.headers.push_back({"Content-Type", "audio/mpeg"});
  reply.body.assign(bytes.begin(), bytes.end());
  return reply;
}

TEST_F(MusicDecoderTest, HttpServerIgnoringRangesStillDecodes) {
  const std::string file = Make("served.mp3", test::kMp3, 44100, 2,
                                test::Tone(44100, 2, 1500, 1000));
  test::TestHttpServer server;
  server.SetHandler(
      std::bind(&WholeReply, test::ReadBytes(file), std::placeholders::_1));
  ASSERT_TRUE(server.Start());
  int32_t code = 0;
  auto decoder = OpenDecoder(server.Url("/whole.mp3"), &code);
  ASSERT_NE(decoder, nullptr);
  Collector out;
  decoder->SetCallback(&out);
  out.Drain(decoder.get());
  decoder->SetCallback(nullptr);
  EXPECT_EQ(out.ends, 1);
  EXPECT_NEAR(out.pcm.size() / 2.0, 72000, 48000 * 0.06);
  EXPECT_NEAR(test::ZeroCrossingFrequency(out.pcm, 48000, 2), 1000, 10);
  server.Stop();
}

TEST_F(MusicDecoderTest, HttpSourcesDecodeWithAndWithoutExtension) {
  struct Case {
    const char* path;
    MusicContainer container;
    const char* mime;
  } cases[] = {{"/music/a.mp3", test::kMp3, "audio/mpeg"},
               {"/music/a", test::kMp3, "application/octet-stream"},
               {"/music/b", test::kM4a, ""},
               {"/music/c", test::kM4a, "audio/mp4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string file = Make("served", c.container, 44100, 2,
                                  test::Tone(44100, 2, 1500, 1000));
    const std::vector<uint8_t> bytes = test::ReadBytes(file);
    test::TestHttpServer server;
    const std::string mime = c.mime;
    server.SetHandler(
        std::bind(&RangeReply, bytes, mime, std::placeholders::_1));
    ASSERT_TRUE(server.Start());
    int32_t code = 0;
    auto decoder = OpenDecoder(server.Url(c.path), &code);
    ASSERT_NE(decoder, nullptr);
    EXPECT_NEAR(decoder->GetDuration(), 1500, 60);
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(out.errors, 0);
    EXPECT_EQ(out.ends, 1);
    EXPECT_NEAR(out.pcm.size() / 2.0, 72000, 48000 * 0.06);
    EXPECT_NEAR(test::ZeroCrossingFrequency(out.pcm, 48000, 2), 1000, 10);
    // Every request asked for a range; the loader's first asked for 16.
    const std::vector<test::RecordedRequest> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests)
      EXPECT_EQ(request.Header("Range").rfind("bytes=", 0), 0u);
    if (std::string(c.path).find('.') == std::string::npos) {
      EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
    }
    decoder.reset();
    server.Stop();
  }
}

TEST_F(MusicDecoderTest, HttpFailuresOpenNothing) {
  test::TestHttpServer server;
  server.SetHandler([](const test::RecordedRequest& request) {
    test::TestReply reply;
    if (request.path == "/reset") {
      reply.close_abruptly = true;
    } else if (request.path == "/lying") {
      reply.status = 206;
      reply.headers.push_back({"Content-Range", "bytes 0-15/999999999"});
      reply.body = "not music at all";
    } else {
      reply.status = 404;
      reply.body = "missing";
    }
    return reply;
  });
  ASSERT_TRUE(server.Start());
  for (const char* path : {"/reset", "/lying", "/missing", "/missing.mp3",
                           "/reset.m4a"}) {
    SCOPED_TRACE(path);
    int32_t code = 0;
    EXPECT_EQ(OpenDecoder(server.Url(path), &code), nullptr);
    EXPECT_EQ(code, -1);
  }
  server.Stop();
}

// Hands |loader| a request for |length| bytes at |offset|, with the
// content information when |information|, and waits up to twenty seconds
// for its answer (a request left waiting is returned unfinished).
AVAssetResourceLoadingRequest* Ask(VoxCore_ZRCFixNoSuffixUrlLoader* loader,
                                   long long offset,
                                   long long length,
                                   bool information) {
  AVAssetResourceLoadingRequest* request =
      [[AVAssetResourceLoadingRequest alloc] init];
  if (information) {
    request->information_ =
        [[AVAssetResourceLoadingContentInformationRequest alloc] init];
  }
  request->data_ = [[AVAssetResourceLoadingDataRequest alloc] init];
  request->data_->requestedOffset_ = offset;
  request->data_->requestedLength_ = static_cast<NSInteger>(length);
  EXPECT_TRUE([loader resourceLoader:nil
      shouldWaitForLoadingOfRequestedResource:request]);
  NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:20];
  [request->condition_ lock];
  while (!request->finished_ && [request->condition_ waitUntilDate:deadline]) {
  }
  [request->condition_ unlock];
  return request;
}

// The loader's first request: two bytes with the content information. It
// starts the one download its requests share, waits for sixteen bytes,
// declares the type they show and the length "Content-Range" announces, and
// answers with the two asked for.
TEST_F(MusicDecoderTest, LoaderAnswersAContentInformationRequest) {
  std::vector<uint8_t> head = {0, 0, 0, 0x20, 'f', 't', 'y', 'p',
                               'M', '4', 'A', ' ', 0, 0, 0, 0};
  head.resize(4000, 7);
  test::TestHttpServer server;
  server.SetHandler(std::bind(&RangeReply, head,
                              std::string("application/octet-stream"),
                              std::placeholders::_1));
  ASSERT_TRUE(server.Start());
  VoxCore_ZRCFixNoSuffixUrlLoader* loader = [[VoxCore_ZRCFixNoSuffixUrlLoader
      alloc] initWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:
                                server.Url("/stream").c_str()]]
                fileType:nil];
  AVAssetResourceLoadingRequest* request = Ask(loader, 0, 2, true);
  ASSERT_TRUE(request->finished_);
  EXPECT_EQ(request->error_, nil);
  EXPECT_TRUE([[request->information_ contentType]
      isEqualToString:AVFileTypeAppleM4A]);
  EXPECT_EQ([request->information_ contentLength], 4000);
  EXPECT_TRUE([request->information_ isByteRangeAccessSupported]);
  EXPECT_EQ([request->data_->received_ length], 2u);
  const std::vector<test::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
  [request release];
  [loader release];
  server.Stop();
}

// A request the stream would serve late moves it: one starting well past
// what it holds (a seek would wait for every byte before it) takes an open
// range from its offset. Requests near what it holds are still its, and so
// is one ending past the 16 MiB it keeps from the start.
TEST_F(MusicDecoderTest, LoaderFetchesFarAndLongRequestsByRange) {
  const long long held = 16 << 20;
  std::vector<uint8_t> bytes(held + 4000);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  memcpy(bytes.data(), "ID3\4\0\0\0\0\0\0", 10);
  // The shared download ("bytes=0-") of a case that stalls it stops after
  // its first 64 KiB until the test ends, as on a slow link.
  std::mutex gate_mutex;
  std::condition_variable gate_opened;
  bool gate_open = false;
  bool stall = false;
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest& recorded) {
    test::TestReply reply = RangeReply(bytes, "application/octet-stream",
                                       recorded);
    if (recorded.Header("Range") == "bytes=0-") {
      std::lock_guard<std::mutex> hold(gate_mutex);
      const bool stalled = stall;
      reply.before_chunk = [&, stalled](size_t offset) {
        std::unique_lock<std::mutex> hold(gate_mutex);
        if (stalled && offset >= (64 << 10))
          gate_opened.wait(hold, [&] { return gate_open; });
      };
    }
    return reply;
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* name;
    long long offset;
    long long length;
    bool information;
    bool stall;
    const char* range;  // the request's own, or null: the shared one's
  } cases[] = {
      {"head", 0, 2, true, true, nullptr},
      {"near", 4000, 100, false, true, nullptr},
      {"seek", 15 << 20, 1000, false, true, "bytes=15728640-"},
      // Unstalled: the stream reads on past the 16 MiB it keeps.
      {"past the held", 0, held + 10, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(gate_mutex);
      stall = c.stall;
    }
    VoxCore_ZRCFixNoSuffixUrlLoader* loader = [[VoxCore_ZRCFixNoSuffixUrlLoader
        alloc] initWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:
                                  server.Url("/stream").c_str()]]
                  fileType:nil];
    // The shared download starts with the head; the case's request follows
    // while it is stalled near the start.
    const size_t before = server.Requests().size();
    if (c.offset != 0)
      [Ask(loader, 0, 2, true) release];
    AVAssetResourceLoadingRequest* request =
        Ask(loader, c.offset, c.length, c.information);
    EXPECT_TRUE(request->finished_);
    EXPECT_EQ(request->error_, nil);
    EXPECT_EQ([request->data_->received_ length],
              static_cast<NSUInteger>(c.length));
    EXPECT_TRUE([request->data_->received_ length] ==
                    static_cast<NSUInteger>(c.length) &&
                memcmp([request->data_->received_ bytes],
                       bytes.data() + c.offset,
                       static_cast<size_t>(c.length)) == 0);
    if (c.information) {
      EXPECT_TRUE([[request->information_ contentType]
          isEqualToString:AVFileTypeMPEGLayer3]);
      EXPECT_EQ([request->information_ contentLength],
                static_cast<long long>(bytes.size()));
    }
    std::vector<std::string> ranges;
    const std::vector<test::RecordedRequest> recorded = server.Requests();
    for (size_t i = before; i < recorded.size(); ++i)
      ranges.push_back(recorded[i].Header("Range"));
    if (c.range) {
      EXPECT_NE(std::find(ranges.begin(), ranges.end(), c.range),
                ranges.end());
    } else {
      EXPECT_EQ(ranges, std::vector<std::string>{"bytes=0-"});
    }
    [request release];
    [loader release];
  }
  {
    std::lock_guard<std::mutex> hold(gate_mutex);
    gate_open = true;
  }
  gate_opened.notify_all();
  server.Stop();
}

// Regression: a stream without a length (a live one) stopped at the
// 16 MiB the shared download keeps, each later request fetching its own
// range. Read in order as it comes, it is served whole by its one
// download, past 16 MiB.
TEST_F(MusicDecoderTest, LoaderReadsAStreamWithoutALengthPastWhatItHolds) {
  constexpr size_t kWrite = 256 << 10;
  std::vector<uint8_t> bytes((17 << 20) + 1000);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  memcpy(bytes.data(), "ID3\4\0\0\0\0\0\0", 10);
  test::TestHttpServer server;
  server.SetHandler([&](const test::RecordedRequest&) {
    // 200, no length, ranges ignored; 6.5 MB/s, which the reader keeps up
    // with as a player keeps up with a live stream.
    test::TestReply reply;
    reply.headers.push_back({"Content-Type", "audio/mpeg"});
    for (size_t at = 0; at < bytes.size(); at += kWrite) {
      const size_t n = std::min(kWrite, bytes.size() - at);
      reply.stream.push_back(
          {std::string(bytes.begin() + at, bytes.begin() + at + n), 40});
    }
    return reply;
  });
  ASSERT_TRUE(server.Start());
  VoxCore_ZRCFixNoSuffixUrlLoader* loader = [[VoxCore_ZRCFixNoSuffixUrlLoader
      alloc]
      initWithURL:[NSURL
                      URLWithString:[NSString
                                        stringWithUTF8String:server.Url("/live")
                                                                 .c_str()]]
         fileType:nil];
  AVAssetResourceLoadingRequest* head = Ask(loader, 0, 2, true);
  EXPECT_TRUE(head->finished_);
  EXPECT_EQ(head->error_, nil);
  EXPECT_TRUE(
      [[head->information_ contentType] isEqualToString:AVFileTypeMPEGLayer3]);
  EXPECT_LE([head->information_ contentLength], 0);
  [head release];
  size_t read = 0;
  bool same = true;
  while (read < bytes.size() && same) {
    AVAssetResourceLoadingRequest* request = Ask(loader, read, 65536, false);
    const NSUInteger n = [request->data_->received_ length];
    same =
        request->finished_ && request->error_ == nil && n > 0 &&
        memcmp([request->data_->received_ bytes], bytes.data() + read, n) == 0;
    read += n;
    [request release];
  }
  EXPECT_TRUE(same) << "at byte " << read;
  EXPECT_EQ(read, bytes.size());
  EXPECT_EQ(server.RequestCount(), 1u);
  [loader release];
  server.Stop();
}

// "HTTPS://" in capitals is a network stream, read through the stand-in's
// data tasks with TLS verified against the configured authority.
TEST_F(MusicDecoderTest, HttpsSourcesDecodeWithTheConfiguredAuthority) {
  // The process parses the system's certificates once, on its first TLS
  // connection, inside that connection's set-up time limit. With the slow
  // unwinder this program needs (above) that parse takes seconds and, on a
  // busy machine, more than the limit: parse them before any connection.
  X509_STORE_free(http_internal::AcquireTrustStore(std::string()));
  test::TestCertificateAuthority ca(" music");
  ASSERT_TRUE(ca.IsValid());
  const std::string ca_path = Path("ca.pem");
  ASSERT_TRUE(ca.WriteCertificatePem(ca_path));
  SetConfigString(kHttpCaFileKey, ca_path, kMemory, std::nullopt);
  test::TestServerCertificate cert = ca.Issue("localhost");
  const std::string file = Make("served.m4a", test::kM4a, 44100, 2,
                                test::Tone(44100, 2, 1500, 1000));
  const std::vector<uint8_t> bytes = test::ReadBytes(file);
  test::TestHttpServer server;
  server.SetHandler(std::bind(&RangeReply, bytes, std::string("audio/mp4"),
                              std::placeholders::_1));
  ASSERT_TRUE(server.Start(&cert));
  for (const char* path : {"/a.m4a", "/a"}) {
    SCOPED_TRACE(path);
    std::string url = server.LocalhostUrl(path);
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    url.replace(0, 5, "HTTPS");
    int32_t code = 0;
    auto decoder = OpenDecoder(url, &code);
    ASSERT_NE(decoder, nullptr);
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(out.ends, 1);
    EXPECT_NEAR(out.pcm.size() / 2.0, 72000, 48000 * 0.06);
    EXPECT_NEAR(test::ZeroCrossingFrequency(out.pcm, 48000, 2), 1000, 10);
  }
  // Without the authority the server is not trusted: nothing opens.
  ResetConfig(kHttpCaFileKey, kMemory);
  int32_t code = 0;
  EXPECT_EQ(OpenDecoder(server.LocalhostUrl("/a.m4a"), &code), nullptr);
  server.Stop();
}

// Ranges past the first 64 KiB break off after a few bytes.
test::TestReply CutReply(const std::vector<uint8_t>& bytes,
                         const test::RecordedRequest& request) {
  test::TestReply reply = RangeReply(bytes, "audio/mpeg", request);
  if (reply.status == 206 && request.Header("Range") != "bytes=0-65535")
    reply.reset_after_bytes = 100;
  return reply;
}

// A stream whose connection breaks mid-body ends or fails; it never hangs.
TEST_F(MusicDecoderTest, HttpStreamCutShort) {
  const std::string file = Make("served.mp3", test::kMp3, 44100, 2,
                                test::Tone(44100, 2, 6000, 1000));
  const std::vector<uint8_t> bytes = test::ReadBytes(file);
  test::TestHttpServer server;
  server.SetHandler(std::bind(&CutReply, bytes, std::placeholders::_1));
  ASSERT_TRUE(server.Start());
  for (const char* path : {"/cut.mp3", "/cut"}) {
    SCOPED_TRACE(path);
    int32_t code = 0;
    auto decoder = OpenDecoder(server.Url(path), &code);
    if (!decoder)
      continue;  // the probe itself may already need the broken ranges
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get());
    decoder->SetCallback(nullptr);
    EXPECT_EQ(out.ends + out.errors, 1);
    EXPECT_LT(out.pcm.size() / 2, 48000u * 6);
  }
  server.Stop();
}

// Files from outside: none may crash or hang the decoder; each either
// fails to open or decodes to an end or an error.
TEST_F(MusicDecoderTest, MalformedFiles) {
  const std::string good = Make("good.mp3", test::kMp3, 44100, 2,
                                test::Tone(44100, 2, 1000, 1000));
  const std::vector<uint8_t> mp3 = test::ReadBytes(good);
  const std::string m4a_path = Make("good.m4a", test::kM4a, 44100, 2,
                                    test::Tone(44100, 2, 1000, 1000));
  const std::vector<uint8_t> m4a = test::ReadBytes(m4a_path);
  std::vector<uint8_t> wav_zero_rate = test::ReadBytes(
      Make("w.wav", test::kWav, 8000, 1, test::Tone(8000, 1, 200, 440)));
  for (int i = 24; i < 28; ++i)
    wav_zero_rate[i] = 0;
  std::vector<uint8_t> wav_many = test::ReadBytes(
      Make("m.wav", test::kWav, 8000, 8, test::Tone(8000, 8, 200, 440)));
  // A header that claims far more data than the file holds.
  std::vector<uint8_t> wav_lying = test::ReadBytes(
      Make("l.wav", test::kWav, 8000, 1, test::Tone(8000, 1, 300, 440)));
  for (int i = 40; i < 44; ++i)
    wav_lying[i] = 0x7f;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {
      {"lying.wav", wav_lying, true},
      {"empty.mp3", {}, false},
      {"text.mp3", {'h', 'e', 'l', 'l', 'o'}, false},
      {"head.m4a", std::vector<uint8_t>(m4a.begin(), m4a.begin() + 40), false},
      {"zero_rate.wav", wav_zero_rate, false},
      {"truncated.mp3",
       std::vector<uint8_t>(mp3.begin(), mp3.begin() + mp3.size() / 3), true},
      {"misnamed.wav", mp3, true},
      {"eight.wav", wav_many, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(test::WriteBytes(path, c.bytes));
    int32_t code = 0;
    auto decoder = OpenDecoder(path, &code);
    EXPECT_EQ(decoder != nullptr, c.opens);
    if (!decoder)
      continue;
    Collector out;
    decoder->SetCallback(&out);
    out.Drain(decoder.get(), 10000);
    decoder->SetCallback(nullptr);
    EXPECT_EQ(out.ends + out.errors, 1);
    EXPECT_EQ(out.channels, out.chunks ? 2 : 0);
  }
}

// Regression: a file that holds no audio opened and ended with no sample
// and no error, so that the player completed with 0 having played nothing.
// It is refused as a file of no known format is, with the code -1 (which
// the player reports as 4), and libavcodec finds no sample in it either.
TEST_F(MusicDecoderTest, FilesWithoutAudioAreRefused) {
  // One frame of FLAC (800 samples) with one byte in ten changed from the
  // frame's sync code on.
  std::vector<uint8_t> flac = test::ReadBytes(
      Make("f.flac", test::kFlac, 8000, 1, test::Tone(8000, 1, 100, 440)));
  size_t frames_at = 42;
  while (frames_at + 1 < flac.size() &&
         !(flac[frames_at] == 0xFF && (flac[frames_at + 1] & 0xFE) == 0xF8))
    ++frames_at;
  ASSERT_LT(frames_at + 1, flac.size());
  for (size_t i = frames_at; i < flac.size(); i += 10)
    flac[i] ^= 0x5A;
  const struct {
    const char* name;
    test::MusicContainer kind;
  } empty_files[] = {{"empty.wav", test::kWav},
                     {"empty.ogg", test::kOggVorbis},
                     {"empty.opus", test::kOggOpus},
                     {"empty.flac", test::kFlac}};
  std::vector<std::string> paths;
  for (const auto& file : empty_files)
    paths.push_back(Make(file.name, file.kind, 48000, 2, {}));
  paths.push_back(Path("changed.flac"));
  ASSERT_TRUE(test::WriteBytes(paths.back(), flac));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(test::ReadBytes(path).empty());
    EXPECT_TRUE(test::DecodeWithLibav(path, 48000, 2).empty());
    int32_t code = 0;
    EXPECT_EQ(nullptr, OpenDecoder(path, &code));
    EXPECT_EQ(-1, code);
  }
}

// A link of a chained Ogg file: its format, how it is encoded and its tone.
struct ChainLink {
  int32_t rate;
  int32_t channels;
  int quality;  // libvorbis's
  double frequency;
  int32_t ms;
  // Opus for this application (its pre-skip), or Vorbis when null.
  const char* opus = nullptr;
  // Noise under the tone, which costs an encoder more bytes.
  bool noisy = false;
  // The rate it decodes at: Opus decodes at 48 kHz whatever its input.
  int32_t decoded_rate() const { return opus ? 48000 : rate; }
};

struct ChainShape {
  const char* name;
  std::vector<ChainLink> links;
};

// Chains whose links differ in every way a later link can: its encoder's
// set-up alone, its rate up or down, its channel count either way, and
// three links of three kinds.
const ChainShape kOggChains[] = {
    {"quality", {{44100, 2, 1, 440, 700}, {44100, 2, 9, 660, 500}}},
    {"rate up", {{44100, 2, 4, 440, 700}, {48000, 2, 4, 660, 500}}},
    {"rate down", {{48000, 2, 4, 440, 700}, {22050, 2, 4, 660, 500}}},
    {"stereo to mono", {{44100, 2, 4, 440, 700}, {44100, 1, 4, 660, 500}}},
    {"mono to stereo", {{44100, 1, 4, 440, 700}, {44100, 2, 4, 660, 500}}},
    {"three kinds",
     {{44100, 2, 2, 440, 600}, {22050, 1, 6, 660, 400}, {48000, 2, 9, 880, 500}}},
    // Pre-skips of 312 and 120, channel counts both ways.
    {"opus two",
     {{48000, 2, 0, 440, 700, "audio"}, {48000, 1, 0, 660, 500, "lowdelay"}}},
    {"opus three",
     {{48000, 1, 0, 440, 500, "lowdelay"},
      {24000, 2, 0, 660, 600, "audio"},
      {16000, 1, 0, 880, 400, "voip"}}},
};

enum ChainSource { kChainFile, kChainHttp, kChainStream };
const char* const kChainSourceNames[] = {"file", "http", "stream"};

// A chain's bytes and, of each link, the file that is that link alone.
struct Chain {
  std::vector<uint8_t> bytes;
  std::vector<std::string> link_paths;
};

// The SNR in dB of |frames| frames of |out| from |start| against |ref|.
double MatchSnr(const std::vector<int16_t>& out,
                const std::vector<int16_t>& ref,
                int32_t channels,
                int64_t start,
                int64_t frames) {
  double signal = 0;
  double noise = 0;
  for (int64_t i = 0; i < frames * channels; ++i) {
    const double r = ref[i];
    const double e = out[start * channels + i] - r;
    signal += r * r;
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-3));
}

// The stretch of |out| (interleaved, |channels|) that best matches |ref|
// near |at| frames: its offset from |at| in frames and its SNR in dB.
// The offset is the one whose first frames match best, and the SNR is of
// all of |ref| there: a tone a frame or more off matches some 30 dB
// worse than where it belongs, so the head finds the same offset the
// whole would, at the cost of one pass over |ref| in place of hundreds.
void BestMatch(const std::vector<int16_t>& out,
               const std::vector<int16_t>& ref,
               int32_t channels,
               int64_t at,
               int64_t* lag,
               double* snr) {
  constexpr int64_t kSearch = 256;
  constexpr int64_t kHead = 4096;
  *lag = 99999;
  *snr = -99;
  const int64_t whole = static_cast<int64_t>(ref.size()) / channels;
  double best = -99;
  for (int64_t d = -kSearch; d <= kSearch; ++d) {
    const int64_t start = at + d;
    // All of |ref| but a frame or two that a time between two frames
    // rounds either way.
    const int64_t frames = std::min<int64_t>(
        whole, static_cast<int64_t>(out.size()) / channels - start);
    if (start < 0 || frames < whole - 2)
      continue;
    const double value =
        MatchSnr(out, ref, channels, start, std::min(frames, kHead));
    if (value > best) {
      best = value;
      *lag = d;
    }
  }
  if (*lag == 99999)
    return;
  const int64_t start = at + *lag;
  *snr = MatchSnr(out, ref, channels, start,
                  std::min<int64_t>(whole, static_cast<int64_t>(out.size()) /
                                               channels - start));
}

// With NUVELA_CHAIN_TABLE naming a file, one line per link measured is
// added to it: "label|link|frames expected at|lag|SNR|output frames|
// frames expected".
void PrintChainRow(const std::string& label, size_t link, int64_t at,
                   int64_t lag, double snr, int64_t frames, int64_t expected) {
  const char* name = getenv("NUVELA_CHAIN_TABLE");
  FILE* file = name ? fopen(name, "a") : nullptr;
  if (!file)
    return;
  fprintf(file, "%s|%zu|%lld|%lld|%.1f|%lld|%lld\n", label.c_str(), link,
          static_cast<long long>(at), static_cast<long long>(lag), snr,
          static_cast<long long>(frames), static_cast<long long>(expected));
  fclose(file);
}

// Serves |bytes| at every path: with ranges and a length, or as a live
// stream does (200, no length, ranges ignored).
test::TestReply ChainReply(const std::vector<uint8_t>& bytes,
                           bool stream,
                           const test::RecordedRequest& request) {
  if (!stream)
    return RangeReply(bytes, "audio/ogg", request);
  test::TestReply reply;
  reply.headers.push_back({"Content-Type", "audio/ogg"});
  constexpr size_t kPiece = 16384;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    reply.stream.push_back(
        {std::string(bytes.begin() + at, bytes.begin() + at + n), 0});
  }
  return reply;
}

// A link's file alone as a peer decodes it, at |rate| and |channels|:
// libvorbisfile (through sox) for Vorbis, whose length and start it keeps
// to the granule positions where libavcodec can be a packet either side;
// libavcodec for Opus.
std::vector<int16_t> PeerDecode(const std::string& path, const ChainLink& link,
                                int32_t rate, int32_t channels) {
  return link.opus ? test::DecodeWithLibav(path, rate, channels)
                   : test::DecodeWithSox(path, rate, channels);
}

class ChainedOggTest : public MusicDecoderTest {
 protected:
  Chain MakeChain(const ChainShape& shape) {
    Chain chain;
    for (size_t i = 0; i < shape.links.size(); ++i) {
      const ChainLink& link = shape.links[i];
      const std::string path = Path("link" + std::to_string(i) + ".ogg");
      std::vector<int16_t> pcm =
          test::Tone(link.rate, link.channels, link.ms, link.frequency);
      uint32_t seed = 12345;
      for (int16_t& sample : pcm) {
        if (link.noisy) {
          seed = seed * 1664525u + 1013904223u;
          sample = static_cast<int16_t>(sample + static_cast<int>(seed >> 18) - 8192);
        }
      }
      if (link.opus) {
        EXPECT_TRUE(test::WriteOggOpusFor(path, link.rate, link.channels, pcm,
                                          link.opus));
      } else {
        EXPECT_TRUE(test::WriteOggVorbisAtQuality(
            path, link.rate, link.channels, pcm, link.quality));
      }
      const std::vector<uint8_t> bytes = test::ReadBytes(path);
      chain.bytes.insert(chain.bytes.end(), bytes.begin(), bytes.end());
      chain.link_paths.push_back(path);
    }
    return chain;
  }

  // The chain's URL from |source|, served by |server| (started here).
  std::string Serve(const Chain& chain, ChainSource source,
                    test::TestHttpServer* server) {
    if (source == kChainFile) {
      const std::string path = Path("chain.ogg");
      EXPECT_TRUE(test::WriteBytes(path, chain.bytes));
      return path;
    }
    server->SetHandler(std::bind(&ChainReply, chain.bytes,
                                 source == kChainStream,
                                 std::placeholders::_1));
    EXPECT_TRUE(server->Start());
    return server->Url("/chain.ogg");
  }
};

// Regression: a later link was decoded with the first link's set-up
// headers: at another quality, rate or channel count it came out as noise
// at full scale, or at the first link's speed, from files, over HTTP and
// from streams, and the play ended with success. Each link is decoded
// with its own headers: at the output format of each link in turn, that
// link matches its own file decoded alone by a peer decoder, where the
// links' lengths before it put it, and the chain ends where their lengths
// end. Chained Ogg Opus (whose later links began distorted, with the
// earlier link's decoder state, and lasted only their last link) too.
TEST_F(ChainedOggTest, EveryLinkIsHeardAsEncodedFromEverySource) {
  for (const ChainShape& shape : kOggChains) {
    const Chain chain = MakeChain(shape);
    std::vector<int64_t> link_frames;
    int64_t total_ms = 0;
    for (size_t i = 0; i < shape.links.size(); ++i) {
      // Each link's length as libvorbisfile, or libavcodec for Opus, reads
      // that link alone.
      const ChainLink& link = shape.links[i];
      if (link.opus) {
        link_frames.push_back(
            static_cast<int64_t>(
                test::DecodeWithLibav(chain.link_paths[i], 48000, 1).size()));
      } else {
        const std::vector<int64_t> frames =
            test::VorbisfileLinkFrames(chain.link_paths[i]);
        ASSERT_EQ(1u, frames.size());
        link_frames.push_back(frames[0]);
      }
      EXPECT_EQ(link.ms * link.decoded_rate() / 1000, link_frames.back());
      total_ms += link.ms;
    }
    for (ChainSource source : {kChainFile, kChainHttp, kChainStream}) {
      const std::string label =
          std::string(shape.name) + " " + kChainSourceNames[source];
      SCOPED_TRACE(label);
      test::TestHttpServer server;
      const std::string url = Serve(chain, source, &server);
      for (size_t k = 0; k < shape.links.size(); ++k) {
        SCOPED_TRACE(k);
        const int32_t rate = shape.links[k].decoded_rate();
        const int32_t channels = shape.links[k].channels;
        int32_t code = 0;
        auto decoder = OpenDecoder(url, &code);
        ASSERT_NE(decoder, nullptr);
        if (source != kChainStream) {
          EXPECT_NEAR(total_ms, decoder->GetDuration(), 1);
        }
        Collector out;
        out.DecodeFrom(decoder.get(), rate, channels);
        EXPECT_EQ(0, out.errors) << out.message;
        EXPECT_EQ(1, out.ends);
        // Where this link starts and the chain ends, at this link's rate.
        int64_t at = 0;
        int64_t expected = 0;
        for (size_t j = 0; j < shape.links.size(); ++j) {
          const int64_t frames =
              link_frames[j] * rate / shape.links[j].decoded_rate();
          if (j < k)
            at += frames;
          expected += frames;
        }
        const std::vector<int16_t> ref =
            PeerDecode(chain.link_paths[k], shape.links[k], rate, channels);
        ASSERT_EQ(link_frames[k] * channels, static_cast<int64_t>(ref.size()));
        int64_t lag = 0;
        double snr = 0;
        BestMatch(out.pcm, ref, channels, at, &lag, &snr);
        const int64_t frames = static_cast<int64_t>(out.pcm.size()) / channels;
        PrintChainRow(label, k, at, lag, snr, frames, expected);
        // libavcodec and libvorbis round a sample apart by at most one.
        EXPECT_GT(snr, 60);
        // Links converted before this one may be a resampler's delay off.
        EXPECT_LE(std::abs(lag), 32);
        EXPECT_NEAR(expected, frames, 32 * shape.links.size());
      }
      server.Stop();
    }
  }
}

// A seek lands in the link that holds its time and plays from there: half
// way into each later link, from a file and over HTTP (a live stream is
// played from where it is).
TEST_F(ChainedOggTest, SeeksLandInTheLinkHoldingTheTime) {
  for (const ChainShape& shape : kOggChains) {
    const Chain chain = MakeChain(shape);
    for (ChainSource source : {kChainFile, kChainHttp}) {
      const std::string label =
          std::string(shape.name) + " " + kChainSourceNames[source];
      SCOPED_TRACE(label);
      test::TestHttpServer server;
      const std::string url = Serve(chain, source, &server);
      int64_t link_start_ms = 0;
      for (size_t k = 0; k < shape.links.size(); ++k) {
        const int32_t rate = shape.links[k].decoded_rate();
        const int32_t channels = shape.links[k].channels;
        const int64_t into_ms = shape.links[k].ms / 2;
        if (k > 0) {
          SCOPED_TRACE(k);
          int32_t code = 0;
          auto decoder = OpenDecoder(url, &code);
          ASSERT_NE(decoder, nullptr);
          Collector out;
          out.DecodeFrom(decoder.get(), rate, channels, link_start_ms + into_ms);
          EXPECT_EQ(0, out.errors) << out.message;
          EXPECT_EQ(1, out.ends);
          std::vector<int16_t> ref =
              PeerDecode(chain.link_paths[k], shape.links[k], rate, channels);
          // The frame nearest the time.
          const int64_t skip = (into_ms * rate + 500) / 1000;
          ASSERT_GT(static_cast<int64_t>(ref.size()), skip * channels);
          ref.erase(ref.begin(), ref.begin() + skip * channels);
          // What follows the seek in this link, as its own file holds it.
          int64_t lag = 0;
          double snr = 0;
          BestMatch(out.pcm, ref, channels, 0, &lag, &snr);
          PrintChainRow(label + " seek " + std::to_string(link_start_ms + into_ms),
                        k, 0, lag, snr,
                        static_cast<int64_t>(out.pcm.size()) / channels,
                        static_cast<int64_t>(ref.size()) / channels);
          EXPECT_GT(snr, 60);
          EXPECT_LE(std::abs(lag), 1);
        }
        link_start_ms += shape.links[k].ms;
      }
      server.Stop();
    }
  }
}

// A later link that cannot be read (its headers cut off, or a page of its
// headers or of its audio corrupt) ends the play in an error, from a file
// and from a stream: never noise, never success. What came before the
// error is the chain as encoded, each link as a peer decodes it alone.
TEST_F(ChainedOggTest, AnUnreadableLaterLinkEndsInAnError) {
  // A second link of several pages.
  const ChainShape shape = {
      "long second", {{44100, 2, 1, 440, 500}, {44100, 2, 9, 660, 3000}}};
  const Chain chain = MakeChain(shape);
  const size_t first_size = test::ReadBytes(chain.link_paths[0]).size();
  const std::vector<uint8_t> second = test::ReadBytes(chain.link_paths[1]);
  // Where the second link's audio starts: its third page (the first holds
  // the identification header, the second the comment and set-up).
  size_t audio_at = 0;
  for (size_t i = 0, pages = 0; i + 4 < second.size(); ++i) {
    if (memcmp(second.data() + i, "OggS", 4) == 0 && ++pages == 3) {
      audio_at = i;
      break;
    }
  }
  ASSERT_GT(audio_at, 0u);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Cut inside the second link's set-up header.
  cases.push_back({"headers cut", std::vector<uint8_t>(
                                      chain.bytes.begin(),
                                      chain.bytes.begin() + first_size +
                                          audio_at / 2)});
  // A byte of the set-up header changed.
  cases.push_back({"headers corrupt", chain.bytes});
  cases.back().bytes[first_size + audio_at - 40] ^= 0x55;
  // A byte amid the audio changed.
  cases.push_back({"audio corrupt", chain.bytes});
  cases.back().bytes[first_size + (audio_at + second.size()) / 2] ^= 0x55;
  std::vector<int16_t> ref =
      PeerDecode(chain.link_paths[0], shape.links[0], 44100, 2);
  const std::vector<int16_t> ref_second =
      PeerDecode(chain.link_paths[1], shape.links[1], 44100, 2);
  ref.insert(ref.end(), ref_second.begin(), ref_second.end());
  for (const Case& c : cases) {
    for (ChainSource source : {kChainFile, kChainStream}) {
      SCOPED_TRACE(std::string(c.name) + " " + kChainSourceNames[source]);
      Chain bad;
      bad.bytes = c.bytes;
      test::TestHttpServer server;
      const std::string url = Serve(bad, source, &server);
      int32_t code = 0;
      auto decoder = OpenDecoder(url, &code);
      if (!decoder)
        continue;  // refused up front: an error too
      Collector out;
      out.DecodeFrom(decoder.get(), 44100, 2);
      EXPECT_EQ(0, out.ends);
      EXPECT_EQ(1, out.errors);
      EXPECT_LT(out.pcm.size(), ref.size());
      const size_t n = std::min(out.pcm.size(), ref.size());
      if (n > 0) {
        int64_t lag = 0;
        double snr = 0;
        BestMatch(std::vector<int16_t>(out.pcm.begin(), out.pcm.begin() + n),
                  std::vector<int16_t>(ref.begin(), ref.begin() + n), 2, 0,
                  &lag, &snr);
        EXPECT_GT(snr, 60);
      }
      server.Stop();
    }
  }
}

// The Ogg page checksum (polynomial 0x04c11db7, no reflection), written
// here from the format's definition.
uint32_t OggPageCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// The pages of |bytes|: where each begins and its length.
std::vector<std::pair<size_t, size_t>> OggPages(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<size_t, size_t>> pages;
  size_t at = 0;
  while (at + 27 <= bytes.size() && memcmp(bytes.data() + at, "OggS", 4) == 0) {
    const size_t segments = bytes[at + 26];
    size_t n = 27 + segments;
    for (size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i)
      n += bytes[at + 27 + i];
    pages.push_back({at, n});
    at += n;
  }
  return pages;
}

// Sets the checksum of the page at |at| of |n| bytes.
void SealOggPage(std::vector<uint8_t>* bytes, size_t at, size_t n) {
  memset(bytes->data() + at + 22, 0, 4);
  const uint32_t crc = OggPageCrc(bytes->data() + at, n);
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Gives every page of |bytes| the serial number |serial|.
void SetOggSerial(std::vector<uint8_t>* bytes, uint32_t serial) {
  for (const auto& [at, n] : OggPages(*bytes)) {
    for (int i = 0; i < 4; ++i)
      (*bytes)[at + 14 + i] = static_cast<uint8_t>(serial >> (8 * i));
    SealOggPage(bytes, at, n);
  }
}

// A chain of links in an order: |order| names which link file comes
// where; |one_serial| gives them all the first one's serial number.
struct ChainOrder {
  const char* name;
  std::vector<ChainLink> links;
  std::vector<int> order;
  bool one_serial = false;
};

// Long enough links that a chain lies far above the HTTP source's block
// (64 KiB), and short ones below it; orders where the last page is the
// first page's stream though links lie between, and serials shared.
const ChainOrder kChainOrders[] = {
    {"distinct below a block", {{44100, 2, 4, 440, 400}, {44100, 2, 9, 660, 300}}, {0, 1}},
    {"distinct near a block",
     {{44100, 2, 6, 440, 1500, nullptr, true}, {44100, 2, 9, 660, 800}},
     {0, 1}},
    {"distinct far above a block",
     {{44100, 2, 9, 440, 6000, nullptr, true},
      {44100, 2, 9, 660, 4000, nullptr, true},
      {44100, 2, 2, 880, 3000, nullptr, true}},
     {0, 1, 2}},
    {"first and last alike", {{44100, 2, 4, 440, 2500}, {44100, 2, 9, 660, 2500}}, {0, 1, 0}},
    {"one file twice", {{44100, 2, 6, 440, 3000}}, {0, 0}},
    {"a serial shared", {{44100, 2, 4, 440, 2500}, {44100, 2, 9, 660, 2500}}, {0, 1}, true},
    {"vorbis then opus", {{44100, 2, 4, 440, 2500}, {48000, 2, 0, 660, 2500, "audio"}}, {0, 1}},
    {"opus then vorbis", {{48000, 1, 0, 440, 2500, "voip"}, {22050, 2, 4, 660, 2500}}, {0, 1}},
    {"opus a-b-a",
     {{48000, 2, 0, 440, 2500, "audio"}, {48000, 1, 0, 660, 1500, "lowdelay"}},
     {0, 1, 0}},
};

class ChainOrderTest : public ChainedOggTest {
 protected:
  // The chain of |order|: its bytes, and each place's link file.
  Chain MakeOrdered(const ChainOrder& order) {
    const Chain files = MakeChain({order.name, order.links});
    Chain chain;
    uint32_t serial = 0;
    for (size_t i = 0; i < order.order.size(); ++i) {
      const std::string& path = files.link_paths[order.order[i]];
      std::vector<uint8_t> bytes = test::ReadBytes(path);
      if (order.one_serial) {
        if (i == 0)
          serial = bytes[14] | bytes[15] << 8 | bytes[16] << 16 |
                   static_cast<uint32_t>(bytes[17]) << 24;
        SetOggSerial(&bytes, serial);
      }
      chain.bytes.insert(chain.bytes.end(), bytes.begin(), bytes.end());
      chain.link_paths.push_back(path);
    }
    return chain;
  }
};

// One case per order, so that shards share them out.
class ChainOrderCaseTest : public ChainOrderTest,
                           public testing::WithParamInterface<ChainOrder> {};

// Regression: whether a file was chained was decided from one read of its
// last 64 KiB, which the HTTP source answers short past a block, and from
// whether its last page was its first page's stream: a chain over HTTP,
// or one whose first and last links share a serial number (a file twice
// over, intro-song-intro, two encoder runs of one serial), played its
// later links as noise at full scale with success, or a link late and
// long; a chain of Vorbis and Opus did not open, or lost its later link.
// Links begin where pages begin a stream: from a file, over HTTP with
// ranges (chains below, near and far above the source's block) and as a
// live stream (cut into pieces of 1 byte to 16 KiB), every link is heard
// as its own file decodes alone, where the links before it put it, the
// duration is the links' sum, and a seek into each link and back lands.
TEST_P(ChainOrderCaseTest, LinksAreFoundFromTheirPagesFromEverySource) {
  {
    const ChainOrder& order = GetParam();
    const Chain chain = MakeOrdered(order);
    // Each link file as the peer decodes it at a format, decoded once
    // however many places, sources and seeks ask for it.
    std::map<std::tuple<std::string, int32_t, int32_t>, std::vector<int16_t>> peer;
    auto peer_decode = [&](size_t j, const ChainLink& link, int32_t rate,
                           int32_t channels) -> const std::vector<int16_t>& {
      const auto key = std::make_tuple(chain.link_paths[j], rate, channels);
      auto found = peer.find(key);
      if (found == peer.end())
        found = peer.emplace(key, PeerDecode(chain.link_paths[j], link, rate,
                                             channels)).first;
      return found->second;
    };
    std::vector<ChainLink> links;
    std::vector<int64_t> link_frames;
    int64_t total_ms = 0;
    for (size_t i = 0; i < order.order.size(); ++i) {
      const ChainLink& link = order.links[order.order[i]];
      links.push_back(link);
      link_frames.push_back(static_cast<int64_t>(
          peer_decode(i, link, link.decoded_rate(), 1).size()));
      total_ms += link.ms;
    }
    for (const std::pair<int, size_t>& reach :
         {std::pair<int, size_t>{kChainFile, 0}, {kChainHttp, 0},
          {kChainStream, 1000}, {kChainStream, 16384}}) {
      const int source = reach.first;
      const size_t piece = reach.second;
      const std::string label = std::string(order.name) + " " +
                                kChainSourceNames[source] + " " +
                                std::to_string(piece) + " B of " +
                                std::to_string(chain.bytes.size());
      SCOPED_TRACE(label);
      test::TestHttpServer server;
      std::string url;
      if (source == kChainStream) {
        const std::vector<uint8_t> bytes = chain.bytes;
        server.SetHandler([=](const test::RecordedRequest&) {
          test::TestReply reply;
          reply.headers.push_back({"Content-Type", "audio/ogg"});
          for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            reply.stream.push_back(
                {std::string(bytes.begin() + at, bytes.begin() + at + n), 0});
          }
          return reply;
        });
        ASSERT_TRUE(server.Start());
        url = server.Url("/chain.ogg");
      } else {
        url = Serve(chain, static_cast<ChainSource>(source), &server);
      }
      // One pass at each link's format measures every link of that format.
      for (size_t k = 0; k < links.size(); ++k) {
        const int32_t rate = links[k].decoded_rate();
        const int32_t channels = links[k].channels;
        bool measured = false;
        for (size_t j = 0; j < k; ++j)
          measured |= links[j].decoded_rate() == rate && links[j].channels == channels;
        if (measured)
          continue;
        int32_t code = 0;
        auto decoder = OpenDecoder(url, &code);
        ASSERT_NE(decoder, nullptr);
        if (source != kChainStream) {
          EXPECT_NEAR(total_ms, decoder->GetDuration(), 1);
        }
        Collector out;
        out.DecodeFrom(decoder.get(), rate, channels);
        EXPECT_EQ(0, out.errors) << out.message;
        EXPECT_EQ(1, out.ends);
        int64_t at = 0;
        int64_t expected = 0;
        for (size_t j = 0; j < links.size(); ++j)
          expected += link_frames[j] * rate / links[j].decoded_rate();
        const int64_t frames = static_cast<int64_t>(out.pcm.size()) / channels;
        EXPECT_NEAR(expected, frames, 32 * links.size());
        for (size_t j = 0; j < links.size(); ++j) {
          if (links[j].decoded_rate() == rate && links[j].channels == channels) {
            SCOPED_TRACE(j);
            const std::vector<int16_t>& ref =
                peer_decode(j, links[j], rate, channels);
            int64_t lag = 0;
            double snr = 0;
            BestMatch(out.pcm, ref, channels, at, &lag, &snr);
            PrintChainRow(label, j, at, lag, snr, frames, expected);
            EXPECT_GT(snr, 60);
            EXPECT_LE(std::abs(lag), 32);
          }
          at += link_frames[j] * rate / links[j].decoded_rate();
        }
      }
      if (source == kChainStream) {
        server.Stop();
        continue;  // a live stream plays from where it is
      }
      // A seek half-way into each link, then back into the first, on one
      // decoder while the links' format stays.
      std::unique_ptr<MusicResourceDecoder> decoder;
      int32_t decoder_rate = 0;
      int32_t decoder_channels = 0;
      int64_t link_start_ms = 0;
      std::vector<size_t> seeks;
      for (size_t k = 0; k < links.size(); ++k)
        seeks.push_back(k);
      seeks.push_back(0);
      std::vector<int64_t> starts_ms;
      for (size_t k = 0; k < links.size(); ++k) {
        starts_ms.push_back(link_start_ms);
        link_start_ms += links[k].ms;
      }
      for (size_t k : seeks) {
        SCOPED_TRACE("seek into " + std::to_string(k));
        const int32_t rate = links[k].decoded_rate();
        const int32_t channels = links[k].channels;
        const int64_t into_ms = links[k].ms / 2;
        if (!decoder || rate != decoder_rate || channels != decoder_channels) {
          int32_t code = 0;
          decoder = OpenDecoder(url, &code);
          ASSERT_NE(decoder, nullptr);
          decoder->SetOutputFormat(rate, channels);
          decoder_rate = rate;
          decoder_channels = channels;
        }
        Collector out;
        decoder->SetCallback(&out);
        EXPECT_TRUE(decoder->Seek(starts_ms[k] + into_ms));
        out.Drain(decoder.get());
        decoder->SetCallback(nullptr);
        EXPECT_EQ(0, out.errors) << out.message;
        std::vector<int16_t> ref = peer_decode(k, links[k], rate, channels);
        const int64_t skip = (into_ms * rate + 500) / 1000;
        ASSERT_GT(static_cast<int64_t>(ref.size()), skip * channels);
        ref.erase(ref.begin(), ref.begin() + skip * channels);
        int64_t lag = 0;
        double snr = 0;
        BestMatch(out.pcm, ref, channels, 0, &lag, &snr);
        PrintChainRow(label + " seek", k, 0, lag, snr,
                      static_cast<int64_t>(out.pcm.size()) / channels,
                      static_cast<int64_t>(ref.size()) / channels);
        EXPECT_GT(snr, 60);
        EXPECT_LE(std::abs(lag), 1);
      }
      server.Stop();
    }
  }
}

std::string ChainOrderName(const testing::TestParamInfo<ChainOrder>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Orders,
                         ChainOrderCaseTest,
                         testing::ValuesIn(kChainOrders),
                         ChainOrderName);

// A later link's damage, made to its bytes: where, and how.
struct LinkDamage {
  const char* name;
  // Changes the second link's bytes (|pages|: where its pages lie).
  std::function<void(std::vector<uint8_t>*,
                     const std::vector<std::pair<size_t, size_t>>&)> apply;
};

// Regression: a chain cut short, or with a later link's header damaged,
// was refused whole, where its links before the damage play; a link that
// could not be decoded was dropped with success. The links before the
// damage are heard as encoded, then the play ends in an error, never in
// noise or success, from a file, over HTTP and from a stream.
TEST_F(ChainOrderTest, LinksBeforeTheDamageAreHeardThenAnError) {
  const LinkDamage kDamages[] = {
      {"headers cut",
       [](std::vector<uint8_t>* b, const auto& pages) {
         b->resize(pages[1].first + pages[1].second / 2);
       }},
      {"rate 0",
       [](std::vector<uint8_t>* b, const auto& pages) {
         memset(b->data() + pages[0].first + 28 + 12, 0, 4);
         SealOggPage(b, pages[0].first, pages[0].second);
       }},
      {"channels 0",
       [](std::vector<uint8_t>* b, const auto& pages) {
         (*b)[pages[0].first + 28 + 11] = 0;
         SealOggPage(b, pages[0].first, pages[0].second);
       }},
      {"bad block size",
       [](std::vector<uint8_t>* b, const auto& pages) {
         (*b)[pages[0].first + 28 + 28] = 0x33;  // 8 and 8: below the least
         SealOggPage(b, pages[0].first, pages[0].second);
       }},
      {"broken set-up",
       [](std::vector<uint8_t>* b, const auto& pages) {
         const size_t end = pages[1].first + pages[1].second;
         for (size_t i = end - 200; i < end - 10; ++i)
           (*b)[i] = 0xff;
         SealOggPage(b, pages[1].first, pages[1].second);
       }},
      {"header page dropped",
       [](std::vector<uint8_t>* b, const auto& pages) {
         b->erase(b->begin() + pages[1].first,
                  b->begin() + pages[1].first + pages[1].second);
       }},
      {"its first page dropped",
       [](std::vector<uint8_t>* b, const auto& pages) {
         b->erase(b->begin(), b->begin() + pages[0].second);
       }},
      {"cut mid-audio",
       [](std::vector<uint8_t>* b, const auto& pages) {
         b->resize(pages[pages.size() / 2].first + pages[pages.size() / 2].second / 2);
       }},
  };
  const ChainShape shape = {
      "damaged", {{44100, 2, 4, 440, 3000}, {44100, 2, 9, 660, 3000}}};
  const Chain files = MakeChain(shape);
  const std::vector<int16_t> ref =
      PeerDecode(files.link_paths[0], shape.links[0], 44100, 2);
  for (const LinkDamage& damage : kDamages) {
    std::vector<uint8_t> second = test::ReadBytes(files.link_paths[1]);
    damage.apply(&second, OggPages(second));
    Chain chain;
    chain.bytes = test::ReadBytes(files.link_paths[0]);
    chain.bytes.insert(chain.bytes.end(), second.begin(), second.end());
    for (ChainSource source : {kChainFile, kChainHttp, kChainStream}) {
      SCOPED_TRACE(std::string(damage.name) + " " + kChainSourceNames[source]);
      test::TestHttpServer server;
      const std::string url = Serve(chain, source, &server);
      int32_t code = 0;
      auto decoder = OpenDecoder(url, &code);
      ASSERT_NE(decoder, nullptr) << "the whole file refused";
      if (source != kChainStream) {
        EXPECT_NEAR(shape.links[0].ms, decoder->GetDuration(), 1);
      }
      Collector out;
      out.DecodeFrom(decoder.get(), 44100, 2);
      EXPECT_EQ(0, out.ends);
      EXPECT_EQ(1, out.errors);
      // The first link whole, and nothing after it.
      EXPECT_EQ(ref.size(), out.pcm.size());
      int64_t lag = 0;
      double snr = 0;
      BestMatch(out.pcm, ref, 2, 0, &lag, &snr);
      PrintChainRow(std::string("damaged ") + damage.name + " " +
                        kChainSourceNames[source],
                    0, 0, lag, snr, static_cast<int64_t>(out.pcm.size()) / 2,
                    static_cast<int64_t>(ref.size()) / 2);
      EXPECT_GT(snr, 60);
      EXPECT_EQ(0, lag);
      server.Stop();
    }
  }
}


// An Ogg page of |serial| holding |packet| whole (|flags|: 2 begins the
// stream, 4 ends it).
std::vector<uint8_t> OggPageOf(uint32_t serial, uint32_t sequence, uint8_t flags,
                               int64_t granule, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
  for (int i = 0; i < 8; ++i)
    page.push_back(static_cast<uint8_t>(static_cast<uint64_t>(granule) >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    page.push_back(static_cast<uint8_t>(serial >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    page.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
  page.insert(page.end(), {0, 0, 0, 0});
  std::vector<uint8_t> lacing;
  size_t n = packet.size();
  for (; n >= 255; n -= 255)
    lacing.push_back(255);
  lacing.push_back(static_cast<uint8_t>(n));
  page.push_back(static_cast<uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  SealOggPage(&page, 0, page.size());
  return page;
}

// One link of |audio|'s pages multiplexed with |beside|'s (another Vorbis
// stream, given a serial of its own) and an Ogg Skeleton stream whose
// header page comes first, as the Skeleton's rules put it: the first
// page of each stream, then their other pages by turns.
std::vector<uint8_t> MultiplexedLink(const std::vector<uint8_t>& audio,
                                     std::vector<uint8_t> beside) {
  const uint32_t serial = audio[14] | audio[15] << 8 | audio[16] << 16 |
                          static_cast<uint32_t>(audio[17]) << 24;
  SetOggSerial(&beside, serial + 1);
  // fishead: version 3.0, presentation and base times 0/1000, no UTC.
  std::vector<uint8_t> fishead = {'f', 'i', 's', 'h', 'e', 'a', 'd', 0, 3, 0, 0, 0};
  fishead.resize(64, 0);
  fishead[20] = fishead[36] = 0xe8;
  fishead[21] = fishead[37] = 0x03;
  const auto a = OggPages(audio);
  const auto b = OggPages(beside);
  auto page = [](const std::vector<uint8_t>& bytes, std::pair<size_t, size_t> p) {
    return std::vector<uint8_t>(bytes.begin() + p.first,
                                bytes.begin() + p.first + p.second);
  };
  std::vector<uint8_t> out = OggPageOf(serial + 2, 0, 2, 0, fishead);
  for (const auto& first : {page(audio, a[0]), page(beside, b[0])})
    out.insert(out.end(), first.begin(), first.end());
  for (size_t i = 1; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) {
      const std::vector<uint8_t> p = page(audio, a[i]);
      out.insert(out.end(), p.begin(), p.end());
    }
    if (i == 1) {
      // The Skeleton ends before the streams' data.
      const std::vector<uint8_t> end = OggPageOf(serial + 2, 1, 4, 0, {});
      out.insert(out.end(), end.begin(), end.end());
    }
    if (i < b.size()) {
      const std::vector<uint8_t> p = page(beside, b[i]);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

// The SNR in dB of |ref| (stereo) at the level that fits it best against
// |out| from frame |at|, that level within 2 dB of the reference's.
double FittedSnr(const std::vector<int16_t>& out, const std::vector<int16_t>& ref,
                 int64_t at) {
  const size_t n = std::min(ref.size(), out.size() - std::min<size_t>(out.size(), 2 * at));
  double cross = 0, power = 0;
  for (size_t i = 0; i < n; ++i) {
    cross += static_cast<double>(out[2 * at + i]) * ref[i];
    power += static_cast<double>(ref[i]) * ref[i];
  }
  const double gain = power > 0 ? cross / power : 0;
  if (gain < 0.79 || gain > 1.26)
    return -99;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double fit = gain * ref[i];
    signal += fit * fit;
    noise += (out[2 * at + i] - fit) * (out[2 * at + i] - fit);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-3));
}

// Ends the Opus link |bytes| with its last packet begun on one page and
// continued on the next, which ends the link; false when that packet is
// too short to be cut (below 256 bytes) or its frames' count is not told
// by its first byte alone.
bool ContinueLastPacket(std::vector<uint8_t>* bytes) {
  const auto pages = OggPages(*bytes);
  if (pages.size() < 3)
    return false;
  const auto [at, n] = pages.back();
  const uint8_t* page = bytes->data() + at;
  int64_t granule = 0;
  int64_t before = 0;
  for (int i = 7; i >= 0; --i) {
    granule = granule << 8 | page[6 + i];
    before = before << 8 | (*bytes)[pages[pages.size() - 2].first + 6 + i];
  }
  const size_t segments = page[26];
  std::vector<size_t> packets;
  size_t size = 0;
  for (size_t i = 0; i < segments; ++i) {
    size += page[27 + i];
    if (page[27 + i] < 255) {
      packets.push_back(size);
      size = 0;
    }
  }
  if (packets.empty() || packets.back() < 256)
    return false;
  const uint8_t* body = page + 27 + segments;
  // Where each complete packet before the last ends: 48 kHz frames of one
  // frame's packets (code 0), by the table of contents.
  int64_t end = before;
  size_t offset = 0;
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    const uint8_t toc = body[offset];
    if ((toc & 3) != 0)
      return false;
    const int config = toc >> 3;
    static const int kSilk[4] = {480, 960, 1920, 2880};
    static const int kCelt[4] = {120, 240, 480, 960};
    end += config < 12   ? kSilk[config & 3]
           : config < 16 ? ((config & 1) ? 960 : 480)
                         : kCelt[config & 3];
    offset += packets[i];
  }
  auto header = [&](uint8_t flags, int64_t position, uint32_t sequence) {
    std::vector<uint8_t> h(page, page + 26);
    h[5] = flags;
    for (int i = 0; i < 8; ++i)
      h[6 + i] = static_cast<uint8_t>(static_cast<uint64_t>(position) >> (8 * i));
    for (int i = 0; i < 4; ++i)
      h[18 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    return h;
  };
  const uint32_t sequence = page[18] | page[19] << 8 | page[20] << 16 |
                            static_cast<uint32_t>(page[21]) << 24;
  // The first page: the packets before the last whole, the last's first
  // 255 bytes; no packet it ends but those.
  std::vector<uint8_t> first =
      header(page[5] & ~4, packets.size() > 1 ? end : -1, sequence);
  std::vector<uint8_t> lacing;
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    size_t k = packets[i];
    for (; k >= 255; k -= 255)
      lacing.push_back(255);
    lacing.push_back(static_cast<uint8_t>(k));
  }
  lacing.push_back(255);
  first.push_back(static_cast<uint8_t>(lacing.size()));
  first.insert(first.end(), lacing.begin(), lacing.end());
  first.insert(first.end(), body, body + offset + 255);
  // The second: the rest of it, continued, ending the stream.
  std::vector<uint8_t> second = header(1 | (page[5] & 4), granule, sequence + 1);
  lacing.clear();
  size_t k = packets.back() - 255;
  for (; k >= 255; k -= 255)
    lacing.push_back(255);
  lacing.push_back(static_cast<uint8_t>(k));
  second.push_back(static_cast<uint8_t>(lacing.size()));
  second.insert(second.end(), lacing.begin(), lacing.end());
  second.insert(second.end(), body + offset + 255, body + offset + packets.back());
  SealOggPage(&first, 0, first.size());
  SealOggPage(&second, 0, second.size());
  bytes->resize(at);
  bytes->insert(bytes->end(), first.begin(), first.end());
  bytes->insert(bytes->end(), second.begin(), second.end());
  return true;
}

// How a chain reaches the decoder.
enum ChainRoute {
  kRouteFile,
  // 200 with the whole body and its length, whatever was asked.
  kRouteRangesIgnored,
  // 302 to a server that honours ranges.
  kRouteRedirected,
  // A URL without a suffix, from a server that honours ranges, and from
  // one that ignores them.
  kRouteSuffixless,
  kRouteSuffixlessRangesIgnored,
  // A live stream (no length, ranges ignored) in writes of 1 to 7 bytes,
  // at a URL with a suffix and without.
  kRouteStreamInCrumbs,
  kRouteSuffixlessStreamInCrumbs,
  // Ranges honoured, each reply's body in writes of 1 to 7 bytes.
  kRouteRangesInCrumbs,
};
const char* const kChainRouteNames[] = {
    "file", "ranges ignored", "redirected", "suffixless",
    "suffixless, ranges ignored", "stream in crumbs",
    "suffixless stream in crumbs", "ranges in crumbs"};

// A chain, by place: each place's link and its file (played), the bytes
// a place adds when it is multiplexed with another stream and a
// Skeleton.
struct ChainVariant {
  const char* name;
  std::vector<ChainLink> links;
  std::vector<int> order;
  bool one_serial = false;
  // The place whose link carries a second Vorbis stream (the link after
  // it in |links|, not played) and a Skeleton; -1 none.
  int multiplexed = -1;
  std::vector<ChainRoute> routes;
  // The place whose Opus link ends in a packet continued across its last
  // two pages; -1 none.
  int continued = -1;
};

// Regression: a link whose first page was an Ogg Skeleton's (as its rules
// put it) was left to libavformat when first, which played the second
// audio stream beside it and lost the links after; when later, the
// Skeleton's next page ended the play in an error after the links before.
// Chains by the routes the tests above do not take, and links of shapes
// they do not hold: a server that ignores ranges, a redirect, a URL
// without a suffix (read through the resource loader) from a server that
// honours ranges, one that ignores them and a stream, streams and ranged
// replies whose every read is a few bytes; a link at 8 kHz and one at
// 96 kHz, a link of a single audio page, a link beside a second audio
// stream and a Skeleton (first or later in the chain), an Opus link of 6
// channels whose last packet is continued across its last two pages.
// Every link is heard as its own file decodes alone (the stream beside it
// never), the duration is the links' sum, and a seek into each link lands.
TEST_F(ChainOrderTest, ChainsByEveryRouteAndOfEveryLinkShapeAreHeard) {
  const std::vector<ChainRoute> kNetwork = {
      kRouteRangesIgnored, kRouteRedirected, kRouteSuffixless,
      kRouteSuffixlessRangesIgnored, kRouteStreamInCrumbs,
      kRouteSuffixlessStreamInCrumbs, kRouteRangesInCrumbs};
  const ChainVariant kVariants[] = {
      {"vorbis a-b-a one serial",
       {{44100, 2, 4, 440, 1200}, {44100, 2, 9, 660, 800}}, {0, 1, 0}, true, -1,
       kNetwork},
      {"vorbis then opus",
       {{44100, 2, 4, 440, 1200}, {48000, 2, 0, 660, 800, "audio"}}, {0, 1}, false,
       -1, {kRouteRangesIgnored, kRouteSuffixless}},
      {"8 and 96 kHz",
       {{8000, 2, 4, 440, 700}, {96000, 2, 4, 660, 500}, {44100, 2, 4, 880, 400}},
       {0, 1, 2}, false, -1, {kRouteFile, kRouteRangesIgnored}},
      {"a link of one page",
       {{44100, 2, 4, 440, 700}, {44100, 2, 4, 660, 30}, {44100, 2, 4, 880, 500}},
       {0, 1, 2}, false, -1, {kRouteFile, kRouteStreamInCrumbs}},
      {"skeleton and a second stream first",
       {{44100, 2, 4, 440, 900}, {44100, 2, 4, 220, 900}, {44100, 2, 4, 880, 500}},
       {0, 2}, false, 0, {kRouteFile, kRouteStreamInCrumbs}},
      {"skeleton and a second stream later",
       {{44100, 2, 4, 440, 500}, {44100, 2, 4, 660, 900}, {44100, 2, 4, 220, 900}},
       {0, 1}, false, 1, {kRouteFile, kRouteStreamInCrumbs}},
      {"opus of 6 channels, its last packet continued",
       {{48000, 2, 0, 440, 700, "audio"}, {48000, 6, 0, 660, 700, "audio"},
        {44100, 2, 4, 880, 500}},
       {0, 1, 2}, false, -1, {kRouteFile, kRouteRangesIgnored}, 1},
  };
  for (const ChainVariant& variant : kVariants) {
    const Chain files = MakeChain({variant.name, variant.links});
    Chain chain;
    std::vector<ChainLink> links;
    std::vector<int64_t> link_frames;
    std::vector<std::vector<int16_t>> mono;
    int64_t total_ms = 0;
    uint32_t serial = 0;
    for (size_t i = 0; i < variant.order.size(); ++i) {
      const int file = variant.order[i];
      std::vector<uint8_t> bytes = test::ReadBytes(files.link_paths[file]);
      if (variant.one_serial) {
        if (i == 0)
          serial = bytes[14] | bytes[15] << 8 | bytes[16] << 16 |
                   static_cast<uint32_t>(bytes[17]) << 24;
        SetOggSerial(&bytes, serial);
      }
      if (static_cast<int>(i) == variant.multiplexed)
        bytes = MultiplexedLink(bytes, test::ReadBytes(files.link_paths[file + 1]));
      if (static_cast<int>(i) == variant.continued) {
        ASSERT_TRUE(ContinueLastPacket(&bytes));
        // As a peer reads the link so made.
        ASSERT_TRUE(test::WriteBytes(files.link_paths[file], bytes));
      }
      chain.bytes.insert(chain.bytes.end(), bytes.begin(), bytes.end());
      chain.link_paths.push_back(files.link_paths[file]);
      links.push_back(variant.links[file]);
      link_frames.push_back(static_cast<int64_t>(
          PeerDecode(files.link_paths[file], links.back(),
                     links.back().decoded_rate(), 1).size()));
      total_ms += links.back().ms;
    }
    for (ChainRoute route : variant.routes) {
      const std::string label =
          std::string(variant.name) + " " + kChainRouteNames[route];
      SCOPED_TRACE(label);
      test::TestHttpServer server;
      std::string url;
      const std::vector<uint8_t> bytes = chain.bytes;
      if (route == kRouteFile) {
        url = Path("chain.ogg");
        ASSERT_TRUE(test::WriteBytes(url, bytes));
      } else {
        server.SetHandler([=](const test::RecordedRequest& request) {
          test::TestReply reply;
          if (route == kRouteRedirected && request.path == "/old.ogg") {
            reply.status = 302;
            reply.headers.push_back({"Location", "/chain.ogg"});
            return reply;
          }
          if (route == kRouteRedirected || route == kRouteSuffixless)
            return RangeReply(bytes, "audio/ogg", request);
          size_t from = 0;
          size_t to = bytes.size();
          if (route == kRouteRangesInCrumbs) {
            reply = RangeReply(bytes, "audio/ogg", request);
            if (reply.status != 206)
              return reply;
            long long first = 0;
            sscanf(request.Header("Range").c_str(), "bytes=%lld-", &first);
            from = static_cast<size_t>(first);
            to = from + reply.body.size();
            reply.body.clear();
          } else {
            reply.headers.push_back({"Content-Type", "audio/ogg"});
          }
          if (route == kRouteRangesIgnored ||
              route == kRouteSuffixlessRangesIgnored) {
            reply.body.assign(bytes.begin(), bytes.end());
            return reply;
          }
          for (size_t at = from, n = 1; at < to; at += n, n = n % 7 + 1) {
            const size_t end = std::min(to, at + n);
            reply.stream.push_back(
                {std::string(bytes.begin() + at, bytes.begin() + end), 0});
          }
          return reply;
        });
        ASSERT_TRUE(server.Start());
        url = server.Url(route == kRouteRedirected ? "/old.ogg"
                         : route == kRouteSuffixless ||
                                 route == kRouteSuffixlessRangesIgnored ||
                                 route == kRouteSuffixlessStreamInCrumbs
                             ? "/chain"
                             : "/chain.ogg");
      }
      const bool stream = route == kRouteStreamInCrumbs ||
                          route == kRouteSuffixlessStreamInCrumbs;
      // A pass at each link's format (stereo at most) measures every link
      // of that format.
      auto format_of = [](const ChainLink& link) {
        return std::make_pair(link.decoded_rate(), std::min(link.channels, 2));
      };
      for (size_t k = 0; k < links.size(); ++k) {
        const auto [rate, channels] = format_of(links[k]);
        bool measured = false;
        for (size_t j = 0; j < k; ++j)
          measured |= format_of(links[j]) == format_of(links[k]);
        if (measured)
          continue;
        int32_t code = 0;
        auto decoder = OpenDecoder(url, &code);
        ASSERT_NE(decoder, nullptr) << code;
        if (!stream) {
          EXPECT_NEAR(total_ms, decoder->GetDuration(), 1);
        }
        Collector out;
        out.DecodeFrom(decoder.get(), rate, channels);
        EXPECT_EQ(0, out.errors) << out.message;
        EXPECT_EQ(1, out.ends);
        int64_t expected = 0;
        for (size_t j = 0; j < links.size(); ++j)
          expected += link_frames[j] * rate / links[j].decoded_rate();
        const int64_t frames = static_cast<int64_t>(out.pcm.size()) / channels;
        EXPECT_NEAR(expected, frames, 32 * links.size());
        int64_t at = 0;
        for (size_t j = 0; j < links.size(); ++j) {
          if (format_of(links[j]) == format_of(links[k])) {
            SCOPED_TRACE(j);
            const std::vector<int16_t> ref =
                PeerDecode(chain.link_paths[j], links[j], rate, channels);
            int64_t lag = 0;
            double snr = 0;
            BestMatch(out.pcm, ref, channels, at, &lag, &snr);
            if (links[j].channels > 2 && lag != 99999) {
              // Brought down to stereo, each by its own matrix: the peer's
              // and the player's differ in level (some 5 %), so a link of
              // more channels is measured after the level that fits.
              snr = FittedSnr(out.pcm, ref, at + lag);
              EXPECT_LE(std::abs(lag), 1);
            }
            PrintChainRow(label, j, at, lag, snr, frames, expected);
            EXPECT_GT(snr, links[j].channels > 2 ? 35 : 60);
            EXPECT_LE(std::abs(lag), 32);
          }
          at += link_frames[j] * rate / links[j].decoded_rate();
        }
      }
      if (stream) {
        server.Stop();
        continue;
      }
      // Half-way into each link, on a decoder of its own.
      int64_t start_ms = 0;
      for (size_t k = 0; k < links.size(); ++k) {
        SCOPED_TRACE("seek into " + std::to_string(k));
        const auto [rate, channels] = format_of(links[k]);
        const int64_t into_ms = links[k].ms / 2;
        int32_t code = 0;
        auto decoder = OpenDecoder(url, &code);
        ASSERT_NE(decoder, nullptr);
        Collector out;
        out.DecodeFrom(decoder.get(), rate, channels, start_ms + into_ms);
        EXPECT_EQ(0, out.errors) << out.message;
        std::vector<int16_t> ref =
            PeerDecode(chain.link_paths[k], links[k], rate, channels);
        const int64_t skip = (into_ms * rate + 500) / 1000;
        ASSERT_GT(static_cast<int64_t>(ref.size()), skip * channels);
        ref.erase(ref.begin(), ref.begin() + skip * channels);
        int64_t lag = 0;
        double snr = 0;
        BestMatch(out.pcm, ref, channels, 0, &lag, &snr);
        if (links[k].channels > 2 && lag != 99999)
          snr = FittedSnr(out.pcm, ref, lag);
        PrintChainRow(label + " seek", k, 0, lag, snr,
                      static_cast<int64_t>(out.pcm.size()) / channels,
                      static_cast<int64_t>(ref.size()) / channels);
        EXPECT_GT(snr, links[k].channels > 2 ? 35 : 60);
        EXPECT_LE(std::abs(lag), 1);
        start_ms += links[k].ms;
      }
      server.Stop();
    }
  }
}

}  // namespace
}  // namespace nuvela
