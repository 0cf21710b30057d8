// The offline demo over signed resources: it speaks through the model file
// manager and the service, and writes a WAV file that Python's wave module
// reads back.
#include <stdio.h>
#include <stdlib.h>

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

// What scripts/demo.sh tts-offline-local speaks with: the tool's voice and
// pack, signed with a key the verifier trusts, at the rate the voice's
// configuration names. Ideographs and letters the test lexicons lack
// (猫, 鼠, "q", "x") are spoken, not dropped: more of them is longer speech.
TEST(OfflineTtsDemoTest, SpeaksAnyTextWithTheToolsVoice) {
  nuvela::test::ScopedModelFileSandbox sandbox;
  ASSERT_TRUE(sandbox.IsValid());
  nuvela::test::ScopedModelSigningKey key;
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const std::string dir = temp.GetPath().value();
  const std::string key_path = dir + "/key.pem";
  const std::string& pem = key.private_key_pem();
  ASSERT_EQ(base::WriteFile(base::FilePath(key_path), pem.data(),
                            static_cast<int>(pem.size())),
            static_cast<int>(pem.size()));
  const std::string tool = std::string(OFFLINE_VOICE_TOOL_PATH) + " " + dir +
                           "/common " + dir + "/voice " + key_path;
  ASSERT_EQ(system(tool.c_str()), 0) << tool;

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
  ASSERT_EQ(base::WriteFile(base::FilePath(key_path), "not a key", 9), 9);
  EXPECT_NE(system((tool + " 2>/dev/null").c_str()), 0);
}

}  // namespace
