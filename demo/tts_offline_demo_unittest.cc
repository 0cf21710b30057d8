// The offline demo over signed resources: it speaks through the model file
// manager and the service, and writes a WAV file that Python's wave module
// reads back.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

int RunOfflineTtsDemo(int argc, char** argv);

namespace {

// Runs |command| and returns its standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
    out += buffer;
  pclose(pipe);
  return out;
}

int RunDemo(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  return RunOfflineTtsDemo(static_cast<int>(argv.size()), argv.data());
}

TEST(OfflineTtsDemoTest, SpeaksIntoAWavFile) {
  nuvela::test::ScopedModelFileSandbox sandbox;
  ASSERT_TRUE(sandbox.IsValid());
  nuvela::test::ScopedModelSigningKey key;
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::string dir = temp.GetPath().value();
  ASSERT_TRUE(voxcore::offline::test::WriteCommonResources(dir + "/common"));
  ASSERT_TRUE(voxcore::offline::test::WriteEngineVoice(
      dir + "/voice", voxcore::offline::test::EngineVoiceSpec(), 16000));
  std::string error;
  for (const char* name : {"/common", "/voice"})
    ASSERT_TRUE(nuvela::SignModelDirectory(base::FilePath(dir + name), "2.0",
                                           key.private_key_pem(), &error))
        << error;
  const std::string out = dir + "/speech.wav";
  EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common", "--voice",
                 dir + "/voice", "--speed", "0.5", "--out", out, "你好。中国。"}),
            0);
  // Rate, channels, sample width and a length of whole 2-sample frames.
  const std::string info = Capture(
      "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
      "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), "
      "w.getnframes() > 0 and w.getnframes() % 2 == 0)\" " + out);
  EXPECT_EQ(info, "16000 1 2 True\n");

  // A text that starts with "--", after the end of the options; the file
  // takes the mode the umask allows.
  ASSERT_EQ(unlink(out.c_str()), 0);
  const mode_t umask_before = umask(027);
  EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common", "--voice",
                     dir + "/voice", "--out", out, "--", "--你好"}),
            0);
  umask(umask_before);
  struct stat status;
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  // After "--", "--help" and "-h" are texts: spoken, not the usage.
  for (const char* text : {"--help", "-h"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(unlink(out.c_str()), 0);
    EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common",
                       "--voice", dir + "/voice", "--out", out, "--", text}),
              0);
    EXPECT_EQ(access(out.c_str(), F_OK), 0) << "nothing was spoken";
  }

  // Files that are not there or cannot be written end the run before it
  // starts (status 2), and no output is left.
  const std::string never = dir + "/never.wav";
  const std::vector<std::string> kBadFiles[] = {
      {"--common", dir + "/missing", "--voice", dir + "/voice", "--out", never},
      {"--common", dir + "/common", "--voice", dir + "/missing/voice", "--out",
       never},
      {"--common", dir + "/common", "--voice", dir + "/voice", "--out",
       "/proc/nuvela-demo.wav"},
      {"--common", dir + "/common", "--voice", dir + "/voice", "--out", dir},
      {"--common", dir + "/common", "--voice", dir + "/voice", "--out",
       dir + "/missing/out.wav"},
  };
  for (const std::vector<std::string>& files : kBadFiles) {
    std::vector<std::string> args = {"tts", "--offline"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("你好。");
    SCOPED_TRACE(files[1] + " " + files[3] + " " + files[5]);
    EXPECT_EQ(RunDemo(args), 2);
    EXPECT_NE(access(never.c_str(), F_OK), 0);
  }

  // No text to speak, as the online demo rules: refused before any file.
  for (const char* text : {"", "\n\n"}) {
    EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common",
                       "--voice", dir + "/voice", "--out", never, text}),
              2);
    EXPECT_NE(access(never.c_str(), F_OK), 0);
  }

  // Bad arguments and an unsigned voice.
  EXPECT_EQ(RunDemo({"tts", "--offline", "--voice", dir + "/voice", "--out", out, "x"}), 2);
  EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common", "--voice",
                 dir + "/voice", "--speed", "fast", "--out", out, "x"}), 2);
  base::ScopedTempDir unsigned_voice;
  ASSERT_TRUE(unsigned_voice.CreateUniqueTempDir());
  ASSERT_TRUE(voxcore::offline::test::WriteEngineVoice(
      unsigned_voice.GetPath().value(), voxcore::offline::test::EngineVoiceSpec(), 16000));
  EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common", "--voice",
                 unsigned_voice.GetPath().value(), "--out", out, "你好。"}),
            1);
}

// The voice and pack scripts/demo.sh tts-offline-local speaks with, written
// by the tool into a temporary directory ("common", "voice") and signed
// with a key the verifier trusts.
class ToolsVoiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().value();
    key_path_ = dir_ + "/key.pem";
    const std::string& pem = key_.private_key_pem();
    ASSERT_EQ(base::WriteFile(base::FilePath(key_path_), pem.data(),
                              static_cast<int>(pem.size())),
              static_cast<int>(pem.size()));
    tool_ = std::string(OFFLINE_VOICE_TOOL_PATH) + " " + dir_ + "/common " +
            dir_ + "/voice " + key_path_;
    ASSERT_EQ(system(tool_.c_str()), 0) << tool_;
  }

  nuvela::test::ScopedModelFileSandbox sandbox_;
  nuvela::test::ScopedModelSigningKey key_;
  base::ScopedTempDir temp_;
  std::string dir_;
  std::string key_path_;
  std::string tool_;  // the command that wrote the voice
};

// The tool's voice speaks any text, at the rate its configuration names. Ideographs and letters the test lexicons lack
// (猫, 鼠, "q", "x") are spoken, not dropped: more of them is longer speech.
TEST_F(ToolsVoiceTest, SpeaksAnyText) {
  const std::string& dir = dir_;

  // Frames of the WAV file of |text|, or -1 unless it is 16-bit mono at
  // the voice's rate.
  const std::string out = dir + "/speech.wav";
  auto frames = [&](const char* text) {
    EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common",
                       "--voice", dir + "/voice", "--out", out, text}),
              0)
        << text;
    return atoi(Capture(
        "/usr/bin/python3 -c \"import wave,json,sys; w=wave.open(sys.argv[1]); "
        "rate=int(json.load(open(sys.argv[2]))['audio']['sample_rate']); "
        "ok=(w.getframerate(), w.getnchannels(), w.getsampwidth())==(rate,1,2); "
        "print(w.getnframes() if ok else -1)\" " +
        out + " " + dir + "/voice/config_16k.json").c_str());
  };
  const int cat = frames("猫。");
  EXPECT_GT(cat, 0);
  EXPECT_GT(frames("猫鼠鼠鼠。"), cat);
  const int q = frames("q");
  EXPECT_GT(q, 0);
  EXPECT_GT(frames("qxqx"), q);
  EXPECT_GT(frames("你好，世界。Hello from the device."), 0);

  // Bad arguments, and a key that is not one.
  EXPECT_NE(system((std::string(OFFLINE_VOICE_TOOL_PATH) + " " + dir +
                    "/common 2>/dev/null").c_str()),
            0);
  ASSERT_EQ(base::WriteFile(base::FilePath(key_path_), "not a key", 9), 9);
  EXPECT_NE(system((tool_ + " 2>/dev/null").c_str()), 0);
}

// The tool's voice follows the text: every phoneme sounds for 80 ms, a
// buzz where it is voiced and a hiss where it is not, so that speech grows
// by 60 to 100 ms a phoneme. The phonemes are the spellings the tool gives
// the letters ("q" K Y UW1, "x" EH1 K S); the sounds are told apart by
// their zero-crossing rate, 10 ms at a time, in Python.
TEST_F(ToolsVoiceTest, SoundsEachPhonemeForItsLength) {
  const std::string& dir = dir_;

  // "<frames> <runs>": the file's length in 10 ms frames (at 16 kHz), and
  // its sounding frames in runs of one kind, silence left out: "V8" eight
  // voiced frames, "H16" sixteen hissed ones.
  const std::string out = dir + "/speech.wav";
  auto listen = [&](const char* text) {
    EXPECT_EQ(RunDemo({"tts", "--offline", "--common", dir + "/common",
                       "--voice", dir + "/voice", "--out", out, text}),
              0)
        << text;
    return Capture(
        "/usr/bin/python3 - " + out + " <<'PY'\n"
        "import array, sys, wave\n"
        "w = wave.open(sys.argv[1])\n"
        "assert w.getframerate() == 16000 and w.getnchannels() == 1\n"
        "pcm = array.array('h', w.readframes(w.getnframes()))\n"
        "kinds = []\n"
        "for i in range(0, len(pcm) - 159, 160):\n"
        "    f = pcm[i:i + 160]\n"
        "    if max(abs(v) for v in f) < 300: kinds.append('S'); continue\n"
        "    z = sum((a < 0) != (b < 0) for a, b in zip(f, f[1:])) / 159\n"
        "    kinds.append('H' if z > 0.3 else 'V')\n"
        "runs, last = [], None\n"
        "for k in (k for k in kinds if k != 'S'):\n"
        "    if k == last: runs[-1][1] += 1\n"
        "    else: runs.append([k, 1]); last = k\n"
        "print(len(pcm) // 160, ' '.join(k + str(n) for k, n in runs))\n"
        "PY");
  };
  const struct {
    const char* text;
    int phonemes;
    const char* runs;
  } kTexts[] = {
      {"x", 3, "V8 H16"},
      {"q", 3, "H8 V16"},
      {"xq", 6, "V8 H24 V16"},
      {"xqxq", 12, "V8 H24 V24 H24 V16"},
  };
  int first_frames = 0;
  int first_phonemes = 0;
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t.text);
    const std::string heard = listen(t.text);
    int frames = 0;
    char runs[256] = {};
    ASSERT_EQ(sscanf(heard.c_str(), "%d %255[^\n]", &frames, runs), 2) << heard;
    EXPECT_STREQ(t.runs, runs) << heard;
    // Against the shortest text: its start and end cost the same.
    if (t.phonemes > first_phonemes) {
      EXPECT_GT(frames, first_frames) << heard;
      const double ms_per_phoneme =
          10.0 * (frames - first_frames) / (t.phonemes - first_phonemes);
      EXPECT_GE(ms_per_phoneme, 60.0) << heard;
      EXPECT_LE(ms_per_phoneme, 100.0) << heard;
    } else {
      first_frames = frames;
      first_phonemes = t.phonemes;
    }
  }
}

}  // namespace
