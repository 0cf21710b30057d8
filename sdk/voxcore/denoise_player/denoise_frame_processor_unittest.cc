#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

#include <math.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "base/test/allocation_counter.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

// Type 1 asks the model-file manager for the PercepNet model; binding it to
// a missing local file answers the request on the machine (as a failure:
// classic suppression) instead of from the CDN.
class LocalModelFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    ModelFileManager::GetInstance()->BindExternalModelFile(
        kModelAiNsPercepnet, "/nonexistent/nuvela_model_9");
  }
};
::testing::Environment* const g_local_model_files =
    ::testing::AddGlobalTestEnvironment(new LocalModelFiles);

// A track whose reader hands out queued frames and whose writer keeps what
// it is given, without allocating once set up.
class FakeTrack : public AudioTrackReader, public AudioTrackWriter {
 public:
  FakeTrack() { written_.reserve(64); }
  int32_t GetType() const override { return kBgmSourcePlayout; }
  std::string GetId() const override { return "fake"; }
  int32_t GetCachedDurationMs() override { return 0; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataListener(std::weak_ptr<AudioTrackDataListener>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedFirstFrame() override { return true; }
  int32_t GetLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override {
    read_requests_.push_back(duration_ms);
    if (queued_.empty())
      return nullptr;
    std::shared_ptr<AudioFrame> frame = queued_.front();
    queued_.pop_front();
    return frame;
  }
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat&,
                                        int32_t duration_ms) override {
    return ReadFrame(duration_ms);
  }
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider> p) override {
    provider_ = std::move(p);
  }
  void Clear() override {}
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override {
    written_.push_back(frame);
    return frame ? static_cast<int32_t>(frame->size()) : 0;
  }
  int32_t GetPendingEncodedFrames() override { return 0; }

  std::deque<std::shared_ptr<AudioFrame>> queued_;
  std::vector<std::shared_ptr<AudioFrame>> written_;
  std::vector<int32_t> read_requests_;
  std::weak_ptr<AudioTrackDataProvider> provider_;
};

// A stereo frame whose left and right samples differ, so that denoising
// (both channels get the mix in this build) shows.
std::shared_ptr<AudioFrame> StereoFrame(int32_t rate, int32_t ms) {
  const int32_t per_channel = rate * ms / 1000;
  std::vector<int16_t> pcm(2 * per_channel);
  for (int32_t i = 0; i < per_channel; ++i) {
    pcm[2 * i] = static_cast<int16_t>(i);
    pcm[2 * i + 1] = static_cast<int16_t>(-i);
  }
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(rate);
  frame->set_channels(2);
  frame->SetData(pcm.data(), pcm.size() * 2);
  return frame;
}

bool IsUntouchedStereo(const AudioFrame& frame) {
  const int64_t per_channel = frame.size() / 4;
  for (int64_t i = 0; i < per_channel; ++i) {
    if (frame.data()[2 * i] != static_cast<int16_t>(i) ||
        frame.data()[2 * i + 1] != static_cast<int16_t>(-i))
      return false;
  }
  return true;
}

bool IsMixedStereo(const AudioFrame& frame) {
  const int64_t per_channel = frame.size() / 4;
  for (int64_t i = 0; i < per_channel; ++i) {
    if (frame.data()[2 * i] != 0 || frame.data()[2 * i + 1] != 0)
      return false;
  }
  return per_channel > 0;
}

class DenoiseFrameProcessorTest : public ::testing::Test {
 protected:
  void Make(int32_t denoiser_type) {
    processor_ = std::make_shared<DenoiseFrameProcessor>();
    processor_->SetDenoiserType(denoiser_type);
    processor_->SetSource(std::shared_ptr<AudioTrackReader>(raw_, raw_.get()));
    processor_->SetSink(
        std::shared_ptr<AudioTrackWriter>(denoised_, denoised_.get()));
  }

  std::shared_ptr<FakeTrack> raw_ = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeTrack> denoised_ = std::make_shared<FakeTrack>();
  std::shared_ptr<DenoiseFrameProcessor> processor_;
};

TEST_F(DenoiseFrameProcessorTest, FortyMillisecondsMoveTwoDenoisedFrames) {
  Make(1);
  EXPECT_EQ(denoised_->provider_.lock(), processor_);
  for (int i = 0; i < 3; ++i)
    raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("ignored", 40);
  ASSERT_EQ(denoised_->written_.size(), 2u);
  for (const auto& frame : denoised_->written_) {
    EXPECT_EQ(frame->size(), 3840u);
    EXPECT_TRUE(IsMixedStereo(*frame));
  }
  EXPECT_EQ(raw_->queued_.size(), 1u);
  EXPECT_EQ(raw_->read_requests_, (std::vector<int32_t>{20, 20}));
}

TEST_F(DenoiseFrameProcessorTest, RequestSizes) {
  struct Case {
    int32_t ms;
    size_t moved;
  };
  // At least one frame; then until the request is covered.
  const Case cases[] = {{-5, 1}, {0, 1}, {1, 1}, {20, 1}, {21, 2},
                        {60, 3}, {100, 4}};  // 100: the raw track runs dry
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(1);
    for (int i = 0; i < 4; ++i)
      raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", c.ms);
    EXPECT_EQ(denoised_->written_.size(), c.moved);
  }
}

TEST_F(DenoiseFrameProcessorTest, AnEmptyRawTrackWritesNothing) {
  Make(1);
  processor_->OnDataRequested("", 20);
  EXPECT_TRUE(denoised_->written_.empty());
  EXPECT_EQ(raw_->read_requests_.size(), 1u);
}

TEST_F(DenoiseFrameProcessorTest, OtherTypesPassFramesUnchanged) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  for (int32_t type : {0, 2, 3, -1, 100}) {
    SCOPED_TRACE(type);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(type);
    raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", 20);
    ASSERT_EQ(denoised_->written_.size(), 1u);
    EXPECT_TRUE(IsUntouchedStereo(*denoised_->written_[0]));
  }
  EXPECT_EQ(log.Count("SetStrategy"), 0);
}

TEST_F(DenoiseFrameProcessorTest, TheDenoiserIsSetUpAgainOnlyWhenTheFormatChanges) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  Make(1);
  raw_->queued_.push_back(StereoFrame(44100, 20));
  raw_->queued_.push_back(StereoFrame(44100, 20));
  processor_->OnDataRequested("", 40);
  raw_->queued_.push_back(StereoFrame(48000, 20));
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("", 20);
  processor_->OnDataRequested("", 20);
  ASSERT_EQ(denoised_->written_.size(), 4u);
  for (const auto& frame : denoised_->written_)
    EXPECT_TRUE(IsMixedStereo(*frame));
  EXPECT_EQ(log.Count("SetStrategy: strategy=1 sr=44100 ch=2"), 1);
  EXPECT_EQ(log.Count("SetStrategy: strategy=1 sr=48000 ch=2"), 1);
  EXPECT_EQ(log.Count("SetStrategy"), 2);
}

TEST_F(DenoiseFrameProcessorTest, AFrameWithoutADurationIsPassedAndEndsTheRequest) {
  struct Case {
    const char* what;
    std::shared_ptr<AudioFrame> frame;
  };
  auto one_byte = MakeSharedAudioFrame();
  one_byte->set_sample_rate(48000);
  one_byte->set_channels(2);
  one_byte->SetData("x", 1);
  auto no_channels = StereoFrame(48000, 20);
  no_channels->set_channels(0);
  auto no_rate = StereoFrame(48000, 20);
  no_rate->set_sample_rate(0);
  const Case cases[] = {{"one byte", one_byte},
                        {"no channels", no_channels},
                        {"no rate", no_rate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(1);
    const std::vector<uint8_t> before(c.frame->buffer().Data(),
                                      c.frame->buffer().Data() +
                                          c.frame->size());
    raw_->queued_.push_back(c.frame);
    raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", 100);
    ASSERT_EQ(denoised_->written_.size(), 1u);
    EXPECT_EQ(denoised_->written_[0], c.frame);
    EXPECT_EQ(std::vector<uint8_t>(c.frame->buffer().Data(),
                                   c.frame->buffer().Data() + c.frame->size()),
              before);
    EXPECT_EQ(raw_->queued_.size(), 1u);
  }
}

TEST_F(DenoiseFrameProcessorTest, NothingWithoutSourceOrSink) {
  auto processor = std::make_shared<DenoiseFrameProcessor>();
  processor->SetDenoiserType(1);
  processor->OnDataRequested("", 20);
  processor->SetSource(std::shared_ptr<AudioTrackReader>(raw_, raw_.get()));
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor->OnDataRequested("", 20);
  EXPECT_EQ(raw_->queued_.size(), 1u);
  processor->SetSink(nullptr);
  processor->OnDataRequested("", 20);
  EXPECT_EQ(raw_->queued_.size(), 1u);
}

TEST_F(DenoiseFrameProcessorTest, ARequestAllocatesNothing) {
  Make(1);
  // The first frame sets the denoiser up (and logs); later ones do not.
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("", 20);
  for (int i = 0; i < 20; ++i)
    raw_->queued_.push_back(StereoFrame(48000, 20));
  raw_->read_requests_.reserve(64);
  const uint64_t before = base::test::ThreadAllocationCount();
  for (int i = 0; i < 10; ++i)
    processor_->OnDataRequested("", 40);
  EXPECT_EQ(base::test::ThreadAllocationCount() - before, 0u);
  EXPECT_EQ(denoised_->written_.size(), 21u);
}

// Signals at 16 kHz mono, made here so that what the suppressor keeps can be
// judged against what went in.
constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;

// Notes of a few harmonics under an attack-decay envelope, a chord a
// quarter of a second, with a soft noise of brushes under it: music, whose
// every start is signal.
std::vector<float> Music(double seconds, unsigned seed) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> x(n, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 11);
  std::normal_distribution<float> brush(0.0f, 1.0f);
  const size_t note = kRate / 8;
  for (size_t start = 0; start < n; start += note) {
    const int root = 48 + 2 * pick(rng);
    for (int voice : {0, 4, 7, 12}) {
      const double f = 440.0 * pow(2.0, (root + voice - 69) / 12.0);
      for (size_t i = start; i < std::min(n, start + note); ++i) {
        const double t = static_cast<double>(i - start) / kRate;
        const double envelope = (1.0 - exp(-t / 0.01)) * exp(-t / 1.0);
        for (int h = 1; h <= 4; ++h)
          x[i] += static_cast<float>(1500.0 / h * envelope *
                                     sin(2 * M_PI * f * h * t));
      }
    }
  }
  for (float& v : x)
    v += 30.0f * brush(rng);
  return x;
}

// Pink noise (-3 dB an octave) at |rms|.
std::vector<float> PinkNoise(double seconds, double rms, unsigned seed) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> x(n);
  double b0 = 0, b1 = 0, b2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = white(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    x[i] = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
    energy += static_cast<double>(x[i]) * x[i];
  }
  const double scale = rms / sqrt(energy / static_cast<double>(n));
  for (float& v : x)
    v = static_cast<float>(v * scale);
  return x;
}

// A voiced talker: a gliding 120 Hz pitch with its harmonics shaped by a
// moving formant, in syllables of 200 ms with short gaps, at |rms| while he
// speaks.
std::vector<float> Talker(double seconds, double rms) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> x(n, 0.0f);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = fmod(t, 0.25);
    if (syllable >= 0.2)
      continue;
    const double f0 = 120.0 + 20.0 * sin(2 * M_PI * 1.5 * t);
    phase += 2 * M_PI * f0 / kRate;
    const double formant = 700.0 + 400.0 * sin(2 * M_PI * 2.0 * t);
    const double envelope = sin(M_PI * syllable / 0.2);
    double v = 0;
    for (int h = 1; h * f0 < 4000; ++h) {
      const double d = (h * f0 - formant) / 300.0;
      v += exp(-d * d) / sqrt(h) * sin(h * phase);
    }
    x[i] = static_cast<float>(v * envelope);
  }
  double energy = 0;
  size_t voiced = 0;
  for (float v : x) {
    energy += static_cast<double>(v) * v;
    voiced += v != 0.0f;
  }
  const double scale = rms / sqrt(energy / static_cast<double>(voiced));
  for (float& v : x)
    v = static_cast<float>(v * scale);
  return x;
}

std::shared_ptr<AudioFrame> MonoFrame(const std::vector<float>& x, size_t at) {
  std::vector<int16_t> pcm(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    const float v = at + i < x.size() ? x[at + i] : 0.0f;
    pcm[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, roundf(v))));
  }
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(kRate);
  frame->set_channels(1);
  frame->SetData(pcm.data(), pcm.size() * 2);
  return frame;
}

// The player's classic suppressor over a signal, frame by frame, through
// its public interface: what it wrote, in one array.
class Player {
 public:
  Player() {
    processor_->SetDenoiserType(1);
    processor_->SetSource(std::shared_ptr<AudioTrackReader>(raw_, raw_.get()));
    processor_->SetSink(std::shared_ptr<AudioTrackWriter>(denoised_, denoised_.get()));
  }
  std::vector<float> Play(const std::vector<float>& x) {
    std::vector<float> out;
    out.reserve(x.size());
    for (size_t at = 0; at < x.size(); at += kFrame) {
      raw_->queued_.push_back(MonoFrame(x, at));
      processor_->OnDataRequested("", 20);
      const AudioFrame& frame = *denoised_->written_.back();
      for (size_t i = 0; i < static_cast<size_t>(frame.size()) / 2; ++i)
        out.push_back(frame.data()[i]);
    }
    denoised_->written_.clear();
    raw_->read_requests_.clear();
    out.resize(x.size());
    return out;
  }

 private:
  std::shared_ptr<FakeTrack> raw_ = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeTrack> denoised_ = std::make_shared<FakeTrack>();
  std::shared_ptr<DenoiseFrameProcessor> processor_ =
      std::make_shared<DenoiseFrameProcessor>();
};

// The least-squares gain (dB) of |out| on |reference| over [begin, end) of
// the reference, the output read |lag| samples later: how much of the
// reference the output keeps, whatever else it holds.
double KeptDb(const std::vector<float>& reference, const std::vector<float>& out,
              size_t lag, size_t begin, size_t end) {
  double cross = 0, energy = 0;
  for (size_t i = begin; i < end && i + lag < out.size(); ++i) {
    cross += static_cast<double>(reference[i]) * out[i + lag];
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  return 20 * log10(std::max(cross, 1e-9) / std::max(energy, 1e-9));
}

double LevelDb(const std::vector<float>& x, size_t begin, size_t end) {
  double energy = 0;
  for (size_t i = begin; i < end && i < x.size(); ++i)
    energy += static_cast<double>(x[i]) * x[i];
  return 10 * log10(std::max(energy / static_cast<double>(end - begin), 1e-9));
}

std::vector<float> Sum(std::vector<float> a, const std::vector<float>& b, size_t at = 0) {
  a.resize(std::max(a.size(), at + b.size()), 0.0f);
  for (size_t i = 0; i < b.size(); ++i)
    a[at + i] += b[i];
  return a;
}

// The suppressor's output lags its input by its overlap and resampling.
constexpr size_t kLag = 219;

// Regression: the noise estimator's start-up took the running maximum of
// the first frames as its floor, so music from the first sample counted as
// noise once normal updates began (down to -34 dB at 220 ms). Over the
// first second each 50 ms keeps as much of the music as a player that had
// already heard it (a warm start), within 2 dB.
TEST(DenoisePlayerStartTest, MusicFromTheFirstSampleKeepsTheWarmLevel) {
  const std::vector<float> music = Music(1.0, 7);
  Player player;
  const std::vector<float> cold = player.Play(music);
  const std::vector<float> warm = player.Play(music);
  for (size_t b = 0; b < kRate; b += kRate / 20) {
    SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
    EXPECT_GE(KeptDb(music, cold, kLag, b, b + kRate / 20),
              KeptDb(music, warm, kLag, b, b + kRate / 20) - 2.0);
  }
}

// A talker in pink noise at 5 dB SNR keeps his level from the first 100 ms:
// each 100 ms keeps as much of him as a warm start, within 1.5 dB.
TEST(DenoisePlayerStartTest, ATalkerInNoiseKeepsHisLevelFromTheStart) {
  const std::vector<float> talker = Talker(1.0, 3000 * pow(10.0, 5.0 / 20));
  const std::vector<float> mix = Sum(talker, PinkNoise(1.0, 3000, 11));
  Player player;
  const std::vector<float> cold = player.Play(mix);
  const std::vector<float> warm = player.Play(mix);
  for (size_t b = kRate / 10; b < kRate; b += kRate / 10) {
    SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
    EXPECT_GE(KeptDb(talker, cold, kLag, b, b + kRate / 10),
              KeptDb(talker, warm, kLag, b, b + kRate / 10) - 1.5);
  }
}

// Music that enters after 2 s of quiet noise keeps its first 20 ms, and
// every 20 ms after, within 3 dB.
TEST(DenoisePlayerStartTest, MusicEnteringAfterQuietNoiseKeepsItsOnset) {
  const std::vector<float> music = Music(0.2, 9);
  const std::vector<float> mix = Sum(PinkNoise(2.2, 100, 17), music, 2 * kRate);
  std::vector<float> reference(mix.size(), 0.0f);
  std::copy(music.begin(), music.end(), reference.begin() + 2 * kRate);
  Player player;
  const std::vector<float> out = player.Play(mix);
  for (size_t b = 2 * kRate; b + kFrame <= reference.size(); b += kFrame) {
    SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
    EXPECT_GT(KeptDb(reference, out, kLag, b, b + kFrame), -3.0);
  }
}

// What the start-up must not cost: a steady noise is learnt within the
// first second and cut, from then on, by more than 60 dB (as before).
TEST(DenoisePlayerStartTest, SteadyNoiseIsCutAfterTheFirstSecond) {
  const std::vector<float> noise = PinkNoise(2.0, 1000, 13);
  Player player;
  const std::vector<float> out = player.Play(noise);
  for (size_t b = kRate; b + kRate / 4 + kLag <= noise.size(); b += kRate / 4) {
    SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
    EXPECT_LT(LevelDb(out, b + kLag, b + kLag + kRate / 4) -
                  LevelDb(noise, b, b + kRate / 4),
              -60.0);
  }
}

// Regression: a sweep over two steady tones went silent (-80 dBFS) for a
// while early on. Tones of -20 dBFS never fall below -50 dBFS.
TEST(DenoisePlayerStartTest, ASweepOverTwoSteadyTonesIsNeverSilenced) {
  std::vector<float> x(2 * kRate);
  double phase = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    phase += 2 * M_PI * 200.0 * pow(40.0, t / 3.0) / kRate;
    x[i] = static_cast<float>(3000 * (sin(2 * M_PI * 440 * t) +
                                      sin(2 * M_PI * 1000 * t) + sin(phase)));
  }
  Player player;
  const std::vector<float> out = player.Play(x);
  for (size_t b = 0; b + kRate / 10 + kLag <= x.size(); b += kRate / 10) {
    SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
    EXPECT_GT(LevelDb(out, b + kLag, b + kLag + kRate / 10) - 20 * log10(32768.0),
              -50.0);
  }
}

// Music and a talker keep, every 20 ms of their first 2 s, what a warm
// player keeps of them (one that played them once already) within 3 dB,
// whether they start at the first sample or after digital silence at the
// start of the file (a frame or more of zeros, which once floored the next
// 120 ms at -72 dB and faded them in) or inside it.
TEST(DenoisePlayerStartTest, OnsetsKeepTheWarmLevelWhateverSilencePrecedes) {
  const std::vector<float> music = Music(2.0, 21);
  const std::vector<float> talker = Talker(2.0, 3000);
  struct Case {
    const char* name;
    const std::vector<float>* signal;
    double lead;  // s of audio before the gap, the signal from its start
    double gap;   // s of zeros
  };
  const Case kCases[] = {
      {"music", &music, 0, 0},     {"music", &music, 0, 0.02},  {"music", &music, 0, 0.5},
      {"music", &music, 0, 2.0},   {"music", &music, 1.0, 0.5}, {"talker", &talker, 0, 0},
      {"talker", &talker, 0, 0.02}, {"talker", &talker, 0, 2.0}, {"talker", &talker, 1.0, 2.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " after " << c.lead << " s and a gap of "
                                      << c.gap << " s");
    const std::vector<float>& x = *c.signal;
    Player warm_player;
    warm_player.Play(x);
    const std::vector<float> warm = warm_player.Play(x);
    std::vector<float> input(x.begin(), x.begin() + static_cast<size_t>(c.lead * kRate));
    input.resize(input.size() + static_cast<size_t>(c.gap * kRate), 0.0f);
    const size_t start = input.size();
    input.insert(input.end(), x.begin(), x.end());
    std::vector<float> reference(input.size(), 0.0f);
    std::copy(x.begin(), x.end(), reference.begin() + start);
    Player player;
    const std::vector<float> out = player.Play(input);
    for (size_t b = 0; b + kFrame <= x.size(); b += kFrame) {
      if (LevelDb(x, b, b + kFrame) < 40.0)  // a pause of the talker
        continue;
      SCOPED_TRACE(::testing::Message() << static_cast<double>(b) / kRate << " s");
      EXPECT_GE(KeptDb(reference, out, kLag, start + b, start + b + kFrame),
                KeptDb(x, warm, kLag, b, b + kFrame) - 3.0);
    }
  }
}

// With the engine's own tracks: a read of the denoised track pulls the
// raw frames through the processor.
TEST(DenoiseFrameProcessorTrackTest, ReadingTheDenoisedTrackPullsRawFrames) {
  std::shared_ptr<AudioTrack> raw = CreateAudioTrack(kBgmSourcePlayout, "raw");
  std::shared_ptr<AudioTrack> denoised =
      CreateAudioTrack(kBgmSourcePlayout, "denoised");
  ASSERT_TRUE(raw && denoised);
  auto processor = std::make_shared<DenoiseFrameProcessor>();
  processor->SetDenoiserType(0);
  processor->SetSource(raw->GetReader());
  processor->SetSink(denoised->GetWriter());
  for (int i = 0; i < 5; ++i)
    raw->GetWriter()->WriteFrame(StereoFrame(48000, 20));
  int pulled = 0;
  for (int i = 0; i < 5; ++i) {
    auto frame = denoised->GetReader()->ReadFrame(20);
    if (!frame)
      continue;
    ++pulled;
    EXPECT_EQ(frame->size(), 3840u);
    EXPECT_TRUE(IsUntouchedStereo(*frame)) << i;
  }
  EXPECT_EQ(pulled, 5);
  // Once the pipeline drops the processor, reads find no provider.
  processor.reset();
  raw->GetWriter()->WriteFrame(StereoFrame(48000, 20));
  EXPECT_EQ(denoised->GetReader()->ReadFrame(20), nullptr);
  EXPECT_EQ(raw->GetCachedDurationMs(), 20);
}

}  // namespace
}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
