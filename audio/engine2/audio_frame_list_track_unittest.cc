/*
 * Drives a track through its writer and reader faces and checks what comes out. Most tests write
 * frames whose samples all hold one number, so the first sample of a frame read back tells which
 * write it came from, and thereby what was dropped, kept or joined. Limits, waiting, slicing,
 * callbacks, volume, conversion and refusals are checked on the test's own thread; the last test
 * puts a producer on a second one. Where a setting can't be read back, the log line it prints is
 * checked instead.
 */
#include "audio/engine2/audio_frame_list_track.h"

#include <string.h>

#include <thread>
#include <vector>

#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

// A 20 ms frame of 48 kHz stereo whose samples all hold |marker|.
std::shared_ptr<AudioFrame> Marked(int16_t marker, int32_t ms = 20,
                                   int32_t rate = 48000, int32_t channels = 2) {
  // Samples, not bytes: 48000 / 1000 * 20 * 2 = 1920, which is 3840 bytes. The rate is divided
  // first, so it should be a multiple of 1000.
  std::vector<int16_t> samples(rate / 1000 * ms * channels, marker);
  return std::make_shared<AudioFrame>(test::PcmFrame(rate, channels, samples));
}

// Records the calls in parallel vectors: index i in each belongs to the same call. There is no
// lock, so a test using it must write from its own thread.
class Listener : public AudioTrackDataListener {
 public:
  void OnDataAvailable(const std::string& id, int32_t ms, bool first) override {
    ids.push_back(id);
    cached.push_back(ms);
    firsts.push_back(first);
  }
  std::vector<std::string> ids;
  std::vector<int32_t> cached;
  std::vector<bool> firsts;
};

class TrackTest : public testing::Test {
 protected:
  std::shared_ptr<AudioTrack> Make(int32_t type = kExternalPlayout) {
    // The track keeps using the fixture's clock and timestamps, which outlive it because tests
    // hold their tracks in local variables.
    return CreateAudioTrack(type, "track", clock_.timestamps(), &clock_);
  }
  test::FakeAudioClock clock_;
};

TEST_F(TrackTest, CreatesTheAcceptedTypes) {
  for (int32_t type = -1; type <= 12; ++type) {
    SCOPED_TRACE(type);
    // The same set as kCreatableTrackTypeMask: 0xb7f has bits 0 to 11 set except 7 and 10. The
    // loop also tries one value beyond each end.
    bool made = type >= 0 && type <= 11 && type != 7 && type != 10;
    auto track = Make(type);
    EXPECT_EQ(made, track != nullptr);
    if (track) {
      EXPECT_EQ(type, track->GetType());
      EXPECT_EQ("track", track->GetId());
      // Both faces are the same object and share its ownership.
      EXPECT_EQ(static_cast<AudioTrack*>(track->GetReader().get()),
                static_cast<AudioTrack*>(track->GetWriter().get()));
      EXPECT_EQ(track.get(), static_cast<AudioTrack*>(track->GetReader().get()));
      // The pointers returned by GetReader and GetWriter above were temporaries and are gone, so
      // only the local variable still owns the track.
      EXPECT_EQ(1, track.use_count());
      EXPECT_EQ(0, track->GetWriter()->GetPendingEncodedFrames());
    }
  }
  EXPECT_EQ("kAecReference", AudioTrackTypeToString(11));
  EXPECT_EQ("Unspecified", AudioTrackTypeToString(12));
}

TEST_F(TrackTest, WritesAreCutIntoFrames) {
  auto track = Make();
  auto writer = track->GetWriter();
  auto reader = track->GetReader();
  // 30 ms is 1440 sample frames x 4 bytes = 5760. The whole size is accepted although only 20 ms
  // makes a complete frame; the other 10 ms waits for more data.
  EXPECT_EQ(5760, writer->WriteFrame(Marked(3, 30)));
  EXPECT_EQ(30, track->GetCachedDurationMs());
  auto frame = reader->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(3840u, frame->size());
  EXPECT_EQ(3, frame->data()[0]);
  // The 10 ms left over can't serve a 20 ms read, yet it still counts in the cached duration.
  EXPECT_EQ(nullptr, reader->ReadFrame(20));
  EXPECT_EQ(10, track->GetCachedDurationMs());
  EXPECT_EQ(0, writer->WriteFrame(nullptr));
}

TEST_F(TrackTest, KeepsTheNewestFramesUpToTheMaximum) {
  struct Case {
    int32_t set_max;
    // -1 leaves the default of 2000. 5 is raised to 20 and 5000 lowered to 2000, the ends of the
    // accepted range. 30 keeps only 20, since a second whole frame would make 40.
    int32_t kept_ms;
  } cases[] = {{-1, 2000}, {5, 20}, {5000, 2000}, {500, 500}, {30, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_max);
    auto track = Make();
    if (c.set_max >= 0)
      track->GetReader()->SetMaxCacheMs(c.set_max);
    for (int i = 0; i < 105; ++i)
      track->GetWriter()->WriteFrame(Marked(static_cast<int16_t>(i)));
    EXPECT_EQ(c.kept_ms, track->GetCachedDurationMs());
    auto oldest = track->GetReader()->ReadFrame(20);
    ASSERT_TRUE(oldest);
    // Markers run from 0 to 104. With 2000 ms kept, 100 frames remain and the oldest is 105 - 100
    // = 5; with 20 ms kept it is 104, the last one written.
    EXPECT_EQ(105 - c.kept_ms / 20, oldest->data()[0]);
  }
}

TEST_F(TrackTest, ForceLoadingIsBoundedByTheMaximum) {
  struct Case {
    int32_t max;
    int32_t force;
    const char* line;
  } cases[] = {
      {-1, 3000, "Set track track force loading ms: 3000 final loading ms: 1980"},
      {500, 1000, "Set track track force loading ms: 1000 final loading ms: 480"},
      {-1, 100, "Set track track force loading ms: 100 final loading ms: 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    auto track = Make();
    if (c.max >= 0)
      track->GetReader()->SetMaxCacheMs(c.max);
    track->GetReader()->SetForceLoadingMs(c.force);
    EXPECT_EQ(1, log.Count(c.line));
  }
  // Lowering the maximum lowers the loading amount with it.
  test::LogCapture log;
  auto track = Make();
  track->GetReader()->SetForceLoadingMs(1000);
  track->GetReader()->SetMaxCacheMs(300);
  EXPECT_EQ(1, log.Count("Set track track max cache ms: 300 force loading "
                         "ms: 280"));
}

TEST_F(TrackTest, MinimumCacheStaysInTheList) {
  auto track = Make();
  auto reader = track->GetReader();
  reader->SetMinCacheMs(100);
  // Five frames are exactly the 100 ms minimum, so a read would leave 80 and gets null. The sixth
  // makes 120; a read then leaves 100 and returns the oldest frame.
  for (int i = 0; i < 5; ++i)
    track->GetWriter()->WriteFrame(Marked(static_cast<int16_t>(i)));
  EXPECT_EQ(nullptr, reader->ReadFrame(20));
  track->GetWriter()->WriteFrame(Marked(5));
  auto frame = reader->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(0, frame->data()[0]);
}

TEST_F(TrackTest, ForceLoadingWaitsForTheCacheToRefill) {
  auto track = Make();
  auto reader = track->GetReader();
  auto writer = track->GetWriter();
  reader->SetForceLoadingMs(200);
  int16_t next = 0;
  for (int i = 0; i < 10; ++i)  // 200 ms
    writer->WriteFrame(Marked(next++));
  int16_t expected = 0;
  // The cache sinks below 200 ms after the first of these reads, but a run that has started goes
  // on until the cache is empty.
  for (int i = 0; i < 10; ++i) {
    auto frame = reader->ReadFrame(20);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(expected++, frame->data()[0]);
  }
  // Empty now: reads wait until 200 ms are cached again.
  EXPECT_EQ(nullptr, reader->ReadFrame(20));
  // Nine frames are 180 ms, still short of 200. The tenth reaches it, and the read then returns
  // marker 10, the first frame written after the drain, so waiting has lost nothing.
  for (int i = 0; i < 9; ++i) {
    writer->WriteFrame(Marked(next++));
    EXPECT_EQ(nullptr, reader->ReadFrame(20)) << i;
  }
  writer->WriteFrame(Marked(next++));
  auto frame = reader->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(expected, frame->data()[0]);
}

TEST_F(TrackTest, TenMillisecondReadsSliceAFrame) {
  auto track = Make();
  std::vector<int16_t> samples(1920);
  // A ramp, so that a sample's value is its own position. 10 ms is 480 sample frames x 2 channels
  // = 960 samples, hence the second slice runs from 960 to 1919.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i);
  track->GetWriter()->WriteFrame(
      std::make_shared<AudioFrame>(test::PcmFrame(48000, 2, samples)));
  auto first = track->GetReader()->ReadFrame(10);
  auto second = track->GetReader()->ReadFrame(10);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(1920u, first->size());
  ASSERT_EQ(1920u, second->size());
  EXPECT_EQ(0, first->data()[0]);
  EXPECT_EQ(960, second->data()[0]);
  EXPECT_EQ(1919, second->data()[959]);
  EXPECT_EQ(nullptr, track->GetReader()->ReadFrame(10));
}

TEST_F(TrackTest, SlicedAndWholeReadsKeepTheOrder) {
  auto track = Make();
  for (int16_t i = 0; i < 6; ++i)
    track->GetWriter()->WriteFrame(Marked(i));
  auto reader = track->GetReader();
  std::vector<int16_t> got;
  // The six frames hold 120 ms, the sum of these reads. The first 10 takes half of frame 0, the
  // next 20 the rest of it and half of frame 1, the next 20 the rest of 1 and half of 2, and the
  // 10 the rest of 2. The 40 then joins frames 3 and 4, and the last 20 is frame 5.
  for (int32_t d : {10, 20, 20, 10, 40, 20}) {
    auto frame = reader->ReadFrame(d);
    ASSERT_TRUE(frame) << d;
    ASSERT_EQ(static_cast<size_t>(d * 48 * 2 * 2), frame->size());
    got.push_back(frame->data()[0]);
    // size() is in bytes, so size / 2 - 1 is the last sample. The first and last markers together
    // show which frames a read spans.
    got.push_back(frame->data()[frame->size() / 2 - 1]);
  }
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0, 1, 1, 2, 2, 2, 3, 4, 5, 5}), got);
  EXPECT_EQ(nullptr, reader->ReadFrame(41));
  EXPECT_EQ(nullptr, reader->ReadFrame(0));
}

TEST_F(TrackTest, FormatChangeEmptiesTheTrack) {
  // Rates no other test writes: the logging pipeline drops a line whose
  // figures repeat its site's previous line.
  test::LogCapture log;
  auto track = Make();
  track->GetWriter()->WriteFrame(Marked(1, 30, 32000, 2));
  EXPECT_EQ(1, log.Count("[track]Reset audio track since sample rate or "
                         "channels has changed: 0:0 -> 32000:2"));
  track->GetWriter()->WriteFrame(Marked(2, 20, 24000, 1));
  EXPECT_EQ(1, log.Count("[track]Reset audio track since sample rate or "
                         "channels has changed: 32000:2 -> 24000:1"));
  // The first write left 20 ms listed and 10 ms unfinished. Both are gone; only the 24 kHz frame
  // counts.
  EXPECT_EQ(20, track->GetCachedDurationMs());
  auto frame = track->GetReader()->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(24000, frame->sample_rate());
  EXPECT_EQ(2, frame->data()[0]);
}

TEST_F(TrackTest, ListenerHearsFirstFrameOncePerRun) {
  auto track = Make();
  auto listener = std::make_shared<Listener>();
  track->GetReader()->SetDataListener(listener);
  EXPECT_FALSE(track->GetReader()->HasReceivedFirstFrame());
  track->GetWriter()->WriteFrame(Marked(1, 10));  // nothing complete yet
  EXPECT_TRUE(listener->firsts.empty());
  track->GetWriter()->WriteFrame(Marked(1, 10));
  // Two frames are appended here but the listener hears one call, with 20 + 40 = 60 ms cached.
  // After Clear the next call is a first-frame call again, which gives three calls for four
  // writes.
  track->GetWriter()->WriteFrame(Marked(1, 40));
  track->GetWriter()->Clear();
  EXPECT_FALSE(track->GetReader()->HasReceivedFirstFrame());
  track->GetWriter()->WriteFrame(Marked(1, 20));
  EXPECT_EQ((std::vector<bool>{true, false, true}), listener->firsts);
  EXPECT_EQ((std::vector<int32_t>{20, 60, 20}), listener->cached);
  EXPECT_EQ("track", listener->ids[0]);
  EXPECT_TRUE(track->GetReader()->HasReceivedFirstFrame());
  // A listener that is gone is not called.
  listener.reset();
  track->GetWriter()->WriteFrame(Marked(1, 20));
}

// Notes the ms asked for and answers with that much audio, marked 7. The write re-enters the track
// during a read, so it relies on the track not holding its lock around the call.
class Provider : public AudioTrackDataProvider {
 public:
  explicit Provider(std::shared_ptr<AudioTrack> track) : track_(track) {}
  void OnDataRequested(const std::string&, int32_t ms) override {
    requests.push_back(ms);
    // Writes back into the track from inside the call.
    if (auto track = track_.lock())
      track->GetWriter()->WriteFrame(Marked(7, ms));
  }
  std::vector<int32_t> requests;

 private:
  std::weak_ptr<AudioTrack> track_;
};

TEST_F(TrackTest, ProviderIsAskedWhileTheRequestFits) {
  auto track = Make();
  auto provider = std::make_shared<Provider>(track);
  track->GetWriter()->SetDataProvider(provider);
  track->GetReader()->SetMaxCacheMs(60);
  // The track is empty and 0 + 20 fits in 60, so the provider is asked and its frame is returned
  // by this same read.
  auto frame = track->GetReader()->ReadFrame(20);
  ASSERT_TRUE(frame);
  EXPECT_EQ(7, frame->data()[0]);
  // Fill to 60 ms: a request of 20 more would not fit, so none is made.
  for (int i = 0; i < 3; ++i)
    track->GetWriter()->WriteFrame(Marked(1));
  track->GetReader()->ReadFrame(20);
  EXPECT_EQ((std::vector<int32_t>{20}), provider->requests);
}

TEST_F(TrackTest, VolumeAndLevel) {
  auto track = Make();
  auto reader = track->GetReader();
  reader->SetVolume(0);
  EXPECT_EQ(0, reader->GetVolume());
  track->GetWriter()->WriteFrame(Marked(1000));
  auto muted = reader->ReadFrame(20);
  ASSERT_TRUE(muted);
  EXPECT_EQ(0, muted->data()[0]);
  // The level follows the volume: the samples were 1000, but at volume 0 the peak is 0.
  EXPECT_EQ(0, reader->GetLevel());
  reader->SetVolume(100);
  track->GetWriter()->WriteFrame(Marked(-1234));
  auto loud = reader->ReadFrame(20);
  ASSERT_TRUE(loud);
  EXPECT_EQ(1234, loud->level());
  EXPECT_EQ(1234, reader->GetLevel());
  // Asking for the level also clears it, so with no read in between the second answer is 0.
  EXPECT_EQ(0, reader->GetLevel());
}

TEST_F(TrackTest, ReadsInAnotherFormat) {
  auto track = Make();
  for (int k = 0; k < 3; ++k) {
    track->GetWriter()->WriteFrame(std::make_shared<AudioFrame>(
        test::SineFrame(48000, 2, 20, 440, 8000, k * 960)));
  }
  auto same = track->GetReader()->ReadFrame({48000, 2}, 20);
  ASSERT_TRUE(same);
  EXPECT_EQ(3840u, same->size());
  auto converted = track->GetReader()->ReadFrame({16000, 1}, 20);
  ASSERT_TRUE(converted);
  EXPECT_EQ(16000, converted->sample_rate());
  EXPECT_EQ(1, converted->channels());
  // 16000 * 20 / 1000 = 320 mono samples, or 640 bytes; the margin of 4 bytes is two samples.
  EXPECT_NEAR(640.0, static_cast<double>(converted->size()), 4);
  EXPECT_EQ(nullptr, track->GetReader()->ReadFrame({0, 1}, 20));
  EXPECT_EQ(nullptr, track->GetReader()->ReadFrame({16000, 1, 111}, 20));
  // Two of the three frames were read. The refused formats took nothing, so the third is still
  // cached.
  EXPECT_EQ(20, track->GetCachedDurationMs());
}

TEST_F(TrackTest, BadFramesAreRefused) {
  auto track = Make();
  struct Case {
    int32_t rate, channels, codec;
  } cases[] = {{0, 2, 99}, {48000, 0, 99}, {-1, 1, 99}, {48000, 2, 111}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "x" << c.channels << " "
                                    << c.codec);
    auto frame = Marked(1);
    frame->set_sample_rate(c.rate);
    frame->set_channels(c.channels);
    frame->set_codec(c.codec);
    EXPECT_EQ(0, track->GetWriter()->WriteFrame(frame));
    EXPECT_EQ(0, track->GetCachedDurationMs());
  }
  // Odd trailing bytes are cut to whole sample frames.
  auto odd = Marked(1, 20);
  // Stereo 16-bit sample frames are 4 bytes, so 3843 is cut to 3840, which is 20 ms. The return
  // value still reports all 3843.
  odd->SetSize(3843);
  EXPECT_EQ(3843, track->GetWriter()->WriteFrame(odd));
  EXPECT_EQ(20, track->GetCachedDurationMs());
}

// A producer and a consumer on their own threads: every frame arrives once
// and in order. The producer waits while 500 ms are cached, so nothing
// overflows whatever the threads' speeds.
TEST_F(TrackTest, ProducerAndConsumerThreads) {
  auto track = Make();
  constexpr int kFrames = 500;
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      while (track->GetCachedDurationMs() >= 500)
        std::this_thread::yield();
      track->GetWriter()->WriteFrame(Marked(static_cast<int16_t>(i), 10));
    }
  });
  std::vector<int16_t> got;
  // Writes are 10 ms and reads 20 ms, so 500 writes give 250 reads. Each read joins two writes and
  // begins with the even one, which is why got[i] must be 2 * i.
  while (got.size() < kFrames / 2) {
    auto frame = track->GetReader()->ReadFrame(20);
    if (!frame) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(3840u, frame->size());
    got.push_back(frame->data()[0]);
    track->GetReader()->GetLevel();
  }
  producer.join();
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(static_cast<int16_t>(2 * i), got[i]);
}

}  // namespace
}  // namespace nuvela
