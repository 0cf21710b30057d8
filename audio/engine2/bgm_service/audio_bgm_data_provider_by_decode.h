// AudioBgmDataProviderByDecode: the provider that decodes. It opens a file
// or URL with a music decoder, decodes it to 48 kHz stereo 16-bit PCM on a
// runner of its own into a PCM ring, within a play range, and hands the
// audio thread frames from the ring.
//
//   auto provider = AudioBgmDataProviderByDecode::Create(id);
//   provider->SetListener(source_weak);
//   provider->Open(params, 0, 0, false, base::BindOnce(&OnOpened));
//   provider->Start(10);                 // a step now, then every 10 ms
//   provider->ReadFrame(20);             // audio thread: 3840 bytes or null
//
// Without precise seeking the ring holds at most the configured memory
// cache (31 s by default) with up to 5 s of history behind the reader; with
// it, the whole range (at most 601 s). A stream error while at most 20 ms is
// buffered is retried after 1, 3 and 5 s before the listener hears of it
// (files longer than 30 s, without precise seeking). Seeks inside the
// buffered audio move only the read position; others restart decoding.
// Each decode step decodes twice the audio of the time since the step
// before (whatever the decoder's chunk length) while the ring has room. A
// seek's request time lets the provider skip up to 60 ms of the time the
// seek took. Progress goes out at most about every 300 ms.
//
// Threading: Open, SetListener, Start, Stop, Seek, SetTrackIndex and
// Destroy post to the runner (thread type 103, one per provider) and return
// at once; reads, IsEnded and getters run on the caller's thread. The
// decoder runs and calls back on the runner only. Completions and listener
// calls arrive on "nuvela_main". The operations posted keep the provider
// alive until they ran; decoding stops once its owners let go.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_ring_buffer.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/frequency_limited_callback.h"

namespace nuvela {

class AudioBgmDataProviderByDecode
    : public AudioBgmDataProvider,
      public MusicResourceDecodeCallback,
      public std::enable_shared_from_this<AudioBgmDataProviderByDecode> {
 public:
  struct Settings {
    // The runner for the provider whose address is |key| (default: a
    // thread of type 103 of the thread manager).
    std::function<std::shared_ptr<DispatchQueue>(int64_t key)> make_runner;
    // Opens a decoder for a path, storing the factory's code (default: the
    // music decoder factory with the open limit 10000000).
    std::function<std::unique_ptr<MusicResourceDecoder>(const std::string&,
                                                        int32_t*)>
        create_decoder;
    // Milliseconds of a monotonic clock (default: steady clock).
    std::function<int64_t()> now_ms;
    // The memory cache in seconds (default: the configuration key, 31).
    std::function<int32_t()> memory_cache_seconds;
  };

  // |id| names the music in the position watcher. Unset settings take
  // their defaults.
  static std::shared_ptr<AudioBgmDataProviderByDecode> Create(
      int64_t id,
      Settings settings = Settings());

  AudioBgmDataProviderByDecode(const AudioBgmDataProviderByDecode&) = delete;
  AudioBgmDataProviderByDecode& operator=(const AudioBgmDataProviderByDecode&) =
      delete;
  ~AudioBgmDataProviderByDecode() override;

  // Takes nothing (true): this provider fills its own buffer.
  bool SetPcmBuffer(const SharedByteBuffer& buffer) override;
  SharedByteBuffer GetPcmBuffer() override;
  void Open(const AudioBgmParams& params, int64_t start_ms, int64_t end_ms,
            bool precise, AudioBgmOpenCallback done) override;
  void SetListener(
      std::weak_ptr<AudioBgmDataProviderListener> listener) override;
  void Start(int32_t decode_interval_ms) override;
  void Stop() override;
  void Seek(int64_t position_ms, int64_t request_time_ms) override;
  std::shared_ptr<AudioFrame> ReadFrame(int64_t duration_ms) override;
  std::shared_ptr<AudioFrame> ReadFrameBackward(int64_t duration_ms) override;
  int64_t GetPositionMs() override;
  bool IsEnded() override;
  // The decoders of this system describe nothing: always empty.
  std::string GetMusicInfo(int64_t what) override;
  int64_t GetDurationMs() override { return duration_ms_.load(); }
  int64_t GetStartMs() override { return start_ms_.load(); }
  int64_t GetEndMs() override { return end_ms_.load(); }
  int32_t GetRetryCount() override { return retry_count_.load(); }
  bool IsFullyDecoded() override;
  std::pair<int64_t, int64_t> GetTransferStats() override;
  void SetTrackIndex(int32_t index) override;
  int32_t GetTrackCount() override { return track_count_.load(); }
  void Destroy() override;

  // The ring's size in bytes, as sized by the last open.
  int64_t buffer_capacity() { return ring_.capacity(); }

  // MusicResourceDecodeCallback, on the runner inside Decode.
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override;
  void OnDecodeError(int64_t code, const std::string& message) override;
  void OnDecodeEnd() override;

 private:
  enum State : int32_t { kClosed = 0, kOpened = 1, kStarted = 2 };

  AudioBgmDataProviderByDecode(int64_t id, Settings settings);

  // Runs |task| on the runner with a strong reference to this provider:
  // the operations the owner asked for.
  void PostToRunner(base::OnceCallback<void(AudioBgmDataProviderByDecode*)> task,
                    int64_t delay_ms = 0);
  // Runs |task| only while someone else holds the provider: decode steps
  // and retries, which would otherwise keep a dropped provider decoding.
  void PostToRunnerWhileAlive(
      base::OnceCallback<void(AudioBgmDataProviderByDecode*)> task,
      int64_t delay_ms);
  void PostClosure(base::OnceClosure closure, int64_t delay_ms);

  // Runner side.
  void DoOpen(const AudioBgmParams& params, int64_t start_ms, int64_t end_ms,
              bool precise, AudioBgmOpenCallback done);
  // 0, or a failure code with |*message| set.
  int32_t OpenFile(const std::string& path, int64_t start_ms, int64_t end_ms,
                   std::string* message);
  bool SetPlayRange(int64_t start_ms, int64_t end_ms);
  void SizeRing();
  void DoStart(int32_t decode_interval_ms);
  void DoStop();
  void DoSeek(int64_t position_ms, int64_t request_time_ms);
  void DoSetTrackIndex(int32_t index);
  void DoDestroy();
  void Retry(int64_t code, const std::string& message);
  void RestartAt(int64_t position_ms);
  // The first step runs after the decode interval, or at once (on the
  // runner, inside this call) when |first_step_now|.
  void StartLoop(bool first_step_now = false);
  void StopLoop();
  void Step(uint64_t generation);
  // Writes a decoded chunk into the ring and reports it; false when it
  // does not fit.
  bool WriteChunk(const AudioFrame& frame);
  void SkipLatency();
  void ReportProgress(int64_t value);
  void ReportError(int64_t code, const std::string& message);
  void CloseDecoder(std::unique_ptr<MusicResourceDecoder> decoder);

  const int64_t id_;
  const Settings settings_;
  const std::shared_ptr<DispatchQueue> runner_;

  // Shared with the audio thread and the getters.
  AudioBgmPcmRingBuffer ring_;
  std::atomic<int64_t> start_ms_{0};
  std::atomic<int64_t> end_ms_{0};
  std::atomic<int64_t> duration_ms_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> seek_pending_{false};
  std::atomic<int32_t> retry_count_{0};
  std::atomic<int32_t> track_count_{-1};
  std::atomic<int64_t> transfer_bytes_{0};
  std::atomic<int64_t> transfer_time_{0};

  // Runner only.
  int32_t state_ = kClosed;
  std::string path_;
  bool precise_ = false;
  int64_t largest_chunk_ = 46080;
  // A decoded chunk still waiting for room in the ring.
  std::shared_ptr<AudioFrame> pending_chunk_;
  int32_t decode_interval_ms_ = 10;
  // When the last decode step ran (ms of the monotonic clock).
  int64_t last_step_ms_ = 0;
  std::unique_ptr<FrequencyLimitedCallback> progress_;
  int64_t last_retry_ms_ = 0;
  // Where the ring's writing stood when the last retry resumed decoding,
  // or where a seek restarted it since.
  int64_t last_retry_position_ = 0;
  bool retry_pending_ = false;
  int64_t timed_seek_start_ms_ = 0;  // 0: no timed seek pending
  int64_t timed_seek_target_ms_ = 0;
  int64_t timed_seek_skipped_ms_ = 0;
  std::unique_ptr<MusicResourceDecoder> decoder_;
  int32_t track_index_ = 0;
  bool decoding_ = false;
  // Steps of an earlier loop see a newer generation and stop.
  uint64_t loop_generation_ = 0;
  std::weak_ptr<AudioBgmDataProviderListener> listener_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_
