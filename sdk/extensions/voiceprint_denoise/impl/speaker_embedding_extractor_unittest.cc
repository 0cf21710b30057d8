/*
 * Checks the feature computation against an independent double-precision version, and the
 * extractor against a tiny network whose output can be worked out by hand. Synthetic signals are
 * written as WAV files or passed in directly, and each fixture test uses its own temporary
 * directory for models and audio. Tests also read captured log lines, since an empty vector alone
 * does not tell one failure from another. Rewording a log message in the extractor can therefore
 * break them.
 */
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"

namespace nuvela {
namespace {

// Here this is the 80 mel bins of one frame, whereas the name kBins in the extractor's source
// means the 257 spectrum bins.
constexpr int kBins = SpeakerEmbeddingExtractor::kMelBins;

// The filter bank written again in double precision, with a direct DFT.
std::vector<double> ReferenceFbank(const std::vector<float>& x) {
  // Constants are written out as numbers instead of being taken from the class, so an accidental
  // change there shows up as a mismatch.
  std::vector<double> out;
  if (x.size() < 400)
    return out;
  const size_t frames = 1 + (x.size() - 400) / 160;
  auto mel = [](double hz) { return 1127.0 * log(1.0 + hz / 700.0); };
  const double low = mel(20.0), high = mel(8000.0);
  std::vector<double> points(82);
  // Filter m uses points m, m + 1 and m + 2 as its left edge, peak and right edge, hence 82 points
  // for 80 filters.
  for (int i = 0; i < 82; ++i)
    points[i] = low + (high - low) * i / 81.0;
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> y(x.begin() + f * 160, x.begin() + f * 160 + 400);
    double mean = 0;
    for (double v : y)
      mean += v;
    mean /= 400;
    for (double& v : y)
      v -= mean;
    // Goes from the end so that y[j - 1] is still unfiltered, the same order as the code under
    // test.
    for (int j = 399; j > 0; --j)
      y[j] -= 0.97 * y[j - 1];
    y[0] -= 0.97 * y[0];
    for (int j = 0; j < 400; ++j)
      y[j] *= pow(0.5 - 0.5 * cos(2 * M_PI * j / 399), 0.85);
    std::vector<double> power(257);
    for (int k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      // The sum stops at 400 because the padding up to 512 is zero and adds nothing; the angle
      // still divides by 512, which sets the bin spacing of 31.25 Hz.
      for (int j = 0; j < 400; ++j) {
        re += y[j] * cos(2 * M_PI * k * j / 512);
        im -= y[j] * sin(2 * M_PI * k * j / 512);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < 80; ++m) {
      double energy = 0;
      for (int k = 0; k < 257; ++k) {
        const double v = mel(16000.0 * k / 512);
        double w = 0;
        if (v > points[m] && v <= points[m + 1])
          w = (v - points[m]) / (points[m + 1] - points[m]);
        else if (v > points[m + 1] && v < points[m + 2])
          w = (points[m + 2] - v) / (points[m + 2] - points[m + 1]);
        energy += w * power[k];
      }
      out.push_back(log(std::max(energy, 1.1920929e-7)));
    }
  }
  return out;
}

// A voice-like test signal: a few partials with a slow tremolo and a
// pseudo-random hiss.
std::vector<int16_t> Speechy(size_t n, double f0 = 180.0) {
  // The seed is fixed, so equal arguments give equal samples. Partials reach at most 2.45, the
  // tremolo scales them by 0.1 to 0.9 and the hiss adds up to 0.025, so the peak is under 2.23 *
  // 6000 = 13380 and fits int16_t.
  std::vector<int16_t> pcm(n);
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    double v = 0;
    for (int h = 1; h <= 6; ++h)
      v += sin(2 * M_PI * f0 * h * t) / h;
    v *= 0.5 + 0.4 * sin(2 * M_PI * 3 * t);
    state = state * 1664525u + 1013904223u;
    v += ((state >> 8) / 16777216.0 - 0.5) * 0.05;
    pcm[i] = static_cast<int16_t>(v * 6000);
  }
  return pcm;
}

// The same scaling as in Extract, so that the reference sees the floats the extractor computes
// from.
std::vector<float> Scaled(const std::vector<int16_t>& pcm) {
  std::vector<float> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i)
    x[i] = pcm[i] / 32768.0f;
  return x;
}

// The cases sit on both sides of each step: 559 samples give 1 + 159 / 160 = 1 frame and 560 give
// 2, while 16079 give 98 and 16080 give 99.
TEST(SpeakerFbankTest, FrameCountsAtTheEdges) {
  struct Case {
    size_t samples;
    int32_t frames;
  };
  const Case cases[] = {{0, 0},   {399, 0},   {400, 1},    {559, 1},
                        {560, 2}, {16000, 98}, {16079, 98}, {16080, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> x(c.samples, 0.25f), features;
    EXPECT_EQ(SpeakerEmbeddingExtractor::ComputeFbank(x.data(), x.size(),
                                                      &features),
              c.frames);
    EXPECT_EQ(features.size(), static_cast<size_t>(c.frames) * kBins);
  }
}

// 1200 samples give 1 + 800 / 160 = 6 frames. The features are natural logarithms, so the
// tolerance of 2e-3 allows about 0.2 percent difference in energy.
TEST(SpeakerFbankTest, MatchesADoublePrecisionReference) {
  const std::vector<float> x = Scaled(Speechy(1200));
  std::vector<float> features;
  ASSERT_EQ(SpeakerEmbeddingExtractor::ComputeFbank(x.data(), x.size(), &features),
            6);
  const std::vector<double> reference = ReferenceFbank(x);
  ASSERT_EQ(reference.size(), features.size());
  for (size_t i = 0; i < features.size(); ++i)
    EXPECT_NEAR(features[i], reference[i], 2e-3) << "frame " << i / kBins
                                                 << " bin " << i % kBins;
}

// All energies are zero, so each feature is ln(2^-23) = -23 * 0.693147 = -15.942385.
TEST(SpeakerFbankTest, SilenceSitsOnTheLogFloor) {
  std::vector<float> x(400, 0.0f), features;
  ASSERT_EQ(SpeakerEmbeddingExtractor::ComputeFbank(x.data(), x.size(), &features),
            1);
  for (float f : features)
    EXPECT_NEAR(f, -15.942385, 1e-4);
}

class SpeakerEmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  std::string Dir() const { return dir_.GetPath().value(); }

  // The argument sets the network's output size; any value but 192 loads, yet Extract then returns
  // nothing. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void Load(int outputs) {
    const test::InferenceGraphFiles files = test::WriteSpeakerGraph(Dir(), outputs);
    ASSERT_TRUE(extractor_.Initialize(files.param, files.weights));
  }

  // The writer is a local object, so it is destroyed before the caller can open the returned path.
  std::string WriteWav(const std::string& name, int32_t rate, size_t channels,
                       const std::vector<int16_t>& interleaved) {
    const std::string path = Dir() + "/" + name;
    WavWriter writer(path, rate, channels, false);
    writer.WriteSamples(interleaved.data(), interleaved.size());
    return path;
  }

  // Uses EXPECT and a null check because the ASSERT macros need a function returning void.
  std::string WriteBytes(const std::string& name, const std::string& bytes) {
    const std::string path = Dir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
    return path;
  }

  // Declared before the extractor, so the directory is destroyed after it.
  base::ScopedTempDir dir_;
  SpeakerEmbeddingExtractor extractor_;
};

// Recomputes the expected output from the reference features: the first 80 values are each bin's
// standard deviation over 98 frames with divisor 97, the other 112 are zero.
TEST_F(SpeakerEmbeddingTest, EmbeddingIsTheNetworkOverMeanFreeFeatures) {
  Load(192);
  const std::vector<int16_t> pcm = Speechy(16000);
  const std::vector<float> embedding = extractor_.Extract(pcm.data(), 16000);
  ASSERT_EQ(embedding.size(), 192u);
  // The tiny network: per-bin sample deviation over the frames, then zeros.
  const std::vector<double> reference = ReferenceFbank(Scaled(pcm));
  const size_t frames = reference.size() / kBins;
  ASSERT_EQ(frames, 98u);
  for (int m = 0; m < kBins; ++m) {
    double mean = 0;
    for (size_t f = 0; f < frames; ++f)
      mean += reference[f * kBins + m];
    mean /= frames;
    double squares = 0;
    for (size_t f = 0; f < frames; ++f)
      squares += pow(reference[f * kBins + m] - mean, 2);
    EXPECT_NEAR(embedding[m], sqrt(squares / (frames - 1)), 2e-3) << m;
  }
  for (size_t i = kBins; i < 192; ++i)
    EXPECT_EQ(embedding[i], 0.0f);
}

// The value 1234 / 32768 is exact in float, and so are its sums over 400 samples, so each frame
// minus its mean is exactly zero. All 23 frames then hold the same floor value and the deviation
// vanishes.
TEST_F(SpeakerEmbeddingTest, ConstantInputIsZeroAfterMeanRemoval) {
  Load(192);
  const std::vector<int16_t> constant(4000, 1234);
  const std::vector<float> embedding = extractor_.Extract(constant.data(), 4000);
  ASSERT_EQ(embedding.size(), 192u);
  for (float v : embedding)
    EXPECT_EQ(v, 0.0f);
}

// Walks one extractor through its states in order: never loaded, failed load, loaded, released,
// and loaded again with the wrong output size. The steps depend on each other and cannot be
// reordered freely.
TEST_F(SpeakerEmbeddingTest, NoEmbeddingWithoutModelFramesOrTheRightSize) {
  const std::vector<int16_t> pcm = Speechy(16000);
  EXPECT_TRUE(extractor_.Extract(pcm.data(), 16000).empty());  // not loaded
  test::LogCapture log;
  EXPECT_FALSE(extractor_.Initialize(Dir() + "/none.nuvelaparams",
                                     Dir() + "/none.nuvelabin"));
  EXPECT_EQ(log.Count("[voiceprint-denoise]V1(CAM++) LoadModel res=-1, param=" +
                      Dir() + "/none.nuvelaparams, bin=" + Dir() +
                      "/none.nuvelabin"),
            1);
  EXPECT_FALSE(extractor_.IsLoaded());

  Load(192);
  EXPECT_TRUE(extractor_.IsLoaded());
  // 399 samples are one short of a frame; 400 give one frame, which is enough for an embedding.
  EXPECT_TRUE(extractor_.Extract(pcm.data(), 399).empty());
  EXPECT_EQ(extractor_.Extract(pcm.data(), 400).size(), 192u);
  EXPECT_TRUE(extractor_.Extract(nullptr, 16000).empty());
  EXPECT_TRUE(extractor_.Extract(pcm.data(), 0).empty());
  // Loaded: a second Initialize keeps the network, whatever it names.
  EXPECT_TRUE(extractor_.Initialize("", ""));
  EXPECT_EQ(extractor_.Extract(pcm.data(), 16000).size(), 192u);

  // Release has to come before Load(128), because Initialize returns at once while a network is
  // loaded and would keep the 192-value one.
  extractor_.Release();
  EXPECT_FALSE(extractor_.IsLoaded());
  EXPECT_TRUE(extractor_.Extract(pcm.data(), 16000).empty());
  Load(128);
  EXPECT_TRUE(extractor_.Extract(pcm.data(), 16000).empty());
}

TEST_F(SpeakerEmbeddingTest, FilesOfAnyFormatAreConvertedFirst) {
  Load(192);
  const std::vector<int16_t> mono = Speechy(16000);
  const std::string mono_path = WriteWav("mono16k.wav", 16000, 1, mono);
  // Exact equality: a file already in 16 kHz mono must give the same embedding as its samples
  // passed in directly.
  EXPECT_EQ(extractor_.ExtractSpeakerEmbeddingFromFile(mono_path),
            extractor_.Extract(mono.data(), 16000));

  // The same voice at 44.1 kHz stereo.
  std::vector<int16_t> stereo;
  // One second again, 44100 sample frames with the same value in both channels, so the log reports
  // 88200 samples read.
  for (size_t i = 0; i < 44100; ++i) {
    const double t = i / 44100.0;
    double v = 0;
    for (int h = 1; h <= 6; ++h)
      v += sin(2 * M_PI * 180.0 * h * t) / h;
    v *= 0.5 + 0.4 * sin(2 * M_PI * 3 * t);
    const int16_t s = static_cast<int16_t>(v * 6000);
    stereo.push_back(s);
    stereo.push_back(s);
  }
  test::LogCapture log;
  const std::string path = WriteWav("stereo44k.wav", 44100, 2, stereo);
  const std::vector<float> embedding =
      extractor_.ExtractSpeakerEmbeddingFromFile(path);
  ASSERT_EQ(embedding.size(), 192u);
  const std::vector<std::string> lines = log.lines();
  int out_samples = -1;
  for (const std::string& line : lines) {
    const size_t at = line.find("src_rate=44100 src_ch=2 read=88200 out_samples=");
    // 47 is the length of the search string, so atoi starts at the digits after it; change both
    // together. If no line matches, out_samples stays -1 and the range check fails.
    if (at != std::string::npos)
      out_samples = atoi(line.c_str() + at + 47);
  }
  // Allows the resampler to return up to 200 samples, or 12.5 ms, less than a full second.
  EXPECT_GE(out_samples, 15800);
  EXPECT_LE(out_samples, 16000);
  EXPECT_EQ(log.Count("[voiceprint-denoise]ExtractSpeakerEmbeddingFromFile: "
                      "emb dim=192 raw_l2_norm="),
            1);
  // Close to the 16 kHz original (no hiss here, and a resampler between).
  const std::vector<float> direct = extractor_.Extract(mono.data(), 16000);
  double differences = 0, total = 0;
  // Only the first 80 values are compared, since this network leaves the rest at zero.
  for (int m = 0; m < kBins; ++m) {
    differences += fabs(embedding[m] - direct[m]);
    total += fabs(direct[m]);
  }
  EXPECT_LT(differences, 0.5 * total);
}

// (The converter gives at least one sample for any sample frame it is
// handed, so no readable file reaches "resample produced 0 samples".)
TEST_F(SpeakerEmbeddingTest, EachFileWarning) {
  // A header of 16 kHz mono claiming 1000 samples, none of which follow.
  const std::string no_data(
      "RIFF\xf4\x07\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00"
      "\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\xd0\x07\x00\x00",
      44);
  // Some warnings are just a fragment from the middle of the logged line, where the path is left
  // out.
  struct Case {
    const char* what;
    bool load;
    std::string path;
    std::string warning;
  };
  const std::string missing = Dir() + "/missing.wav";
  const std::string garbage = WriteBytes("garbage.wav", std::string(100, 'x'));
  const std::string empty = WriteWav("empty.wav", 16000, 1, {});
  const std::string claims = WriteBytes("claims.wav", no_data);
  const Case cases[] = {
      {"not loaded", false, missing,
       "ExtractSpeakerEmbeddingFromFile: model not ready, skip. path=" + missing},
      {"missing", true, missing,
       "ExtractSpeakerEmbeddingFromFile: invalid wav, src_rate=0 src_ch=0 "
       "total=0 path=" + missing},
      {"garbage", true, garbage, "invalid wav, src_rate=0 src_ch=0 total=0"},
      {"no samples", true, empty, "invalid wav, src_rate=16000 src_ch=1 total=0"},
      {"claimed samples missing", true, claims,
       "ExtractSpeakerEmbeddingFromFile: read 0 samples, path=" + claims},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new extractor for each case, so that the model loaded for one does not carry over to the
    // "not loaded" state of another.
    SpeakerEmbeddingExtractor extractor;
    if (c.load) {
      const test::InferenceGraphFiles files = test::WriteSpeakerGraph(Dir(), 192);
      ASSERT_TRUE(extractor.Initialize(files.param, files.weights));
    }
    // Capture starts after the load, which keeps the LoadModel line out of the text shown on
    // failure.
    test::LogCapture log;
    EXPECT_TRUE(extractor.ExtractSpeakerEmbeddingFromFile(c.path).empty());
    EXPECT_EQ(log.Count("[voiceprint-denoise]ExtractSpeakerEmbeddingFromFile: "
                        "enter, path=" + c.path),
              1);
    std::string all;
    for (const std::string& line : log.lines())
      all += line;
    EXPECT_EQ(log.Count(c.warning), 1) << all;
    EXPECT_EQ(log.Count("ExtractSpeakerEmbeddingFromFile: emb dim"), 0);
  }
}

}  // namespace
}  // namespace nuvela
