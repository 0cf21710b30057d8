// RealtimeTTSPlayer: plays synthesized speech through the audio I/O service
// (service id 5). It owns one playout track that the service's mixer pulls
// on the real-time audio thread; each pull asks the data source (the
// synthesis pipeline) for that many milliseconds of PCM and writes them into
// the track. When the source has nothing left and all synthesis is done,
// and the track holds less than 20 ms, the source hears that playback has
// completed.
//
//   std::shared_ptr<RealtimeTTSPlayer> player = RealtimeTTSPlayer::Create();
//   player->SetVolume(80);          // applies at Init when set before it
//   player->SetDataSource(source);  // weak
//   player->Init();                 // 0; track "voxcore_tts_player_track_1"
//   ...                             // the mixer pulls source->ReadAudio(ms,
//                                   //   &audio)
//   player->Uninit();               // the track leaves the service
//
// Tracks are named "voxcore_tts_player_track_<n>", n counting the tracks
// made in the process from 1. Volumes 0..150 (100 unity), as the track's.
//
// Threading: Init and Uninit run their work on "nuvela_main" and block
// their caller until it has run (inline when called there); they must not
// be called from a thread "nuvela_main" waits for. SetVolume and Clear post
// to "nuvela_main". Every method may be called on any thread; the data
// source is called on the real-time audio thread, outside the player's lock.
#ifndef SDK_VOXCORE_TTS_REALTIME_TTS_PLAYER_H_
#define SDK_VOXCORE_TTS_REALTIME_TTS_PLAYER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nuvela {

class AudioTrack;
class AudioTrackDataProvider;

namespace voxcore {

// One pull's audio from the data source.
struct TTSPlayerAudio {
  std::vector<uint8_t> pcm;  // interleaved 16-bit; empty when none
  int32_t sample_rate = 0;   // Hz
  int32_t channels = 0;
  // Nothing is left and all synthesis is done.
  bool draining = false;
};

// What the player pulls from. Both calls come on the real-time audio
// thread, must not block, and must not call back into the player's Init or
// Uninit.
class IRealtimeTTSPlayerDataSource {
 public:
  virtual ~IRealtimeTTSPlayerDataSource() = default;
  // At most |ms| of the next audio into |audio|, every field set. The
  // player hands the same record to every pull: its pcm keeps the capacity
  // of earlier pulls, so a pull need not allocate.
  virtual void ReadAudio(int ms, TTSPlayerAudio* audio) = 0;
  // Everything has played; may come more than once while draining.
  virtual void OnPlaybackCompleted() = 0;
};

class RealtimeTTSPlayer
    : public std::enable_shared_from_this<RealtimeTTSPlayer> {
 public:
  // Below this much audio left in the track, playback counts as complete.
  static constexpr int32_t kDrainedBelowMs = 20;

  static std::shared_ptr<RealtimeTTSPlayer> Create();
  RealtimeTTSPlayer(const RealtimeTTSPlayer&) = delete;
  RealtimeTTSPlayer& operator=(const RealtimeTTSPlayer&) = delete;
  // Still initialised: removes the track (posted to "nuvela_main").
  ~RealtimeTTSPlayer();

  // Makes the track and adds it to the audio I/O service: 0, or -3 when
  // either fails. A second Init while initialised only warns (0).
  [[nodiscard]] int Init();
  // Removes and drops the track; nothing when not initialised.
  void Uninit();
  void SetVolume(int volume);
  // Drops the audio cached in the track.
  void Clear();
  void SetDataSource(std::weak_ptr<IRealtimeTTSPlayerDataSource> source);

  // The track's pull (real-time audio thread).
  void OnProvideAudio(int ms);

 private:
  class Provider;

  RealtimeTTSPlayer();

  // On "nuvela_main".
  int DoInit();
  void DoUninit();

  // Guards the track, the provider and the data source, which the audio
  // thread reads while "nuvela_main" changes them.
  std::mutex lock_;
  std::shared_ptr<AudioTrack> track_;
  std::shared_ptr<AudioTrackDataProvider> provider_;
  std::weak_ptr<IRealtimeTTSPlayerDataSource> source_;
  std::atomic<bool> initialised_{false};
  // Touched on "nuvela_main" only.
  bool track_added_ = false;
  std::atomic<int32_t> volume_{100};
  // The record every pull fills (the real-time audio thread only).
  TTSPlayerAudio pulled_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_REALTIME_TTS_PLAYER_H_
