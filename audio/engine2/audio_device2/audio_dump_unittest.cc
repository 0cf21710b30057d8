/*
 * Checks the dump helpers by the files they leave in a sandbox directory and by the points an
 * observer hears. A test first installs a switch that names the enabled fields, then dumps, then
 * compares file names and contents. File names contain the local time, so they are matched by
 * beginning and end only.
 */
#include "audio/engine2/audio_device2/audio_dump.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/dump/dump_config_parser.h"
#include "nuvela_base/dump/test/dump_sandbox.h"

namespace nuvela {
namespace {

class PointRecorder : public AudioDumpObserver {
 public:
  void OnAudioDump(const char* point) override { points.push_back(point); }
  std::vector<std::string> points;
};

// A dump writer over a sandbox whose switch names |fields|, installed for
// the helpers.
class AudioDumpTest : public ::testing::Test {
 protected:
  // Puts the process-wide writer back while the sandbox still exists; the fixture's members are
  // destroyed only after TearDown.
  void TearDown() override { SetAudioDumpWriter(nullptr); }

  // |fields| is the inside of a JSON object, such as "audio": true. The sandbox is started before
  // its writer is handed to the helpers.
  void Install(const std::string& fields) {
    sandbox_.Start(fields);
    SetAudioDumpWriter(sandbox_.writer());
  }

  std::map<std::string, std::string> Files(const std::string& prefix = "") {
    return sandbox_.Files(prefix);
  }

  test::DumpSandbox sandbox_;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size is compared first, because the unsigned subtraction below would wrap for a text
  // shorter than the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(AudioDumpTest, FramesGoToTheirRateAndChannelFile) {
  // This one field turns on three of the four points dumped below; ear monitoring stays off, hence
  // three files.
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
      // The length of 8 (four samples of two bytes) is given because the samples contain zero
      // bytes, at which a plain C string would end.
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
  // Turns on each name the parser knows, so that differences between the files come from closing
  // and not from the switch.
  for (const char* point : kDumpPointNames)
    fields += ", \"" + std::string(point) + "\": true";
  Install(fields);
  std::vector<std::string> points(kAudioDumpPoints,
                                   kAudioDumpPoints + kAudioDumpPointCount);
  // This point is enabled too but is not in kAudioDumpPoints, so it shows what closing leaves
  // alone.
  points.push_back("audio_dsp_command_loopback");
  for (const std::string& point : points)
    DumpRawData(point.c_str(), "t.txt", "a", 1);
  // Closing between the two writes is what splits an engine point's "a" and "b" into two files.
  // The extra point's file stays open and collects "ab".
  CloseAllAudioDumps();
  for (const std::string& point : points)
    DumpRawData(point.c_str(), "t.txt", "b", 1);
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    // The hyphen matters: without it "audio_dsp_command" would also match the files of
    // "audio_dsp_command_loopback".
    std::map<std::string, std::string> files = Files(point + "-");
    std::vector<std::string> contents;
    for (const auto& file : files)
      contents.push_back(file.second);
    // The map is ordered by file name, which need not follow the order of writing, so the contents
    // are sorted before comparing.
    std::sort(contents.begin(), contents.end());
    if (point == "audio_dsp_command_loopback")
      EXPECT_EQ(std::vector<std::string>{"ab"}, contents);
    else
      EXPECT_EQ((std::vector<std::string>{"a", "b"}), contents);
  }
}

TEST_F(AudioDumpTest, ObserverSeesEveryPointWhileInstalled) {
  // The points dumped below are not the enabled one, which shows that the observer hears calls
  // whether or not the writer keeps them.
  Install("\"asr_send\": true");
  PointRecorder recorder;
  const int16_t pcm[4] = {1, 2, 3, 4};
  AudioFrame frame;
  DumpPcmData("before", 16000, 1, 8, pcm);
  SetAudioDumpObserverForTesting(&recorder);
  DumpPcmData("audio_remote_tracks", 16000, 1, 8, pcm);
  // The frame was given no data, yet its point is expected, as the observer is told before the
  // input is checked.
  DumpAudioFrame("audio_user_capture_processed", frame);
  DumpRawData("raw", "file.bin", pcm, 8);
  CloseAllAudioDumps();
  // The observer is removed before |recorder| goes out of scope, and the "after" dump must leave
  // no trace in it.
  SetAudioDumpObserverForTesting(nullptr);
  DumpPcmData("after", 16000, 1, 8, pcm);
  EXPECT_EQ((std::vector<std::string>{"audio_remote_tracks",
                                      "audio_user_capture_processed", "raw"}),
            recorder.points);
}

}  // namespace
}  // namespace nuvela
