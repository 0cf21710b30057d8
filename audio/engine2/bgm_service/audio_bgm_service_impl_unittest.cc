/*
 * Drives an AudioBgmServiceImpl through whole plays and checks the samples, events, source states
 * and cache contents that come out. The fixture builds the service over scripted fake files and a
 * clock that moves only when a test moves it, so timing checks don't depend on wall time. A test
 * normally scripts a path, calls Prepare for a track and an event recorder, starts the id, then
 * pulls 20 ms frames as the mixer would. Service calls go through OnMain, while frames are read on
 * the test's own thread. Recorded events are shared between threads and are read under the
 * recorder's mutex.
 */
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"

#include <stdio.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "audio/engine2/bgm_service/test/bgm_event_recorder.h"
#include "audio/engine2/bgm_service/test/fake_bgm_provider.h"
#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

// The service links the platform decoder: the Objective-C runtime's class
// tables, filled while libraries load, live until the process ends where
// the leak checker cannot see them; so does the GNUstep object the decoder's
// file check makes once at its first use (the default file manager). Nothing
// else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:isFileUrl\n";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// decoder's frame that the suppressions above name.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The Objective-C runtime and GNUstep take their own locks in either order
// while the platform decoder's classes initialise (recursive locks, one
// thread); the reports name only their frames, and the Objective-C++ code
// is uninstrumented, so this hides nothing the sanitizer could otherwise
// see in it.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

namespace nuvela {
namespace {

using test::BgmEventRecorder;

// Blocks until the task has run on the main queue, which is why callers can capture locals by
// reference. It also serves as a barrier: an empty task returns only once the work queued ahead of
// it is done.
void OnMain(std::function<void()> task) {
  test::RunAndWait(GetMainDispatchQueue().get(),
                   base::BindOnce([](std::function<void()> task) { task(); },
                                  std::move(task)));
}

// The left sample of sample frame |n| of the fake files.
int16_t Numbered(int64_t n) {
  // The ramp wraps every 32768 frames: frame 48000 holds 48000 - 32768 = 15232. Masking to 15 bits
  // keeps each value at zero or above, so its negation also fits an int16_t, which the channel
  // test relies on.
  return static_cast<int16_t>(n & 0x7fff);
}

// Owns one service per test. Ids listed in ids_ are destroyed at the end, so a test that skips
// Prepare has to add its id by hand. Prepare must come before StartAndWait or PlayToEnd for the
// same id, as both use the recorder it makes.
class BgmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interval is set through a free function and outlives the service, so a value left by
    // another test has to be overwritten here.
    SetBgmProgressIntervalMs(300);
    AudioBgmServiceImpl::Settings settings;
    settings.source.make_decode_provider = files_.Factory();
    // The lambdas read the fixture's atomics at call time, so a test can advance the clock or
    // switch the equaliser while the service is running.
    settings.source.now_us = [this] { return now_us_.load(); };
    settings.source.memory_cache_seconds = [] { return 31; };
    settings.equalize_enabled = [this] { return equalize_.load(); };
    service_ = AudioBgmServiceImpl::Create(settings);
    // Unity gain: the tracks then pass the samples unchanged.
    OnMain([this] {
      service_->Init();
      // A new service starts from a global volume of 60, which would scale the samples and break
      // the exact comparisons with Numbered.
      service_->SetAllVolume(100);
    });
  }

  void TearDown() override {
    OnMain([this] {
      // The list can hold ids that a test has already destroyed or that were refused a source, so
      // Destroy has to tolerate both.
      for (int64_t id : ids_)
        service_->Destroy(id);
      // The fixture's reference is dropped on the main queue, behind the destroys, so the service
      // isn't released on the test thread.
      service_.reset();
    });
    // The sources' deletions were posted behind the destroys.
    OnMain([] {});
  }

  // A playout track for |id| and a recorder of its events.
  std::shared_ptr<AudioTrack> Prepare(int64_t id) {
    ids_.push_back(id);
    // The recorder exists before any call for the id, so even an event sent during Start is
    // caught.
    recorders_[id] = BgmEventRecorder::Create(id);
    auto track =
        CreateAudioTrack(kBgmSourcePlayout, "bgm_raw_" + std::to_string(id));
    // There is no source yet, so the writer waits in the id's pending settings until Start or
    // Preload makes one.
    OnMain([&] { service_->SetPlayoutTrack(id, track->GetWriter()); });
    return track;
  }

  AudioBgmParams Params(const std::string& path) {
    AudioBgmParams params;
    params.path = path;
    return params;
  }

  // Starts |id| and waits for its start event.
  AudioBgmStartInfo StartAndWait(int64_t id, const AudioBgmParams& params) {
    OnMain([&] { service_->Start(id, params); });
    // Without an earlier Prepare, operator[] would insert a null recorder and the next line would
    // dereference it.
    BgmEventRecorder* recorder = recorders_[id].get();
    EXPECT_TRUE(recorder->WaitFor([&] { return !recorder->starts.empty(); }));
    std::lock_guard<std::mutex> hold(recorder->mutex);
    // This returns the first start event ever recorded for the id, so a second start of the same
    // id would get the old one back. After a timeout the result is a default info and the
    // expectation above has already failed.
    return recorder->starts.empty() ? AudioBgmStartInfo() : recorder->starts[0];
  }

  // Reads the track as the mixer does, 20 ms per step and 20 ms of clock,
  // until |id| has ended (at most 10 s of wall time); the left samples.
  std::vector<int16_t> PlayToEnd(int64_t id,
                                 const std::shared_ptr<AudioTrack>& track) {
    std::vector<int16_t> left;
    BgmEventRecorder* recorder = recorders_[id].get();
    // The limit is wall time because the fake clock advances on every pass, with or without a
    // frame. On a timeout the samples read so far are returned, and it is left to the caller's
    // size check to notice.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock covers only the look at the ends and is released before the frame is read, so
        // the recorder isn't blocked meanwhile.
        std::lock_guard<std::mutex> hold(recorder->mutex);
        if (!recorder->ends.empty())
          break;
      }
      if (auto frame = track->GetReader()->ReadFrame(20)) {
        // The size is in bytes and a stereo 16-bit sample frame takes 4, so 20 ms at 48 kHz is
        // 3840 / 4 = 960 frames. Left samples sit at the even indices.
        for (uint64_t i = 0; i < frame->size() / 4; ++i)
          left.push_back(frame->data()[2 * i]);
      } else {
        std::this_thread::yield();
      }
      // The clock moves even when no frame came, so played time measured by it can exceed the
      // audio received.
      now_us_ += 20000;
    }
    return left;
  }

  // The service's settings refer to the files, the clock and the equaliser flag. These are
  // declared before service_ and so are destroyed after it.
  test::FakeBgmFiles files_;
  std::atomic<int64_t> now_us_{1000000};
  std::atomic<bool> equalize_{false};
  std::shared_ptr<AudioBgmServiceImpl> service_;
  std::vector<int64_t> ids_;
  std::map<int64_t, std::shared_ptr<BgmEventRecorder>> recorders_;
};

// Each case plays under a fresh id in the same service, so samples, loop events and end statistics
// belong to one play only.
TEST_F(BgmServiceTest, PlaysItsRangeInOrderWithLoopsThenEndsOnce) {
  struct Case {
    int64_t start_ms, end_ms;
    int32_t loops;
  } cases[] = {{0, 0, 0}, {200, 600, 0}, {100, 300, 2}};
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_ms << ".." << c.end_ms
                                    << " loops " << c.loops);
    files_.Script("/music/a.mp3").duration_ms = 1000;
    auto track = Prepare(++id);
    AudioBgmParams params = Params("/music/a.mp3");
    params.start_time_ms = c.start_ms;
    params.end_time_ms = c.end_ms;
    params.loop_count = c.loops;
    const AudioBgmStartInfo start = StartAndWait(id, params);
    EXPECT_EQ(0, start.code);
    EXPECT_EQ(id, start.bgm_id);
    const std::vector<int16_t> left = PlayToEnd(id, track);

    // An end of 0 stands for the end of the file, here 1000 ms.
    const int64_t end_ms = c.end_ms > 0 ? c.end_ms : 1000;
    const int64_t range_frames = (end_ms - c.start_ms) * 48;
    // Loops come on top of the first play: 100..300 ms with 2 loops is 200 * 48 = 9600 frames
    // played 3 times, 28800 in all.
    ASSERT_EQ(static_cast<size_t>(range_frames * (c.loops + 1)), left.size());
    for (size_t i = 0; i < left.size(); ++i) {
      // A loop returns to the start of the range, not of the file. For 100..300 ms, index 9600
      // wraps to 0 and must hold frame 4800 again.
      const int64_t n = c.start_ms * 48 + static_cast<int64_t>(i) % range_frames;
      ASSERT_EQ(Numbered(n), left[i]) << "sample frame " << i;
    }
    BgmEventRecorder* recorder = recorders_[id].get();
    std::lock_guard<std::mutex> hold(recorder->mutex);
    ASSERT_EQ(1u, recorder->ends.size());
    EXPECT_EQ(0, recorder->ends[0].code);
    // A lower bound, since the clock also advances on reads that return nothing. With 28800 frames
    // there are 30 steps of 20 ms, so at least 600 ms.
    EXPECT_GE(recorder->ends[0].stats.played_ms,
              20 * static_cast<int64_t>(left.size() / 960));
    EXPECT_GT(recorder->ends[0].stats.load_time_ms, 0);
    // Each loop event carries the loops still to come: 2 loops give 1 then 0, and no loops give an
    // empty list.
    std::vector<int64_t> want_loops;
    for (int64_t remaining = c.loops - 1; remaining >= 0; --remaining)
      want_loops.push_back(remaining);
    EXPECT_EQ(want_loops, recorder->loops);
    ASSERT_FALSE(recorder->progress.empty());
    // Progress is a position in the file, not time played: the 100..300 range ends at 300 even
    // after three plays, and the duration stays that of the whole file.
    EXPECT_EQ(end_ms, recorder->progress.back().progress_ms);
    EXPECT_EQ(1000, recorder->progress.back().duration_ms);
  }
}

TEST_F(BgmServiceTest, ProgressComesAtTheIntervalAndEveryValueOnce) {
  files_.Script("/music/long.mp3").duration_ms = 3000;
  auto track = Prepare(20);
  ASSERT_EQ(0, StartAndWait(20, Params("/music/long.mp3")).code);
  PlayToEnd(20, track);
  BgmEventRecorder* recorder = recorders_[20].get();
  std::lock_guard<std::mutex> hold(recorder->mutex);
  // 3 s in 20 ms steps of the clock, one report per 300 ms plus the end.
  ASSERT_GE(recorder->progress.size(), 9u);
  // 3000 / 300 gives 10 reports. The bounds leave room for one fewer or two more around the start
  // and the end.
  ASSERT_LE(recorder->progress.size(), 12u);
  for (size_t i = 1; i < recorder->progress.size(); ++i) {
    EXPECT_GT(recorder->progress[i].progress_ms,
              recorder->progress[i - 1].progress_ms);
    // The last gap is left out, because the final report comes with the end of the play and may
    // follow the previous one by less than an interval.
    if (i + 1 < recorder->progress.size()) {
      EXPECT_EQ(300, recorder->progress[i].progress_ms -
                         recorder->progress[i - 1].progress_ms);
    }
  }
}

TEST_F(BgmServiceTest, LoadFailuresReachTheStartEventMapped) {
  // The raw code -1 appears three times with different results, because there the path decides.
  // Codes 5 and 2 decide by themselves: c.m4a reports a missing file on account of its 2.
  struct Case {
    std::string path;
    int32_t raw;
    int32_t want;
  } cases[] = {
      {"/nowhere/a.mp3", -1, kBgmFileMissing},
      {"https://127.0.0.1:1/a.mp3", -1, kBgmOpenFailed},
      {"https://127.0.0.1:1/stream", -1, kBgmUnknownExtension},
      {"/nowhere/b.mp3", 5, kBgmStreamUnavailable},
      {"/nowhere/c.m4a", 2, kBgmFileMissing},
  };
  int64_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    files_.Script(c.path).open_code = c.raw;
    files_.Script(c.path).open_message = "cannot open";
    Prepare(++id);
    const AudioBgmStartInfo start = StartAndWait(id, Params(c.path));
    EXPECT_EQ(c.want, start.code);
    EXPECT_EQ(c.raw, start.decoder_code);
    EXPECT_EQ("cannot open", start.message);
    int32_t state = -1;
    // A failed load keeps the source registered in the stopped state. GetSource reads the
    // service's map, hence the main queue.
    OnMain([&] { state = service_->GetSource(id)->state(); });
    EXPECT_EQ(kBgmStopped, state);
  }
}

TEST(MapBgmLoadCodeTest, MapsByCodeThenByPath) {
  // The mapping looks for the known extensions anywhere in the lower-cased
  // path, so the folder's random name must not hold one (".Mp35sy" does).
  auto holds_known_extension = [](std::string path) {
    for (char& c : path)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* ext : {".mp3", ".aac", ".m4a", ".wav", ".mp4", ".mkv"}) {
      if (path.find(ext) != std::string::npos)
        return true;
    }
    return false;
  };
  auto dir = std::make_unique<base::ScopedTempDir>();
  ASSERT_TRUE(dir->CreateUniqueTempDir());
  // Draws a new folder until its name is free of the extensions. Otherwise the .flac case would
  // find a known one in the folder part and map to kBgmOpenFailed. The limit of 100 stops the loop
  // when the parent folder itself holds such a name.
  for (int tries = 1; holds_known_extension(dir->GetPath().value()); ++tries) {
    ASSERT_LT(tries, 100) << "every temporary folder names a known extension: "
                          << dir->GetPath().value();
    dir = std::make_unique<base::ScopedTempDir>();
    ASSERT_TRUE(dir->CreateUniqueTempDir());
  }
  const std::string flac = dir->GetPath().Append("song.flac").value();
  // The upper-case extension checks that the path is lower-cased before it is searched.
  const std::string mp3 = dir->GetPath().Append("song.MP3").value();
  // The files must really exist: for -1, a local path with no file maps to kBgmFileMissing before
  // its extension counts, as the /nowhere/a.mp3 row shows.
  ASSERT_TRUE(base::WriteFile(base::FilePath(flac), "x", 1));
  ASSERT_TRUE(base::WriteFile(base::FilePath(mp3), "x", 1));
  // Zero stays zero whatever the path. Positive codes map by value alone, and negative ones go by
  // the path. Only -1 is shown to check for a missing file: -7 with /a.mkv gives kBgmOpenFailed.
  // URLs with a known extension also give kBgmOpenFailed, not a missing file.
  struct Case {
    int32_t raw;
    std::string path;
    int32_t want;
  } cases[] = {
      {0, "/nowhere/a.flac", 0},
      {-1, flac, kBgmUnknownExtension},
      {-1, mp3, kBgmOpenFailed},
      {-1, "/nowhere/a.mp3", kBgmFileMissing},
      {-1, "http://127.0.0.1/a.aac", kBgmOpenFailed},
      {-1, "Lyravault://x/a.wav", kBgmOpenFailed},
      {2, "/a.mp3", kBgmFileMissing},
      {5, "/a.mp3", kBgmStreamUnavailable},
      {60, "/a", kBgmStreamUnavailable},
      {1381258232, "/a", kBgmDecoderRefused},
      {-7, "/a.mkv", kBgmOpenFailed},
      {-7, "/a.ogg", kBgmUnknownExtension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " " << c.path);
    EXPECT_EQ(c.want, MapBgmLoadCode(c.raw, c.path));
  }
}

TEST_F(BgmServiceTest, TwelveSourcesAtMostUnlessThePathIsCached) {
  // Ids 100 to 111 fill the service to kMaxSources. They share one path, so the limit counts
  // sources and not files.
  for (int64_t id = 100; id < 112; ++id) {
    Prepare(id);
    ASSERT_EQ(0, StartAndWait(id, Params("/music/a.mp3")).code);
  }
  Prepare(112);
  // The refusal arrives as an ordinary start event with an error code, and the count below shows
  // that no source was added for id 112.
  const AudioBgmStartInfo refused = StartAndWait(112, Params("/music/b.mp3"));
  EXPECT_EQ(kBgmCountOverMax, refused.code);
  EXPECT_EQ("Play BGM count over max.", refused.message);
  size_t count = 0;
  OnMain([&] { count = service_->source_count(); });
  EXPECT_EQ(12u, count);

  OnMain([&] {
    // 192000 bytes are one second of 48 kHz stereo 16-bit audio. With its path in the cache, the
    // next start needs no decoder and is let past the limit as the thirteenth source.
    service_->pcm_cache()->Put("/music/c.mp3",
                               SharedByteBuffer::WithSize(192 * 1000));
  });
  Prepare(113);
  EXPECT_EQ(0, StartAndWait(113, Params("/music/c.mp3")).code);
  bool cached = false;
  OnMain([&] {
    count = service_->source_count();
    cached = service_->GetSource(113)->uses_cached_pcm();
  });
  EXPECT_EQ(13u, count);
  EXPECT_TRUE(cached);
}

TEST_F(BgmServiceTest, PreloadIsRefusedWhileTwoSourcesKeepWholeFiles) {
  AudioBgmParams keep = Params("/music/a.mp3");
  // Precise seeking together with kNonClean marks a source that keeps its whole decoded file. Two
  // of these, ids 40 and 41, use up the allowance.
  keep.enable_seek_precisely = true;
  keep.cache_clean_mode = kNonClean;
  for (int64_t id : {40, 41})
    OnMain([&] { service_->Preload(id, keep); });
  ids_.insert(ids_.end(), {40, 41});
  // Made by hand since no track is needed, and before the preload so that the refusal can't be
  // missed.
  auto recorder = BgmEventRecorder::Create(42);
  ids_.push_back(42);
  OnMain([&] { service_->Preload(42, keep); });
  // There is no wait for the event: the refusal has to be recorded by the time the preload call
  // returns.
  std::lock_guard<std::mutex> hold(recorder->mutex);
  ASSERT_EQ(1u, recorder->preload_errors.size());
  EXPECT_EQ(kBgmNumberOverLimit, recorder->preload_errors[0].code);
  EXPECT_EQ("Preload bgm count over max.", recorder->preload_errors[0].message);
  EXPECT_EQ(nullptr, service_->GetSource(42));
}

TEST_F(BgmServiceTest, SettingsBeforeTheSourceWaitForIt) {
  ids_.push_back(50);
  files_.Script("/music/a.mp3");
  OnMain([&] {
    // Pending settings keep the rate as given, 3.0. The limits of 0.5 and 2.0 apply when a rate is
    // set on an existing source, as the cases further down show.
    service_->SetSpeedRate(50, 3.0f);
    service_->SetPlayoutVolume(50, 130);
    // Order matters: the global volume overwrites the 130 just set for the id, so both pending
    // volumes read 80.
    service_->SetAllVolume(80);
  });
  std::shared_ptr<BgmSourceParams> pending;
  OnMain([&] { pending = service_->GetPendingParams(50); });
  ASSERT_NE(nullptr, pending);
  EXPECT_EQ(80, pending->playout_volume);
  EXPECT_EQ(80, pending->publish_volume);
  EXPECT_FLOAT_EQ(3.0f, pending->speed_rate);

  OnMain([&] {
    // Setting 130 again makes the playout and publish volumes differ, so the checks on the source
    // can tell that each was carried over separately.
    service_->SetPlayoutVolume(50, 130);
    service_->Start(50, Params("/music/a.mp3"));
  });
  std::shared_ptr<AudioBgmSource> source;
  OnMain([&] {
    source = service_->GetSource(50);
    pending = service_->GetPendingParams(50);
  });
  ASSERT_NE(nullptr, source);
  // The pending record is consumed when the source is made. From here on the setters act on the
  // source itself.
  EXPECT_EQ(nullptr, pending);
  EXPECT_EQ(130, source->playout_volume());
  EXPECT_EQ(80, source->publish_volume());
  EXPECT_FLOAT_EQ(3.0f, source->speed_rate());

  struct Case {
    float given, stored;
  } cases[] = {{3.0f, 2.0f}, {0.2f, 0.5f}, {1.25f, 1.25f}};
  for (const Case& c : cases) {
    OnMain([&] { service_->SetSpeedRate(50, c.given); });
    EXPECT_FLOAT_EQ(c.stored, source->speed_rate()) << c.given;
  }
  OnMain([&] { service_->SetAllVolume(90); });
  EXPECT_EQ(90, source->playout_volume());
}

TEST_F(BgmServiceTest, ProgressIntervalIsClamped) {
  struct Case {
    // Values outside 100..1000 move to the nearer limit, and the limits themselves pass unchanged.
    int32_t given, stored;
  } cases[] = {{20, 100}, {5000, 1000}, {450, 450}, {100, 100}, {1000, 1000}};
  for (const Case& c : cases) {
    OnMain([&] { service_->SetProgressInterval(c.given); });
    EXPECT_EQ(c.stored, GetBgmProgressIntervalMs()) << c.given;
  }
}

TEST_F(BgmServiceTest, NegativeSeekIsAnnouncedAsGivenAndSeeksToZero) {
  files_.Script("/music/a.mp3").duration_ms = 2000;
  auto track = Prepare(60);
  ASSERT_EQ(0, StartAndWait(60, Params("/music/a.mp3")).code);
  // Ten reads move the play 200 ms in, so a position of 0 afterwards comes from the seek and not
  // from a play that hadn't begun.
  for (int i = 0; i < 10; ++i)
    track->GetReader()->ReadFrame(20);
  OnMain([&] { service_->Seek(60, -500, 1234); });
  BgmEventRecorder* recorder = recorders_[60].get();
  {
    std::lock_guard<std::mutex> hold(recorder->mutex);
    ASSERT_EQ(1u, recorder->seeks.size());
    // Listeners get the position as requested, while the provider gets it raised to 0. Clamping
    // before the announcement would break this check.
    EXPECT_EQ(-500, recorder->seeks[0].position_ms);
  }
  const test::FakeBgmLog log = files_.log();
  ASSERT_FALSE(log.seeks.empty());
  EXPECT_EQ(0, log.seeks.back().first);
  // Playing at the file's own pace: the request time goes along.
  EXPECT_EQ(1234, log.seeks.back().second);
  int64_t position = -1;
  OnMain([&] { position = service_->GetPositionMs(60); });
  EXPECT_EQ(0, position);
}

TEST_F(BgmServiceTest, TracksOfTheWrongTypeAreRefused) {
  auto publish = CreateAudioTrack(kBgmSourcePublish, "pub");
  auto playout = CreateAudioTrack(kBgmSourcePlayout, "play");
  ids_.push_back(70);
  std::shared_ptr<BgmSourceParams> pending;
  OnMain([&] {
    // Each writer goes to the setter of the other type. A refused track must not leave a pending
    // record behind either.
    service_->SetPlayoutTrack(70, publish->GetWriter());
    service_->SetPublishTrack(70, playout->GetWriter());
    pending = service_->GetPendingParams(70);
  });
  EXPECT_EQ(nullptr, pending);

  auto track = Prepare(71);
  files_.Script("/music/a.mp3").duration_ms = 400;
  ASSERT_EQ(0, StartAndWait(71, Params("/music/a.mp3")).code);
  // Refusal has to happen before the current track is let go, otherwise the play would fall
  // silent.
  OnMain([&] { service_->SetPlayoutTrack(71, publish->GetWriter()); });
  // The old track still plays.
  EXPECT_NE(nullptr, track->GetReader()->ReadFrame(20));
}

TEST_F(BgmServiceTest, PreloadedStartPlaysWithoutReopening) {
  files_.Script("/music/a.mp3").duration_ms = 400;
  auto track = Prepare(80);
  AudioBgmParams params = Params("/music/a.mp3");
  OnMain([&] { service_->Preload(80, params); });
  OnMain([] {});  // the open completed
  params.cache_clean_mode = kNonClean;  // may differ
  const AudioBgmStartInfo start = StartAndWait(80, params);
  EXPECT_EQ(0, start.code);
  EXPECT_EQ("Start after successful preloading", start.message);
  // One open in total shows that Start used the preloaded decoder, even though its clean mode
  // differs from the one preloaded with.
  EXPECT_EQ(1, files_.log().opens);
  EXPECT_EQ(400 * 48u, PlayToEnd(80, track).size());
}

TEST_F(BgmServiceTest, StateTableOfControls) {
  files_.Script("/music/a.mp3").duration_ms = 2000;
  auto track = Prepare(90);
  AudioBgmParams params = Params("/music/a.mp3");
  params.cache_clean_mode = kNonClean;
  ASSERT_EQ(0, StartAndWait(90, params).code);
  std::shared_ptr<AudioBgmSource> source;
  OnMain([&] { source = service_->GetSource(90); });
  // The steps run in order on one source, so each expected state depends on the one before.
  // Repeated pauses change nothing, and neither pause nor resume moves a source out of kBgmReady.
  struct Step {
    std::function<void()> call;
    int32_t want;
  } steps[] = {
      {[&] { service_->Resume(90); }, kBgmPlaying},
      {[&] { service_->Pause(90); }, kBgmPaused},
      {[&] { service_->Pause(90); }, kBgmPaused},
      {[&] { service_->Resume(90); }, kBgmPlaying},
      // "NonClean": a stop keeps the decoded data ready.
      {[&] { service_->Stop(90); }, kBgmReady},
      {[&] { service_->Pause(90); }, kBgmReady},
      {[&] { service_->Resume(90); }, kBgmReady},
  };
  int index = 0;
  for (const Step& step : steps) {
    OnMain(step.call);
    EXPECT_EQ(step.want, source->state()) << "step " << index++;
  }
  // A paused source serves nothing.
  OnMain([&] { service_->Start(90, Params("/music/a.mp3")); });
  OnMain([&] { service_->Pause(90); });
  EXPECT_EQ(nullptr, track->GetReader()->ReadFrame(20));

  // kStopped: a seek does not move the provider.
  OnMain([&] {
    service_->Stop(90);
  });
  EXPECT_EQ(kBgmStopped, source->state());
  // Only the difference counts, since earlier steps may have logged seeks of their own.
  const size_t seeks = files_.log().seeks.size();
  OnMain([&] { service_->Seek(90, 700, 0); });
  EXPECT_EQ(seeks, files_.log().seeks.size());
}

TEST_F(BgmServiceTest, ActiveChannelSelectsOrMixes) {
  struct Case {
    int32_t mode;
    std::function<int16_t(int16_t left, int16_t right)> want;
  } cases[] = {
      {kBgmChannelLeft, [](int16_t l, int16_t) { return l; }},
      {kBgmChannelRight, [](int16_t, int16_t r) { return r; }},
      {kBgmChannelMix,
       [](int16_t l, int16_t r) { return static_cast<int16_t>((l + r) / 2); }},
  };
  int64_t id = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    files_.Script("/music/a.mp3").duration_ms = 1000;
    auto track = Prepare(++id);
    // Set before the source exists, so the mode also has to survive the move from the pending
    // settings.
    OnMain([&] { service_->SetActiveChannel(id, c.mode); });
    ASSERT_EQ(0, StartAndWait(id, Params("/music/a.mp3")).code);
    auto frame = track->GetReader()->ReadFrame(20);
    ASSERT_NE(nullptr, frame);
    for (int64_t i = 0; i < 960; ++i) {
      // The fake's right channel is the negated left. Frame 5 holds 5 and -5, so left gives 5,
      // right gives -5 and the mix gives 0, on both output channels.
      const int16_t l = Numbered(i), r = static_cast<int16_t>(-Numbered(i));
      ASSERT_EQ(c.want(l, r), frame->data()[2 * i]) << i;
      ASSERT_EQ(c.want(l, r), frame->data()[2 * i + 1]) << i;
    }
  }
}

TEST_F(BgmServiceTest, EffectorsAreMadeOnlyOnceAnEffectIsSet) {
  files_.Script("/music/a.mp3").duration_ms = 3000;
  auto track = Prepare(130);
  ASSERT_EQ(0, StartAndWait(130, Params("/music/a.mp3")).code);
  std::shared_ptr<AudioBgmSource> source;
  OnMain([&] { source = service_->GetSource(130); });
  for (int i = 0; i < 5; ++i)
    ASSERT_NE(nullptr, track->GetReader()->ReadFrame(20));
  EXPECT_FALSE(source->has_pitch_speed_effector());
  EXPECT_FALSE(source->has_scratch_effector());
  // Only the effector for the effect that was set may appear; the scratch effector stays absent.
  OnMain([&] { service_->SetSpeedRate(130, 1.5f); });
  for (int i = 0; i < 5; ++i)
    track->GetReader()->ReadFrame(20);
  EXPECT_TRUE(source->has_pitch_speed_effector());
  EXPECT_FALSE(source->has_scratch_effector());
  // Going back to the normal rate keeps the effector that was made rather than dropping it in
  // mid-play.
  OnMain([&] { service_->SetSpeedRate(130, 1.0f); });
  for (int i = 0; i < 5; ++i)
    track->GetReader()->ReadFrame(20);
  EXPECT_TRUE(source->has_pitch_speed_effector());
}

TEST_F(BgmServiceTest, AShortFilePlaysAgainFromTheCacheWithoutADecoder) {
  test::FakeBgmScript& script = files_.Script("/music/short.mp3");
  script.duration_ms = 600;
  // Only a fully decoded file is meant for the PCM cache, and it is looked for there once the
  // source is destroyed.
  script.fully_decoded = true;
  auto first = Prepare(140);
  ASSERT_EQ(0, StartAndWait(140, Params("/music/short.mp3")).code);
  PlayToEnd(140, first);
  OnMain([&] { service_->Destroy(140); });
  // Counted after the first play, so that any provider or open made for the second one shows up as
  // a difference.
  const int made = files_.providers_made();
  const int opens = files_.log().opens;
  int32_t cached = 0;
  OnMain([&] { cached = service_->pcm_cache()->size(); });
  EXPECT_EQ(1, cached);

  auto second = Prepare(141);
  ASSERT_EQ(0, StartAndWait(141, Params("/music/short.mp3")).code);
  const std::vector<int16_t> left = PlayToEnd(141, second);
  EXPECT_EQ(made, files_.providers_made());
  EXPECT_EQ(opens, files_.log().opens);
  ASSERT_EQ(600 * 48u, left.size());
  for (size_t i = 0; i < left.size(); ++i)
    ASSERT_EQ(Numbered(static_cast<int64_t>(i)), left[i]) << i;
}

// A chained Ogg file (a Vorbis link, then an Opus link of the same serial
// number) lasts its links, by the service's probe and by its source, and
// played through the music decoders with a loop, each play of it
// holds both links at their tones and lengths; once the source is
// destroyed its decoded audio goes to the PCM cache, and a second play,
// from there, holds them again.
TEST_F(BgmServiceTest, AChainedOggLoopsWholeAndReplaysFromTheCache) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string vorbis = dir.GetPath().Append("a.ogg").value();
  const std::string opus = dir.GetPath().Append("b.opus").value();
  ASSERT_TRUE(test::WriteOggVorbisAtQuality(vorbis, 48000, 2,
                                            test::Tone(48000, 2, 600, 440), 4));
  ASSERT_TRUE(test::WriteOggOpusFor(opus, 48000, 2,
                                    test::Tone(48000, 2, 400, 660), "audio"));
  std::vector<uint8_t> chain = test::ReadBytes(vorbis);
  std::vector<uint8_t> second = test::ReadBytes(opus);
  // The second link's pages under the first's serial, their checksums
  // (polynomial 0x04c11db7, unreflected) made again.
  for (size_t at = 0; at + 27 <= second.size();) {
    size_t n = 27 + second[at + 26];
    for (size_t i = 0; i < second[at + 26]; ++i)
      n += second[at + 27 + i];
    // Bytes 14 to 17 hold the serial number. Changing them invalidates the checksum in bytes 22 to
    // 25, which must be zero while the new one is computed and is then stored low byte first.
    std::copy(chain.begin() + 14, chain.begin() + 18, second.begin() + at + 14);
    std::fill(second.begin() + at + 22, second.begin() + at + 26, 0);
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc ^= static_cast<uint32_t>(second[at + i]) << 24;
      for (int k = 0; k < 8; ++k)
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i)
      second[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    at += n;
  }
  chain.insert(chain.end(), second.begin(), second.end());
  const std::string path = dir.GetPath().Append("chain.ogg").value();
  ASSERT_TRUE(test::WriteBytes(path, chain));
  // A service over the music decoders themselves.
  OnMain([this] {
    // The fixture's service has no sources yet and is replaced whole. Leaving make_decode_provider
    // unset selects the real decoders, and the new service needs its own Init and unity gain.
    // TearDown then works on this one.
    service_.reset();
    AudioBgmServiceImpl::Settings settings;
    settings.source.now_us = [this] { return now_us_.load(); };
    settings.source.memory_cache_seconds = [] { return 31; };
    settings.equalize_enabled = [] { return false; };
    service_ = AudioBgmServiceImpl::Create(settings);
    service_->Init();
    service_->SetAllVolume(100);
  });
  // Each play: 600 ms at 440 Hz, then 400 ms at 660 Hz (20 ms in from
  // either edge of each).
  auto expect_plays = [](const std::vector<int16_t>& left, int plays) {
    // Allows 20 ms of difference per play: two plays must give 96000 frames, give or take 1920.
    ASSERT_NEAR(static_cast<double>(plays * 48000), static_cast<double>(left.size()),
                plays * 960.0);
    for (int p = 0; p < plays; ++p) {
      SCOPED_TRACE(p);
      const size_t at = static_cast<size_t>(p) * 48000;
      // In the first play the windows are frames 960 to 27840 and 29760 to 47040, clear of the
      // change of tone at 28800, where codec edges would disturb the count of zero crossings.
      EXPECT_NEAR(440, test::ZeroCrossingFrequency(
                           std::vector<int16_t>(left.begin() + at + 960,
                                                left.begin() + at + 28800 - 960),
                           48000, 1),
                  5);
      EXPECT_NEAR(660, test::ZeroCrossingFrequency(
                           std::vector<int16_t>(left.begin() + at + 28800 + 960,
                                                left.begin() + at + 48000 - 960),
                           48000, 1),
                  7);
    }
  };
  // The service's own probe, without a source.
  EXPECT_NEAR(1000, AudioBgmService::GetDurationByPath(path), 1);
  auto first = Prepare(170);
  AudioBgmParams params = Params(path);
  params.loop_count = 1;
  ASSERT_EQ(0, StartAndWait(170, params).code);
  int64_t duration = 0;
  OnMain([&] { duration = service_->GetDurationMs(170); });
  EXPECT_NEAR(1000, duration, 1);
  expect_plays(PlayToEnd(170, first), 2);
  // The cache is filled when the source goes, so the destroy has to come before the size check and
  // the second play.
  OnMain([&] { service_->Destroy(170); });
  int32_t cached = 0;
  OnMain([&] { cached = service_->pcm_cache()->size(); });
  EXPECT_EQ(1, cached);
  auto again = Prepare(171);
  ASSERT_EQ(0, StartAndWait(171, Params(path)).code);
  expect_plays(PlayToEnd(171, again), 1);
}

TEST_F(BgmServiceTest, APublishTrackHoldingAudioDelaysTheEndByASecondAtMost) {
  files_.Script("/music/a.mp3").duration_ms = 400;
  auto track = Prepare(150);
  auto publish = CreateAudioTrack(kBgmSourcePublish, "bgm_pub_150");
  // Nothing reads the publish track, so its audio stays queued and the source holds back the end
  // event while it waits for the track to drain.
  OnMain([&] { service_->SetPublishTrack(150, publish->GetWriter()); });
  ASSERT_EQ(0, StartAndWait(150, Params("/music/a.mp3")).code);
  BgmEventRecorder* recorder = recorders_[150].get();
  int64_t last_frame_us = 0;
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> hold(recorder->mutex);
      if (!recorder->ends.empty())
        break;
    }
    if (track->GetReader()->ReadFrame(20))
      last_frame_us = now_us_;
    // Every step waits for what it posted, so the end is seen in time.
    OnMain([] {});
    now_us_ += 20000;
  }
  ASSERT_TRUE(recorder->WaitFor([&] { return !recorder->ends.empty(); }));
  EXPECT_GT(publish->GetCachedDurationMs(), 0);
  // The loop moves the clock once more after the step that ended the play, so that step is taken
  // off. The delay must be one second, with up to three 20 ms steps on top.
  const int64_t delay_us = now_us_ - 20000 - last_frame_us;
  EXPECT_GE(delay_us, 1000000);
  EXPECT_LE(delay_us, 1060000);
}

TEST_F(BgmServiceTest, ADecodeFailureEndsThePlayWithItsCodeAndAWarning) {
  files_.Script("/music/a.mp3").duration_ms = 2000;
  auto track = Prepare(160);
  ASSERT_EQ(0, StartAndWait(160, Params("/music/a.mp3")).code);
  track->GetReader()->ReadFrame(20);
  std::shared_ptr<test::FakeBgmProvider> provider = files_.last_provider();
  OnMain([&] { provider->FailDecoding(kBgmDecodeFailed, "broken frame"); });
  BgmEventRecorder* recorder = recorders_[160].get();
  // Waits for both events together, as the failure yields an end and a warning and the test
  // assumes no order between them.
  ASSERT_TRUE(recorder->WaitFor([&] {
    return !recorder->ends.empty() && !recorder->warnings.empty();
  }));
  std::lock_guard<std::mutex> hold(recorder->mutex);
  EXPECT_EQ(kBgmDecodeFailed, recorder->ends[0].code);
  EXPECT_EQ("broken frame", recorder->ends[0].message);
  EXPECT_EQ(kBgmWarningDecodeFailed, recorder->warnings[0].code);
  EXPECT_EQ(nullptr, track->GetReader()->ReadFrame(20));
}

TEST_F(BgmServiceTest, APlayThatRecoveredFromErrorsWarnsAtItsEnd) {
  test::FakeBgmScript& script = files_.Script("/music/a.mp3");
  script.duration_ms = 200;
  script.retry_count = 1;
  auto track = Prepare(170);
  ASSERT_EQ(0, StartAndWait(170, Params("/music/a.mp3")).code);
  PlayToEnd(170, track);
  BgmEventRecorder* recorder = recorders_[170].get();
  // PlayToEnd returns at the end event, and the warning may come after it, so it gets its own
  // wait.
  ASSERT_TRUE(recorder->WaitFor([&] { return !recorder->warnings.empty(); }));
  std::lock_guard<std::mutex> hold(recorder->mutex);
  EXPECT_EQ(kBgmWarningResumedFromError, recorder->warnings[0].code);
  EXPECT_EQ("Bgm resume from error and complete playing.",
            recorder->warnings[0].message);
}

// The fake files are a full-scale ramp: loud music, which the gain control
// turns down. Whether a frame came out as the file holds it tells whether it
// was equalised.
TEST_F(BgmServiceTest, OnlyLongFilesAreEqualisedAndEarlierSourcesKeepIt) {
  files_.Script("/music/long.mp3").duration_ms = 40000;
  files_.Script("/music/short.mp3").duration_ms = 20000;
  // Reads the next |count| frames of |track|, frame |first| of its play
  // onwards; how many of them differ from the file.
  auto changed_frames = [](const std::shared_ptr<AudioTrack>& track,
                           int64_t first, int count) {
    int changed = 0;
    for (int64_t f = first; f < first + count; ++f) {
      auto frame = track->GetReader()->ReadFrame(20);
      EXPECT_NE(nullptr, frame);
      if (!frame)
        return -1;
      for (int64_t i = 0; i < 960; ++i) {
        // One differing sample marks the frame as changed, and the break keeps it from being
        // counted twice. The offset is absolute: sample 3 of frame 2 is compared with
        // Numbered(1923).
        if (frame->data()[2 * i] != Numbered(f * 960 + i)) {
          ++changed;
          break;
        }
      }
    }
    return changed;
  };
  auto gain_db = [](const std::shared_ptr<AudioBgmVolumeEqualizer>& eq) {
    VekStatusSnapshot status = {};
    VekAudioEnhance_GetConfig(eq->handle(), kVekRequestStatus, &status);
    return status.agc_gain_db;
  };

  // Must be set before the start, because the choice is made when a source is created.
  equalize_ = true;
  auto long_track = Prepare(190);
  ASSERT_EQ(0, StartAndWait(190, Params("/music/long.mp3")).code);
  std::shared_ptr<AudioBgmVolumeEqualizer> equalizer;
  OnMain([&] { equalizer = service_->equalizer(); });
  ASSERT_NE(nullptr, equalizer);
  // The gain control turns the ramp down within half a second.
  EXPECT_GE(changed_frames(long_track, 0, 100), 70);
  const float settled_db = gain_db(equalizer);
  EXPECT_LT(settled_db, -1.0f);

  auto short_track = Prepare(191);
  ASSERT_EQ(0, StartAndWait(191, Params("/music/short.mp3")).code);
  EXPECT_EQ(0, changed_frames(short_track, 0, 50));
  // Exact equality is intended: the short file must not pass through the shared gain control at
  // all, so its gain can't have moved.
  EXPECT_EQ(settled_db, gain_db(equalizer));

  // A second long file starts the gain control afresh at its first frame.
  auto second_track = Prepare(192);
  ASSERT_EQ(0, StartAndWait(192, Params("/music/long.mp3")).code);
  EXPECT_EQ(0, changed_frames(second_track, 0, 1));
  EXPECT_GT(gain_db(equalizer), -1.0f);

  // Switched off: the next source goes without, the earlier ones keep it.
  equalize_ = false;
  auto plain_track = Prepare(193);
  ASSERT_EQ(0, StartAndWait(193, Params("/music/long.mp3")).code);
  OnMain([&] { EXPECT_EQ(nullptr, service_->equalizer()); });
  EXPECT_EQ(0, changed_frames(plain_track, 0, 100));
  // Frame 0 of this track was read above, so counting goes on from 1. The source holds on to its
  // equaliser although the service has let go of it.
  EXPECT_GE(changed_frames(second_track, 1, 100), 70);
}

TEST_F(BgmServiceTest, RemovingATrackOfAnIdWithoutSourceKeepsNothing) {
  // Users detach their track after destroying the id: that must not leave
  // a record behind for every play.
  ids_.push_back(200);
  auto track = CreateAudioTrack(kBgmSourcePlayout, "t");
  std::shared_ptr<BgmSourceParams> pending;
  OnMain([&] {
    service_->SetPlayoutTrack(200, nullptr);
    service_->SetPublishTrack(200, nullptr);
    pending = service_->GetPendingParams(200);
  });
  EXPECT_EQ(nullptr, pending);
  OnMain([&] {
    // Setting a real track creates the record. Removing it then clears the field but keeps the
    // record, unlike a removal with no record present.
    service_->SetPlayoutTrack(200, track->GetWriter());
    service_->SetPlayoutTrack(200, nullptr);
    pending = service_->GetPendingParams(200);
  });
  ASSERT_NE(nullptr, pending);
  EXPECT_EQ(nullptr, pending->playout_track);
}

TEST_F(BgmServiceTest, DestroyDropsPendingSettingsAndTheTrack) {
  auto track = Prepare(180);
  // Together with the track from Prepare, this gives the id pending settings but no source, so
  // Destroy has to clear them without one.
  OnMain([&] { service_->SetPitch(180, 0.5f); });
  std::shared_ptr<BgmSourceParams> pending;
  OnMain([&] {
    service_->Destroy(180);
    pending = service_->GetPendingParams(180);
  });
  EXPECT_EQ(nullptr, pending);
  files_.Script("/music/a.mp3").duration_ms = 400;
  auto played = Prepare(181);
  ASSERT_EQ(0, StartAndWait(181, Params("/music/a.mp3")).code);
  OnMain([&] { service_->Destroy(181); });
  // The track no longer asks the destroyed source.
  EXPECT_EQ(nullptr, played->GetReader()->ReadFrame(20));
  // Starts at -1, so the 0 can only be the service's answer for an id that has no source.
  int64_t duration = -1;
  OnMain([&] { duration = service_->GetDurationMs(181); });
  EXPECT_EQ(0, duration);
}

}  // namespace
}  // namespace nuvela
