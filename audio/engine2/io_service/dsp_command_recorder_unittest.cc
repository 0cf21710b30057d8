/*
 * Checks the text lines the recorder writes for DSP settings and calls against complete expected
 * listings. The fixture points the audio dump at a sandbox, a test drives the recorder with
 * synthetic frames, and Lines reads the resulting file back, checks each time prefix and returns
 * the text after it. StartDumping has to run before Lines, which reads from the current sandbox.
 * One test takes its lines from a sampling file instead of a dump.
 */
#include "audio/engine2/io_service/dsp_command_recorder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_dump.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "base/test/allocation_counter.h"
#include "gtest/gtest.h"
#include "nuvela_base/dump/test/dump_sandbox.h"

namespace nuvela {
namespace {

// Builds |ms| milliseconds of silence. The byte counts in the expected lines follow from it: 48000
// Hz, 2 channels, 10 ms give 48 x 10 x 2 = 960 samples or 1920 bytes; 16000 Hz mono for 20 ms
// gives 320 samples or 640 bytes.
AudioFrame Frame(int32_t rate, int32_t channels, int32_t ms, uint32_t ts) {
  AudioFrame frame;
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 1000 * ms * channels));
  frame.SetData(pcm.data(), pcm.size() * 2);
  frame.set_sample_rate(rate);
  frame.set_channels(channels);
  frame.set_timestamp(ts);
  return frame;
}

class DspCommandRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. had_tz_ tells an unset TZ from an empty one, so TearDown can restore either.
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz)
      old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The writer comes from the sandbox, which dies with the fixture; unhooking it first leaves no
    // global pointer to a dead writer.
    SetAudioDumpWriter(nullptr);
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  void StartDumping(const std::string& fields) {
    sandbox_ = std::make_unique<test::DumpSandbox>();
    sandbox_->Start(fields);
    SetAudioDumpWriter(sandbox_->writer());
  }

  // The lines of the one file of |point|, each split at its first tab into
  // the time prefix and the text.
  std::vector<std::string> Lines(const std::string& point,
                                 const std::string& file_name) {
    // The dash ends the point name: without it audio_dsp_command would also match the files of
    // audio_dsp_command_loopback.
    std::map<std::string, std::string> files = sandbox_->Files(point + "-");
    EXPECT_EQ(1u, files.size());
    if (files.empty())
      return {};
    const std::string& name = files.begin()->first;
    EXPECT_EQ(file_name, name.substr(name.size() - file_name.size()));
    std::vector<std::string> texts;
    std::istringstream in(files.begin()->second);
    std::string line;
    const time_t now = time(nullptr);
    while (std::getline(in, line)) {
      // Bracket, date, slash, time and bracket take 1 + 5 + 1 + 12 + 1 = 20 characters, so the tab
      // sits at index 20.
      const size_t tab = line.find('\t');
      EXPECT_EQ(20u, tab) << line;
      if (tab == std::string::npos)
        continue;
      // "[MM-DD/hh:mm:ss.mmm]" of the local (UTC) wall clock.
      struct tm stamp = {};
      int ms = -1;
      EXPECT_EQ(6, sscanf(line.c_str(), "[%2d-%2d/%2d:%2d:%2d.%3d]",
                          &stamp.tm_mon, &stamp.tm_mday, &stamp.tm_hour,
                          &stamp.tm_min, &stamp.tm_sec, &ms))
          << line;
      struct tm today;
      gmtime_r(&now, &today);
      // The prefix carries no year, so today's is filled in, and its month counts from 1 where
      // tm_mon counts from 0.
      stamp.tm_year = today.tm_year;
      stamp.tm_mon -= 1;
      EXPECT_LE(llabs(static_cast<long long>(timegm(&stamp) - now)), 5) << line;
      EXPECT_LT(ms, 1000);
      texts.push_back(line.substr(tab + 1));
    }
    return texts;
  }

  std::unique_ptr<test::DumpSandbox> sandbox_;
  std::string old_tz_;
  bool had_tz_ = false;
};

// A full listing of Config(), in the order written. true appears as 1, and DeviceBufferLength is
// listed with zeros though Config() doesn't set it.
const std::vector<std::string> kFullListing = {
    "AecLevel\t2",     "AnsLevel\t3",      "AgcLevel\t1",
    "AecStereoReferencePcmStrategy\t4",    "EnableDspDcSuppress\t1",
    "AgcMode\t5",      "DeviceBufferLength\t0\t0"};

VekDspConfig Config() {
  VekDspConfig config;
  config.aec_level = 2;
  config.ans_level = 3;
  config.agc_level = 1;
  config.aec_stereo_reference_pcm_strategy = 4;
  config.enable_dsp_dc_suppress = true;
  config.agc_mode = 5;
  return config;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The totals in the expected lines are the milliseconds recorded before each call, kept apart for
// capture and playout: 0, 10, 20 for the 10 ms captures, 0 and 20 for the 20 ms playouts. The full
// listing is expected ahead of both the first and the second call; the third adds only its own
// line.
TEST_F(DspCommandRecorderTest, ListsSettingsFullyThenOnlyChanges) {
  StartDumping("\"audio_dsp_command\": true");
  base::sequence_manager::ManualTickClock clock;
  auto recorder = CreateDspCommandRecorder(0, &clock);
  VekDspConfig config = Config();
  recorder->Record(Frame(48000, 2, 10, 100), config, kDspCommandCapture, "x");
  recorder->Record(Frame(48000, 2, 10, 110), config, kDspCommandCapture, "y");
  recorder->Record(Frame(48000, 2, 10, 120), config, kDspCommandCapture, "z");
  config.agc_mode = 6;
  recorder->Record(Frame(16000, 1, 20, 7), config, kDspCommandPlayout, "p");
  // Past 5 s: a full listing again, though nothing changed.
  clock.Advance(base::TimeDelta::FromMilliseconds(5001));
  recorder->Record(Frame(16000, 1, 20, 8), config, kDspCommandPlayout, "");
  // After a reset the next call lists everything again and the capture total restarts at 0 instead
  // of going on at 30.
  recorder->Reset();
  recorder->Record(Frame(48000, 2, 10, 130), config, kDspCommandCapture, "w");
  std::vector<std::string> after_change = kFullListing;
  after_change[5] = "AgcMode\t6";
  EXPECT_EQ(Concat({kFullListing,
                    {"ProcessRecordData\t48000\t2\t1920\t0\t100\tx"},
                    kFullListing,
                    {"ProcessRecordData\t48000\t2\t1920\t10\t110\ty"},
                    {"ProcessRecordData\t48000\t2\t1920\t20\t120\tz"},
                    {"AgcMode\t6"},
                    {"ProcessPlayoutData\t16000\t1\t640\t0\t7"},
                    after_change,
                    {"ProcessPlayoutData\t16000\t1\t640\t20\t8"},
                    {"ResetDsp"},
                    after_change,
                    {"ProcessRecordData\t48000\t2\t1920\t0\t130\tw"}}),
            Lines("audio_dsp_command", "-dsp_command.txt"));
}

TEST_F(DspCommandRecorderTest, LoopbackKindWritesItsOwnPointAndFile) {
  StartDumping("\"audio_dsp_command\": true, \"audio_dsp_command_loopback\": true");
  auto recorder = CreateDspCommandRecorder(kDspCommandLoopbackKind);
  recorder->Reset();
  EXPECT_EQ(std::vector<std::string>{"ResetDsp"},
            Lines("audio_dsp_command_loopback", "-loopback_dsp_command.txt"));
  EXPECT_TRUE(sandbox_->Files("audio_dsp_command-").empty());
}

TEST_F(DspCommandRecorderTest, OffPointBuildsNoTextButTotalsAdvance) {
  StartDumping("");  // no switch
  auto recorder = CreateDspCommandRecorder(0);
  const AudioFrame frame = Frame(48000, 2, 10, 1);
  const VekDspConfig config = Config();
  // Made before the count is taken, so that whatever a first call allocates isn't charged to the
  // loop.
  recorder->Record(frame, config, kDspCommandCapture, "warm");
  const uint64_t before = base::test::ThreadAllocationCount();
  for (int i = 0; i < 100; ++i)
    recorder->Record(frame, config, kDspCommandCapture, "x");
  EXPECT_EQ(before, base::test::ThreadAllocationCount());
  // One warm call and 100 in the loop, 10 ms each: 101 x 10 = 1010.
  EXPECT_EQ(1010, recorder->capture_total_ms());

  // Once the point is on, the first call lists everything.
  StartDumping("\"audio_dsp_command\": true");
  recorder->Record(frame, config, kDspCommandCapture, "on");
  EXPECT_EQ(Concat({kFullListing,
                    {"ProcessRecordData\t48000\t2\t1920\t1010\t1\ton"}}),
            Lines("audio_dsp_command", "-dsp_command.txt"));
}

// |before| already exists when sampling is enabled and |later| is created afterwards; the lines of
// both have to reach the inspector.
TEST_F(DspCommandRecorderTest, SamplingInspectorGetsTheSameLines) {
  StartDumping("");  // the dump point stays off
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  auto queue = std::make_shared<test::ManualDispatchQueue>();
  Audio3ASamplingInspector::Settings settings;
  settings.queue = queue;
  settings.network_time_us = [] { return int64_t{5}; };
  auto before = CreateDspCommandRecorder(0);
  EnableDspCommandSampling(true, temp.GetPath().value(), settings);
  auto later = CreateDspCommandRecorder(0);
  auto loopback = CreateDspCommandRecorder(kDspCommandLoopbackKind);
  before->Reset();
  later->Reset();
  loopback->Reset();  // not sampled
  // The inspector's work waits in the manual queue, so the file is read only after the queue has
  // run.
  queue->RunUntilIdle();
  std::ifstream in(temp.GetPath().value() + "/a_3a_s_5.dat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(2u, std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(2, [&] {
    int n = 0;
    for (size_t at = text.find("\tResetDsp\n"); at != std::string::npos;
         at = text.find("\tResetDsp\n", at + 1))
      ++n;
    return n;
  }());
  // Detached: nothing more.
  EnableDspCommandSampling(false, "", {});
  before->Reset();
  EXPECT_EQ(0u, queue->pending());
}

}  // namespace
}  // namespace nuvela
