#include "audio/engine2/audio_device2/audio_dump.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

class PointRecorder : public AudioDumpObserver {
 public:
  void OnAudioDump(const char* point) override { points.push_back(point); }
  std::vector<std::string> points;
};

TEST(AudioDumpTest, ObserverSeesEveryPointWhileInstalled) {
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
