// The denoise player through its public header only, playing generated
// files into a virtual device that runs in real time.
#include "sdk/voxcore/include/zr_audio_denoise_player.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "audio/engine2/audio_device2/audio_device_service.h"
#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "base/location.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/service_registry.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/mach/mach_host.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"

// The music decoders run on the Objective-C runtime, whose class tables,
// filled while libraries load, live until the process ends where the leak
// checker cannot see them; so do the GNUstep objects its classes make once
// at their first use (the default file manager of the decoder's file
// check, the URL classes' caches of its asset making, the HTTP response
// class of the URL session's, initialised by WarmGnustepClassCaches before
// the first test). Nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:isFileUrl\n"
         "leak:buildAssetFromUrl\nleak:WarmGnustepClassCaches\n";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// decoder's frames that the suppressions above name.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The Objective-C runtime and GNUstep take their own locks in either order
// while classes initialise (recursive locks, one thread), and GNUstep's
// uninstrumented reference counts order what its objects free on another
// thread; the reports name only their frames. The Objective-C++ code is
// uninstrumented as well, so this hides nothing the sanitizer could
// otherwise see in it.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n"
         "race:libgnustep-base.so\n";
}

namespace {

nuvela::test::PrivateHome g_private_home;

class GnustepWarmUp : public testing::Environment {
 public:
  void SetUp() override { nuvela::test::WarmGnustepClassCaches(); }
};
testing::Environment* const g_gnustep_warm_up =
    testing::AddGlobalTestEnvironment(new GnustepWarmUp);

constexpr int32_t kRate = 48000;
constexpr int32_t kSeconds = 5;

// What a peer decoder gives of |path|, written from |source_frames| frames,
// at the device's format: for Ogg Vorbis libvorbisfile (through sox), which
// ends the stream at its last granule position where libavcodec's decode
// can end a packet either side; libavcodec for the rest, an M4A to its
// source's length (libavcodec hands on the encoder's padding after that).
std::vector<int16_t> PeerDecode(const std::string& path,
                                nuvela::test::MusicContainer container,
                                size_t source_frames) {
  if (container == nuvela::test::kOggVorbis)
    return nuvela::test::DecodeWithSox(path, kRate, 2);
  std::vector<int16_t> pcm = nuvela::test::DecodeWithLibav(
      path, kRate, 2,
      container == nuvela::test::kM4a ? nuvela::test::kEveryM4aPacket
                                      : nullptr);
  if (container == nuvela::test::kM4a && source_frames * 2 < pcm.size())
    pcm.resize(source_frames * 2);
  return pcm;
}

// Sample frame n: left n mod 30000 + 1, right its negation; never 0, so
// that the silence of an underrun cannot pass for music.
std::vector<int16_t> NumberedSignal(int32_t frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int32_t n = 0; n < frames; ++n) {
    pcm[2 * n] = static_cast<int16_t>(n % 30000 + 1);
    pcm[2 * n + 1] = static_cast<int16_t>(-(n % 30000 + 1));
  }
  return pcm;
}

// Sample frame n carries the number m = |first| + n: left m mod 30000 + 1,
// right -(m / 30000 + 1). Numbers up to 983 million are their own, and no
// frame is silent.
std::vector<int16_t> IdentifiedSignal(int64_t frames, int64_t first) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int64_t n = 0; n < frames; ++n) {
    const int64_t m = first + n;
    pcm[2 * n] = static_cast<int16_t>(m % 30000 + 1);
    pcm[2 * n + 1] = static_cast<int16_t>(-(m / 30000 + 1));
  }
  return pcm;
}

// The numbers of the frames of IdentifiedSignal in |played| (interleaved
// stereo), silence left out; -1 for a frame that signal never holds.
std::vector<int64_t> FrameNumbers(const std::vector<int16_t>& played) {
  std::vector<int64_t> numbers;
  for (size_t i = 0; i + 1 < played.size(); i += 2) {
    const int16_t left = played[i];
    const int16_t right = played[i + 1];
    if (left == 0 && right == 0)
      continue;
    const bool valid = left >= 1 && left <= 30000 && right <= -1;
    numbers.push_back(valid ? int64_t{-right - 1} * 30000 + (left - 1) : -1);
  }
  return numbers;
}

// Where |numbers| first leaves the run it began with: the index of the
// first number that is not its predecessor's successor, else the size.
size_t FirstJump(const std::vector<int64_t>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1)
      return i;
  }
  return numbers.size();
}

// Under the sanitizers the resident size (shadow memory, the quarantine of
// freed blocks) and the decoding pace (several times slower) are no
// measure of the code's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUninstrumented = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUninstrumented = false;
#else
constexpr bool kUninstrumented = true;
#endif
#else
constexpr bool kUninstrumented = true;
#endif

// The process's resident size, as the device reports it.
int64_t ResidentBytes() {
  task_vm_info_data_t info = {};
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_VM_INFO,
                reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS)
    return -1;
  return static_cast<int64_t>(info.resident_size);
}

// The longest run of silent sample frames in interleaved stereo.
size_t LongestSilence(const std::vector<int16_t>& pcm) {
  size_t longest = 0;
  size_t run = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    run = pcm[i] == 0 && pcm[i + 1] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// |pcm| (interleaved stereo) without its runs of at least |frames| silent
// sample frames; |removed| counts the runs.
std::vector<int16_t> WithoutSilentRuns(const std::vector<int16_t>& pcm,
                                       size_t frames,
                                       int* removed) {
  std::vector<int16_t> kept;
  kept.reserve(pcm.size());
  size_t run = 0;
  auto end_run = [&] {
    if (run >= frames)
      ++*removed;
    else
      kept.insert(kept.end(), 2 * run, 0);
    run = 0;
  };
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    if (pcm[i] == 0 && pcm[i + 1] == 0) {
      ++run;
      continue;
    }
    end_run();
    kept.push_back(pcm[i]);
    kept.push_back(pcm[i + 1]);
  }
  if (run > 0)
    end_run();
  return kept;
}

// Serves |bytes| honouring Range; from byte |cut| on the server goes away
// (a reply reaching it is reset there, one starting there gets none).
nuvela::test::TestReply RangeReply(const std::vector<uint8_t>& bytes,
                                   size_t cut,
                                   const nuvela::test::RecordedRequest& request) {
  nuvela::test::TestReply reply;
  long long first = 0;
  long long last = static_cast<long long>(bytes.size()) - 1;
  const std::string range = request.Header("Range");
  const bool ranged =
      sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) >= 1;
  if (first >= static_cast<long long>(bytes.size())) {
    reply.status = 416;
    return reply;
  }
  last = std::min<long long>(last, static_cast<long long>(bytes.size()) - 1);
  if (static_cast<size_t>(first) >= cut) {
    reply.close_abruptly = true;
    return reply;
  }
  if (ranged) {
    reply.status = 206;
    reply.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(first) + "-" +
                              std::to_string(last) + "/" +
                              std::to_string(bytes.size())});
  }
  reply.body.assign(bytes.begin() + first, bytes.begin() + last + 1);
  if (static_cast<size_t>(last) >= cut)
    reply.reset_after_bytes = cut - static_cast<size_t>(first);
  return reply;
}

class Listener : public IZRAudioDenoisePlayerListener {
 public:
  void OnStarted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++started_;
    sequence_.push_back("started");
    changed_.notify_all();
  }
  void OnProgress(int64_t progress, int64_t duration) override {
    std::lock_guard<std::mutex> hold(mutex_);
    progress_.push_back({progress, duration,
                         std::chrono::steady_clock::now()});
    changed_.notify_all();
  }
  void OnCompleted(int32_t code, const char* message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    codes_.push_back(code);
    messages_.push_back(message ? message : "(null)");
    sequence_.push_back("completed " + std::to_string(code));
    changed_.notify_all();
  }

  // Waits up to |seconds| for |count| OnStarted calls.
  bool WaitForStarts(int count, int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(seconds),
                             [&] { return started_ >= count; });
  }

  // Waits up to |seconds| for a completion; its code, or -100.
  int32_t WaitForCompletion(int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(seconds),
                           [&] { return !codes_.empty(); }))
      return -100;
    return codes_[0];
  }

  // Waits up to |seconds| for OnStarted.
  bool WaitForStart(int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(seconds),
                             [&] { return started_ > 0 || !codes_.empty(); }) &&
           started_ > 0;
  }

  struct Progress {
    int64_t progress;
    int64_t duration;
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  std::vector<Progress> progress_;
  std::vector<int32_t> codes_;
  std::vector<std::string> messages_;
  // "started" and "completed <code>", in the order they came.
  std::vector<std::string> sequence_;
};

class DenoisePlayerPublicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::ScopedTempDir();
    ASSERT_TRUE(dir_->CreateUniqueTempDir());
    // Noise suppression asks for the PercepNet model; a missing local
    // binding answers on the machine (classic suppression) instead of the
    // CDN.
    nuvela::ModelFileManager::GetInstance()->BindExternalModelFile(
        nuvela::kModelAiNsPercepnet, dir_->GetPath().Append("no_model").value());
  }
  static void TearDownTestSuite() { delete dir_; }

  // Each test plays into a device of its own, in real time, 48 kHz stereo,
  // keeping what it played in memory and in its file.
  void SetUp() override {
    nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
    device_wav_ = dir_->GetPath()
                      .Append(std::string(::testing::UnitTest::GetInstance()
                                              ->current_test_info()
                                              ->name()) +
                              ".wav")
                      .value();
    nuvela::test::UnitDevices::Options options;
    options.stepped = false;
    options.playout_wav = device_wav_;
    devices_ = std::make_unique<nuvela::test::UnitDevices>(options);
  }
  void TearDown() override {
    if (devices_)
      EXPECT_TRUE(devices_->Shutdown());
    devices_.reset();
    nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
  }

  std::string Write(const std::string& name,
                    nuvela::test::MusicContainer container,
                    const std::vector<int16_t>& pcm) {
    const std::string path = dir_->GetPath().Append(name).value();
    EXPECT_TRUE(nuvela::test::WriteMusic(path, container, kRate, 2, pcm));
    return path;
  }

  // Plays |source| to its end; the completion code.
  int32_t Play(const std::string& source, int32_t denoiser_type,
               Listener* listener, int seconds) {
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(listener);
    ZRAudioDenoisePlayerStartParams params = {source.c_str(), denoiser_type};
    player->Start(&params);
    const int32_t code = listener->WaitForCompletion(seconds);
    ZRAudioDenoisePlayerDestroy(player);
    return code;
  }

  // Shuts the device down and checks that its file holds |pcm| amid
  // silence: every sample once, in order.
  void ExpectTheDevicePlayed(const std::vector<int16_t>& pcm) {
    EXPECT_TRUE(devices_->Shutdown());
    nuvela::WavReader reader(device_wav_);
    ASSERT_EQ(kRate, reader.sample_rate());
    ASSERT_EQ(2u, reader.num_channels());
    std::vector<int16_t> played(reader.num_samples());
    played.resize(reader.ReadSamples(played.size(), played.data()));
    std::vector<int16_t> music;
    for (int16_t sample : played) {
      if (sample != 0)
        music.push_back(sample);
    }
    ASSERT_EQ(pcm.size(), music.size());
    for (size_t i = 0; i < pcm.size(); ++i)
      ASSERT_EQ(pcm[i], music[i]) << "sample " << i;
  }

  // Appends to |heard| the frames of IdentifiedSignal (|frames|, |first|)
  // that the device plays, by their place in it, until |done| holds of
  // them; false after |seconds|. What another play left is not heard.
  bool HearUntil(std::vector<int64_t>* heard,
                 int64_t frames,
                 int64_t first,
                 const std::function<bool(const std::vector<int64_t>&)>& done,
                 int seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (int64_t m : FrameNumbers(devices_->TakePlayedSamples())) {
        if (m >= first && m < first + frames)
          heard->push_back(m - first);
      }
      if (done(*heard))
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static base::ScopedTempDir* dir_;
  std::string device_wav_;
  std::unique_ptr<nuvela::test::UnitDevices> devices_;
};

base::ScopedTempDir* DenoisePlayerPublicTest::dir_ = nullptr;

// The WAV and its MP3 play to their end with progress, and the device's
// file receives every sample of the WAV once, in order.
TEST_F(DenoisePlayerPublicTest, AWavAndItsMp3PlayToTheEnd) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate * kSeconds);
  const std::string wav = Write("numbered.wav", nuvela::test::kWav, pcm);
  const std::string mp3 = Write("numbered.mp3", nuvela::test::kMp3, pcm);
  for (const std::string& source : {wav, mp3}) {
    SCOPED_TRACE(source);
    Listener listener;
    ASSERT_EQ(0, Play(source, 0, &listener, kSeconds + 10));
    std::lock_guard<std::mutex> hold(listener.mutex_);
    EXPECT_EQ(1, listener.started_);
    ASSERT_EQ(1u, listener.codes_.size());
    ASSERT_GE(listener.progress_.size(), 10u);
    for (size_t i = 0; i < listener.progress_.size(); ++i) {
      EXPECT_NEAR(kSeconds * 1000, listener.progress_[i].duration, 60);
      if (i > 0) {
        EXPECT_GT(listener.progress_[i].progress,
                  listener.progress_[i - 1].progress);
      }
    }
    // About every 300 ms of the wall clock on average.
    const double span_ms = std::chrono::duration<double, std::milli>(
                               listener.progress_.back().at -
                               listener.progress_.front().at)
                               .count();
    const double mean_ms = span_ms / (listener.progress_.size() - 1);
    EXPECT_GT(mean_ms, 200);
    EXPECT_LT(mean_ms, 450);
    EXPECT_NEAR(kSeconds * 1000, listener.progress_.back().progress, 60);
    if (source == wav) {
      ASSERT_NO_FATAL_FAILURE(ExpectTheDevicePlayed(pcm));
      // A fresh device for the MP3.
      TearDown();
      SetUp();
    }
  }
}

// A playout effect that holds the device thread up in the request that
// plays the sample frame |last|, as a busy machine may at any moment: by
// then the player has read the end of its source. With |next_period_ms|
// the device comes back as hardware does, at its next period that far on,
// rather than at once with the requests it missed.
class HoldAtTheEnd : public nuvela::AudioPlayoutFilter {
 public:
  explicit HoldAtTheEnd(int16_t last, int hold_ms = 150, int next_period_ms = 0)
      : last_(last), hold_ms_(hold_ms), next_period_ms_(next_period_ms) {}
  void OnPlayoutFrame(nuvela::AudioFrame* frame) override {
    const int16_t* samples = frame->data();
    const size_t count = frame->size() / 2;  // size() counts bytes
    for (size_t i = 0; i + 1 < count; i += 2) {
      if (samples[i] == last_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
        if (next_period_ms_ > 0)
          NuvelaAudioUnitStall(next_period_ms_);
        held_ = true;
        return;
      }
    }
  }
  bool held() const { return held_; }

 private:
  const int16_t last_;
  const int hold_ms_;
  const int next_period_ms_;
  std::atomic<bool> held_{false};
};

// The end of a play waits for its last audio to be heard, however long the
// device thread takes inside the request that carries it (within the
// player's second of patience): every sample of the file reaches the device
// once, in order.
TEST_F(DenoisePlayerPublicTest, ADeviceHeldUpAtTheEndPlaysTheLastSample) {
  // Under 30000 frames, so that the last frame's number is its own.
  const std::vector<int16_t> pcm = NumberedSignal(kRate * 6 / 10);
  const std::string wav = Write("held_up.wav", nuvela::test::kWav, pcm);
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  auto hold = std::make_shared<HoldAtTheEnd>(pcm[pcm.size() - 2]);
  io->AddPlayoutEffectFilter(nuvela::AudioIOService::kPlayoutEffectPosition,
                             hold);
  Listener listener;
  EXPECT_EQ(0, Play(wav, 0, &listener, 30));
  io->RemovePlayoutEffectFilter(
      nuvela::AudioIOService::kPlayoutEffectPosition, hold);
  EXPECT_TRUE(hold->held());
  ExpectTheDevicePlayed(pcm);
}

// Regression: a device thread held past the player's second of patience
// inside the request that took a play's last audio lost the 10 ms that
// request kept for the device's next: the end of the play removed the track
// and dropped them with it. What a request has taken is played, however
// long the device thread is held: every sample of the file reaches the
// device once, in order. Each file ends in the half of its last 20 ms chunk
// that the device's 10 ms requests leave for the next.
TEST_F(DenoisePlayerPublicTest, ADeviceHeldPastThePatienceAtTheEndPlaysTheLastSample) {
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  struct Case {
    int32_t frames;  // under 30000, so that the last frame's number is its own
    int hold_ms;
  };
  for (const Case& c : {Case{28800, 1100}, Case{28560, 2500}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, held "
                                    << c.hold_ms << " ms");
    const std::vector<int16_t> pcm = NumberedSignal(c.frames);
    const std::string wav = Write(
        "held_" + std::to_string(c.frames) + ".wav", nuvela::test::kWav, pcm);
    auto hold = std::make_shared<HoldAtTheEnd>(pcm[pcm.size() - 2], c.hold_ms,
                                               /*next_period_ms=*/30);
    io->AddPlayoutEffectFilter(nuvela::AudioIOService::kPlayoutEffectPosition,
                               hold);
    devices_->TakePlayedSamples();
    Listener listener;
    // The completion, a second on, says the device has not taken the end.
    EXPECT_EQ(6, Play(wav, 0, &listener, 30));
    io->RemovePlayoutEffectFilter(
        nuvela::AudioIOService::kPlayoutEffectPosition, hold);
    EXPECT_TRUE(hold->held());
    // The device's thread hands what it rendered to the file after the
    // request; the play's last sample is waited for, then all is compared.
    std::vector<int16_t> music;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (music.size() < pcm.size() &&
           std::chrono::steady_clock::now() < deadline) {
      for (int16_t sample : devices_->TakePlayedSamples()) {
        if (sample != 0)
          music.push_back(sample);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (music.size() != pcm.size()) {
      ADD_FAILURE() << music.size() << " samples played, " << pcm.size()
                    << " in the file";
      continue;
    }
    for (size_t i = 0; i < pcm.size(); ++i)
      ASSERT_EQ(pcm[i], music[i]) << "sample " << i;
  }
}

// A playout effect that holds the device thread up in the request that
// plays the sample frame |last| (once), then has the device ask for nothing
// for |stall_ms| more, as an interruption would; away() holds meanwhile.
class AwayAtTheEnd : public nuvela::AudioPlayoutFilter {
 public:
  AwayAtTheEnd(int16_t last, int hold_ms, int stall_ms)
      : last_(last), hold_ms_(hold_ms), stall_ms_(stall_ms) {}
  void OnPlayoutFrame(nuvela::AudioFrame* frame) override {
    if (back_at_ms_ >= 0)
      return;
    const int16_t* samples = frame->data();
    for (size_t i = 0; i + 1 < frame->size() / 2; i += 2) {
      if (samples[i] == last_) {
        held_ = true;
        back_at_ms_ = NuvelaAudioUnitNowMs() + hold_ms_ + stall_ms_;
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
        NuvelaAudioUnitStall(stall_ms_);
        held_ = false;
        return;
      }
    }
  }
  bool away() const {
    return back_at_ms_ >= 0 && NuvelaAudioUnitNowMs() < back_at_ms_;
  }
  bool was_away() const { return back_at_ms_ >= 0; }
  // The device thread is inside the request.
  bool held() const { return held_; }

 private:
  std::atomic<bool> held_{false};
  const int16_t last_;
  const int hold_ms_;
  const int stall_ms_;
  std::atomic<int64_t> back_at_ms_{-1};
};

// Regression: when the device thread was held up in the request carrying a
// play's last audio and the device then asked for nothing for seconds, the
// track's removal waited half a second on "nuvela_main" (after waiting for
// the held request itself): every call queued behind it, the play's
// completion came after the application's next Start, and the end was
// dropped all the same. The end of a play holds up nobody: the completion,
// the next play's start on the same player and a second player's start all
// come while the device is away, in order, and once the device is back it
// plays the first play's last sample, then the others.
TEST_F(DenoisePlayerPublicTest, AnAbsentDeviceOwedAPlaysEndHoldsUpNoCall) {
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  // The play ends in the half of its last 20 ms chunk that the device's
  // 10 ms requests leave for the next.
  constexpr int64_t kFirstFrames = 28800;
  constexpr int64_t kOtherFrames = 4800;
  const std::vector<int16_t> first_pcm = IdentifiedSignal(kFirstFrames, 0);
  const std::string first =
      Write("away_first.wav", nuvela::test::kWav, first_pcm);
  const std::string next = Write("away_next.wav", nuvela::test::kWav,
                                 IdentifiedSignal(kOtherFrames, 100000));
  const std::string other = Write("away_other.wav", nuvela::test::kWav,
                                  IdentifiedSignal(kOtherFrames, 200000));
  // Held past the player's second of patience, then back at once or after
  // 3 s without a request.
  for (int stall_ms : {0, 3000}) {
    SCOPED_TRACE(testing::Message() << "stalled " << stall_ms << " ms");
    auto away = std::make_shared<AwayAtTheEnd>(
        first_pcm[first_pcm.size() - 2], 2500, stall_ms);
    io->AddPlayoutEffectFilter(nuvela::AudioIOService::kPlayoutEffectPosition,
                               away);
    devices_->TakePlayedSamples();
    Listener listener;
    Listener other_listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    IZRAudioDenoisePlayer* second = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    second->SetListener(&other_listener);
    ZRAudioDenoisePlayerStartParams params = {first.c_str(), 0};
    player->Start(&params);
    // The device has not taken the end within the player's patience: the
    // completion says so.
    ASSERT_EQ(6, listener.WaitForCompletion(30));
    EXPECT_TRUE(away->held()) << "the completion waited for the device";
    params.source = next.c_str();
    player->Start(&params);
    player->SetVolume(100);
    ZRAudioDenoisePlayerStartParams other_params = {other.c_str(), 0};
    second->Start(&other_params);
    EXPECT_TRUE(listener.WaitForStarts(2, 30));
    EXPECT_TRUE(other_listener.WaitForStarts(1, 30));
    {
      std::lock_guard<std::mutex> hold(listener.mutex_);
      const std::vector<std::string> expected = {"started", "completed 6",
                                                 "started"};
      EXPECT_EQ(expected, listener.sequence_);
    }
    // Once back, the device plays the first play's end, every frame once.
    std::vector<int64_t> heard;
    EXPECT_TRUE(HearUntil(
        &heard, kFirstFrames, 0,
        [&](const std::vector<int64_t>& h) {
          return !h.empty() && h.back() == kFirstFrames - 1;
        },
        15))
        << "the play's last frame was not played";
    EXPECT_EQ(static_cast<size_t>(kFirstFrames), heard.size());
    EXPECT_EQ(heard.size(), FirstJump(heard));
    {
      std::unique_lock<std::mutex> hold(listener.mutex_);
      EXPECT_TRUE(listener.changed_.wait_for(
          hold, std::chrono::seconds(30),
          [&] { return listener.codes_.size() >= 2; }));
    }
    EXPECT_EQ(0, other_listener.WaitForCompletion(30));
    ZRAudioDenoisePlayerDestroy(second);
    ZRAudioDenoisePlayerDestroy(player);
    io->RemovePlayoutEffectFilter(
        nuvela::AudioIOService::kPlayoutEffectPosition, away);
    EXPECT_TRUE(away->was_away());
  }
}

// A playout effect that sees every chunk the mixer makes. It holds the
// device thread inside the request whose chunk carries frame |hold_at| of
// IdentifiedSignal(.., |first|) (once, until Release), then has the device
// ask for nothing for the stall given to Release (-1: never again, until
// Return). It counts the chunks made after the release, and those among
// them that carry frames |watched_first| .. |watched_first| +
// |watched_frames| - 1.
class DeviceGate : public nuvela::AudioPlayoutFilter {
 public:
  DeviceGate(int64_t first, int64_t hold_at, int64_t watched_first,
             int64_t watched_frames)
      : first_(first),
        hold_at_(hold_at),
        watched_first_(watched_first),
        watched_frames_(watched_frames) {}

  void OnPlayoutFrame(nuvela::AudioFrame* frame) override {
    const std::vector<int16_t> pcm(frame->data(),
                                   frame->data() + frame->size() / 2);
    bool watched = false;
    bool hold = false;
    for (int64_t m : FrameNumbers(pcm)) {
      watched |= m >= watched_first_ && m < watched_first_ + watched_frames_;
      hold |= hold_at_ >= 0 && m == first_ + hold_at_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold && !held_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      if (stall_ms_ != 0)
        NuvelaAudioUnitStall(stall_ms_ < 0 ? int64_t{1} << 40 : stall_ms_);
    }
    if (released_ || hold_at_ < 0) {
      ++chunks_after_;
      watched_after_ += watched ? 1 : 0;
      changed_.notify_all();
    }
  }

  // Waits for the device thread to be held; false after 30 s.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return held_; });
  }
  // Waits for |chunks| watched chunks after the release; false after
  // |seconds|.
  bool WaitForWatched(int chunks, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return watched_after_ >= chunks; });
  }
  bool WaitForChunks(int chunks, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return chunks_after_ >= chunks; });
  }
  void Release(int64_t stall_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_ms_ = stall_ms;
    released_ = true;
    changed_.notify_all();
  }
  // The device asks again (a stall for good ends).
  static void Return() { NuvelaAudioUnitStall(0); }

 private:
  const int64_t first_;
  const int64_t hold_at_;  // -1: never held
  const int64_t watched_first_;
  const int64_t watched_frames_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int64_t stall_ms_ = 0;
  int chunks_after_ = 0;
  int watched_after_ = 0;
};

// Counts the playout device's stops (the audio I/O service's notification
// once the unit stopped).
class PlayoutStops : public std::enable_shared_from_this<PlayoutStops> {
 public:
  void Observe() {
    nuvela::AddAudioNotificationObserver<nuvela::AudioEventReason>(
        nuvela::kAudioPlayoutDeviceStopped, shared_from_this(),
        &PlayoutStops::OnStopped);
  }
  void OnStopped(const nuvela::AudioEventReason& /*reason*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    changed_.notify_all();
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  // Waits for the stops to pass |count|; false after |seconds|.
  bool WaitForMoreThan(int count, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return stops_ > count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stops_ = 0;
};

// Waits until every task posted to "nuvela_main" before the call has run:
// what the player's operations posted has taken effect.
bool MainQueueReached() {
  struct Flag {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
  };
  auto flag = std::make_shared<Flag>();
  nuvela::PostTaskToMain(FROM_HERE, base::BindOnce(
                                        [](std::shared_ptr<Flag> f) {
                                          std::lock_guard<std::mutex> l(
                                              f->mutex);
                                          f->done = true;
                                          f->ran.notify_all();
                                        },
                                        flag));
  std::unique_lock<std::mutex> lock(flag->mutex);
  return flag->ran.wait_for(lock, std::chrono::seconds(30),
                            [&] { return flag->done; });
}

// Holds "nuvela_main" in a task of its own until Open (or the end of the
// scope), as a long task of another component would.
class MainQueueBlocker {
 public:
  ~MainQueueBlocker() { Open(); }
  // Posts the task; false when it has not begun within 30 s.
  bool Block() {
    nuvela::PostTaskToMain(FROM_HERE,
                           base::BindOnce(
                               [](std::shared_ptr<State> state) {
                                 std::unique_lock<std::mutex> l(state->mutex);
                                 state->running = true;
                                 state->changed.notify_all();
                                 state->changed.wait(
                                     l, [&] { return state->open; });
                               },
                               state_));
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return state_->running; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool open = false;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Regression: a Stop or a Destroy made while the device thread was held
// inside a request, the device then away for 3 s, played 10 ms of the
// stopped play when the device came back: the removal of its track left
// them owed to the device, as at a play's end. And a Stop or a Destroy took
// effect only when its task ran on "nuvela_main": while that queue was
// busy, the request under way handed the device its 10 ms of the play and
// the next requests went on playing it. Once a Stop or a Destroy returns,
// or a Start that replaces the play has taken effect, nothing of the play
// reaches the device, whether a request was held meanwhile or not, whether
// the main queue is busy (the track leaves the mixer only later), however
// long the device is away, wherever in the play, and whether or not
// another player plays beside it (whose play goes on); with no track left
// the player stops. A Start after the Stop is a new play, heard in full.
TEST_F(DenoisePlayerPublicTest, NothingOfAStoppedPlayIsHeardOnceItsCallReturns) {
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  constexpr int64_t kFrames = 24000;  // 0.5 s
  constexpr int64_t kNextFirst = 100000;
  constexpr int64_t kForGood = -1;
  const std::string stopped = Write("stopped.wav", nuvela::test::kWav,
                                    IdentifiedSignal(kFrames, 0));
  const std::string next = Write("stopped_next.wav", nuvela::test::kWav,
                                 IdentifiedSignal(kFrames, kNextFirst));
  // The player beside is silent, so that the stopped play's frames keep
  // their numbers in the mix.
  const std::string beside =
      Write("stopped_beside.wav", nuvela::test::kWav,
            std::vector<int16_t>(static_cast<size_t>(kRate) * 2 * 8, 0));
  enum Ending { kStop, kDestroy, kReplace, kStopThenStart };
  struct Case {
    Ending ending;
    bool held;
    int64_t away_ms;  // after the held request
    int64_t at;       // the frame being played when the play ends
    bool beside;      // another player plays
    bool busy;        // "nuvela_main" is busy from before the call
  };
  const Case cases[] = {
      {kStop, true, 3000, kFrames / 2, false, false},
      {kDestroy, true, 3000, kFrames / 2, false, false},
      {kReplace, true, 3000, kFrames / 2, false, false},
      {kStop, true, 0, 480, false, false},
      {kDestroy, true, 300, kFrames - 1, false, false},
      {kStop, true, kForGood, kFrames / 2, false, false},
      {kReplace, true, 300, 480, false, false},
      {kStop, false, 0, kFrames / 2, false, false},
      {kDestroy, false, 0, 480, false, false},
      {kReplace, false, 0, kFrames - 1, false, false},
      {kStop, true, 3000, kFrames / 2, true, false},
      {kDestroy, true, 0, kFrames - 1, true, false},
      {kReplace, true, 300, 480, true, false},
      {kStop, true, 0, kFrames / 2, false, true},
      {kDestroy, true, 0, kFrames / 2, false, true},
      {kStop, true, 300, 480, false, true},
      {kDestroy, true, 300, kFrames - 1, false, true},
      {kStop, true, 0, kFrames / 2, true, true},
      {kDestroy, true, 0, 480, true, true},
      {kStopThenStart, true, 0, kFrames / 2, false, true},
      {kStopThenStart, true, 300, 480, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ending " << c.ending << (c.held ? ", held" : "")
                 << ", away " << c.away_ms << " ms, at frame " << c.at
                 << (c.beside ? ", beside another" : "")
                 << (c.busy ? ", main queue busy" : ""));
    auto stops = std::make_shared<PlayoutStops>();
    stops->Observe();
    IZRAudioDenoisePlayer* other = nullptr;
    Listener other_listener;
    if (c.beside) {
      other = ZRAudioDenoisePlayerCreate();
      other->SetListener(&other_listener);
      ZRAudioDenoisePlayerStartParams params = {beside.c_str(), 0};
      other->Start(&params);
      ASSERT_TRUE(other_listener.WaitForStarts(1, 30));
    }
    // Watches the next play, to know that the device plays on.
    auto gate = std::make_shared<DeviceGate>(0, c.at, kNextFirst, kFrames);
    io->AddPlayoutEffectFilter(nuvela::AudioIOService::kPlayoutEffectPosition,
                               gate);
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {stopped.c_str(), 0};
    player->Start(&params);
    ASSERT_TRUE(gate->WaitUntilHeld());
    if (!c.held)
      gate->Release(0);
    MainQueueBlocker busy;
    if (c.busy) {
      ASSERT_TRUE(busy.Block());
      devices_->TakePlayedSamples();
    }
    const int stops_before = stops->stops();
    switch (c.ending) {
      case kStop:
        player->Stop();
        break;
      case kDestroy:
        ZRAudioDenoisePlayerDestroy(player);
        player = nullptr;
        break;
      case kReplace:
        params.source = next.c_str();
        player->Start(&params);
        break;
      case kStopThenStart:
        player->Stop();
        params.source = next.c_str();
        player->Start(&params);
        break;
    }
    // From here on nothing of the play may reach the device: once the call
    // returned, or once it took effect on the main queue.
    if (!c.busy) {
      ASSERT_TRUE(MainQueueReached());
      devices_->TakePlayedSamples();
    }
    if (c.held)
      gate->Release(c.away_ms);
    std::vector<int64_t> heard;
    if (c.busy) {
      // The device asks on while the queue stays busy.
      EXPECT_TRUE(gate->WaitForChunks(20, 30));
    } else if (c.ending == kReplace) {
      // The device plays on: the next play's chunks show that it is back.
      EXPECT_TRUE(gate->WaitForWatched(5, 30));
    } else if (c.beside) {
      EXPECT_TRUE(gate->WaitForChunks(10, 30));
    } else {
      // The player stops: at once once the held request ended, whether or
      // not the device comes back.
      EXPECT_TRUE(stops->WaitForMoreThan(stops_before, 15))
          << "the player did not stop";
      if (c.away_ms == kForGood)
        DeviceGate::Return();
    }
    for (int64_t m : FrameNumbers(devices_->TakePlayedSamples())) {
      if (m >= 0 && m < kFrames)
        heard.push_back(m);
    }
    EXPECT_TRUE(heard.empty())
        << heard.size() << " frames of the stopped play heard after its stop, "
        << "from frame " << heard.front();
    busy.Open();
    if (c.ending == kStop || c.ending == kStopThenStart)
      EXPECT_EQ(1, listener.WaitForCompletion(30));
    if (c.ending == kStopThenStart) {
      std::vector<int64_t> next_heard;
      EXPECT_TRUE(HearUntil(
          &next_heard, kFrames, kNextFirst,
          [&](const std::vector<int64_t>& h) {
            return !h.empty() && h.back() == kFrames - 1;
          },
          30));
      std::vector<int64_t> all(static_cast<size_t>(kFrames));
      std::iota(all.begin(), all.end(), int64_t{0});
      EXPECT_EQ(all, next_heard) << "the new play is not heard in full";
    }
    if (player)
      ZRAudioDenoisePlayerDestroy(player);
    if (other)
      ZRAudioDenoisePlayerDestroy(other);
    io->RemovePlayoutEffectFilter(
        nuvela::AudioIOService::kPlayoutEffectPosition, gate);
    DeviceGate::Return();
    ASSERT_TRUE(MainQueueReached());
  }
}


// Beside player k (0 or 1) plays frame m as 32 x (m mod 1000 + 1) in its own
// channel (left, or right negated) and nothing in the other; the neighbour
// plays frame n as n mod 31 + 1 in both (right negated). The mix keeps them
// apart: a channel's value / 32 is the beside player's number + 1, its
// remainder the neighbour's.
std::vector<int16_t> BesideSignal(int k, int64_t frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2, 0);
  for (int64_t m = 0; m < frames; ++m) {
    const int16_t v = static_cast<int16_t>(32 * (m % 1000 + 1));
    pcm[2 * m + k] = k == 0 ? v : static_cast<int16_t>(-v);
  }
  return pcm;
}

std::vector<int16_t> NeighbourSignal(int64_t frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int64_t n = 0; n < frames; ++n) {
    pcm[2 * n] = static_cast<int16_t>(n % 31 + 1);
    pcm[2 * n + 1] = static_cast<int16_t>(-(n % 31 + 1));
  }
  return pcm;
}

// Channel |k|'s beside number + 1 of each frame of |played| (0: none), and
// whether the neighbour is in the frame.
int BesideCode(const std::vector<int16_t>& played, size_t frame, int k) {
  const int v = k == 0 ? played[2 * frame] : -played[2 * frame + 1];
  return v / 32;
}
bool NeighbourIn(const std::vector<int16_t>& played, size_t frame) {
  return played[2 * frame] % 32 != 0 || played[2 * frame + 1] % 32 != 0;
}

// Regression: with a player playing, a Stop or a Destroy of another player
// cut 10 ms out of it at about half the calls: the call silenced what the
// audio I/O service had taken ahead of the device for every player, the
// request under way and the 10 ms kept for the next. A Stop or a Destroy of
// one player takes out only its own audio: every other player's frames
// reach the device each once, in order, without a gap, whether one or two
// play beside, whether the call comes during the neighbour's play, right at
// its start, after its end or while "nuvela_main" is busy, call after call;
// and nothing of the neighbour is heard once its call took effect.
TEST_F(DenoisePlayerPublicTest, AStopOfOnePlayerLeavesTheOthersWhole) {
  constexpr int kCalls = 8;
  constexpr int64_t kBesideFrames = kRate * 30;
  constexpr int64_t kNeighbourFrames = kRate / 2;
  constexpr int64_t kShortFrames = kRate / 20;  // ends before its call
  std::string beside_paths[2];
  for (int k = 0; k < 2; ++k) {
    beside_paths[k] =
        Write("beside_" + std::to_string(k) + ".wav", nuvela::test::kWav,
              BesideSignal(k, kBesideFrames));
  }
  const std::string neighbour = Write("neighbour.wav", nuvela::test::kWav,
                                      NeighbourSignal(kNeighbourFrames));
  const std::string short_neighbour =
      Write("neighbour_short.wav", nuvela::test::kWav,
            NeighbourSignal(kShortFrames));
  enum When { kDuring, kAtStart, kAfterEnd, kMainQueueBusy };
  struct Case {
    int beside;  // players playing beside
    When when;
    bool destroy;  // else Stop, the same player again and again
  };
  const Case cases[] = {
      {1, kDuring, false},        {1, kDuring, true},
      {2, kDuring, false},        {2, kDuring, true},
      {1, kAtStart, false},       {2, kAtStart, true},
      {1, kAfterEnd, false},      {2, kAfterEnd, true},
      {1, kMainQueueBusy, false}, {2, kMainQueueBusy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.beside << " beside, call " << c.when << ", "
                 << (c.destroy ? "Destroy" : "Stop"));
    std::vector<int16_t> played;
    auto take = [&] {
      std::vector<int16_t> now = devices_->TakePlayedSamples();
      played.insert(played.end(), now.begin(), now.end());
      return now;
    };
    // Polls the device's output for |heard| to hold of what it plays.
    auto hear = [&](const std::function<bool(const std::vector<int16_t>&)>&
                        heard) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        if (heard(take()))
          return true;
        if (std::chrono::steady_clock::now() > deadline)
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    auto neighbour_heard = [](const std::vector<int16_t>& pcm) {
      for (size_t f = 0; f < pcm.size() / 2; ++f) {
        if (NeighbourIn(pcm, f))
          return true;
      }
      return false;
    };
    // Two requests of the device after the call's effect, so that none
    // under way then is counted after it.
    auto two_requests_on = [&] {
      const int64_t target = devices_->played_frames() + 960;
      return hear([&](const std::vector<int16_t>&) {
        return devices_->played_frames() >= target;
      });
    };

    devices_->TakePlayedSamples();
    IZRAudioDenoisePlayer* besides[2] = {nullptr, nullptr};
    Listener beside_listeners[2];
    for (int k = 0; k < c.beside; ++k) {
      besides[k] = ZRAudioDenoisePlayerCreate();
      besides[k]->SetListener(&beside_listeners[k]);
      ZRAudioDenoisePlayerStartParams params = {beside_paths[k].c_str(), 0};
      besides[k]->Start(&params);
      ASSERT_TRUE(beside_listeners[k].WaitForStarts(1, 30));
    }
    ASSERT_TRUE(hear([&](const std::vector<int16_t>& pcm) {
      return pcm.size() >= 2 && BesideCode(pcm, pcm.size() / 2 - 1, 0) > 0;
    }));

    IZRAudioDenoisePlayer* player = nullptr;
    // Where in |played| each call came, and the neighbour's frames heard
    // after its effect.
    std::vector<size_t> call_at;
    size_t heard_after = 0;
    for (int call = 0; call < kCalls; ++call) {
      Listener listener;
      if (!player)
        player = ZRAudioDenoisePlayerCreate();
      player->SetListener(&listener);
      ZRAudioDenoisePlayerStartParams params = {
          (c.when == kAfterEnd ? short_neighbour : neighbour).c_str(), 0};
      player->Start(&params);
      if (c.when == kDuring || c.when == kMainQueueBusy) {
        ASSERT_TRUE(hear(neighbour_heard)) << "call " << call;
      } else if (c.when == kAfterEnd) {
        ASSERT_EQ(0, listener.WaitForCompletion(30)) << "call " << call;
      }
      MainQueueBlocker busy;
      if (c.when == kMainQueueBusy)
        ASSERT_TRUE(busy.Block());
      take();
      call_at.push_back(played.size() / 2);
      if (c.destroy) {
        ZRAudioDenoisePlayerDestroy(player);
        player = nullptr;
      } else {
        player->Stop();
      }
      if (c.when == kMainQueueBusy) {
        // The device plays on while the stop's task waits.
        EXPECT_TRUE(two_requests_on());
        EXPECT_TRUE(two_requests_on());
        busy.Open();
      }
      ASSERT_TRUE(MainQueueReached());
      ASSERT_TRUE(two_requests_on());
      take();
      EXPECT_TRUE(two_requests_on());
      const std::vector<int16_t> later = take();
      for (size_t f = 0; f < later.size() / 2; ++f)
        heard_after += NeighbourIn(later, f) ? 1 : 0;
      if (player)
        player->SetListener(nullptr);
    }
    if (player)
      ZRAudioDenoisePlayerDestroy(player);
    // A little more of the players beside, then they end.
    EXPECT_TRUE(hear([&](const std::vector<int16_t>&) { return true; }));
    for (int k = 0; k < c.beside; ++k)
      ZRAudioDenoisePlayerDestroy(besides[k]);
    ASSERT_TRUE(MainQueueReached());

    EXPECT_EQ(0u, heard_after)
        << "frames of the neighbour heard after its call took effect";
    // Each beside player's numbers run on one by one (mod 1000); silence
    // between them (an underrun) loses nothing. A jump is frames lost.
    for (int k = 0; k < c.beside; ++k) {
      int64_t lost = 0;
      int calls_losing = 0;
      int largest_step = 0;
      size_t next_call = 0;
      bool lost_since_call = false;
      int previous = 0;
      int previous_value = 0;
      const size_t frames = played.size() / 2;
      for (size_t f = 0; f < frames; ++f) {
        while (next_call < call_at.size() && call_at[next_call] <= f) {
          ++next_call;
          lost_since_call = false;
        }
        const int code = BesideCode(played, f, k);
        if (code == 0)
          continue;
        const int value = k == 0 ? played[2 * f] : played[2 * f + 1];
        if (previous != 0) {
          const int gap = ((code - previous - 1) % 1000 + 1000) % 1000;
          if (gap != 0) {
            lost += gap;
            largest_step = std::max(largest_step,
                                    std::abs(value - previous_value));
            if (next_call > 0 && !lost_since_call) {
              ++calls_losing;
              lost_since_call = true;
            }
          }
        }
        previous = code;
        previous_value = value;
      }
      EXPECT_EQ(0, lost) << "player beside " << k << " lost " << lost
                         << " frames at " << calls_losing << " of " << kCalls
                         << " calls; largest step at a join " << largest_step;
    }
    devices_->TakePlayedSamples();
  }
}

// Player 0 plays frame m as 64 x (m mod 500 + 1) in the left channel, the
// neighbour frame n as 2 x (n mod 15 + 1); both leave the right channel
// silent. The mix of one stereo frame is 64 a + 2 b; gone mono it is
// (64 a + 2 b + 0) / 2 = 32 a + b in both channels, exactly (the sum is
// even). Either way a / its 32-step and b / its remainder stay apart.
std::vector<int16_t> LeftOnlySignal(int64_t frames, int period, int unit) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2, 0);
  for (int64_t m = 0; m < frames; ++m)
    pcm[2 * m] = static_cast<int16_t>(unit * (m % period + 1));
  return pcm;
}

// Regression: with the microphone captured on the loudspeaker (a
// recognition session beside the players), the mix goes mono before the
// device, and a Stop or a Destroy of one player silenced up to 20 ms of
// the other players: a chunk the mono conversion had shaped was not remade
// without the stopped play but cut. Whether the mix goes mono or stays
// stereo, a Stop or a Destroy of one player leaves every frame of the
// player beside as the mixer makes it without the stopped play, each once,
// in order, and nothing of the stopped play is heard once its call took
// effect; call after call, wherever the device stands in what the I/O
// service made ahead of it.
TEST_F(DenoisePlayerPublicTest,
       AStopLeavesTheOthersWholeWhenThePlayoutGoesMono) {
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  constexpr int kCalls = 8;
  constexpr int64_t kBesideFrames = kRate * 30;
  constexpr int64_t kNeighbourFrames = kRate / 2;
  const std::string beside = Write("mono_beside.wav", nuvela::test::kWav,
                                   LeftOnlySignal(kBesideFrames, 500, 64));
  const std::string neighbour = Write("mono_neighbour.wav", nuvela::test::kWav,
                                      LeftOnlySignal(kNeighbourFrames, 15, 2));
  struct Case {
    bool capturing;  // the recorder runs: the mix goes mono
    bool destroy;    // else Stop, the same player again and again
  };
  const Case cases[] = {
      {true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.capturing ? "capturing (mono)" : "stereo") << ", "
                 << (c.destroy ? "Destroy" : "Stop"));
    std::vector<int16_t> played;
    auto take = [&] {
      std::vector<int16_t> now = devices_->TakePlayedSamples();
      played.insert(played.end(), now.begin(), now.end());
      return now;
    };
    auto hear =
        [&](const std::function<bool(const std::vector<int16_t>&)>& heard) {
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::seconds(30);
          for (;;) {
            if (heard(take()))
              return true;
            if (std::chrono::steady_clock::now() > deadline)
              return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        };
    // The scale of the mix in the left channel: 2 stereo, 1 mono.
    const int scale = c.capturing ? 1 : 2;
    auto neighbour_in = [&](const std::vector<int16_t>& pcm, size_t f) {
      return pcm[2 * f] / scale % 32 != 0;
    };
    auto neighbour_heard = [&](const std::vector<int16_t>& pcm) {
      for (size_t f = 0; f < pcm.size() / 2; ++f) {
        if (neighbour_in(pcm, f))
          return true;
      }
      return false;
    };
    auto two_requests_on = [&] {
      const int64_t target = devices_->played_frames() + 960;
      return hear([&](const std::vector<int16_t>&) {
        return devices_->played_frames() >= target;
      });
    };

    // Media volume keeps the unit stereo while it records (call volume
    // would make it mono, leaving nothing to convert).
    std::shared_ptr<nuvela::AudioDeviceService> device_service;
    ASSERT_TRUE(nuvela::ServiceRegistry::GetService(
        nuvela::kAudioDeviceServiceId, &device_service));
    device_service->SetSystemVolumeType(nuvela::kVolumeTypeMedia);
    std::shared_ptr<nuvela::AudioTrack> capture =
        nuvela::CreateAudioTrack(nuvela::kVoicePublish, "mono_capture");
    if (c.capturing) {
      io->AddOutputTrack(capture->GetWriter());
      ASSERT_TRUE(devices_->WaitUntilRecording());
      // The device layer announces the speaker's route when its first unit
      // starts; an I/O service made after that (each test makes its own)
      // learns it from the announcement repeated here.
      nuvela::AudioRouteChangedArgs route;
      route.old_route = nuvela::kAudioRouteUnknown;
      route.new_route = nuvela::kAudioRouteSpeakerPhone;
      nuvela::PostAudioNotification(nuvela::kAudioRouteChanged, route);
    }
    devices_->TakePlayedSamples();
    Listener beside_listener;
    IZRAudioDenoisePlayer* besides = ZRAudioDenoisePlayerCreate();
    besides->SetListener(&beside_listener);
    ZRAudioDenoisePlayerStartParams beside_params = {beside.c_str(), 0};
    besides->Start(&beside_params);
    ASSERT_TRUE(beside_listener.WaitForStarts(1, 30));
    // Heard, and as the road makes it from now on (mono when capturing).
    ASSERT_TRUE(hear([&](const std::vector<int16_t>& pcm) {
      return pcm.size() >= 2 && pcm[pcm.size() - 2] != 0 &&
             (pcm[pcm.size() - 1] == 0) != c.capturing;
    }));
    played.clear();

    IZRAudioDenoisePlayer* player = nullptr;
    std::vector<size_t> call_at;
    size_t heard_after = 0;
    for (int call = 0; call < kCalls; ++call) {
      Listener listener;
      if (!player)
        player = ZRAudioDenoisePlayerCreate();
      player->SetListener(&listener);
      ZRAudioDenoisePlayerStartParams params = {neighbour.c_str(), 0};
      player->Start(&params);
      ASSERT_TRUE(hear(neighbour_heard)) << "call " << call;
      take();
      call_at.push_back(played.size() / 2);
      if (c.destroy) {
        ZRAudioDenoisePlayerDestroy(player);
        player = nullptr;
      } else {
        player->Stop();
      }
      ASSERT_TRUE(MainQueueReached());
      ASSERT_TRUE(two_requests_on());
      take();
      EXPECT_TRUE(two_requests_on());
      const std::vector<int16_t> later = take();
      for (size_t f = 0; f < later.size() / 2; ++f)
        heard_after += neighbour_in(later, f) ? 1 : 0;
      if (player)
        player->SetListener(nullptr);
    }
    if (player)
      ZRAudioDenoisePlayerDestroy(player);
    EXPECT_TRUE(hear([&](const std::vector<int16_t>&) { return true; }));
    ZRAudioDenoisePlayerDestroy(besides);
    ASSERT_TRUE(MainQueueReached());
    if (c.capturing)
      io->RemoveOutputTrack(capture->GetWriter());
    device_service->SetSystemVolumeType(nuvela::kVolumeTypeAuto);

    EXPECT_EQ(0u, heard_after)
        << "frames of the neighbour heard after its call took effect";
    // Every frame is the mixer's: right silent (stereo) or equal to the left
    // (mono), the left a whole number of the scale. The player beside's
    // numbers run on one by one (mod 500); a jump is frames lost.
    int64_t lost = 0;
    int64_t foreign = 0;
    int calls_losing = 0;
    int largest_step = 0;
    size_t next_call = 0;
    bool lost_since_call = false;
    int previous = 0;
    int previous_value = 0;
    for (size_t f = 0; f < played.size() / 2; ++f) {
      while (next_call < call_at.size() && call_at[next_call] <= f) {
        ++next_call;
        lost_since_call = false;
      }
      const int left = played[2 * f];
      const int right = played[2 * f + 1];
      if (left == 0 && right == 0)
        continue;
      if (right != (c.capturing ? left : 0) || left % scale != 0) {
        ++foreign;
        continue;
      }
      const int code = left / scale / 32;
      if (code == 0)
        continue;
      if (previous != 0) {
        const int gap = ((code - previous - 1) % 500 + 500) % 500;
        if (gap != 0) {
          lost += gap;
          largest_step =
              std::max(largest_step, std::abs(left - previous_value));
          if (next_call > 0 && !lost_since_call) {
            ++calls_losing;
            lost_since_call = true;
          }
        }
      }
      previous = code;
      previous_value = left;
    }
    EXPECT_EQ(0, foreign) << "frames the mixer does not make";
    EXPECT_EQ(0, lost) << "the player beside lost " << lost << " frames at "
                       << calls_losing << " of " << kCalls
                       << " calls; largest step at a join " << largest_step;
    devices_->TakePlayedSamples();
  }
}

// Regression: with the device thread held over a second in the request
// that took a play's last audio, the completion (code 0) came a second into
// the hold, before the device had the last 10 ms; an application that shuts
// its audio down then cut them. And with the device gone for good after
// that, the player kept the unit started for the owed audio until the
// process ended. The completion comes with code 0 once the device has had
// the last frame, or with code 6 when it has not within a second: a device
// held in the request that took the end then owes it and plays it when it
// comes back, or is stopped without it once it has asked for nothing for
// 6 s (gone for good); one that is not is owed nothing and stops.
TEST_F(DenoisePlayerPublicTest, TheCompletionComesOnceTheDeviceHasTheLastFrame) {
  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  ASSERT_TRUE(io);
  // The play ends in the half of its last 20 ms chunk that the device's
  // 10 ms requests leave for the next.
  constexpr int64_t kFrames = 28800;
  constexpr int64_t kForGood = -1;
  const std::string wav = Write("completion.wav", nuvela::test::kWav,
                                IdentifiedSignal(kFrames, 0));
  struct Case {
    int64_t hold_ms;  // -1: not held
    int64_t away_ms;  // after the hold
    int32_t code;
    bool end_owed;  // the device held at the completion: it owes the end
  };
  const Case cases[] = {
      {-1, 0, 0, false},     {300, 0, 0, false},
      {300, 3000, 6, false}, {1500, 0, 6, true},
      {1500, 3000, 6, true}, {1500, kForGood, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.hold_ms << " ms, away "
                                    << c.away_ms << " ms");
    auto stops = std::make_shared<PlayoutStops>();
    stops->Observe();
    auto gate = std::make_shared<DeviceGate>(
        0, c.hold_ms < 0 ? -1 : kFrames - 1, 0, kFrames);
    io->AddPlayoutEffectFilter(nuvela::AudioIOService::kPlayoutEffectPosition,
                               gate);
    devices_->TakePlayedSamples();
    // What the device had of the play when the completion came.
    std::vector<int64_t> heard;
    bool last_heard_at_completion = false;
    struct CompletionListener : Listener {
      std::function<void()> at_completion;
      void OnCompleted(int32_t code, const char* message) override {
        at_completion();
        Listener::OnCompleted(code, message);
      }
    } listener;
    listener.at_completion = [&] {
      for (int64_t m : FrameNumbers(devices_->TakePlayedSamples())) {
        if (m >= 0 && m < kFrames)
          heard.push_back(m);
      }
      last_heard_at_completion = !heard.empty() && heard.back() == kFrames - 1;
    };
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 0};
    player->Start(&params);
    int32_t code = -100;
    const int stops_before = stops->stops();
    if (c.hold_ms >= 0) {
      ASSERT_TRUE(gate->WaitUntilHeld());
      // The hold lasts its time unless the completion comes first.
      std::unique_lock<std::mutex> hold(listener.mutex_);
      listener.changed_.wait_for(hold, std::chrono::milliseconds(c.hold_ms),
                                 [&] { return !listener.codes_.empty(); });
      hold.unlock();
      gate->Release(c.away_ms);
    }
    code = listener.WaitForCompletion(30);
    EXPECT_EQ(c.code, code);
    if (code == 0)
      EXPECT_TRUE(last_heard_at_completion)
          << "completion 0 came before the device had the last frame";
    if (c.away_ms == kForGood) {
      // Nothing is left but the owed end, for a device that does not ask.
      EXPECT_TRUE(stops->WaitForMoreThan(stops_before, 15))
          << "the player was not stopped";
      DeviceGate::Return();
    } else if (c.code == 6 && !c.end_owed) {
      // The device, idle at the completion, was not owed the end: the
      // player stops without it.
      EXPECT_TRUE(stops->WaitForMoreThan(stops_before, 15))
          << "the player was not stopped";
    } else {
      // The application stays: the device, back, plays the end, every
      // frame once.
      EXPECT_TRUE(HearUntil(
          &heard, kFrames, 0,
          [](const std::vector<int64_t>& h) {
            return !h.empty() && h.back() == kFrames - 1;
          },
          15))
          << "the play's last frame was not played";
      EXPECT_EQ(static_cast<size_t>(kFrames), heard.size());
      EXPECT_EQ(heard.size(), FirstJump(heard));
    }
    ZRAudioDenoisePlayerDestroy(player);
    io->RemovePlayoutEffectFilter(
        nuvela::AudioIOService::kPlayoutEffectPosition, gate);
    DeviceGate::Return();
    ASSERT_TRUE(MainQueueReached());
  }
}

// Regression: a chained Ogg Vorbis file (two files' bytes one after the
// other) played only as long as its last link, and completed with 0. Both
// links are heard, in order, and the play completes with 0.
TEST_F(DenoisePlayerPublicTest, EveryLinkOfAChainedOggVorbisIsHeard) {
  // 0.6 s of 1 kHz, then 0.4 s of 500 Hz.
  const std::vector<int16_t> first = nuvela::test::Tone(kRate, 2, 600, 1000);
  const std::vector<int16_t> second = nuvela::test::Tone(kRate, 2, 400, 500);
  std::vector<uint8_t> chained =
      nuvela::test::ReadBytes(Write("link1.ogg", nuvela::test::kOggVorbis, first));
  const std::vector<uint8_t> tail = nuvela::test::ReadBytes(
      Write("link2.ogg", nuvela::test::kOggVorbis, second));
  chained.insert(chained.end(), tail.begin(), tail.end());
  const std::string path = dir_->GetPath().Append("chained.ogg").value();
  ASSERT_TRUE(nuvela::test::WriteBytes(path, chained));
  devices_->TakePlayedSamples();
  Listener listener;
  ASSERT_EQ(0, Play(path, 0, &listener, 30));
  EXPECT_TRUE(devices_->Shutdown());
  nuvela::WavReader reader(device_wav_);
  std::vector<int16_t> played(reader.num_samples());
  played.resize(reader.ReadSamples(played.size(), played.data()));
  const std::vector<int16_t> audible = nuvela::test::Audible(played);
  // Every frame of both links, each link at its own pitch.
  EXPECT_NEAR(static_cast<double>(first.size() + second.size()),
              static_cast<double>(audible.size()), 2 * 2 * 48);
  const size_t split = first.size();
  ASSERT_GT(audible.size(), split + 2 * 4800);
  EXPECT_NEAR(1000, nuvela::test::ZeroCrossingFrequency(
                        std::vector<int16_t>(audible.begin() + 2 * 4800,
                                             audible.begin() + split - 2 * 4800),
                        kRate, 2),
              10);
  EXPECT_NEAR(500, nuvela::test::ZeroCrossingFrequency(
                       std::vector<int16_t>(audible.begin() + split + 2 * 4800,
                                            audible.end() - 2 * 4800),
                       kRate, 2),
              10);
}

// The SNR in dB of the first channel of |pcm| (interleaved, |channels|)
// against the sine at |frequency| that fits it best: a tone played at its
// own speed scores high, noise or a tone at another speed scores low.
double SineSnr(const std::vector<int16_t>& pcm, int32_t channels,
               double frequency) {
  const size_t frames = pcm.size() / channels;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double w = 2 * M_PI * frequency * n / kRate;
    const double s = std::sin(w), c = std::cos(w), y = pcm[n * channels];
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += y * s;
    yc += y * c;
  }
  const double det = ss * cc - sc * sc;
  if (frames == 0 || det == 0)
    return -99;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double w = 2 * M_PI * frequency * n / kRate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    const double e = pcm[n * channels] - fit;
    signal += fit * fit;
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-3));
}

// Regression: a later link of a chained Ogg Vorbis file was decoded with
// the first link's set-up headers: at another quality, rate or channel
// count it was heard as noise at full scale, or at the first link's speed,
// from a file, over HTTP and from a stream, and the play completed with 0.
// Every link is heard at its own pitch and for its own length, converted to
// the device's format.
TEST_F(DenoisePlayerPublicTest, ChainedOggLinksOfEveryFormatAreHeardAsEncoded) {
  struct Link {
    int32_t rate;
    int32_t channels;
    int quality;
    double frequency;
    int32_t ms;
    // Opus for this application (its pre-skip), or Vorbis when null.
    const char* opus = nullptr;
  };
  const struct {
    const char* name;
    std::vector<Link> links;
  } shapes[] = {
      {"quality", {{44100, 2, 1, 440, 500}, {44100, 2, 9, 660, 400}}},
      {"rate up", {{44100, 2, 4, 440, 500}, {48000, 2, 4, 660, 400}}},
      {"rate down", {{48000, 2, 4, 440, 500}, {22050, 2, 4, 660, 400}}},
      {"stereo to mono", {{44100, 2, 4, 440, 500}, {44100, 1, 4, 660, 400}}},
      {"mono to stereo", {{44100, 1, 4, 440, 500}, {44100, 2, 4, 660, 400}}},
      {"three kinds",
       {{44100, 2, 2, 440, 400}, {22050, 1, 6, 660, 300}, {48000, 2, 9, 880, 400}}},
      {"opus",
       {{48000, 2, 0, 440, 500, "audio"},
        {24000, 1, 0, 660, 300, "lowdelay"},
        {16000, 2, 0, 880, 400, "voip"}}},
  };
  int made = 0;
  for (const auto& shape : shapes) {
    // Every file and URL named once: what the player keeps of a name (a
    // shared download, a file's link) is never another chain's.
    const std::string name = "chain" + std::to_string(made++);
    std::vector<uint8_t> chained;
    std::vector<int64_t> lengths;  // of each link at the device's rate
    for (size_t i = 0; i < shape.links.size(); ++i) {
      const Link& link = shape.links[i];
      const std::string path =
          dir_->GetPath().Append(name + "_" + std::to_string(i) + ".ogg").value();
      const std::vector<int16_t> tone =
          nuvela::test::Tone(link.rate, link.channels, link.ms, link.frequency);
      if (link.opus) {
        ASSERT_TRUE(nuvela::test::WriteOggOpusFor(path, link.rate,
                                                  link.channels, tone,
                                                  link.opus));
        // Opus decodes at 48 kHz, the device's rate.
        lengths.push_back(static_cast<int64_t>(
            nuvela::test::DecodeWithLibav(path, kRate, 1).size()));
      } else {
        ASSERT_TRUE(nuvela::test::WriteOggVorbisAtQuality(
            path, link.rate, link.channels, tone, link.quality));
        const std::vector<int64_t> frames =
            nuvela::test::VorbisfileLinkFrames(path);
        ASSERT_EQ(1u, frames.size());
        lengths.push_back(frames[0] * kRate / link.rate);
      }
      const std::vector<uint8_t> bytes = nuvela::test::ReadBytes(path);
      chained.insert(chained.end(), bytes.begin(), bytes.end());
    }
    const std::string path = dir_->GetPath().Append(name + ".ogg").value();
    ASSERT_TRUE(nuvela::test::WriteBytes(path, chained));
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      if (request.path == "/" + name + "_ranges.ogg")
        return RangeReply(chained, chained.size(), request);
      // A live stream: no length, ranges ignored.
      nuvela::test::TestReply reply;
      for (size_t at = 0; at < chained.size(); at += 16384) {
        const size_t end = std::min(chained.size(), at + 16384);
        reply.stream.push_back(
            {std::string(chained.begin() + at, chained.begin() + end), 0});
      }
      return reply;
    });
    ASSERT_TRUE(server.Start());
    for (const std::string& source :
         {path, server.Url("/" + name + "_ranges.ogg"),
          server.Url("/" + name + "_stream.ogg")}) {
      SCOPED_TRACE(std::string(shape.name) + " " + source);
      devices_->TakePlayedSamples();
      Listener listener;
      EXPECT_EQ(0, Play(source, 0, &listener, 30));
      // What a device starved on a loaded machine plays meanwhile (silence
      // of 10 ms and more) is no part of a link.
      int starved = 0;
      const std::vector<int16_t> audible = WithoutSilentRuns(
          nuvela::test::Audible(devices_->TakePlayedSamples()), kRate / 100,
          &starved);
      int64_t total = 0;
      for (int64_t length : lengths)
        total += length;
      EXPECT_NEAR(static_cast<double>(total),
                  static_cast<double>(audible.size() / 2),
                  48.0 * shape.links.size());
      // Each link's middle (20 ms in from either edge): its own tone.
      int64_t at = 0;
      for (size_t i = 0; i < shape.links.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t from = at + kRate / 50;
        const int64_t to = at + lengths[i] - kRate / 50;
        at += lengths[i];
        if (static_cast<size_t>(to * 2) > audible.size()) {
          ADD_FAILURE() << "the link is not heard whole";
          break;
        }
        const std::vector<int16_t> middle(audible.begin() + from * 2,
                                          audible.begin() + to * 2);
        const double frequency =
            nuvela::test::ZeroCrossingFrequency(middle, kRate, 2);
        const double snr = SineSnr(middle, 2, shape.links[i].frequency);
        // Its first 100 ms (2 ms in, past where the one before fades out):
        // from a clean decoder, not the one before's state.
        const int64_t head_from = from - kRate / 50 + kRate / 500;
        const double head_snr = SineSnr(
            std::vector<int16_t>(audible.begin() + head_from * 2,
                                 audible.begin() + (head_from + kRate / 10) * 2),
            2, shape.links[i].frequency);
        // With NUVELA_CHAIN_TABLE naming a file: "shape source|link|Hz|SNR|
        // SNR of its first 100 ms|frames heard|frames of the links".
        if (const char* table = getenv("NUVELA_CHAIN_TABLE")) {
          if (FILE* file = fopen(table, "a")) {
            fprintf(file, "player %s %s|%zu|%.1f|%.1f|%.1f|%zu|%lld\n",
                    shape.name, source.c_str(), i, frequency, snr, head_snr,
                    audible.size() / 2, static_cast<long long>(total));
            fclose(file);
          }
        }
        EXPECT_NEAR(shape.links[i].frequency, frequency,
                    shape.links[i].frequency / 100);
        EXPECT_GT(snr, 20);
        EXPECT_GT(head_snr, 20);
      }
    }
    server.Stop();
  }
}

// Regression: links were told apart by a guess from a file's tail (one
// short read of its last 64 KiB, whether its last page was its first
// page's stream): a chain whose first and last links share a serial, or
// whose links share one, played its later links as noise and completed
// with 0; a Vorbis link then an Opus one did not play at all, an Opus link
// then a Vorbis one lost the second; a later link's damaged header refused
// the whole file. Links are found where their pages begin a stream and
// each is decoded by its own codec: from a file, over HTTP with ranges and
// as a live stream, every link is heard at its own pitch and length, and a
// damaged link ends the play with an error after the links before it.
TEST_F(DenoisePlayerPublicTest, ChainsOfAnyOrderCodecOrDamagePlayWhatTheyCan) {
  struct Link {
    int32_t rate;
    int32_t channels;
    double frequency;
    int32_t ms;
    const char* opus;  // Opus for this application, or Vorbis when null
  };
  const struct {
    const char* name;
    std::vector<Link> links;
    std::vector<int> order;
    bool one_serial;
    // The second link's identification header says a rate of 0.
    bool damaged;
  } chains[] = {
      {"first and last alike",
       {{44100, 2, 440, 500, nullptr}, {44100, 1, 660, 400, nullptr}},
       {0, 1, 0}, false, false},
      {"a serial shared",
       {{44100, 2, 440, 500, nullptr}, {22050, 2, 660, 400, nullptr}},
       {0, 1}, true, false},
      {"vorbis then opus",
       {{44100, 2, 440, 500, nullptr}, {48000, 2, 660, 4500, "audio"}},
       {0, 1}, false, false},
      {"opus then vorbis",
       {{48000, 1, 440, 4500, "audio"}, {44100, 2, 660, 500, nullptr}},
       {0, 1}, false, false},
      {"second link's rate 0",
       {{44100, 2, 440, 600, nullptr}, {44100, 2, 660, 500, nullptr}},
       {0, 1}, false, true},
  };
  int made = 0;
  for (const auto& chain : chains) {
    const std::string name = "order" + std::to_string(made++);
    std::vector<std::vector<uint8_t>> files;
    std::vector<int64_t> lengths;  // of each link file at the device's rate
    for (size_t i = 0; i < chain.links.size(); ++i) {
      const Link& link = chain.links[i];
      const std::string path =
          dir_->GetPath().Append(name + "_" + std::to_string(i) + ".ogg").value();
      const std::vector<int16_t> tone =
          nuvela::test::Tone(link.rate, link.channels, link.ms, link.frequency);
      if (link.opus) {
        ASSERT_TRUE(nuvela::test::WriteOggOpusFor(path, link.rate, link.channels,
                                                  tone, link.opus));
        lengths.push_back(static_cast<int64_t>(
            nuvela::test::DecodeWithLibav(path, kRate, 1).size()));
      } else {
        ASSERT_TRUE(nuvela::test::WriteOggVorbisAtQuality(
            path, link.rate, link.channels, tone, 4));
        const std::vector<int64_t> frames =
            nuvela::test::VorbisfileLinkFrames(path);
        ASSERT_EQ(1u, frames.size());
        lengths.push_back(frames[0] * kRate / link.rate);
      }
      files.push_back(nuvela::test::ReadBytes(path));
    }
    std::vector<uint8_t> bytes;
    std::vector<int> heard;  // the links heard, in order
    for (size_t i = 0; i < chain.order.size(); ++i) {
      std::vector<uint8_t> link = files[chain.order[i]];
      // Pages: a serial number (bytes 14..17) and a checksum (22..25) over
      // the page with the checksum zeroed, by the format's polynomial.
      size_t at = 0;
      bool first_page = true;
      while (at + 27 <= link.size()) {
        size_t n = 27 + link[at + 26];
        for (size_t k = 0; k < link[at + 26]; ++k)
          n += link[at + 27 + k];
        bool changed = false;
        if (chain.one_serial && i > 0) {
          std::copy(bytes.begin() + 14, bytes.begin() + 18, link.begin() + at + 14);
          changed = true;
        }
        if (chain.damaged && i == 1 && first_page) {
          std::fill(link.begin() + at + 28 + 12, link.begin() + at + 28 + 16, 0);
          changed = true;
        }
        if (changed) {
          std::fill(link.begin() + at + 22, link.begin() + at + 26, 0);
          uint32_t crc = 0;
          for (size_t k = 0; k < n; ++k) {
            crc ^= static_cast<uint32_t>(link[at + k]) << 24;
            for (int b = 0; b < 8; ++b)
              crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
          }
          for (int b = 0; b < 4; ++b)
            link[at + 22 + b] = static_cast<uint8_t>(crc >> (8 * b));
        }
        first_page = false;
        at += n;
      }
      bytes.insert(bytes.end(), link.begin(), link.end());
      if (!chain.damaged || i == 0)
        heard.push_back(chain.order[i]);
    }
    const std::string path = dir_->GetPath().Append(name + ".ogg").value();
    ASSERT_TRUE(nuvela::test::WriteBytes(path, bytes));
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      if (request.path == "/" + name + "_ranges.ogg")
        return RangeReply(bytes, bytes.size(), request);
      nuvela::test::TestReply reply;  // a live stream: no length
      for (size_t at = 0; at < bytes.size(); at += 4096) {
        const size_t end = std::min(bytes.size(), at + 4096);
        reply.stream.push_back(
            {std::string(bytes.begin() + at, bytes.begin() + end), 0});
      }
      return reply;
    });
    ASSERT_TRUE(server.Start());
    for (const std::string& source :
         {path, server.Url("/" + name + "_ranges.ogg"),
          server.Url("/" + name + "_stream.ogg")}) {
      SCOPED_TRACE(std::string(chain.name) + " " + source);
      devices_->TakePlayedSamples();
      Listener listener;
      const int32_t code = Play(source, 0, &listener, 60);
      if (chain.damaged) {
        EXPECT_NE(0, code);
      } else {
        EXPECT_EQ(0, code);
      }
      int starved = 0;
      const std::vector<int16_t> audible = WithoutSilentRuns(
          nuvela::test::Audible(devices_->TakePlayedSamples()), kRate / 100,
          &starved);
      int64_t total = 0;
      for (int k : heard)
        total += lengths[k];
      // The player ends a play on an error at once: what its device had not
      // yet taken (up to 100 ms) goes unheard, and nothing follows.
      const int64_t unheard = chain.damaged ? kRate / 10 : 0;
      EXPECT_LE(static_cast<int64_t>(audible.size() / 2), total + 48);
      EXPECT_GE(static_cast<int64_t>(audible.size() / 2), total - 48 - unheard);
      int64_t at = 0;
      for (size_t i = 0; i < heard.size(); ++i) {
        SCOPED_TRACE(i);
        const Link& link = chain.links[heard[i]];
        const int64_t from = at + kRate / 50;
        const int64_t to =
            at + lengths[heard[i]] - kRate / 50 - (i + 1 == heard.size() ? unheard : 0);
        at += lengths[heard[i]];
        if (static_cast<size_t>(to * 2) > audible.size()) {
          ADD_FAILURE() << "the link is not heard whole";
          break;
        }
        const std::vector<int16_t> middle(audible.begin() + from * 2,
                                          audible.begin() + to * 2);
        const double snr = SineSnr(middle, 2, link.frequency);
        if (const char* table = getenv("NUVELA_CHAIN_TABLE")) {
          if (FILE* file = fopen(table, "a")) {
            fprintf(file, "player %s %s|%zu|%d|%.1f|%zu|%lld\n", chain.name,
                    source.c_str(), i, code, snr, audible.size() / 2,
                    static_cast<long long>(total));
            fclose(file);
          }
        }
        EXPECT_NEAR(link.frequency,
                    nuvela::test::ZeroCrossingFrequency(middle, kRate, 2),
                    link.frequency / 100);
        EXPECT_GT(snr, 20);
      }
    }
    server.Stop();
  }
}

// A chain of three links, Vorbis, Opus and Vorbis of one serial number,
// each its own tone, played from a file and over HTTP with ranges: the
// duration is the links' sum; a seek while playing into the third link,
// the second and back into the first is heard at the tone of the link it
// lands in; paused before the second link's end and resumed, the play goes
// on across the boundary and plays what was left, then completes with 0.
TEST_F(DenoisePlayerPublicTest, SeeksAndAPauseAcrossChainedOggLinks) {
  struct Link {
    double frequency;
    const char* opus;
  };
  const Link links[] = {{440, nullptr}, {660, "audio"}, {880, nullptr}};
  constexpr int32_t kLinkMs = 1000;
  std::vector<uint8_t> bytes;
  std::vector<int64_t> lengths;
  for (size_t i = 0; i < std::size(links); ++i) {
    const std::string path =
        dir_->GetPath().Append("seek_link" + std::to_string(i) + ".ogg").value();
    const std::vector<int16_t> tone =
        nuvela::test::Tone(kRate, 2, kLinkMs, links[i].frequency);
    if (links[i].opus) {
      ASSERT_TRUE(nuvela::test::WriteOggOpusFor(path, kRate, 2, tone, links[i].opus));
      lengths.push_back(static_cast<int64_t>(
          nuvela::test::DecodeWithLibav(path, kRate, 1).size()));
    } else {
      ASSERT_TRUE(nuvela::test::WriteOggVorbisAtQuality(path, kRate, 2, tone, 4));
      lengths.push_back(nuvela::test::VorbisfileLinkFrames(path)[0]);
    }
    std::vector<uint8_t> link = nuvela::test::ReadBytes(path);
    // Every page of the first link's serial, its checksum made again.
    for (size_t at = 0; i > 0 && at + 27 <= link.size();) {
      size_t n = 27 + link[at + 26];
      for (size_t k = 0; k < link[at + 26]; ++k)
        n += link[at + 27 + k];
      std::copy(bytes.begin() + 14, bytes.begin() + 18, link.begin() + at + 14);
      std::fill(link.begin() + at + 22, link.begin() + at + 26, 0);
      uint32_t crc = 0;
      for (size_t k = 0; k < n; ++k) {
        crc ^= static_cast<uint32_t>(link[at + k]) << 24;
        for (int b = 0; b < 8; ++b)
          crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
      }
      for (int b = 0; b < 4; ++b)
        link[at + 22 + b] = static_cast<uint8_t>(crc >> (8 * b));
      at += n;
    }
    bytes.insert(bytes.end(), link.begin(), link.end());
  }
  const std::string path = dir_->GetPath().Append("seek_chain.ogg").value();
  ASSERT_TRUE(nuvela::test::WriteBytes(path, bytes));
  nuvela::test::TestHttpServer server;
  server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
    return RangeReply(bytes, bytes.size(), request);
  });
  ASSERT_TRUE(server.Start());
  // Adds the audible frames the device has played to |heard| until it
  // holds |frames|.
  auto hear = [this](std::vector<int16_t>* heard, size_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::vector<int16_t> played =
          nuvela::test::Audible(devices_->TakePlayedSamples());
      heard->insert(heard->end(), played.begin(), played.end());
      if (heard->size() >= 2 * frames)
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (const std::string& source : {path, server.Url("/seek_chain.ogg")}) {
    SCOPED_TRACE(source);
    devices_->TakePlayedSamples();
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {source.c_str(), 0};
    player->Start(&params);
    ASSERT_TRUE(listener.WaitForStart(30));
    EXPECT_NEAR(3 * kLinkMs, player->GetDuration(), 2);
    std::vector<int16_t> heard;
    ASSERT_TRUE(hear(&heard, kRate / 10));
    for (int k : {2, 1, 0}) {
      SCOPED_TRACE(testing::Message() << "seek into link " << k);
      player->SeekTo(static_cast<uint64_t>(k * kLinkMs + 300));
      // What the device held from before the seek goes; then 200 ms.
      heard.clear();
      ASSERT_TRUE(hear(&heard, kRate / 10));
      heard.clear();
      ASSERT_TRUE(hear(&heard, kRate / 5));
      EXPECT_NEAR(links[k].frequency,
                  nuvela::test::ZeroCrossingFrequency(heard, kRate, 2),
                  links[k].frequency / 100);
    }
    // 300 ms before the second link's end: 150 ms heard (with what the
    // device held from before the seek), paused, resumed, then the rest.
    player->SeekTo(static_cast<uint64_t>(2 * kLinkMs - 300));
    heard.clear();
    ASSERT_TRUE(hear(&heard, kRate * 15 / 100));
    player->Pause();
    player->Resume();
    heard.clear();
    EXPECT_EQ(0, listener.WaitForCompletion(30));
    // The completion comes once the device has taken the last frame.
    hear(&heard, 0);
    const int64_t after = static_cast<int64_t>(heard.size() / 2);
    // What was left of the second link, then the last link whole, once.
    const int64_t left = after - lengths[2];
    EXPECT_GT(left, kRate / 50);
    EXPECT_LT(left, kRate * 3 / 10);
    ASSERT_GT(left, 0);
    EXPECT_NEAR(links[1].frequency,
                nuvela::test::ZeroCrossingFrequency(
                    std::vector<int16_t>(heard.begin(), heard.begin() + 2 * left),
                    kRate, 2),
                links[1].frequency / 50);
    EXPECT_NEAR(links[2].frequency,
                nuvela::test::ZeroCrossingFrequency(
                    std::vector<int16_t>(heard.begin() + 2 * (left + kRate / 50),
                                         heard.end() - 2 * kRate / 50),
                    kRate, 2),
                links[2].frequency / 100);
    ZRAudioDenoisePlayerDestroy(player);
  }
  server.Stop();
}

// Every failure completes with the code the header names: 4 for a local
// source that is missing or unreadable, 5 for a network source that fails,
// before or during play.
TEST_F(DenoisePlayerPublicTest, BadSourcesCompleteWithTheirCodes) {
  // 2 s of music whose server goes away half-way through its bytes.
  const std::vector<uint8_t> wav = nuvela::test::ReadBytes(
      Write("cut.wav", nuvela::test::kWav, NumberedSignal(kRate * 2)));
  ASSERT_FALSE(wav.empty());
  nuvela::test::TestHttpServer server;
  server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
    nuvela::test::TestReply reply;
    if (request.path == "/reset.mp3") {
      reply.close_abruptly = true;
    } else if (request.path == "/cut.wav" || request.path == "/cut") {
      reply = RangeReply(wav, wav.size() / 2, request);
    } else {
      reply.status = 404;
      reply.body = "missing";
    }
    return reply;
  });
  ASSERT_TRUE(server.Start());
  const std::string empty = dir_->GetPath().Append("empty.mp3").value();
  ASSERT_TRUE(nuvela::test::WriteBytes(empty, {}));
  const std::string misnamed = dir_->GetPath().Append("text.wav").value();
  ASSERT_TRUE(nuvela::test::WriteBytes(
      misnamed, std::vector<uint8_t>(4000, static_cast<uint8_t>('x'))));
  const std::string no_suffix = dir_->GetPath().Append("text").value();
  ASSERT_TRUE(nuvela::test::WriteBytes(
      no_suffix, std::vector<uint8_t>(4000, static_cast<uint8_t>('x'))));
  // Files that hold no audio: headers only, an empty data chunk.
  const std::string no_audio_wav = Write("no_audio.wav", nuvela::test::kWav, {});
  const std::string no_audio_ogg =
      Write("no_audio.ogg", nuvela::test::kOggVorbis, {});
  const std::string no_audio_opus =
      Write("no_audio.opus", nuvela::test::kOggOpus, {});
  const std::string no_audio_flac =
      Write("no_audio.flac", nuvela::test::kFlac, {});
  struct Case {
    std::string source;
    int32_t want;
    bool starts;  // the failure comes during play
  } cases[] = {
      {dir_->GetPath().Append("missing.mp3").value(), 4, false},
      {empty, 4, false},
      {misnamed, 4, false},
      {no_suffix, 4, false},
      {dir_->GetPath().value(), 4, false},  // a directory
      {no_audio_wav, 4, false},
      {no_audio_ogg, 4, false},
      {no_audio_opus, 4, false},
      {no_audio_flac, 4, false},
      {"", 4, false},
      {server.Url("/missing.mp3"), 5, false},
      {server.Url("/missing"), 5, false},
      {server.Url("/reset.mp3"), 5, false},
      {server.Url("/cut.wav"), 5, true},
      {server.Url("/cut"), 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {c.source.c_str(), 1};
    player->Start(&params);
    EXPECT_EQ(c.want, listener.WaitForCompletion(30));
    if (c.starts)
      EXPECT_NEAR(2000, player->GetDuration(), 60);
    else
      EXPECT_EQ(-1, player->GetDuration());
    ZRAudioDenoisePlayerDestroy(player);
    std::lock_guard<std::mutex> hold(listener.mutex_);
    EXPECT_EQ(c.starts ? 1 : 0, listener.started_);
  }
  server.Stop();
}

// Regression: a server that stopped mid-file had its bytes fetched again
// from the start and its audio played twice. A server honouring ranges
// that cuts every reply short is resumed from the first missing byte each
// time: the file plays whole, once, each byte sent once. One that goes
// away for good ends the play with 5 after what came, in order, once,
// with no byte fetched twice.
TEST_F(DenoisePlayerPublicTest, AServerThatStopsMidFileIsResumedNeverReplayed) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate);
  const std::vector<uint8_t> wav =
      nuvela::test::ReadBytes(Write("resumed.wav", nuvela::test::kWav, pcm));
  ASSERT_FALSE(wav.empty());
  static constexpr size_t kChunk = 4096;
  static constexpr size_t kPerReply = 24 * kChunk;
  for (bool goes_away : {false, true}) {
    SCOPED_TRACE(goes_away ? "server goes away" : "every reply cut short");
    const size_t cut = goes_away ? wav.size() / 2 : wav.size();
    std::atomic<size_t> sent{0};
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      nuvela::test::TestReply reply = RangeReply(wav, cut, request);
      if (!goes_away)
        reply.reset_after_bytes = kPerReply;
      reply.chunk_size = kChunk;
      const size_t body =
          std::min(reply.body.size(), reply.reset_after_bytes.value_or(SIZE_MAX));
      reply.before_chunk = [&sent, body](size_t offset) {
        sent += std::min(kChunk, body - offset);
      };
      return reply;
    });
    ASSERT_TRUE(server.Start());
    devices_->TakePlayedSamples();
    Listener listener;
    // A path of its own: a whole decode is kept by its URL, and this
    // case's server may be given the last one's port.
    EXPECT_EQ(goes_away ? 5 : 0,
              Play(server.Url(goes_away ? "/resumed_gone" : "/resumed_cut"), 0,
                   &listener, 30));
    std::vector<int16_t> music;
    for (int16_t sample : devices_->TakePlayedSamples()) {
      if (sample != 0)
        music.push_back(sample);
    }
    ASSERT_LE(music.size(), pcm.size());
    EXPECT_TRUE(std::equal(music.begin(), music.end(), pcm.begin()))
        << "the played audio repeats or skips";
    if (!goes_away) {
      EXPECT_EQ(pcm.size(), music.size());
      EXPECT_EQ(wav.size(), sent.load());
    } else {
      // What came, less the decoder's read-ahead and the last frame.
      EXPECT_GT(music.size(), pcm.size() / 2 - static_cast<size_t>(kRate) / 4);
      EXPECT_LE(sent.load(), cut);
    }
    server.Stop();
  }
}

// Regression: a server gone mid-file lost the last part it had sent: the
// request whose reply it cut was answered with nothing. With a suffix or
// without, what came plays, in order, once, to within the end's margin and
// a frame of where the server stopped, each byte sent once, and the play
// ends with 5.
TEST_F(DenoisePlayerPublicTest, AServerGoneMidFilePlaysAllItSent) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate * 2);
  const std::vector<uint8_t> wav =
      nuvela::test::ReadBytes(Write("gone.wav", nuvela::test::kWav, pcm));
  ASSERT_GT(wav.size(), 44u);
  // 1.3 s of audio and a little: not on a block's or a frame's bound.
  const size_t cut = 44 + kRate * 4 * 13 / 10 + 1000;
  for (const char* path : {"/gone.wav", "/gone"}) {
    SCOPED_TRACE(path);
    std::atomic<size_t> sent{0};
    nuvela::test::TestHttpServer server;
    server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
      nuvela::test::TestReply reply = RangeReply(wav, cut, request);
      reply.chunk_size = 4096;
      const size_t body = std::min(reply.body.size(),
                                   reply.reset_after_bytes.value_or(SIZE_MAX));
      reply.before_chunk = [&sent, body](size_t offset) {
        sent += std::min<size_t>(4096, body - offset);
      };
      return reply;
    });
    ASSERT_TRUE(server.Start());
    devices_->TakePlayedSamples();
    Listener listener;
    EXPECT_EQ(5, Play(server.Url(path), 0, &listener, 30));
    std::vector<int16_t> music;
    for (int16_t sample : devices_->TakePlayedSamples()) {
      if (sample != 0)
        music.push_back(sample);
    }
    const size_t came = (cut - 44) / 4 * 2;  // samples the server sent
    ASSERT_LE(music.size(), came);
    EXPECT_TRUE(std::equal(music.begin(), music.end(), pcm.begin()))
        << "the played audio repeats or skips";
    // A read error counts as the end once 20 ms or less are decoded ahead
    // (those go unheard), and the tracks carry whole 20 ms frames, so less
    // than one more is left unplayed: under 40 ms lost, wherever the play
    // was when the error came.
    EXPECT_GT(music.size(), came - static_cast<size_t>(kRate) / 50 * 2 * 2)
        << "played " << music.size() / 2 << " of " << came / 2 << " frames";
    EXPECT_LE(sent.load(), cut);
    printf("%s: %zu requests, %zu of %zu bytes sent, %zu of %zu frames played\n",
           path, server.RequestCount(), sent.load(), cut, music.size() / 2,
           came / 2);
    server.Stop();
  }
}

// Regression: a live WAV (no length, ranges ignored, a header claiming
// 0xFFFFFFFF data bytes) started only when its server stopped. Sent at
// twice real time and then held open, it starts and plays what came while
// the stream is still open, in order, once; its duration is unknown (it
// was the header's 22,369,621 ms).
TEST_F(DenoisePlayerPublicTest, ALiveWavPlaysAsItArrives) {
  const std::vector<uint8_t> wav = nuvela::test::ReadBytes(
      Write("live.wav", nuvela::test::kWav, NumberedSignal(kRate * 3)));
  ASSERT_GT(wav.size(), 44u);
  std::vector<uint8_t> head(wav.begin(), wav.begin() + 44);
  for (int i : {4, 5, 6, 7, 40, 41, 42, 43})
    head[i] = 0xff;
  nuvela::test::TestHttpServer server;
  server.SetHandler([&](const nuvela::test::RecordedRequest&) {
    nuvela::test::TestReply reply;
    reply.stream.push_back({std::string(head.begin(), head.end()), 0});
    // 100 ms of audio every 50 ms.
    const size_t step = static_cast<size_t>(kRate) / 10 * 4;
    for (size_t at = 44; at < wav.size(); at += step) {
      const size_t end = std::min(wav.size(), at + step);
      reply.stream.push_back(
          {std::string(wav.begin() + at, wav.begin() + end), at == 44 ? 0 : 50});
    }
    reply.stream_end = nuvela::test::TestReply::StreamEnd::kHoldOpen;
    return reply;
  });
  ASSERT_TRUE(server.Start());
  devices_->TakePlayedSamples();
  Listener listener;
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  player->SetListener(&listener);
  const std::string url = server.Url("/live.wav");
  ZRAudioDenoisePlayerStartParams params = {url.c_str(), 0};
  player->Start(&params);
  // Short of the HTTP client's 10 s idle time-out, which would end the held
  // stream and let through a player that waits for the stream's end.
  EXPECT_TRUE(listener.WaitForStart(8));
  {
    std::unique_lock<std::mutex> hold(listener.mutex_);
    EXPECT_TRUE(listener.codes_.empty());
  }
  // A stream's length is unknown, whatever its header claims.
  EXPECT_EQ(-1, player->GetDuration());
  ZRAudioDenoisePlayerDestroy(player);
  server.Stop();
  std::vector<int16_t> music;
  for (int16_t sample : devices_->TakePlayedSamples()) {
    if (sample != 0)
      music.push_back(sample);
  }
  const std::vector<int16_t> pcm = NumberedSignal(kRate * 3);
  ASSERT_LE(music.size(), pcm.size());
  EXPECT_TRUE(std::equal(music.begin(), music.end(), pcm.begin()));
}

// Regression: PCM of a high byte rate decoded slower than real time (96 kHz
// 32-bit stereo took 2.7 times its length, every other 20 ms frame
// silent). The device plays in real time: each file's audio reaches it
// without a silent run and lasts as long as libavcodec's decode of it.
TEST_F(DenoisePlayerPublicTest, HighByteRatePcmPlaysInRealTimeWithoutAGap) {
  // The pace needs optimised code: the decode steps' logic is checked at
  // every rate against a test clock in the provider's tests.
  if (!kUninstrumented)
    GTEST_SKIP() << "the sanitizer build decodes slower than real time";
  struct Case {
    int32_t rate;
    int32_t bits;
    bool is_float;
    int32_t channels;
  };
  const Case cases[] = {
      {96000, 32, false, 2}, {96000, 16, false, 2}, {32000, 64, true, 2},
      {192000, 64, true, 8}, {8000, 8, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rate << " Hz " << c.bits
                 << (c.is_float ? "-bit float " : "-bit ") << c.channels
                 << " channels");
    const std::string path =
        dir_->GetPath()
            .Append("rate_" + std::to_string(c.rate) + "_" +
                    std::to_string(c.bits) + "_" + std::to_string(c.channels) +
                    ".wav")
            .value();
    // 1.5 s of a 440 Hz sine at half of full scale in every channel.
    const std::vector<double> samples =
        nuvela::test::SineSamples(c.rate, c.channels, 1500, 440.0, 0.5);
    ASSERT_TRUE(nuvela::test::WritePcmWav(path, c.rate, c.channels, c.bits,
                                          c.is_float, samples));
    devices_->TakePlayedSamples();
    Listener listener;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(0, Play(path, 0, &listener, 30));
    const double wall_s = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - began)
                              .count();
    const std::vector<int16_t> played =
        nuvela::test::Audible(devices_->TakePlayedSamples());
    const std::vector<int16_t> reference =
        nuvela::test::Audible(nuvela::test::DecodeWithLibav(path, kRate, 2));
    ASSERT_FALSE(reference.empty());
    // Ten samples at 8 kHz: a sine's quantised zero crossing, not a gap.
    EXPECT_LT(LongestSilence(played), 60u);
    EXPECT_NEAR(static_cast<double>(played.size()) / 2,
                static_cast<double>(reference.size()) / 2, kRate / 200);
    printf("%d Hz %d-bit%s %d channels: 1.5 s played in %.2f s of wall\n",
           c.rate, c.bits, c.is_float ? " float" : "", c.channels, wall_s);
  }
}

// Regression: MP3, Ogg and Opus ended 6 to 20 ms early: the last audio
// shorter than one 20 ms frame was dropped, and Opus lost its pre-skip
// twice. Each file plays to the last sample of a peer decoder's decode of
// it.
TEST_F(DenoisePlayerPublicTest, EncodedFilesPlayToTheirLastSample) {
  // 2.51 s: no container's frames divide it.
  const std::vector<int16_t> pcm =
      nuvela::test::Tone(kRate, 2, 2510, 440.0);
  const struct {
    const char* name;
    nuvela::test::MusicContainer container;
  } cases[] = {
      {"end.wav", nuvela::test::kWav},
      {"end.mp3", nuvela::test::kMp3},
      {"end.ogg", nuvela::test::kOggVorbis},
      {"end.opus", nuvela::test::kOggOpus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->GetPath().Append(c.name).value();
    ASSERT_TRUE(nuvela::test::WriteMusic(path, c.container, kRate, 2, pcm));
    devices_->TakePlayedSamples();
    Listener listener;
    ASSERT_EQ(0, Play(path, 0, &listener, 30));
    // A device cycle (10 ms) of silence inside the tone is the device
    // finding the player's track empty: a machine too busy for the decode,
    // not a sample more of the file.
    int starved = 0;
    const std::vector<int16_t> played =
        WithoutSilentRuns(nuvela::test::Audible(devices_->TakePlayedSamples()),
                          kRate / 100, &starved);
    if (starved > 0)
      printf("%s: %d starved device cycles left out\n", c.name, starved);
    const std::vector<int16_t> reference =
        nuvela::test::Audible(PeerDecode(path, c.container, pcm.size() / 2));
    ASSERT_FALSE(reference.empty());
    // Within 2 ms.
    EXPECT_NEAR(static_cast<double>(played.size()) / 2,
                static_cast<double>(reference.size()) / 2, kRate / 500);
  }
}

// Frames of interleaved |pcm| (|channels|) whose first channel is above 0
// and below 0.
void CountBySign(const std::vector<int16_t>& pcm, int32_t channels,
                 int64_t* positive, int64_t* negative) {
  *positive = *negative = 0;
  for (size_t i = 0; i < pcm.size(); i += static_cast<size_t>(channels)) {
    *positive += pcm[i] > 0;
    *negative += pcm[i] < 0;
  }
}

// |frames| of a 440 Hz tone whose first channel lies above 0 up to frame
// |turn| and below 0 from there; a second channel is its negation. No frame
// of it is silent, so what is not silence is music.
std::vector<int16_t> SignedTone(int64_t frames, int32_t channels,
                                int64_t turn) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int64_t n = 0; n < frames; ++n) {
    const int16_t v = static_cast<int16_t>(
        (n < turn ? 7000 : -7000) +
        std::lround(4000 * std::sin(2 * M_PI * 440 * n / kRate)));
    for (int32_t c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(n * channels + c)] = c == 0 ? v : -v;
  }
  return pcm;
}

// Regression: an M4A ended where its edit list, in whole milliseconds,
// ends it: 1,023 frames played 1,008, 700.25 ms lost 12 frames and
// 700.75 ms played 12 frames of the encoder's padding. Mono and stereo,
// each plays every frame of its source and nothing after, as the peer
// decoder gives them, and from a seek near its end the frames from there
// to the end.
TEST_F(DenoisePlayerPublicTest, AnM4aPlaysToItsSourcesLastFrame) {
  constexpr int64_t kMs700 = kRate * 7 / 10;
  for (int32_t channels : {1, 2}) {
    for (int64_t frames : {int64_t{1023}, kMs700 + kRate / 4000,
                           kMs700 + 3 * kRate / 4000}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << frames
                                      << " frames");
      const std::vector<int16_t> source = SignedTone(frames, channels, frames);
      const std::string path =
          dir_->GetPath()
              .Append("edge" + std::to_string(channels) + "_" +
                      std::to_string(frames) + ".m4a")
              .value();
      ASSERT_TRUE(nuvela::test::WriteMusic(path, nuvela::test::kM4a, kRate,
                                           channels, source));
      std::vector<int16_t> peer =
          nuvela::test::DecodeWithLibav(path, kRate, channels,
                                      nuvela::test::kEveryM4aPacket);
      ASSERT_GE(peer.size(), source.size());
      peer.resize(source.size());
      devices_->TakePlayedSamples();
      Listener listener;
      ASSERT_EQ(0, Play(path, 0, &listener, 30));
      const std::vector<int16_t> all = devices_->TakePlayedSamples();
      std::vector<int16_t> played;
      for (size_t i = 0; i + 1 < all.size(); i += 2) {
        if (all[i] == 0 && all[i + 1] == 0)
          continue;  // the device before and after the play, or starved
        played.push_back(all[i]);
        if (channels == 2)
          played.push_back(all[i + 1]);
        else
          EXPECT_EQ(all[i], all[i + 1]) << "frame " << played.size() - 1;
      }
      ASSERT_EQ(frames, static_cast<int64_t>(played.size()) / channels);
      EXPECT_TRUE(played == peer);
    }
  }

  // 1,700.75 ms: 1.5 s above 0, the rest below. A seek to 1,650 ms plays
  // the 48,036 frames from there to the end.
  constexpr int64_t kFrames = kRate * 17 / 10 + 3 * kRate / 4000;
  constexpr int64_t kTurn = kRate * 3 / 2;
  constexpr int64_t kSeekMs = 1650;
  for (int32_t channels : {1, 2}) {
    SCOPED_TRACE(testing::Message() << channels << " channels, a seek");
    const std::vector<int16_t> source = SignedTone(kFrames, channels, kTurn);
    const std::string path =
        dir_->GetPath().Append("seek" + std::to_string(channels) + ".m4a")
            .value();
    ASSERT_TRUE(nuvela::test::WriteMusic(path, nuvela::test::kM4a, kRate,
                                         channels, source));
    std::vector<int16_t> peer =
        nuvela::test::DecodeWithLibav(path, kRate, channels,
                                      nuvela::test::kEveryM4aPacket);
    ASSERT_GE(peer.size(), source.size());
    peer.resize(source.size());
    int64_t above = 0;
    int64_t below = 0;
    CountBySign(std::vector<int16_t>(peer.begin() + kSeekMs * kRate / 1000 *
                                                        channels,
                                     peer.end()),
                channels, &above, &below);
    ASSERT_EQ(0, above) << "the peer's tail is not all below 0";
    devices_->TakePlayedSamples();
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {path.c_str(), 0};
    player->Start(&params);
    ASSERT_TRUE(listener.WaitForStart(30));
    player->SeekTo(static_cast<uint64_t>(kSeekMs));
    EXPECT_EQ(0, listener.WaitForCompletion(30));
    ZRAudioDenoisePlayerDestroy(player);
    // Before the seek the play is in the part above 0.
    CountBySign(devices_->TakePlayedSamples(), 2, &above, &below);
    EXPECT_EQ(kFrames - kSeekMs * kRate / 1000, below);
  }
}

// Regression: WAVs of one to three frames were refused (code 4), and FLAC
// files under 100 ms completed with code 0 having played nothing. Each
// plays every sample once, on a device of its own.
TEST_F(DenoisePlayerPublicTest, FilesOfAFewFramesPlayEverySample) {
  const struct {
    const char* name;
    nuvela::test::MusicContainer container;
    int32_t frames;
  } cases[] = {
      {"one.wav", nuvela::test::kWav, 1},
      {"two.wav", nuvela::test::kWav, 2},
      {"three.wav", nuvela::test::kWav, 3},
      {"three.flac", nuvela::test::kFlac, 3},
      {"short.flac", nuvela::test::kFlac, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!devices_) {
      nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
      device_wav_ =
          dir_->GetPath().Append(std::string(c.name) + ".played.wav").value();
      nuvela::test::UnitDevices::Options options;
      options.stepped = false;
      options.playout_wav = device_wav_;
      devices_ = std::make_unique<nuvela::test::UnitDevices>(options);
    }
    const std::vector<int16_t> pcm = NumberedSignal(c.frames);
    const std::string path = Write(c.name, c.container, pcm);
    Listener listener;
    EXPECT_EQ(0, Play(path, 0, &listener, 30));
    ExpectTheDevicePlayed(pcm);
    devices_.reset();
  }
}

// Regression: SeekTo(UINT64_MAX) restarted the file from its beginning
// (the position plus the seek's latency overflowed). A seek at or past the
// end completes the playback at once, having played only what came before.
TEST_F(DenoisePlayerPublicTest, ASeekPastTheEndCompletesThePlayback) {
  const std::string wav =
      Write("ten.wav", nuvela::test::kWav, NumberedSignal(kRate * 10));
  for (uint64_t position :
       {std::numeric_limits<uint64_t>::max(),
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
        uint64_t{20000}, uint64_t{10000}}) {
    SCOPED_TRACE(position);
    devices_->TakePlayedSamples();
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 0};
    player->Start(&params);
    ASSERT_TRUE(listener.WaitForStart(30));
    player->SeekTo(position);
    EXPECT_EQ(0, listener.WaitForCompletion(30));
    ZRAudioDenoisePlayerDestroy(player);
    // What played is the time until the seek, not the file again.
    size_t music_frames = 0;
    const std::vector<int16_t> played = devices_->TakePlayedSamples();
    for (size_t i = 0; i + 1 < played.size(); i += 2)
      music_frames += played[i] != 0 || played[i + 1] != 0;
    EXPECT_LT(music_frames, static_cast<size_t>(kRate * 5));
    std::lock_guard<std::mutex> hold(listener.mutex_);
    ASSERT_FALSE(listener.progress_.empty());
    EXPECT_NEAR(10000, listener.progress_.back().progress, 60);
  }
}

// Regression: a seek landed up to 60 ms after its target (on a 10 s file
// 9,000 ms first played frame 434,880, not 432,000): the player had the
// seek's latency added to its position. Into the last 60 ms it played a part
// of what was left, or nothing, before completing. The first frame after a
// seek is the target's, within one 10 ms device chunk; what follows is the
// file from there, in order, once; from a target near the end every frame
// to the last is played, then the play completes with 0.
TEST_F(DenoisePlayerPublicTest, ASeekPlaysFromItsTarget) {
  constexpr int64_t kFrames = int64_t{kRate} * 10;
  const int64_t targets_ms[] = {100, 5000, 9000, 9950, 9990};
  for (size_t c = 0; c < std::size(targets_ms); ++c) {
    const int64_t target_ms = targets_ms[c];
    SCOPED_TRACE(testing::Message() << "seek to " << target_ms << " ms");
    // A file of its own for each play: what the last one left is told apart.
    const int64_t first = static_cast<int64_t>(c + 1) * 1000000;
    const std::string wav =
        Write("seek_" + std::to_string(target_ms) + ".wav", nuvela::test::kWav,
              IdentifiedSignal(kFrames, first));
    const int64_t target = target_ms * kRate / 1000;
    const bool to_the_end = target_ms >= 9000;
    Listener listener;
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 0};
    player->Start(&params);
    std::vector<int64_t> heard;
    // A third of a second of the file first: the seek comes during the play.
    ASSERT_TRUE(HearUntil(
        &heard, kFrames, first,
        [](const std::vector<int64_t>& h) { return h.size() >= kRate / 3; },
        30));
    player->SeekTo(static_cast<uint64_t>(target_ms));
    if (to_the_end) {
      // The completion comes once the end has been played; the device's
      // thread hands it on right after its request.
      EXPECT_EQ(0, listener.WaitForCompletion(30));
      EXPECT_TRUE(HearUntil(
          &heard, kFrames, first,
          [](const std::vector<int64_t>& h) {
            return !h.empty() && h.back() == kFrames - 1;
          },
          3))
          << "the end was not played";
    } else {
      // 200 ms heard past the seek.
      EXPECT_TRUE(HearUntil(
          &heard, kFrames, first,
          [](const std::vector<int64_t>& h) {
            return h.size() >= FirstJump(h) + kRate / 5;
          },
          30));
      player->Stop();
      EXPECT_EQ(1, listener.WaitForCompletion(30));
      HearUntil(
          &heard, kFrames, first,
          [](const std::vector<int64_t>&) { return true; }, 0);
    }
    ZRAudioDenoisePlayerDestroy(player);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(0, heard[0]) << "the play began elsewhere than the file's start";
    const size_t jump = FirstJump(heard);
    ASSERT_LT(jump, heard.size()) << "nothing was heard from the seek";
    const int64_t landed = heard[jump];
    printf("seek to %lld ms: first frame %lld, %+.2f ms from the target\n",
           static_cast<long long>(target_ms), static_cast<long long>(landed),
           static_cast<double>(landed - target) * 1000.0 / kRate);
    EXPECT_LT(std::llabs(landed - target), kRate / 100);
    for (size_t i = jump + 1; i < heard.size(); ++i)
      ASSERT_EQ(heard[i - 1] + 1, heard[i]) << "after the seek, at " << i;
    if (to_the_end)
      EXPECT_EQ(target, landed) << "frames from the target on were skipped";
  }
}

// Regression: GetDuration answered -1 right after Start, until the start
// had reached the worker thread. It is the latest source's duration.
TEST_F(DenoisePlayerPublicTest, GetDurationRightAfterStartIsTheNewSources) {
  const std::string one =
      Write("one.wav", nuvela::test::kWav, NumberedSignal(kRate));
  const std::string two =
      Write("two.mp3", nuvela::test::kMp3, NumberedSignal(kRate * 2));
  Listener listener;
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  player->SetListener(&listener);
  for (const auto& [first, second, want] :
       {std::make_tuple(one, two, 2000), std::make_tuple(two, one, 1000)}) {
    SCOPED_TRACE(second);
    ZRAudioDenoisePlayerStartParams a = {first.c_str(), 0};
    ZRAudioDenoisePlayerStartParams b = {second.c_str(), 0};
    player->Start(&a);
    player->Start(&b);
    EXPECT_NEAR(want, player->GetDuration(), 60);
  }
  ZRAudioDenoisePlayerDestroy(player);
}

// Stereo frames of |pcm| that carry sound: silent runs of 5 ms or more (a
// loaded machine's playout running dry for a moment) do not count.
size_t SoundingFrames(const std::vector<int16_t>& pcm) {
  const size_t frames = pcm.size() / 2;
  const size_t gap = kRate / 200;
  size_t sounding = 0;
  size_t silent_run = 0;
  for (size_t i = 0; i < frames; ++i) {
    if (pcm[2 * i] == 0 && pcm[2 * i + 1] == 0) {
      ++silent_run;
      continue;
    }
    if (silent_run < gap)
      sounding += silent_run;
    silent_run = 0;
    ++sounding;
  }
  return sounding;
}

// Regression: under a URL without a suffix, Ogg, FLAC, Opus and ADTS ended
// with code 5 (taken for MP3), a server that ignores ranges failed every
// format, and a WAV cost 22 requests. Every container the player decodes
// with a suffix plays to the last sample of a peer decoder's decode of it,
// in one request, each byte sent once, whether the server honours ranges or
// answers every request with the whole file.
TEST_F(DenoisePlayerPublicTest, EveryContainerPlaysFromASuffixlessUrlInOneRequest) {
  const std::vector<int16_t> pcm = nuvela::test::Tone(kRate, 2, 210, 440.0);
  const struct {
    const char* name;
    nuvela::test::MusicContainer container;
    int margin_ms;
  } formats[] = {
      {"wav", nuvela::test::kWav, 2},
      {"mp3", nuvela::test::kMp3, 2},
      {"mp3 without ID3", nuvela::test::kMp3Bare, 2},
      {"adts", nuvela::test::kAdts, 2},
      {"m4a", nuvela::test::kM4a, 2},
      {"mkv", nuvela::test::kMkv, 2},
      {"ogg", nuvela::test::kOggVorbis, 2},
      {"opus", nuvela::test::kOggOpus, 2},
      {"flac", nuvela::test::kFlac, 2},
  };
  int cases = 0;
  for (const auto& format : formats) {
    const std::string path =
        dir_->GetPath().Append(std::string("bare_") + format.name).value();
    ASSERT_TRUE(nuvela::test::WriteMusic(path, format.container, kRate, 2, pcm));
    const std::vector<uint8_t> read = nuvela::test::ReadBytes(path);
    const std::string bytes(read.begin(), read.end());
    const std::vector<int16_t> reference =
        nuvela::test::Audible(
        PeerDecode(path, format.container, pcm.size() / 2));
    ASSERT_FALSE(reference.empty()) << format.name;
    for (bool ranges : {true, false}) {
      SCOPED_TRACE(std::string(format.name) +
                   (ranges ? ", ranges honoured" : ", ranges ignored"));
      std::atomic<size_t> sent{0};
      nuvela::test::TestHttpServer server;
      server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
        nuvela::test::TestReply reply;
        if (ranges) {
          reply = nuvela::test::ByteRangeReply(request, bytes);
        } else {
          reply.body = bytes;
        }
        reply.chunk_size = 4096;
        const size_t body = reply.body.size();
        reply.before_chunk = [&sent, body](size_t offset) {
          sent += std::min<size_t>(4096, body - offset);
        };
        return reply;
      });
      ASSERT_TRUE(server.Start());
      devices_->TakePlayedSamples();
      Listener listener;
      // A path of its own: the service keeps a whole decode by its URL,
      // and a later case's server may be given an earlier one's port.
      EXPECT_EQ(0, Play(server.Url("/music" + std::to_string(++cases)), 0,
                        &listener, 30));
      const std::vector<int16_t> played = devices_->TakePlayedSamples();
      EXPECT_NEAR(static_cast<double>(SoundingFrames(played)),
                  static_cast<double>(SoundingFrames(reference)),
                  kRate * format.margin_ms / 1000);
      std::string asked;
      for (const auto& request : server.Requests())
        asked += "[" + request.Header("Range") + "] ";
      EXPECT_EQ(1u, server.RequestCount()) << asked;
      EXPECT_EQ(bytes.size(), sent.load()) << asked;
      server.Stop();
    }
  }
}

// A stream without a length as internet radio serves one: 200, no
// Content-Length, Range ignored, |bytes| in writes of |write_ms| of audio
// every |write_ms| / |speed| ms; then the end, or (|hold_open|) nothing more
// until the client goes. Counts the requests and the bytes of the writes
// it began.
class RadioServer {
 public:
  RadioServer(const std::string& bytes,
              const char* content_type,
              int32_t audio_ms,
              int32_t write_ms,
              int32_t speed,
              bool hold_open) {
    server_.SetHandler([this, bytes, content_type, audio_ms, write_ms, speed,
                        hold_open](const nuvela::test::RecordedRequest&) {
      nuvela::test::TestReply reply;
      reply.headers.push_back({"Content-Type", content_type});
      const size_t step = std::max<size_t>(
          1, bytes.size() * static_cast<size_t>(write_ms) / audio_ms);
      for (size_t at = 0; at < bytes.size(); at += step) {
        const size_t n = std::min(step, bytes.size() - at);
        reply.stream.push_back(
            {bytes.substr(at, n), at == 0 ? 0 : write_ms / speed});
        sent_ += n;
      }
      reply.stream_end = hold_open
                             ? nuvela::test::TestReply::StreamEnd::kHoldOpen
                             : nuvela::test::TestReply::StreamEnd::kClose;
      return reply;
    });
  }
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Url(const std::string& path) { return server_.Url(path); }
  size_t requests() { return server_.RequestCount(); }
  size_t sent() const { return sent_.load(); }

 private:
  std::atomic<size_t> sent_{0};
  nuvela::test::TestHttpServer server_;
};

// The containers a radio streams, each with the MIME type it is served
// under, and a WAV whose header claims no length.
struct RadioFormat {
  const char* name;
  nuvela::test::MusicContainer container;
  const char* content_type;
};
constexpr RadioFormat kRadioFormats[] = {
    {"mp3", nuvela::test::kMp3Stream, "audio/mpeg"},
    {"ogg", nuvela::test::kOggVorbis, "audio/ogg"},
    {"opus", nuvela::test::kOggOpus, "audio/ogg"},
    {"aac", nuvela::test::kAdts, "audio/aac"},
    {"wav", nuvela::test::kWav, "audio/wav"},
};

// |pcm| as |format|'s bytes; a WAV's header then claims 0xFFFFFFFF bytes,
// as a live WAV's does.
std::string RadioBytes(const std::string& path,
                       const RadioFormat& format,
                       const std::vector<int16_t>& pcm,
                       bool live_wav) {
  if (!nuvela::test::WriteMusic(path, format.container, kRate, 2, pcm))
    return std::string();
  std::vector<uint8_t> bytes = nuvela::test::ReadBytes(path);
  if (live_wav && format.container == nuvela::test::kWav && bytes.size() > 44) {
    for (int i : {4, 5, 6, 7, 40, 41, 42, 43})
      bytes[i] = 0xff;
  }
  return std::string(bytes.begin(), bytes.end());
}

// Regression: a stream without a length (MP3, Ogg Vorbis, Ogg Opus, ADTS;
// a WAV sent its whole file three times under a URL without a suffix)
// ended with 5 and played nothing, with a suffix or without. Sent at
// twice real time and then ended by the server, each plays a peer
// decoder's decode of it to its last sample and completes with 0, from one
// request that sends each byte once.
TEST_F(DenoisePlayerPublicTest, StreamsWithoutALengthPlayToTheirEnd) {
  const std::vector<int16_t> pcm = nuvela::test::Tone(kRate, 2, 500, 440.0);
  for (const RadioFormat& format : kRadioFormats) {
    const std::string path =
        dir_->GetPath().Append(std::string("radio.") + format.name).value();
    const std::string bytes = RadioBytes(path, format, pcm, false);
    ASSERT_FALSE(bytes.empty()) << format.name;
    const std::vector<int16_t> reference =
        nuvela::test::Audible(
        PeerDecode(path, format.container, pcm.size() / 2));
    ASSERT_FALSE(reference.empty()) << format.name;
    for (bool suffix : {true, false}) {
      SCOPED_TRACE(std::string(format.name) +
                   (suffix ? " with a suffix" : " without a suffix"));
      RadioServer server(bytes, format.content_type, 500, 100, 2, false);
      ASSERT_TRUE(server.Start());
      devices_->TakePlayedSamples();
      Listener listener;
      const std::string url =
          server.Url(suffix ? std::string("/live.") + format.name : "/live");
      EXPECT_EQ(0, Play(url, 0, &listener, 30));
      const std::vector<int16_t> played = devices_->TakePlayedSamples();
      EXPECT_NEAR(static_cast<double>(SoundingFrames(played)),
                  static_cast<double>(SoundingFrames(reference)),
                  kRate * 2 / 1000);
      {
        std::lock_guard<std::mutex> hold(listener.mutex_);
        EXPECT_EQ(1, listener.started_);
        ASSERT_FALSE(listener.progress_.empty());
        EXPECT_NEAR(500, listener.progress_.back().progress, 60);
      }
      EXPECT_EQ(1u, server.requests());
      EXPECT_EQ(bytes.size(), server.sent());
      server.Stop();
    }
  }
}

// Regression: an endless stream (internet radio: 200, no length) ended
// with 5 within a second, having played nothing. With a suffix or without,
// it starts, plays on with its duration unknown (-1 in OnProgress and in
// GetDuration, which opens nothing more) until Stop, which completes it
// with 1; one request.
TEST_F(DenoisePlayerPublicTest, EndlessStreamsPlayUntilStop) {
  // More than is played before Stop, sent at four times real time; the
  // server then holds the stream open.
  const std::vector<int16_t> pcm = nuvela::test::Tone(kRate, 2, 6000, 440.0);
  for (const RadioFormat& format : kRadioFormats) {
    const std::string path =
        dir_->GetPath().Append(std::string("endless.") + format.name).value();
    const std::string bytes = RadioBytes(path, format, pcm, true);
    ASSERT_FALSE(bytes.empty()) << format.name;
    for (bool suffix : {true, false}) {
      SCOPED_TRACE(std::string(format.name) +
                   (suffix ? " with a suffix" : " without a suffix"));
      RadioServer server(bytes, format.content_type, 6000, 100, 4, true);
      ASSERT_TRUE(server.Start());
      devices_->TakePlayedSamples();
      Listener listener;
      IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
      player->SetListener(&listener);
      const std::string url =
          server.Url(suffix ? std::string("/live.") + format.name : "/live");
      ZRAudioDenoisePlayerStartParams params = {url.c_str(), 0};
      player->Start(&params);
      bool heard = false;
      {
        std::unique_lock<std::mutex> hold(listener.mutex_);
        heard = listener.changed_.wait_for(hold, std::chrono::seconds(20), [&] {
          return !listener.codes_.empty() ||
                 (!listener.progress_.empty() &&
                  listener.progress_.back().progress >= 600);
        }) && listener.codes_.empty();
      }
      EXPECT_TRUE(heard) << "no 600 ms of play before a completion";
      EXPECT_EQ(-1, player->GetDuration());
      player->Stop();
      EXPECT_EQ(1, listener.WaitForCompletion(10));
      ZRAudioDenoisePlayerDestroy(player);
      {
        std::lock_guard<std::mutex> hold(listener.mutex_);
        EXPECT_EQ(1, listener.started_);
        for (const auto& progress : listener.progress_)
          EXPECT_EQ(-1, progress.duration);
      }
      EXPECT_GT(SoundingFrames(devices_->TakePlayedSamples()),
                static_cast<size_t>(kRate) / 2);
      EXPECT_EQ(1u, server.requests());
      server.Stop();
    }
  }
}

// Regression: a URL without a suffix holding a WAV failed with code 6
// (MP3 and M4A played). Each plays to its end.
TEST_F(DenoisePlayerPublicTest, SuffixlessUrlsPlay) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate);
  std::map<std::string, std::vector<uint8_t>> files = {
      {"/wav", nuvela::test::ReadBytes(Write("url.wav", nuvela::test::kWav, pcm))},
      {"/mp3", nuvela::test::ReadBytes(Write("url.mp3", nuvela::test::kMp3, pcm))},
      {"/m4a", nuvela::test::ReadBytes(Write("url.m4a", nuvela::test::kM4a, pcm))},
  };
  nuvela::test::TestHttpServer server;
  server.SetHandler([&](const nuvela::test::RecordedRequest& request) {
    auto file = files.find(request.path);
    if (file == files.end()) {
      nuvela::test::TestReply reply;
      reply.status = 404;
      return reply;
    }
    return RangeReply(file->second, file->second.size(), request);
  });
  ASSERT_TRUE(server.Start());
  for (const auto& file : files) {
    SCOPED_TRACE(file.first);
    Listener listener;
    EXPECT_EQ(0, Play(server.Url(file.first), 0, &listener, 30));
    std::lock_guard<std::mutex> hold(listener.mutex_);
    EXPECT_EQ(1, listener.started_);
  }
  server.Stop();
}

TEST_F(DenoisePlayerPublicTest, NoiseSuppressionIsChosenByAnyNonZeroType) {
  // The suppressor mixes stereo into both channels: a non-zero type shows
  // as equal channels, type 0 as the file's own.
  // Left numbered, right 100 throughout.
  std::vector<int16_t> pcm = NumberedSignal(kRate / 2);
  for (size_t i = 1; i < pcm.size(); i += 2)
    pcm[i] = 100;
  const std::string wav = Write("half.wav", nuvela::test::kWav, pcm);
  for (int32_t type : {0, 7}) {
    SCOPED_TRACE(type);
    devices_->TakePlayedSamples();
    Listener listener;
    ASSERT_EQ(0, Play(wav, type, &listener, 10));
    const std::vector<int16_t> played = devices_->TakePlayedSamples();
    size_t music_frames = 0;
    for (size_t i = 0; i + 1 < played.size(); i += 2) {
      if (played[i] == 0 && played[i + 1] == 0)
        continue;
      ++music_frames;
      if (type == 0)
        ASSERT_EQ(100, played[i + 1]) << "frame " << i / 2;
      else
        ASSERT_EQ(played[i], played[i + 1]) << "frame " << i / 2;
    }
    // Suppression may silence much of this synthetic signal: the length is
    // checked on the file's own audio.
    if (type != 0)
      continue;
    // The decoder may round this file's duration down by a millisecond,
    // which ends the play one 20 ms frame early; and the device may stop
    // with its last callback's 10 ms still in the audio I/O service's
    // mixed playout when the machine is slow.
    EXPECT_GE(music_frames, static_cast<size_t>(kRate / 2 - 1440));
    EXPECT_LE(music_frames, static_cast<size_t>(kRate / 2));
  }
}

// A process without an audio device (what a Linux program gets unless it
// installs one) cannot play: the play ends with 3 and never starts.
TEST_F(DenoisePlayerPublicTest, WithoutAnAudioDeviceThePlayEndsWithThree) {
  const std::string wav = Write("unheard.wav", nuvela::test::kWav,
                                NumberedSignal(kRate * 2));
  TearDown();  // no device from here
  Listener listener;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(3, Play(wav, 0, &listener, 10));
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  {
    std::lock_guard<std::mutex> hold(listener.mutex_);
    EXPECT_EQ(0, listener.started_);
    EXPECT_TRUE(listener.progress_.empty());
    ASSERT_EQ(1u, listener.codes_.size());
    EXPECT_EQ("no audio output device", listener.messages_[0]);
  }
  printf("ended with 3 after %.1f ms\n", ms);
  SetUp();
}

// Regression: once a play had completed without starting, GetDuration
// opened its source again (a 404 URL took 5 requests, blocking the
// caller). After the completion it answers -1 from what the play learnt,
// asking the server nothing more; a failed network start (404) likewise.
TEST_F(DenoisePlayerPublicTest, GetDurationAfterAFailedPlayOpensNothing) {
  nuvela::test::TestHttpServer server;
  server.SetHandler([](const nuvela::test::RecordedRequest&) {
    nuvela::test::TestReply reply;
    reply.status = 404;
    reply.body = "missing";
    return reply;
  });
  ASSERT_TRUE(server.Start());
  for (bool device : {false, true}) {
    SCOPED_TRACE(device ? "a 404 played on a device" : "no audio device");
    for (const std::string path : {"/missing.mp3", "/missing"}) {
      SCOPED_TRACE(path);
      if (!device)
        TearDown();  // no device from here
      Listener listener;
      IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
      player->SetListener(&listener);
      const std::string url = server.Url(path);
      ZRAudioDenoisePlayerStartParams params = {url.c_str(), 0};
      player->Start(&params);
      EXPECT_EQ(device ? 5 : 3, listener.WaitForCompletion(30));
      const size_t asked = server.RequestCount();
      EXPECT_EQ(-1, player->GetDuration());
      EXPECT_EQ(asked, server.RequestCount());
      ZRAudioDenoisePlayerDestroy(player);
      if (!device)
        SetUp();
    }
  }
  server.Stop();
}

// The volume's level as the device plays it, against the source's: 0 dB
// at 100 and +15 dB at 150, the engine's loudest, which 200 gives as well.
TEST_F(DenoisePlayerPublicTest, VolumeGivesTheHeadersLevels) {
  const std::vector<int16_t> tone =
      nuvela::test::Tone(kRate, 2, 400, 1000.0);
  // A quiet tone, so that +15 dB stays far from full scale.
  std::vector<int16_t> quiet(tone.size());
  for (size_t i = 0; i < tone.size(); ++i)
    quiet[i] = static_cast<int16_t>(tone[i] / 6);
  const std::string wav = Write("quiet.wav", nuvela::test::kWav, quiet);
  auto rms = [](const std::vector<int16_t>& pcm) {
    // The middle of the audible stretch, away from its edges.
    const size_t frames = pcm.size() / 2;
    double sum = 0;
    size_t n = 0;
    for (size_t i = frames / 4; i < frames * 3 / 4; ++i, ++n)
      sum += static_cast<double>(pcm[2 * i]) * pcm[2 * i];
    return n ? std::sqrt(sum / n) : 0.0;
  };
  const double source = rms(quiet);
  const struct {
    int32_t volume;
    double db;
  } cases[] = {{100, 0.0}, {150, 15.0}, {200, 15.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
    Listener listener;
    player->SetListener(&listener);
    player->SetVolume(c.volume);
    ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 0};
    player->Start(&params);
    EXPECT_EQ(0, listener.WaitForCompletion(10));
    ZRAudioDenoisePlayerDestroy(player);
    // This play's samples amid silence; a device cycle of silence inside the
    // tone is a machine too busy for the decode, not the volume.
    int starved = 0;
    const std::vector<int16_t> played = WithoutSilentRuns(
        nuvela::test::Audible(devices_->TakePlayedSamples()), kRate / 100,
        &starved);
    if (starved > 0)
      printf("volume %d: %d starved device cycles left out\n", c.volume,
             starved);
    const double db = 20 * std::log10(rms(played) / source);
    EXPECT_NEAR(c.db, db, 0.5);
    printf("volume %d: %+.2f dB\n", c.volume, db);
  }
}

TEST_F(DenoisePlayerPublicTest, NullsAndTheExperimentalApi) {
  ZRAudioDenoisePlayerDestroy(nullptr);
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  const char* first = player->CallExperimentalAPI("{\"op\":1}");
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("", first);
  const char* second = player->CallExperimentalAPI(nullptr);
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ("", second);
  player->Start(nullptr);
  player->SetListener(nullptr);
  EXPECT_EQ(-1, player->GetDuration());
  ZRAudioDenoisePlayerDestroy(player);
}

TEST_F(DenoisePlayerPublicTest, CallsInAnyOrderFromAnyThreadThenDestroyWhilePlaying) {
  const std::string wav = Write("storm.wav", nuvela::test::kWav,
                                NumberedSignal(kRate * 2));
  auto* listener = new Listener();
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  player->SetListener(listener);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ZRAudioDenoisePlayerStartParams params = {wav.c_str(), t % 2};
      for (int i = 0; i < 40; ++i) {
        switch ((i + t) % 5) {
          case 0:
            player->Start(&params);
            break;
          case 1:
            player->Stop();
            break;
          case 2:
            player->SeekTo(static_cast<uint64_t>(i) * 37);
            break;
          case 3:
            player->SetVolume(i * 13 - 100);
            break;
          default:
            player->Pause();
            player->Resume();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 1};
  player->Start(&params);
  ZRAudioDenoisePlayerDestroy(player);
  // The listener may go now: nothing reaches it any more (the address
  // checker sees a late call).
  delete listener;
  // The next player plays normally; its completion comes after every call
  // still queued for the destroyed one, each start opening a decoder, so the
  // bound allows for a loaded machine.
  Listener next;
  EXPECT_EQ(0, Play(wav, 1, &next, 60));
  std::lock_guard<std::mutex> hold(next.mutex_);
  EXPECT_EQ(1, next.started_);
}

// Regression: each play kept about its decoded PCM for good (51 MB grew to
// 106 MB over 100 plays of a 2.5 s file). After a few plays that warm the
// process up, 100 more on fresh players and on one reused player leave the
// resident size where it was, within a few MB.
TEST_F(DenoisePlayerPublicTest, HundredPlaysKeepTheResidentSizeFlat) {
  if (!kUninstrumented)
    GTEST_SKIP() << "the sanitizer's own memory hides the player's";
  const std::string wav = Write("again.wav", nuvela::test::kWav,
                                NumberedSignal(kRate / 2));
  constexpr int plays = 100;
  IZRAudioDenoisePlayer* reused = ZRAudioDenoisePlayerCreate();
  auto play = [&](int n) {
    Listener listener;
    IZRAudioDenoisePlayer* player =
        n % 2 == 0 ? reused : ZRAudioDenoisePlayerCreate();
    player->SetListener(&listener);
    ZRAudioDenoisePlayerStartParams params = {wav.c_str(), 1};
    player->Start(&params);
    EXPECT_EQ(0, listener.WaitForCompletion(30));
    player->SetListener(nullptr);
    if (player != reused)
      ZRAudioDenoisePlayerDestroy(player);
    // The device keeps what it played until taken.
    devices_->TakePlayedSamples();
  };
  for (int n = 0; n < 4; ++n)
    play(n);
  const int64_t before = ResidentBytes();
  for (int n = 0; n < plays; ++n)
    play(n);
  const int64_t after = ResidentBytes();
  ZRAudioDenoisePlayerDestroy(reused);
  printf("resident size %.1f MB before %d plays, %.1f MB after\n",
         before / 1e6, plays, after / 1e6);
  EXPECT_LT(after - before, 8 * 1000 * 1000);
}

}  // namespace
