// The synthesis player against the audio I/O service, with the virtual
// device on the stepped clock playing what the service mixes. Each test
// runs in a process of its own: the services stay registered, and the
// track counter counts from 1.
#include "sdk/voxcore/tts/realtime_tts_player.h"

#include <string.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/test/new_process_check.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "sdk/voxcore/tts/internal/tts_play_queue.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr int32_t kRate = 48000;

// A data source over the pipeline's play queue.
class QueueSource : public IRealtimeTTSPlayerDataSource {
 public:
  void ReadAudio(int ms, TTSPlayerAudio* audio) override {
    ++reads;
    const tts::TTSPlayQueue::Pull pull = queue.ReadAudio(ms, &audio->pcm);
    audio->sample_rate = pull.sample_rate;
    audio->channels = pull.channels;
    audio->draining = pull.draining;
  }
  void OnPlaybackCompleted() override {
    ++completion_calls;
    if (queue.TakeDraining())
      ++completions;
  }

  tts::TTSPlayQueue queue;
  std::atomic<int> reads{0};
  std::atomic<int> completion_calls{0};
  std::atomic<int> completions{0};
};

// Hands out 100 ms per pull whatever was asked, so the track holds more
// than one pull's audio when the source runs dry.
class GreedySource : public IRealtimeTTSPlayerDataSource {
 public:
  static constexpr int kChunks = 5;
  static constexpr int kChunkSamples = kRate / 10;

  void ReadAudio(int /*ms*/, TTSPlayerAudio* audio) override {
    *audio = TTSPlayerAudio();
    if (given == kChunks) {
      audio->draining = true;
      return;
    }
    audio->sample_rate = kRate;
    audio->channels = 1;
    audio->pcm.resize(2 * kChunkSamples);
    for (int i = 0; i < kChunkSamples; ++i) {
      const int16_t value =
          static_cast<int16_t>(1 + given * kChunkSamples + i);
      memcpy(audio->pcm.data() + 2 * i, &value, 2);
    }
    ++given;
  }
  void OnPlaybackCompleted() override { ++completion_calls; }

  int given = 0;  // audio thread only
  std::atomic<int> completion_calls{0};
};

// |samples| mono samples at |rate| counting up from 1 (never silence).
SynthesizeAudioFrame Numbered(int32_t rate, int samples, int first) {
  SynthesizeAudioFrame frame;
  frame.sample_rate = rate;
  frame.channel_count = 1;
  frame.pcm.resize(2 * samples);
  for (int i = 0; i < samples; ++i) {
    const int16_t value = static_cast<int16_t>(first + i);
    memcpy(frame.pcm.data() + 2 * i, &value, 2);
  }
  return frame;
}

// The device service over the stepped AudioUnit stand-in; the I/O service
// made.
std::unique_ptr<nuvela::test::UnitDevices> InstallSpeaker() {
  auto devices = std::make_unique<nuvela::test::UnitDevices>();
  GetAudioIOService();
  return devices;
}

// Steps the device 10 ms at a time until |done| or 5 s of device time.
template <typename Done>
bool AdvanceUntil(nuvela::test::UnitDevices* devices,
                  std::vector<int16_t>* played,
                  Done done) {
  for (int step = 0; step < 500; ++step) {
    if (done())
      return true;
    devices->AdvanceMs(10);
    std::vector<int16_t> more = devices->TakePlayedMono();
    played->insert(played->end(), more.begin(), more.end());
  }
  return done();
}

std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& samples) {
  std::vector<int16_t> out;
  for (int16_t s : samples) {
    if (s != 0)
      out.push_back(s);
  }
  return out;
}

TEST(RealtimeTTSPlayerTest, PlaysEverySampleThenReportsCompletionOnce) {
  base::test::ExpectPassesInNewProcess([] {
    static test::LogCapture* const log = new test::LogCapture();
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto source = std::make_shared<QueueSource>();
    // 300 ms in frames of uneven length.
    int first = 1;
    for (int samples : {4800, 1234, 960, 7406}) {
      ASSERT_TRUE(source->queue.Push(Numbered(kRate, samples, first)));
      first += samples;
    }
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    player->SetDataSource(source);
    ASSERT_EQ(0, player->Init());
    ASSERT_TRUE(devices->WaitUntilPlaying());
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoInit track_name="
                            "voxcore_tts_player_track_1"));
    std::vector<int16_t> played;
    // Not before the source says synthesis is done.
    ASSERT_TRUE(AdvanceUntil(devices.get(), &played,
                             [&] { return source->queue.size() == 0; }));
    devices->AdvanceMs(200);
    EXPECT_EQ(0, source->completion_calls.load());
    source->queue.SetDraining();
    ASSERT_TRUE(AdvanceUntil(devices.get(), &played,
                             [&] { return source->completions.load() == 1; }));
    // Completion waits until less than 20 ms is left in the track.
    EXPECT_GE(WithoutSilence(played).size() + kRate / 50,
              static_cast<size_t>(first - 1));
    devices->AdvanceMs(100);
    std::vector<int16_t> more = devices->TakePlayedMono();
    played.insert(played.end(), more.begin(), more.end());
    EXPECT_EQ(1, source->completions.load());
    const std::vector<int16_t> speech = WithoutSilence(played);
    ASSERT_EQ(speech.size(), static_cast<size_t>(first - 1));
    for (int i = 0; i < first - 1; ++i) {
      if (speech[i] != static_cast<int16_t>(i + 1)) {
        ADD_FAILURE() << "sample " << i << " is " << speech[i];
        break;
      }
    }
    player->Uninit();
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoUninit success"));
    devices->Shutdown();
  });
}

TEST(RealtimeTTSPlayerTest, CompletionWaitsForTheTrackToDrain) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto source = std::make_shared<GreedySource>();
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    player->SetDataSource(source);
    ASSERT_EQ(0, player->Init());
    ASSERT_TRUE(devices->WaitUntilPlaying());
    std::vector<int16_t> played;
    ASSERT_TRUE(AdvanceUntil(devices.get(), &played, [&] {
      return source->completion_calls.load() > 0;
    }));
    // Played by the end of the step that completed: all but what fits in
    // the 20 ms threshold and one 10 ms step.
    const size_t total = GreedySource::kChunks * GreedySource::kChunkSamples;
    EXPECT_GE(WithoutSilence(played).size() + 3 * kRate / 100, total);
    player->Uninit();
    devices->Shutdown();
  });
}

TEST(RealtimeTTSPlayerTest, VolumeSetBeforeInitApplies) {
  base::test::ExpectPassesInNewProcess([] {
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto source = std::make_shared<QueueSource>();
    SynthesizeAudioFrame loud;
    loud.sample_rate = kRate;
    loud.pcm.resize(2 * 4800);
    for (int i = 0; i < 4800; ++i) {
      const int16_t value = 10000;
      memcpy(loud.pcm.data() + 2 * i, &value, 2);
    }
    ASSERT_TRUE(source->queue.Push(std::move(loud)));
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    player->SetVolume(80);
    player->SetDataSource(source);
    ASSERT_EQ(0, player->Init());
    ASSERT_TRUE(devices->WaitUntilPlaying());
    std::vector<int16_t> played;
    ASSERT_TRUE(AdvanceUntil(devices.get(), &played,
                             [&] { return source->queue.size() == 0; }));
    devices->AdvanceMs(200);
    std::vector<int16_t> more = devices->TakePlayedMono();
    played.insert(played.end(), more.begin(), more.end());
    const std::vector<int16_t> speech = WithoutSilence(played);
    ASSERT_EQ(speech.size(), 4800u);
    // The track's decibel law: 0.3 dB per step below 100.
    const double expected = 10000 * std::pow(10.0, (80 - 100) * 0.3 / 20);
    for (int16_t s : speech)
      ASSERT_NEAR(s, expected, 2);
    player->Uninit();
    devices->Shutdown();
  });
}

TEST(RealtimeTTSPlayerTest, SecondInitKeepsOneTrack) {
  base::test::ExpectPassesInNewProcess([] {
    static test::LogCapture* const log = new test::LogCapture();
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    ASSERT_EQ(0, player->Init());
    ASSERT_EQ(0, player->Init());
    EXPECT_EQ(1, log->Count("[voxcore-tts]RealtimeTTSPlayer already inited"));
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoInit track_name="));
    // After Uninit a new Init makes the next track of the process.
    player->Uninit();
    player->Uninit();
    EXPECT_EQ(1, log->Count("[voxcore-tts]RealtimeTTSPlayer Uninit"));
    ASSERT_EQ(0, player->Init());
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoInit track_name="
                            "voxcore_tts_player_track_2"));
    player->Uninit();
    devices->Shutdown();
  });
}

TEST(RealtimeTTSPlayerTest, InitWithoutAudioServiceFails) {
  base::test::ExpectPassesInNewProcess([] {
    static test::LogCapture* const log = new test::LogCapture();
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    EXPECT_EQ(-3, player->Init());
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoInit get audio io service failed"));
    // A failed Init leaves the player uninitialised: the next one tries again.
    EXPECT_EQ(-3, player->Init());
    EXPECT_EQ(0, log->Count("already inited"));
    EXPECT_EQ(1, log->Count("[voxcore-tts]DoInit track_name="
                            "voxcore_tts_player_track_2"));
    player->Uninit();
    EXPECT_EQ(0, log->Count("[voxcore-tts]RealtimeTTSPlayer Uninit"));
  });
}

TEST(RealtimeTTSPlayerTest, NoPullsReachASourceAfterUninitOrWhenGone) {
  base::test::ExpectPassesInNewProcess([] {
    static test::LogCapture* const log = new test::LogCapture();
    std::unique_ptr<nuvela::test::UnitDevices> devices = InstallSpeaker();
    auto source = std::make_shared<QueueSource>();
    ASSERT_TRUE(source->queue.Push(Numbered(kRate, 48000, 1)));
    std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
    player->SetDataSource(source);
    ASSERT_EQ(0, player->Init());
    ASSERT_TRUE(devices->WaitUntilPlaying());
    std::vector<int16_t> played;
    ASSERT_TRUE(AdvanceUntil(devices.get(), &played,
                             [&] { return source->reads.load() > 3; }));
    player->Uninit();
    const int reads = source->reads.load();
    devices->AdvanceMs(200);
    EXPECT_EQ(reads, source->reads.load());

    // A source that is gone is not pulled; the track plays silence.
    ASSERT_EQ(0, player->Init());
    std::weak_ptr<QueueSource> weak = source;
    source.reset();
    EXPECT_TRUE(weak.expired());
    devices->AdvanceMs(200);
    devices->TakePlayedMono();
    devices->AdvanceMs(100);
    EXPECT_TRUE(WithoutSilence(devices->TakePlayedMono()).empty());

    // A player dropped while initialised takes its track out.
    player.reset();
    EXPECT_EQ(1, log->Count("[voxcore-tts]RealtimeTTSPlayer destroyed without "
                            "Uninit, do it now"));
    devices->AdvanceMs(100);
    devices->Shutdown();
  });
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
