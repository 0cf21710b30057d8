// Runs "nuvela_demo audio-io" on generated WAV files and checks what it
// recorded and played.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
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

// Writes mono noise that never repeats: a lost, repeated or moved stretch
// of it shows, where a sine's would hide in its period. No sample is 0, so
// silence around it is told apart from it.
std::vector<int16_t> WriteNoise(const std::string& path, int rate, int ms,
                                int amplitude) {
  nuvela::WavWriter writer(path, rate, 1, false);
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 1000 * ms));
  uint32_t state = 12345;
  for (int16_t& v : pcm) {
    state = state * 1664525u + 1013904223u;
    const int magnitude = 1 + static_cast<int>(state >> 17) % amplitude;
    v = static_cast<int16_t>(state & 0x10000 ? magnitude : -magnitude);
  }
  writer.WriteSamples(pcm.data(), pcm.size());
  return pcm;
}

struct Summary {
  int rate = 0;
  size_t channels = 0;
  double seconds = 0;
  int peak = 0;
  double rms = 0;  // over the first second
};

// Writes an 8-bit PCM WAV file (mono, 8 kHz, a square wave at full scale).
void WriteWav8(const std::string& path, int samples) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  std::string file = "RIFF" + le32(36 + samples) + "WAVEfmt " + le32(16) +
                     std::string("\x01\x00\x01\x00", 4) + le32(8000) +
                     le32(8000) + std::string("\x01\x00\x08\x00", 4) +
                     "data" + le32(samples);
  for (int i = 0; i < samples; ++i)
    file += static_cast<char>(i / 20 % 2 ? 0xff : 0x00);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
}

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

// Writes in.wav (1 s of 1 kHz at 16 kHz mono) and music.wav (1 s of
// 440 Hz at 44.1 kHz stereo) into |dir|; the demo's arguments that record
// the one into captured.wav and play the other into played.wav.
std::string WriteMicrophoneAndMusic(const std::string& dir) {
  WriteSine(dir + "/in.wav", 16000, 1, 1000, 1000, 8000);
  WriteSine(dir + "/music.wav", 44100, 2, 1000, 440, 6000);
  return " audio-io --capture " + dir + "/in.wav --play " + dir +
         "/music.wav --out " + dir + "/played.wav --record " + dir +
         "/captured.wav";
}

TEST(AudioIoDemoTest, RecordsTheMicrophoneAndPlaysTheMusic) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto path = [&](const char* name) {
    return dir.GetPath().Append(name).value();
  };
  const std::string command =
      std::string(NUVELA_DEMO_PATH) +
      WriteMicrophoneAndMusic(dir.GetPath().value()) + " > /dev/null";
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

// Files may not grow past 12 KiB, as on a full disk: the demo names the
// file that could not be written and the reason, once, and exits non-zero;
// both files stay readable.
TEST(AudioIoDemoTest, AFileThatCannotGrowFailsTheRun) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto path = [&](const char* name) {
    return dir.GetPath().Append(name).value();
  };
  // The shell's limit is counted in blocks of 512 bytes. It binds the demo
  // alone: its messages go through a pipe to a file that has no limit
  // (the log lines before the failure alone may pass 12 KiB), and its exit
  // status to a file of its own.
  const std::string command =
      "( (ulimit -f 24; trap '' XFSZ; exec " + std::string(NUVELA_DEMO_PATH) +
      WriteMicrophoneAndMusic(dir.GetPath().value()) +
      " 2>&1 > /dev/null); echo $? > " + path("status") + ") | cat > " +
      path("err.log");
  ASSERT_EQ(0, system(command.c_str()));
  std::string status;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(path("status")), &status));
  EXPECT_NE("0\n", status);
  std::string errors;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(path("err.log")), &errors));
  // The loudspeaker's file fills first (192 KB a second against 32 KB).
  const std::string line =
      "cannot write " + path("played.wav") + ": " + strerror(EFBIG) + "\n";
  const size_t at = errors.find(line);
  EXPECT_NE(std::string::npos, at) << errors;
  EXPECT_EQ(std::string::npos, errors.find(line, at + 1)) << errors;
  EXPECT_EQ(std::string::npos, errors.find("could not be written")) << errors;
  const Summary played = Read(path("played.wav"));
  EXPECT_EQ(48000, played.rate);
  EXPECT_GT(played.seconds, 0);
  EXPECT_LT(played.seconds, 0.1);
  EXPECT_EQ(16000, Read(path("captured.wav")).rate);
}

// With --dumps the capture before processing is dumped as the device gave
// it: the 48 kHz input, sample for sample, in both channels of the
// RemoteIO unit's stereo (the media volume type without a call).
TEST(AudioIoDemoTest, DumpsTheCaptureBeforeProcessing) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto path = [&](const char* name) {
    return dir.GetPath().Append(name).value();
  };
  const std::vector<int16_t> in = WriteNoise(path("in.wav"), 48000, 1000, 8000);
  WriteSine(path("music.wav"), 48000, 2, 500, 440, 6000);
  const std::string command =
      std::string(NUVELA_DEMO_PATH) + " audio-io --capture " + path("in.wav") +
      " --play " + path("music.wav") + " --out " + path("played.wav") +
      " --record " + path("captured.wav") + " --dumps " + path("dumps") +
      " > " + path("stdout.txt");
  ASSERT_EQ(0, system(command.c_str()));
  std::string listing;
  ASSERT_TRUE(base::ReadFileToString(dir.GetPath().Append("stdout.txt"),
                                     &listing));
  EXPECT_NE(std::string::npos, listing.find("dump files in "));

  // The files of the point, named after the device's format. A device
  // start or restart finishes the dumps, so the point is split when the
  // loudspeaker starts after the microphone; the names sort in the order
  // the files were made.
  std::vector<std::string> names;
  const std::string dump_dir = path("dumps") + "/nuvela_debug";
  DIR* listing_dir = opendir(dump_dir.c_str());
  ASSERT_NE(nullptr, listing_dir);
  while (struct dirent* entry = readdir(listing_dir)) {
    const std::string name = entry->d_name;
    if (name.find("audio_before_dsp_processed-") != 0)
      continue;
    EXPECT_EQ("-48000-2.pcm", name.substr(name.size() - 12)) << name;
    EXPECT_NE(std::string::npos, listing.find(name));
    names.push_back(name);
  }
  closedir(listing_dir);
  ASSERT_FALSE(names.empty());
  std::sort(names.begin(), names.end());
  std::string dumped;
  std::string files;
  for (const std::string& name : names) {
    std::string part;
    ASSERT_TRUE(base::ReadFileToString(
        base::FilePath(dump_dir + "/" + name), &part));
    dumped += part;
    files += " " + name + " (" + std::to_string(part.size()) + " bytes)";
  }
  SCOPED_TRACE("dump files:" + files);

  std::vector<int16_t> stereo(dumped.size() / 2);
  memcpy(stereo.data(), dumped.data(), stereo.size() * 2);
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
    ASSERT_EQ(stereo[i], stereo[i + 1]) << "frame " << i / 2;
    out.push_back(stereo[i]);
  }
  // Before its first buffer a device gives silence (the unit starting up);
  // no sample of the noise is 0. From the first sample on, the dump holds
  // every input sample once, in order, then the silence after the file's
  // end: nothing lost, repeated or inserted.
  size_t start = 0;
  while (start < out.size() && out[start] == 0)
    ++start;
  ASSERT_LE(start + in.size(), out.size())
      << "the dump ends before the input: " << start
      << " samples of leading silence, " << out.size() << " in all";
  size_t mismatches = 0;
  size_t first_mismatch = in.size();
  for (size_t i = 0; i < in.size(); ++i) {
    if (out[start + i] != in[i]) {
      ++mismatches;
      first_mismatch = std::min(first_mismatch, i);
    }
  }
  EXPECT_EQ(0u, mismatches) << "first at input sample " << first_mismatch
                            << ", after " << start
                            << " samples of leading silence";
  size_t trailing = 0;
  for (size_t i = start + in.size(); i < out.size(); ++i)
    trailing += out[i] != 0;
  EXPECT_EQ(0u, trailing) << "samples after the input's end";
}

// Names relative to the current directory, through "..", are the files
// meant; names the demo cannot use fail before the run, with the reason.
TEST(AudioIoDemoTest, FileNamesAndFormats) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string root = dir.GetPath().value();
  ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0700));
  WriteSine(root + "/in.wav", 16000, 1, 300, 1000, 8000);
  WriteSine(root + "/music.wav", 48000, 2, 300, 440, 6000);
  ASSERT_NO_FATAL_FAILURE(WriteWav8(root + "/eight.wav", 2400));
  // in.wav cut after 1000 bytes of samples.
  std::string whole;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(root + "/in.wav"), &whole));
  ASSERT_TRUE(base::WriteFile(base::FilePath(root + "/cut.wav"), whole.data(),
                              44 + 1000) == 44 + 1000);
  // Six channels in the extensible layout: a 40-byte 'fmt ' chunk whose
  // sub-format GUID is none of the standard ones.
  {
    auto le = [](uint32_t v, int bytes) {
      std::string out;
      for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * i));
      return out;
    };
    const std::string fmt = le(0xFFFE, 2) + le(6, 2) + le(48000, 4) +
                            le(48000 * 12, 4) + le(12, 2) + le(16, 2) +
                            le(22, 2) + le(16, 2) + le(0x3F, 4) + le(1, 2) +
                            std::string(14, '\0');
    const std::string data(12 * 480, '\0');
    const std::string body = "WAVEfmt " + le(40, 4) + fmt + "data" +
                             le(static_cast<uint32_t>(data.size()), 4) + data;
    const std::string file =
        "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
    ASSERT_EQ(base::WriteFile(base::FilePath(root + "/six.wav"), file.data(),
                              static_cast<int>(file.size())),
              static_cast<int>(file.size()));
  }
  const struct {
    const char* arguments;
    int status;           // exit status
    const char* message;  // on stderr; null: none expected
  } cases[] = {
      {"--capture ../in.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav",
       0, nullptr},
      {"--capture ../eight.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav",
       1, "eight.wav: 8-bit PCM samples"},
      {"--capture ../in.wav --play ../eight.wav --out ../played.wav "
       "--record ../captured.wav",
       1, "eight.wav: 8-bit PCM samples"},
      {"--capture ../in.wav --play ../music.wav --out ../none/played.wav "
       "--record ../captured.wav",
       1, "../none/played.wav: no such directory"},
      {"--capture ../in.wav --play ../music.wav --out ../played.wav "
       "--record ..",
       1, "..: not a file name"},
      {"--capture ../missing.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav",
       1, "missing.wav: No such file or directory"},
      {"--capture ../in.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav --events ../nope.txt",
       1, "cannot read ../nope.txt: No such file or directory"},
      {"--capture ../in.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav --events ..",
       1, "cannot read ..: Is a directory"},
      // Outputs that cannot be written fail before the session.
      {"--capture ../in.wav --play ../music.wav --out ../played.wav "
       "--record ../sub",
       1, "/sub: cannot write (Is a directory)"},
      {"--capture ../in.wav --play ../music.wav --out /proc/played.wav "
       "--record ../captured.wav",
       1, "/proc/played.wav: cannot write"},
      // Inputs the reader refuses say why.
      {"--capture ../cut.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav",
       1, "cut.wav: cut short: its header announces 9600 bytes of samples, "
          "the file holds 1000"},
      {"--capture ../six.wav --play ../music.wav --out ../played.wav "
       "--record ../captured.wav",
       1, "six.wav: 6 channels of 16-bit extensible-layout samples at 48000 "
          "Hz of a sub-format the reader does not take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    unlink((root + "/played.wav").c_str());
    unlink((root + "/captured.wav").c_str());
    const std::string command = "cd " + root + "/sub && umask 027 && " +
                                NUVELA_DEMO_PATH + " audio-io " +
                                c.arguments + " > /dev/null 2> " + root +
                                "/err";
    const int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    std::string err;
    ASSERT_TRUE(base::ReadFileToString(base::FilePath(root + "/err"), &err));
    if (c.message) {
      // One line, naming the file and why.
      EXPECT_NE(std::string::npos, err.find(c.message)) << err;
      EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
      continue;
    }
    // Files made as the umask says.
    for (const char* name : {"/captured.wav", "/played.wav"}) {
      struct stat info;
      ASSERT_EQ(0, stat((root + name).c_str(), &info));
      EXPECT_EQ(0640u, info.st_mode & 0777) << name;
    }
    const Summary captured = Read(root + "/captured.wav");
    EXPECT_EQ(16000, captured.rate);
    EXPECT_GT(captured.seconds, 0.2);
    const Summary played = Read(root + "/played.wav");
    EXPECT_EQ(48000, played.rate);
    EXPECT_GT(played.seconds, 0.2);
  }
}

// The RIFF and data sizes of a 16-bit PCM WAV file's 44-byte header, and
// the file's size on disk.
struct HeaderSizes {
  uint32_t riff = 0;
  uint32_t data = 0;
  int64_t file = 0;
};

HeaderSizes ReadHeaderSizes(const std::string& path) {
  HeaderSizes sizes;
  std::string bytes;
  if (!base::ReadFileToString(base::FilePath(path), &bytes) ||
      bytes.size() < 44)
    return sizes;
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
  };
  sizes.riff = le32(4);
  sizes.data = le32(40);
  sizes.file = static_cast<int64_t>(bytes.size());
  return sizes;
}

int64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// Stopped by a signal midway, the demo leaves both files whole (their
// headers count the bytes on disk) and ends by that signal.
TEST(AudioIoDemoTest, StopSignalsFinishBothFiles) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    base::ScopedTempDir dir;
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    auto path = [&](const char* name) {
      return dir.GetPath().Append(name).value();
    };
    // Long enough that the signal always comes first.
    WriteSine(path("in.wav"), 16000, 1, 60000, 1000, 8000);
    WriteSine(path("music.wav"), 16000, 1, 60000, 440, 6000);
    std::vector<std::string> args = {
        NUVELA_DEMO_PATH,    "audio-io", "--capture", path("in.wav"),
        "--play",            path("music.wav"),       "--out",
        path("played.wav"),  "--record", path("captured.wav")};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(0, posix_spawn(&child, argv[0], &actions, nullptr, argv.data(),
                             environ));
    posix_spawn_file_actions_destroy(&actions);
    // Both files hold audio, so both are mid-way.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((FileSize(path("played.wav")) <= 44 ||
            FileSize(path("captured.wav")) <= 44) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;

    for (const char* name : {"played.wav", "captured.wav"}) {
      SCOPED_TRACE(name);
      const HeaderSizes sizes = ReadHeaderSizes(path(name));
      EXPECT_GT(sizes.file, 44);
      EXPECT_EQ(sizes.file - 8, sizes.riff);
      EXPECT_EQ(sizes.file - 44, sizes.data);
    }
  }
}

}  // namespace

// A call (interruption with a telephone call) and a headset plug-in while
// the music plays: the device events are printed, and the loudspeaker
// plays every music sample once, in order (silence aside), since the
// music waits in its track while the device is interrupted.
TEST(AudioIoDemoTest, CallAndHeadsetPlugInKeepTheMusicInOrder) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  auto path = [&](const char* name) {
    return dir.GetPath().Append(name).value();
  };
  WriteSine(path("in.wav"), 16000, 1, 300, 1000, 0);  // a silent microphone
  std::vector<int16_t> music(48000);
  for (size_t i = 0; i < music.size(); ++i)
    music[i] = static_cast<int16_t>(i % 20000 + 1);  // never 0
  {
    nuvela::WavWriter writer(path("music.wav"), 48000, 1, false);
    writer.WriteSamples(music.data(), music.size());
  }
  {
    FILE* f = fopen(path("events.txt").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("# a call, then a headset\n"
          "200 interruption-begin 0\n"
          "210 call incoming\n"
          "450 call disconnected\n"
          "460 interruption-end 1\n"
          "700 route MicrophoneWired Headphones 1\n",
          f);
    fclose(f);
  }
  const std::string command =
      std::string(NUVELA_DEMO_PATH) + " audio-io --capture " + path("in.wav") +
      " --play " + path("music.wav") + " --out " + path("played.wav") +
      " --record " + path("captured.wav") + " --events " + path("events.txt") +
      " > " + path("stdout.txt");
  ASSERT_EQ(0, system(command.c_str()));
  std::string printed;
  ASSERT_TRUE(base::ReadFileToString(dir.GetPath().Append("stdout.txt"),
                                     &printed));
  EXPECT_NE(std::string::npos, printed.find("event 13 at ")) << printed;
  EXPECT_NE(std::string::npos, printed.find("event 14 at ")) << printed;
  EXPECT_NE(std::string::npos,
            printed.find("to kWiredHeadset")) << printed;

  nuvela::WavReader played(path("played.wav"));
  ASSERT_EQ(48000, played.sample_rate());
  const size_t channels = played.num_channels();
  ASSERT_GE(channels, 1u);
  std::vector<int16_t> pcm(played.num_samples());
  pcm.resize(played.ReadSamples(pcm.size(), pcm.data()));
  std::vector<int16_t> heard;
  for (size_t i = 0; i < pcm.size(); i += channels) {
    if (pcm[i] != 0)
      heard.push_back(pcm[i]);
  }
  ASSERT_GT(heard.size(), music.size() / 4);
  ASSERT_LE(heard.size(), music.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < heard.size(); ++i)
    mismatches += heard[i] != music[i];
  EXPECT_EQ(0u, mismatches);
}
