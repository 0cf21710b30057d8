// Runs "nuvela_demo denoise-player" on generated files and checks what it
// printed, its exit code and the device's file.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"

namespace {

struct DemoRun {
  int status = -1;
  std::string output;
};

// |directory|: where the demo runs (empty: here); |shell| comes first in the
// shell's command line (limits to set).
DemoRun RunDemo(const std::string& arguments,
                const std::string& directory = std::string(),
                const std::string& shell = std::string()) {
  DemoRun run;
  const std::string command =
      (directory.empty() ? "" : "cd '" + directory + "' && ") + shell +
      std::string(NUVELA_DEMO_PATH) + " denoise-player " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// 48 kHz stereo: left n mod 30000 + 1, right 7, never silent.
std::vector<int16_t> Numbered(int frames) {
  std::vector<int16_t> pcm;
  for (int n = 0; n < frames; ++n) {
    pcm.push_back(static_cast<int16_t>(n % 30000 + 1));
    pcm.push_back(7);
  }
  return pcm;
}

class DenoisePlayerDemoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  std::string Path(const std::string& name) {
    return dir_.GetPath().Append(name).value();
  }
  base::ScopedTempDir dir_;
};

// The help says what the suppressor does to music, not that it passes
// audio through (it does not).
TEST_F(DenoisePlayerDemoTest, HelpSaysWhatTheSuppressorDoesToMusic) {
  const DemoRun run = RunDemo("-h");
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::string::npos, run.output.find("passes audio through"));
  EXPECT_NE(std::string::npos, run.output.find("music is changed"));
}

TEST_F(DenoisePlayerDemoTest, PlaysAWavIntoTheDeviceFile) {
  const std::vector<int16_t> pcm = Numbered(48000);
  {
    nuvela::WavWriter writer(Path("in.wav"), 48000, 2, false);
    writer.WriteSamples(pcm.data(), pcm.size());
  }
  const DemoRun run = RunDemo("--denoiser 0 --out " + Path("out.wav") + " " +
                          Path("in.wav"));
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("started: duration 1000 ms"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("progress "));
  EXPECT_NE(std::string::npos, run.output.find("completed: code 0"));

  nuvela::WavReader reader(Path("out.wav"));
  ASSERT_EQ(48000, reader.sample_rate());
  ASSERT_EQ(2u, reader.num_channels());
  std::vector<int16_t> played(reader.num_samples());
  played.resize(reader.ReadSamples(played.size(), played.data()));
  std::vector<int16_t> music;
  for (size_t i = 0; i + 1 < played.size(); i += 2) {
    if (played[i] != 0 || played[i + 1] != 0) {
      music.push_back(played[i]);
      music.push_back(played[i + 1]);
    }
  }
  // Every sample once, in order (the decoder may end a 20 ms frame early,
  // and a slow machine may stop the device before its last 10 ms).
  ASSERT_GE(music.size(), pcm.size() - 2880);
  for (size_t i = 0; i < music.size(); ++i)
    ASSERT_EQ(pcm[i], music[i]) << "sample " << i;
}

// The played file's samples without its silent frames (the device's file
// starts and may end with silence).
std::vector<int16_t> PlayedMusic(const std::string& path) {
  nuvela::WavReader reader(path);
  std::vector<int16_t> played(reader.num_samples());
  played.resize(reader.ReadSamples(played.size(), played.data()));
  std::vector<int16_t> music;
  for (size_t i = 0; i + 1 < played.size(); i += 2) {
    if (played[i] != 0 || played[i + 1] != 0) {
      music.push_back(played[i]);
      music.push_back(played[i + 1]);
    }
  }
  return music;
}

// Standard output of a shell command line.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Two channels are two channels whatever speakers the file names: ffmpeg
// writes stereo files whose channel mask is FL+FC or SL+SR, and the device
// plays the samples sox reads from them.
TEST_F(DenoisePlayerDemoTest, StereoOfAnyChannelMaskPlaysItsTwoChannels) {
  ASSERT_EQ(0, access("/usr/bin/ffmpeg", X_OK))
      << "ffmpeg is needed (scripts/install-deps.sh)";
  ASSERT_EQ(0, access("/usr/bin/sox", X_OK))
      << "sox is needed (scripts/install-deps.sh)";
  const std::vector<int16_t> pcm = Numbered(24000);
  {
    FILE* raw = fopen(Path("plain.raw").c_str(), "wb");
    ASSERT_NE(nullptr, raw);
    ASSERT_EQ(pcm.size(), fwrite(pcm.data(), 2, pcm.size(), raw));
    fclose(raw);
  }
  const struct {
    const char* layout;
    uint32_t mask;  // of the extensible 'fmt '
  } kCases[] = {{"FL+FC", 0x5}, {"SL+SR", 0x600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.layout);
    const std::string masked = Path("masked.wav");
    ASSERT_EQ(0, system(("/usr/bin/ffmpeg -nostdin -v error -y -f s16le "
                         "-ar 48000 -ch_layout " + std::string(c.layout) +
                         " -i '" + Path("plain.raw") +
                         "' -c:a pcm_s16le '" + masked + "'")
                            .c_str()));
    const std::string header = Capture("head -c 44 '" + masked + "'");
    ASSERT_EQ(44u, header.size());
    uint32_t mask = 0;
    memcpy(&mask, header.data() + 40, 4);  // little-endian host
    ASSERT_EQ(c.mask, mask) << "ffmpeg wrote another channel mask";
    const std::string raw = Capture("/usr/bin/sox '" + masked +
                                    "' -t raw -e signed -b 16 -");
    std::vector<int16_t> reference(raw.size() / 2);
    memcpy(reference.data(), raw.data(), reference.size() * 2);
    ASSERT_EQ(pcm.size(), reference.size());

    const std::string out = Path("out.wav");
    const DemoRun run = RunDemo("--denoiser 0 --out " + out + " " + masked);
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("completed: code 0"))
        << run.output;
    const std::vector<int16_t> music = PlayedMusic(out);
    // As in PlaysAWavIntoTheDeviceFile: every frame once, in order, but for
    // the last 30 ms.
    ASSERT_GE(music.size(), reference.size() - 2880);
    for (size_t i = 0; i < music.size(); ++i)
      ASSERT_EQ(reference[i], music[i]) << "sample " << i;
  }
}

// Files may not grow past 12 KiB, as on a full disk: the demo names
// OUT.wav and the reason once and exits 1; the file holds the head of the
// music.
TEST_F(DenoisePlayerDemoTest, AnOutputThatCannotGrowFailsTheRun) {
  const std::vector<int16_t> pcm = Numbered(48000 * 3);
  {
    nuvela::WavWriter writer(Path("in.wav"), 48000, 2, false);
    ASSERT_TRUE(writer.WriteSamples(pcm.data(), pcm.size()));
  }
  const std::string out = Path("out.wav");
  const DemoRun run = RunDemo("--denoiser 0 --out " + out + " " +
                                  Path("in.wav"),
                              "", "ulimit -f 24; trap '' XFSZ; exec ");
  EXPECT_EQ(1, run.status) << run.output;
  const std::string line = "cannot write " + out + ": " + strerror(EFBIG);
  const size_t at = run.output.find(line);
  EXPECT_NE(std::string::npos, at) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find(line, at + 1)) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("completed: code 0"));

  nuvela::WavReader reader(out);
  ASSERT_EQ(48000, reader.sample_rate());
  std::vector<int16_t> played(reader.num_samples());
  played.resize(reader.ReadSamples(played.size(), played.data()));
  EXPECT_GT(played.size(), 0u);
  EXPECT_LT(played.size(), 12u * 1024 / 2);
}

// "--" ends the options: a source may start with "--" after it.
TEST_F(DenoisePlayerDemoTest, SourceAfterTheEndOfTheOptions) {
  const std::vector<int16_t> pcm = Numbered(4800);
  {
    nuvela::WavWriter writer(Path("--tone.wav"), 48000, 2, false);
    writer.WriteSamples(pcm.data(), pcm.size());
  }
  const DemoRun run =
      RunDemo("--denoiser 0 --out o.wav -- --tone.wav", dir_.GetPath().value());
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("completed: code 0"))
      << run.output;
}

TEST_F(DenoisePlayerDemoTest, ExitCodesForBadInput) {
  struct Case {
    std::string arguments;
    int status;
  } cases[] = {
      {"--out " + Path("o.wav") + " " + Path("missing.mp3"), 2},
      {"--out " + Path("o.wav"), 2},
      {"--volume 300 --out " + Path("o.wav") + " x.wav", 2},
      {"--out " + Path("o.wav") + " http://127.0.0.1:1/a.mp3", 5},
  };
  for (const Case& c : cases) {
    const DemoRun run = RunDemo(c.arguments);
    EXPECT_EQ(c.status, run.status) << c.arguments << "\n" << run.output;
  }
}

}  // namespace
