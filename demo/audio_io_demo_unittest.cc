// Runs "nuvela_demo audio-io" on generated WAV files and checks what it
// recorded and played.

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"

namespace {

void WriteSine(const std::string& path, int rate, int channels, int ms,
               double frequency, double amplitude) {
  nuvela::WavWriter writer(path, rate, static_cast<size_t>(channels), false);
  std::vector<int16_t> pcm;
  for (int i = 0; i < rate / 1000 * ms; ++i) {
    const int16_t v = static_cast<int16_t>(
        lround(amplitude * sin(2 * M_PI * frequency * i / rate)));
    for (int c = 0; c < channels; ++c)
      pcm.push_back(v);
  }
  writer.WriteSamples(pcm.data(), pcm.size());
}

struct Summary {
  int rate = 0;
  size_t channels = 0;
  double seconds = 0;
  int peak = 0;
  double rms = 0;  // over the first second
};

Summary Read(const std::string& path) {
  nuvela::WavReader reader(path);
  Summary s;
  s.rate = reader.sample_rate();
  s.channels = reader.num_channels();
  std::vector<int16_t> pcm(reader.num_samples());
  pcm.resize(reader.ReadSamples(pcm.size(), pcm.data()));
  if (s.rate > 0 && s.channels > 0) {
    s.seconds = static_cast<double>(pcm.size()) / s.channels / s.rate;
    const size_t first = std::min(pcm.size(), s.channels * s.rate);
    double sum = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
      s.peak = std::max(s.peak, abs(static_cast<int>(pcm[i])));
      if (i < first)
        sum += static_cast<double>(pcm[i]) * pcm[i];
    }
    s.rms = first ? sqrt(sum / first) : 0;
  }
  return s;
}

TEST(AudioIoDemoTest, RecordsTheMicrophoneAndPlaysTheMusic) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto path = [&](const char* name) {
    return dir.GetPath().Append(name).value();
  };
  WriteSine(path("in.wav"), 16000, 1, 1000, 1000, 8000);
  WriteSine(path("music.wav"), 44100, 2, 1000, 440, 6000);
  const std::string command = std::string(NUVELA_DEMO_PATH) +
                              " audio-io --capture " + path("in.wav") +
                              " --play " + path("music.wav") + " --out " +
                              path("played.wav") + " --record " +
                              path("captured.wav") + " > /dev/null";
  ASSERT_EQ(0, system(command.c_str()));

  // The demo runs 1.3 s: the capture track holds what the microphone gave
  // (1 s of sine, then silence), converted to 16 kHz mono.
  const Summary captured = Read(path("captured.wav"));
  EXPECT_EQ(16000, captured.rate);
  EXPECT_EQ(1u, captured.channels);
  EXPECT_GT(captured.seconds, 0.9);
  EXPECT_LT(captured.seconds, 1.6);
  EXPECT_GT(captured.peak, 7000);
  EXPECT_LT(captured.peak, 9000);
  EXPECT_GT(captured.rms, 8000 / sqrt(2) * 0.8);

  // The loudspeaker played the music (48 kHz stereo) with the monitored
  // microphone mixed in.
  const Summary played = Read(path("played.wav"));
  EXPECT_EQ(48000, played.rate);
  EXPECT_EQ(2u, played.channels);
  EXPECT_GT(played.seconds, 1.0);
  EXPECT_LT(played.seconds, 1.8);
  EXPECT_GT(played.peak, 5000);
  EXPECT_LE(played.peak, 32767);
  EXPECT_GT(played.rms, 6000 / sqrt(2) * 0.5);

  // Bad arguments.
  EXPECT_NE(0, system((std::string(NUVELA_DEMO_PATH) +
                       " audio-io --capture 2> /dev/null").c_str()));
}

}  // namespace
