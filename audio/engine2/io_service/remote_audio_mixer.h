// RemoteAudioMixer: produces each playout chunk by reading one frame of the
// chunk's duration from every input track and adding them with saturation.
//
//   auto mixer = nuvela::RemoteAudioMixer::Create(weak_observer);
//   mixer->AddTrack(track->GetReader());             // control thread
//   int16_t out[1920];
//   bool ok = mixer->Mix(48000, 2, out, 3840, false);  // 20 ms, playout thread
//   // false: no track gave a frame; the caller plays silence
//
// Reading is synchronous (on the calling playout thread) or, with the
// async-read flag, ahead of time on the "CacheAudioData" thread (type 106,
// real-time priority) into a queue of frame sets whose target length
// follows the jitter of the playout requests: 1 + the number of request
// durations covering 99 % of the intervals between requests (one more while
// the cache thread reads slower than real time), 1 to 15. The first
// asynchronous request, and the first after a format change, gets nothing.
// The key "Nuvela.Audio.common.disable.read.playout.data.async" forces
// synchronous reading. An asynchronous request waits at most 10 ms for the
// mixer's lock. When the requests outpace the cache thread for a 2 s window
// (playout read >= 95 % of the window, cache read < 95 %), the underrun is
// logged and, at most once per 10 s, notified on "nuvela_main" as audio
// event 34 (kAudioMixerUnderrun) carrying its text.
//
// Frames of RemoteAudioJitterBuffer (7) tracks get the track's volume
// (0..150, 100 unity) and are shown to the observer before and after it;
// frames of BgmSourcePlayout (4) tracks once. Empty or muted frames are left
// out. Durations are whole ms; PCM is interleaved signed 16-bit.
//
// Threading: Mix on one playout thread at a time; AddTrack, RemoveTrack and
// the getters on any thread. Observer calls come from the playout thread or
// the cache thread, never both at once for one Mix. The playout thread never
// waits for the cache thread: a synchronous Mix retires it (its loop ends at
// the next check, "nuvela_main" lets its queue go) and reads at once; a Mix
// that finds a start or stop in progress elsewhere leaves the cache thread
// alone until the next request. Its only wait is the mixer lock, at most 10 ms. Removing the
// last track stops the cache thread and waits for it at most 2 s (Settings);
// a thread that does not stop in time is kept and reused. Each wait on the
// mixer's locks is counted on the waiting thread (blocking_wait_counter.h).
#ifndef AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_
#define AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/common/blocking_wait_counter.h"
#include "audio/engine2/audio_track.h"
#include "base/callback.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "nuvela_base/core/frequency_limiter.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

class DispatchQueue;
class VolumeProcessor;

namespace internal {

// A mutex whose acquisition can give up after a while. Built on a plain
// mutex and a condition variable because the platform's timed mutex lock
// is not on every target (and std::timed_mutex uses it). Everything the
// previous holder did before unlock() is visible to the next holder.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // lock() and try_lock_for() count a blocking wait when the mutex is held.
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (locked_)
      CountBlockingWait();
    released_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex_);
    // A free mutex is taken without reading the clock for a deadline.
    if (locked_) {
      CountBlockingWait();
      if (!released_.wait_for(guard, timeout, [this] { return !locked_; }))
        return false;
    }
    locked_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      locked_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool locked_ = false;
};

}  // namespace internal

// What each track gave to a chunk, as Mix summed it (after its track
// volume, in mixing order), for a caller that keeps the chunk's parts.
// Called on the thread that calls Mix, before Mix returns; |samples| lives
// only during the call.
class MixShareSink {
 public:
  virtual void OnShare(const std::weak_ptr<AudioTrackReader>& track,
                       const int16_t* samples,
                       size_t bytes) = 0;

 protected:
  ~MixShareSink() = default;
};

// What the mixer shows of single streams. Called on the playout thread or
// the cache thread; |frame| lives only during the call and may be changed
// in place (the change is mixed).
class RemoteAudioMixerObserver {
 public:
  // A RemoteAudioJitterBuffer frame before its track volume.
  virtual void OnRemoteStreamBeforeVolume(AudioFrame* frame,
                                          const std::string& stream_id) = 0;
  // The same frame after its track volume.
  virtual void OnRemoteStreamAfterVolume(AudioFrame* frame,
                                         const std::string& stream_id) = 0;
  // A BgmSourcePlayout frame.
  virtual void OnSingleBgmPlayout(AudioFrame* frame,
                                  const std::string& stream_id) = 0;
  virtual ~RemoteAudioMixerObserver() = default;
};

// Intervals between playout requests, in buckets one request duration
// wide, decayed to a fifth every 10 s. Not synchronised.
class ReadIntervalHistogram {
 public:
  static constexpr int kBuckets = 16;

  // |width_ms| > 0: the request duration. |clock| (null: the default
  // clock) must outlive the histogram.
  ReadIntervalHistogram(int32_t width_ms, const base::TickClock* clock);

  // Counts the interval since the previous call (nothing on the first) and
  // updates jitter() once the counted intervals cover at least 2 s.
  void Record();
  // Request durations covering 99 % of the intervals, plus one (1..16);
  // 3 until enough intervals are counted.
  int32_t jitter() const { return jitter_; }
  int32_t width_ms() const { return width_ms_; }

 private:
  std::array<int32_t, kBuckets> buckets_{};
  const int32_t width_ms_;
  base::TimeTicks last_read_;
  base::TimeTicks last_decay_;
  int32_t jitter_ = 3;
  const base::TickClock* const clock_;
};

class RemoteAudioMixer : public std::enable_shared_from_this<RemoteAudioMixer> {
 public:
  struct Settings {
    // Histogram, underrun windows and the notification limiter; null is the
    // default clock. Must outlive the mixer.
    const base::TickClock* clock = nullptr;
    // How long removing the last track waits for the cache thread to stop.
    base::TimeDelta stop_timeout = base::TimeDelta::FromSeconds(2);
  };

  static constexpr int32_t kDefaultMaxCacheSets = 3;
  static constexpr int32_t kMaxCacheSets = 15;
  static constexpr int64_t kAsyncLockTimeoutMs = 10;
  static constexpr int64_t kUnderrunWindowMs = 2000;
  static constexpr int32_t kUnderrunNotifyIntervalMs = 10000;

  static std::shared_ptr<RemoteAudioMixer> Create(
      std::weak_ptr<RemoteAudioMixerObserver> observer,
      const Settings& settings);
  static std::shared_ptr<RemoteAudioMixer> Create(
      std::weak_ptr<RemoteAudioMixerObserver> observer) {
    return Create(std::move(observer), Settings());
  }

  RemoteAudioMixer(std::weak_ptr<RemoteAudioMixerObserver> observer,
                   const Settings& settings);
  RemoteAudioMixer(const RemoteAudioMixer&) = delete;
  RemoteAudioMixer& operator=(const RemoteAudioMixer&) = delete;
  // Lets the cache thread go without waiting for it.
  ~RemoteAudioMixer();

  // Ignores a track already held and null.
  void AddTrack(std::shared_ptr<AudioTrackReader> track);
  // Removes every occurrence; the last track's removal stops the cache
  // thread.
  void RemoveTrack(const std::shared_ptr<AudioTrackReader>& track);
  int32_t GetTrackCount();
  int32_t GetTrackCountOfType(int32_t type);
  // Average over the last 100 mixes of the mix time plus the largest track
  // cache (ms): what a frame costs from producer to device.
  int32_t GetAverageReadCostMs() const;

  // Fills |bytes| of |destination| with the mix of |sample_rate| Hz,
  // |channels|; false (destination untouched) when no frame came, or for a
  // null destination or a format or size that holds no sample. A trailing
  // odd byte is zeroed. |shares|, when given, hears each frame summed.
  bool Mix(int32_t sample_rate,
           int32_t channels,
           int16_t* destination,
           size_t bytes,
           bool async_read,
           MixShareSink* shares = nullptr);

  // Introspection for tests.
  bool async_enabled() const { return async_enabled_.load(); }
  int32_t max_cache_sets();
  int32_t jitter();
  size_t cache_queue_size();
  int32_t underrun_seconds();
  // Whether a cache thread is held (it may outlive a timed-out stop).
  bool HasCacheThreadForTesting();

 private:
  // A frame with the track it came from.
  struct TrackFrame {
    std::shared_ptr<AudioFrame> frame;
    std::weak_ptr<AudioTrackReader> track;
  };
  using FrameSet = std::vector<TrackFrame>;
  struct Request {
    size_t bytes = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
  };

  static int32_t RequestMs(const Request& request);

  // Fills |set| (cleared first) from the playout thread.
  void ReadSync(const Request& request, int32_t* largest_cache_ms);
  void ReadAsync(const Request& request, int32_t* largest_cache_ms);
  // One frame per track of |tracks| into |set|; returns the read time.
  base::TimeDelta ReadTracks(
      const std::vector<std::shared_ptr<AudioTrackReader>>& tracks,
      const Request& request,
      FrameSet* set);
  void OnTrackFrame(AudioFrame* frame, AudioTrackReader* track);
  void PrintReadFrameTimeCost(base::TimeDelta read_time,
                              int32_t request_ms,
                              size_t track_count);

  // Under the mixer lock.
  void UpdateJitter(int32_t request_ms);
  void CheckUnderrun();

  // The playout thread: starts the cache thread when needed and posts one
  // loop; gives up, without waiting, while the task mutex is held.
  void KickCacheTask();
  // Under the task mutex.
  void StartPlayerAsyncTaskLocked();
  // A control thread (the last track removed): waits for the cache thread
  // at most the stop timeout.
  void StopPlayerAsyncTask();
  // The playout thread (a synchronous Mix): retires the cache thread without
  // waiting for it. True when it stopped the task.
  bool StopPlayerAsyncTaskWithoutWaiting();
  // Under the task mutex: gives up the current cache thread (returned, to be
  // let go by the caller) so that its loop ends and a new start makes a new
  // one.
  std::shared_ptr<DispatchQueue> RetireCacheThreadLocked();
  // On the cache thread, after any loop in progress. The event is shared
  // so that a stop whose waiter gave up, or whose mixer is gone, signals
  // nothing freed.
  static void StopCacheData(std::shared_ptr<base::WaitableEvent> stopped);
  static void RunCacheLoop(std::weak_ptr<RemoteAudioMixer> weak,
                           uint64_t generation);
  // Reads ahead while reading is asynchronous and |generation| is the
  // current cache thread's.
  void CacheLoop(uint64_t generation);

  base::TimeTicks Now() const;

  internal::TimedMutex mutex_;
  std::vector<std::shared_ptr<AudioTrackReader>> tracks_;
  std::set<std::string> first_frame_ids_;
  AudioFrame mix_frame_;
  std::deque<FrameSet> cache_queue_;
  std::map<std::string, std::unique_ptr<VolumeProcessor>> volumes_;
  std::atomic<bool> async_enabled_{false};
  std::atomic<int32_t> io_read_ms_{0};
  Request last_request_;
  int32_t max_cache_sets_ = kDefaultMaxCacheSets;
  int32_t jitter_ = 0;
  // Guards the cache thread's queue, its loop closure and the writes of
  // async_enabled_; the playout thread only tries it.
  CountingMutex task_mutex_;
  std::shared_ptr<DispatchQueue> cache_queue_thread_;
  base::RepeatingClosure cache_loop_;
  // Which cache thread is current: a loop of a retired thread ends at its
  // next check and queues nothing more.
  std::atomic<uint64_t> cache_generation_{0};
  // Held by a running cache loop, so that the loop of a retired thread and
  // that of its successor never overlap. Taken only on cache threads.
  std::mutex cache_loop_mutex_;
  // Set while a cache loop is posted or running, so that requests post one
  // loop rather than one each.
  std::atomic<bool> cache_task_pending_{false};
  std::unique_ptr<ReadIntervalHistogram> histogram_;
  const std::weak_ptr<RemoteAudioMixerObserver> observer_;
  // Read cost, on the playout thread; the average is read anywhere.
  std::atomic<int64_t> read_cost_average_us_{0};
  int32_t read_cost_count_ = 0;
  int64_t read_cost_sum_us_ = 0;
  // The underrun window's counters, in ms of audio: io_read_success_ms
  // served from the queue, async_read_timeout_ms read by the cache thread
  // slower than real time, async_read_ms read by the cache thread; with
  // io_read_ms, requested by the playout thread.
  int32_t io_read_success_ms_ = 0;
  int32_t async_read_timeout_ms_ = 0;
  int32_t async_read_ms_ = 0;
  int32_t underrun_seconds_ = 0;
  base::TimeTicks last_underrun_check_;
  FrequencyLimiter underrun_limiter_;
  const base::TickClock* const clock_;
  const base::TimeDelta stop_timeout_;
  // Playout-thread scratch, reused from call to call.
  std::vector<std::shared_ptr<AudioTrackReader>> sync_tracks_;
  FrameSet set_;
  // Cache-thread scratch, under cache_loop_mutex_.
  std::vector<std::shared_ptr<AudioTrackReader>> cache_tracks_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_REMOTE_AUDIO_MIXER_H_
