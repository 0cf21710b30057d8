#include "audio/engine2/audio_device2/audio_dump.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/key_value_storage.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/dump/dump_config_parser.h"
#include "nuvela_base/dump/dump_switch_tool.h"
#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {
namespace {

class PointRecorder : public AudioDumpObserver {
 public:
  void OnAudioDump(const char* point) override { points.push_back(point); }
  std::vector<std::string> points;
};

// An empty global store: nothing forbids dumping, nothing was seen before.
class EmptyStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string&, uint32_t) override {}
  void SetUint64(const std::string&, uint64_t) override {}
  void SetString(const std::string&, const std::string&) override {}
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string&) override {}
  void Flush() override {}
  Uint32Result GetUint32(const std::string&) override { return {}; }
  Uint64Result GetUint64(const std::string&) override { return {}; }
  std::optional<std::string> GetString(const std::string&) override {
    return std::nullopt;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }
};

// A dump writer over a sandbox whose switch names |fields|, installed for
// the helpers.
class AudioDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenerateDumpSwitchKeyPair(2048, &keys_));
  }
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }
  void TearDown() override { SetAudioDumpWriterForTesting(nullptr); }

  void Install(const std::string& fields) {
    const std::string root = temp_.GetPath().value();
    std::ofstream(root + "/DEBUG", std::ios::binary) << *MakeDumpSwitchFile(
        "{\"timestamp\": " + std::to_string(time(nullptr)) + ", " + fields +
            "}",
        keys_.private_pem);
    DumpWriterSettings settings;
    settings.root_directory = root;
    settings.public_key_pem = keys_.public_pem;
    settings.queue = queue_;
    settings.storage = std::make_shared<EmptyStorage>();
    writer_ = std::make_unique<DumpWriter>(settings);
    SetAudioDumpWriterForTesting(writer_.get());
  }

  // Dump file names (those of |point| when given) with their contents.
  std::map<std::string, std::string> Files(const std::string& point = "") {
    queue_->RunUntilIdle();
    std::map<std::string, std::string> files;
    const std::string dir = temp_.GetPath().value() + "/nuvela_debug";
    DIR* listing = opendir(dir.c_str());
    if (!listing)
      return files;
    while (struct dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name[0] == '.' || name.compare(0, point.size(), point) != 0)
        continue;
      std::ifstream in(dir + "/" + name, std::ios::binary);
      files[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    closedir(listing);
    return files;
  }

  static DumpSwitchKeyPair keys_;
  base::ScopedTempDir temp_;
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::unique_ptr<DumpWriter> writer_;
};

DumpSwitchKeyPair AudioDumpTest::keys_;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(AudioDumpTest, FramesGoToTheirRateAndChannelFile) {
  Install("\"audio\": true");
  const int16_t mono[4] = {1, -2, 3, -4};
  AudioFrame frame;
  frame.SetData(mono, sizeof(mono));
  frame.set_sample_rate(16000);
  frame.set_channels(1);
  DumpAudioFrame("audio_dsp_processed", frame);
  const int16_t stereo[4] = {5, 6, 7, 8};
  DumpPcmData("audio_raw_capture", 48000, 2, sizeof(stereo), stereo);
  DumpPcmData("audio_ear_monitoring", 48000, 2, sizeof(stereo), stereo);  // off
  DumpRawData("audio_remote_tracks", "x.bin", "raw", 3);
  std::map<std::string, std::string> files = Files();
  ASSERT_EQ(3u, files.size());
  for (const auto& file : files) {
    SCOPED_TRACE(file.first);
    if (file.first.find("audio_dsp_processed-") == 0) {
      EXPECT_TRUE(EndsWith(file.first, "-16000-1.pcm"));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(mono), 8), file.second);
    } else if (file.first.find("audio_raw_capture-") == 0) {
      EXPECT_TRUE(EndsWith(file.first, "-48000-2.pcm"));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stereo), 8),
                file.second);
    } else {
      EXPECT_TRUE(EndsWith(file.first, "-x.bin"));
      EXPECT_EQ("raw", file.second);
    }
  }
}

TEST_F(AudioDumpTest, CloseAllFinishesTheSeventeenEnginePointsOnly) {
  std::string fields = "\"timestamp_pad\": 0";
  for (const char* point : kDumpPointNames)
    fields += ", \"" + std::string(point) + "\": true";
  Install(fields);
  std::vector<std::string> points(kAudioDumpPoints,
                                   kAudioDumpPoints + kAudioDumpPointCount);
  points.push_back("audio_dsp_command_loopback");
  for (const std::string& point : points)
    DumpRawData(point.c_str(), "t.txt", "a", 1);
  CloseAllAudioDumps();
  for (const std::string& point : points)
    DumpRawData(point.c_str(), "t.txt", "b", 1);
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    std::map<std::string, std::string> files = Files(point + "-");
    std::vector<std::string> contents;
    for (const auto& file : files)
      contents.push_back(file.second);
    std::sort(contents.begin(), contents.end());
    if (point == "audio_dsp_command_loopback")
      EXPECT_EQ(std::vector<std::string>{"ab"}, contents);
    else
      EXPECT_EQ((std::vector<std::string>{"a", "b"}), contents);
  }
}

TEST_F(AudioDumpTest, ObserverSeesEveryPointWhileInstalled) {
  Install("\"asr_send\": true");
  PointRecorder recorder;
  const int16_t pcm[4] = {1, 2, 3, 4};
  AudioFrame frame;
  DumpPcmData("before", 16000, 1, 8, pcm);
  SetAudioDumpObserverForTesting(&recorder);
  DumpPcmData("audio_remote_tracks", 16000, 1, 8, pcm);
  DumpAudioFrame("audio_user_capture_processed", frame);
  DumpRawData("raw", "file.bin", pcm, 8);
  CloseAllAudioDumps();
  SetAudioDumpObserverForTesting(nullptr);
  DumpPcmData("after", 16000, 1, 8, pcm);
  EXPECT_EQ((std::vector<std::string>{"audio_remote_tracks",
                                      "audio_user_capture_processed", "raw"}),
            recorder.points);
}

}  // namespace
}  // namespace nuvela
