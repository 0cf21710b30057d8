/*
 * Feeds a playout track on demand from a weakly held data source, and keeps track set-up and
 * tear-down on the main queue. Init makes the track, hooks a provider to its writer and hands its
 * reader to the audio I/O service. From then on a data request runs from the provider through
 * OnProvideAudio to the source, and the PCM goes back into the track's writer as one frame. Uninit
 * takes the reader out of the service first and detaches the provider after that. The main queue
 * and the audio thread share the track and source pointers under lock_, which is released before
 * either object is called.
 */
#include "sdk/voxcore/tts/realtime_tts_player.h"

#include <string>
#include <utility>

#include "audio/common/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/service_registry.h"
#include "sdk/voxcore/tts/internal/realtime_tts_log.h"

namespace nuvela {
namespace voxcore {

using tts::kRealtimeTtsError;
using tts::kRealtimeTtsInfo;
using tts::kRealtimeTtsWarning;

namespace {

// Names the tracks of the process: 1 for the first.
std::atomic<uint32_t> g_track_counter{0};

// Runs |task| on "nuvela_main" and returns once it has run.
void RunOnMainSync(base::OnceClosure task) {
  // Waiting here for a task queued behind the running one would never end, so on the main queue
  // the task runs inline.
  if (GetMainDispatchQueue()->IsCurrentThread()) {
    task.RunOnce();
    return;
  }
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  // The task gets a raw pointer to |done| on this stack. That holds because Wait keeps this frame
  // alive until Signal, the task's last step; Init's pointer to its local result relies on the
  // same wait.
  PostToMain(FROM_HERE, base::BindOnce(
                            [](base::OnceClosure task, base::WaitableEvent* done) {
                              task.RunOnce();
                              done->Signal();
                            },
                            std::move(task), &done));
  done.Wait();
}

// Takes |track| out of the audio I/O service when it was added, and
// detaches its provider. On "nuvela_main".
void ReleaseTrack(const std::shared_ptr<AudioTrack>& track, bool added) {
  if (added) {
    std::shared_ptr<AudioIOService> io;
    if (ServiceRegistry::GetService(kAudioIoServiceId, &io))
      io->RemoveInputTrack(track->GetReader());
    else
      REALTIME_TTS_LOG(kRealtimeTtsError,
                       "DoUninit get audio io service failed");
  }
  track->GetWriter()->SetDataProvider(
      std::weak_ptr<AudioTrackDataProvider>());
}

}  // namespace

// What the track asks for data; reaches the player while it exists.
class RealtimeTTSPlayer::Provider : public AudioTrackDataProvider {
 public:
  explicit Provider(std::weak_ptr<RealtimeTTSPlayer> player)
      : player_(std::move(player)) {}

  void OnDataRequested(const std::string& /*track_id*/, int32_t ms) override {
    // The strong reference keeps the player alive for the whole pull. Once the player is being
    // destroyed, lock() gives null and the request goes unanswered.
    if (std::shared_ptr<RealtimeTTSPlayer> player = player_.lock())
      player->OnProvideAudio(ms);
  }

 private:
  // Weak because the player owns its provider through provider_; a strong pointer back would form
  // a cycle and neither would be freed.
  const std::weak_ptr<RealtimeTTSPlayer> player_;
};

std::shared_ptr<RealtimeTTSPlayer> RealtimeTTSPlayer::Create() {
  return std::shared_ptr<RealtimeTTSPlayer>(new RealtimeTTSPlayer());
}

RealtimeTTSPlayer::RealtimeTTSPlayer() = default;

RealtimeTTSPlayer::~RealtimeTTSPlayer() {
  if (!initialised_.exchange(false))
    return;
  REALTIME_TTS_LOG(kRealtimeTtsWarning,
                   "RealtimeTTSPlayer destroyed without Uninit, do it now");
  // The last reference may go on the audio thread, which the service's
  // removal waits for: the removal is posted, not waited for.
  if (!track_)
    return;
  // shared_from_this() cannot be used in a destructor, so the task takes over the track and the
  // flag and never touches the player.
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<AudioTrack> track, bool added) {
                   ReleaseTrack(track, added);
                   REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoUninit success");
                 },
                 std::move(track_), track_added_));
}

int RealtimeTTSPlayer::Init() {
  // The exchange tests and sets in one step, so of two concurrent calls just one reaches DoInit.
  // The flag is already true when the track joins the service, so the first pulls pass the check
  // in OnProvideAudio.
  if (initialised_.exchange(true)) {
    REALTIME_TTS_LOG(kRealtimeTtsWarning,
                     "RealtimeTTSPlayer already inited");
    return 0;
  }
  int result = 0;
  RunOnMainSync(base::BindOnce(
      [](std::shared_ptr<RealtimeTTSPlayer> self, int* result) {
        *result = self->DoInit();
      },
      shared_from_this(), &result));
  if (result != 0)
    initialised_ = false;
  return result;
}

int RealtimeTTSPlayer::DoInit() {
  // fetch_add returns the old value, so 0 gives the suffix 1. The number is used up even if a
  // later step fails: the next attempt gets 2.
  const std::string name = "voxcore_tts_player_track_" +
                           std::to_string(g_track_counter.fetch_add(1) + 1);
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoInit track_name=%s", name.c_str());
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(kExternalPlayout, name);
  if (!track) {
    REALTIME_TTS_LOG(kRealtimeTtsError, "DoInit create track failed");
    return -3;
  }
  auto provider = std::make_shared<Provider>(weak_from_this());
  track->GetWriter()->SetDataProvider(provider);
  track->GetReader()->SetVolume(volume_.load());
  std::shared_ptr<AudioIOService> io;
  if (!ServiceRegistry::GetService(kAudioIoServiceId, &io)) {
    REALTIME_TTS_LOG(kRealtimeTtsError,
                     "DoInit get audio io service failed");
    ReleaseTrack(track, false);
    return -3;
  }
  {
    // Stored before AddInputTrack, since pulls may start as soon as the service has the reader,
    // and OnProvideAudio drops a pull while track_ is null.
    std::lock_guard<std::mutex> hold(lock_);
    track_ = track;
    provider_ = std::move(provider);
  }
  io->AddInputTrack(track->GetReader());
  track_added_ = true;
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoInit success");
  return 0;
}

void RealtimeTTSPlayer::Uninit() {
  // The flag falls before the track is removed, so pulls arriving in between return early.
  if (!initialised_.exchange(false))
    return;
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "RealtimeTTSPlayer Uninit");
  RunOnMainSync(base::BindOnce(
      [](std::shared_ptr<RealtimeTTSPlayer> self) { self->DoUninit(); },
      shared_from_this()));
}

void RealtimeTTSPlayer::DoUninit() {
  std::shared_ptr<AudioTrack> track;
  std::shared_ptr<AudioTrackDataProvider> provider;
  {
    // The members are moved out under the lock but released outside it: the removal waits for the
    // audio thread, and a pull there may itself be waiting for lock_. The local |provider| stays
    // alive until ReleaseTrack has detached it.
    std::lock_guard<std::mutex> hold(lock_);
    track = std::move(track_);
    provider = std::move(provider_);
  }
  if (!track)
    return;
  ReleaseTrack(track, track_added_);
  track_added_ = false;
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "DoUninit success");
}

void RealtimeTTSPlayer::SetVolume(int volume) {
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "RealtimeTTSPlayer SetVolume volume=%d",
                   volume);
  // Stored before posting, and the task reads the member rather than a bound value: after quick
  // calls with 80 and then 50, both tasks may apply 50.
  volume_ = volume;
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::shared_ptr<RealtimeTTSPlayer> self) {
                   std::shared_ptr<AudioTrack> track;
                   {
                     std::lock_guard<std::mutex> hold(self->lock_);
                     track = self->track_;
                   }
                   if (!track) {
                     REALTIME_TTS_LOG(kRealtimeTtsInfo,
                                      "RealtimeTTSPlayer DoSetVolume cached, "
                                      "track not ready");
                     return;
                   }
                   track->GetReader()->SetVolume(self->volume_.load());
                 },
                 shared_from_this()));
}

void RealtimeTTSPlayer::Clear() {
  REALTIME_TTS_LOG(kRealtimeTtsInfo, "RealtimeTTSPlayer Clear");
  PostToMain(FROM_HERE, base::BindOnce(
                            [](std::shared_ptr<RealtimeTTSPlayer> self) {
                              std::shared_ptr<AudioTrack> track;
                              {
                                std::lock_guard<std::mutex> hold(self->lock_);
                                track = self->track_;
                              }
                              if (track)
                                track->GetWriter()->Clear();
                            },
                            shared_from_this()));
}

void RealtimeTTSPlayer::SetDataSource(
    std::weak_ptr<IRealtimeTTSPlayerDataSource> source) {
  // A pull already under way holds its own strong reference and finishes with the old source; the
  // next pull sees the new one.
  std::lock_guard<std::mutex> hold(lock_);
  source_ = std::move(source);
}

void RealtimeTTSPlayer::OnProvideAudio(int ms) {
  if (!initialised_.load())
    return;
  std::shared_ptr<AudioTrack> track;
  std::shared_ptr<IRealtimeTTSPlayerDataSource> source;
  {
    std::lock_guard<std::mutex> hold(lock_);
    track = track_;
    source = source_.lock();
  }
  if (!track || !source)
    return;
  // Not reset between pulls, so a field the source leaves unset keeps its value from the pull
  // before.
  TTSPlayerAudio& audio = pulled_;
  source->ReadAudio(ms, &audio);
  if (audio.pcm.empty() || audio.sample_rate <= 0 || audio.channels <= 0) {
    // With draining set, 20 ms still cached means waiting for a later pull, while 19 ms reports
    // completion. Each further empty pull below the threshold reports it again.
    if (audio.draining && track->GetCachedDurationMs() < kDrainedBelowMs) {
      REALTIME_TTS_LOG(kRealtimeTtsInfo,
                       "RealtimeTTSPlayer playback completed, notify listener");
      source->OnPlaybackCompleted();
    }
    return;
  }
  std::shared_ptr<AudioFrame> frame = MakeSharedAudioFrame();
  frame->set_sample_rate(audio.sample_rate);
  frame->set_channels(audio.channels);
  // The size is in bytes: 10 ms of 16-bit mono at 48000 Hz is 480 samples, or 960 bytes.
  frame->SetData(audio.pcm.data(), audio.pcm.size());
  track->GetWriter()->WriteFrame(std::move(frame));
}

}  // namespace voxcore
}  // namespace nuvela
