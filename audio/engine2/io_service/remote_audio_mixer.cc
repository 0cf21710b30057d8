/*
 * Mixes 16-bit audio from a list of track readers into one playout buffer. Mix either reads the
 * tracks during the request or takes a set of frames that a cache thread read ahead; both ways go
 * through ReadTracks, where frames pass the observer and the volume step. How many sets are read
 * ahead follows the measured jitter between requests. mutex_ covers the tracks, the cached sets
 * and most counters, while task_mutex_ covers starting and stopping the cache thread, and the wait
 * for that thread happens without mutex_ held. A generation number tells a loop on a retired
 * thread from its successor.
 */
#include "audio/engine2/io_service/remote_audio_mixer.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/common/audio_notifications.h"
#include "audio/common/audio_util.h"
#include "audio/common/value_range_log_filter.h"
#include "audio/engine2/io_service/volume_processor.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/time/default_tick_clock.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/log_stream.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

namespace {

// Old intervals fade instead of being dropped: once this much time has passed, the next Record
// multiplies the buckets by kDecayFactor, so recent timing outweighs earlier timing.
constexpr int64_t kDecayIntervalMs = 10000;
constexpr double kDecayFactor = 0.2;
// The recorded intervals must add up to at least this much nominal audio before a jitter value is
// derived. With 10 ms buckets that takes 200 intervals.
constexpr int64_t kJitterCoverageMs = 2000;
constexpr double kJitterQuantile = 0.99;
constexpr double kUnderrunShare = 0.95;
constexpr int32_t kReadCostWindow = 100;

const base::TickClock* ClockOrDefault(const base::TickClock* clock) {
  return clock ? clock : base::DefaultTickClock::GetInstance();
}

}  // namespace

// The width is raised to at least 1 because Record divides by it, and a very short request can
// round down to 0 ms.
ReadIntervalHistogram::ReadIntervalHistogram(int32_t width_ms,
                                             const base::TickClock* clock)
    : width_ms_(std::max(width_ms, 1)), clock_(ClockOrDefault(clock)) {}

// Sorts the time since the previous read into a bucket of width_ms_ and derives jitter_ as the
// one-based bucket that covers 99% of the intervals. jitter_ therefore counts requests, not
// milliseconds.
void ReadIntervalHistogram::Record() {
  const base::TimeTicks now = clock_->NowTicks();
  if (last_decay_.is_null()) {
    last_decay_ = now;
  } else if ((now - last_decay_).InMilliseconds() >= kDecayIntervalMs) {
    // The cast truncates, so a bucket with fewer than 5 entries falls to 0 and rare old outliers
    // vanish. A long pause still causes a single decay, since the check runs only when a read is
    // recorded.
    for (int32_t& bucket : buckets_)
      bucket = static_cast<int32_t>(bucket * kDecayFactor);
    last_decay_ = now;
  }
  // The first read has no predecessor, so it only sets the starting point.
  if (last_read_.is_null()) {
    last_read_ = now;
    return;
  }
  const int64_t interval_ms = (now - last_read_).InMilliseconds();
  last_read_ = now;
  // With 10 ms buckets, an interval of 9 ms goes to bucket 0 and one of 25 ms to bucket 2.
  // Anything beyond the range lands in the last bucket.
  const int64_t index =
      std::min<int64_t>(std::max<int64_t>(interval_ms / width_ms_, 0),
                        kBuckets - 1);
  ++buckets_[index];

  int64_t total = 0;
  for (int32_t bucket : buckets_)
    total += bucket;
  // With too little data, also just after a decay, the earlier jitter_ stays in force.
  if (total * width_ms_ < kJitterCoverageMs)
    return;
  // Example: 240 intervals in bucket 0 and 10 in bucket 1 give a total of 250 and a threshold of
  // 247. Bucket 0 alone reaches 240, so the search stops at bucket 1 and jitter_ becomes 2.
  const int64_t threshold = static_cast<int64_t>(total * kJitterQuantile);
  int64_t running = 0;
  int i = 0;
  for (; i < kBuckets; ++i) {
    running += buckets_[i];
    if (running >= threshold)
      break;
  }
  jitter_ = std::min(i, kBuckets - 1) + 1;
}

// Ownership by shared_ptr is required: the cache loop is bound to weak_from_this(), and without a
// shared owner that pointer could not be locked and the loop would do nothing.
std::shared_ptr<RemoteAudioMixer> RemoteAudioMixer::Create(
    std::weak_ptr<RemoteAudioMixerObserver> observer,
    const Settings& settings) {
  return std::make_shared<RemoteAudioMixer>(std::move(observer), settings);
}

RemoteAudioMixer::RemoteAudioMixer(
    std::weak_ptr<RemoteAudioMixerObserver> observer,
    const Settings& settings)
    : observer_(std::move(observer)),
      underrun_limiter_(kUnderrunNotifyIntervalMs, settings.clock),
      clock_(ClockOrDefault(settings.clock)),
      stop_timeout_(settings.stop_timeout) {}

RemoteAudioMixer::~RemoteAudioMixer() {
  // The last reference may be dropped by the cache loop itself, so this
  // must not wait for the cache thread: its queue ends without waiting.
  async_enabled_.store(false);
}

base::TimeTicks RemoteAudioMixer::Now() const {
  return clock_->NowTicks();
}

// Null and already listed readers are ignored. Adding a track marks its id so that OnTrackFrame
// logs its first frame, and gives the id a volume processor unless it has one.
void RemoteAudioMixer::AddTrack(std::shared_ptr<AudioTrackReader> track) {
  if (!track)
    return;
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  if (std::find(tracks_.begin(), tracks_.end(), track) != tracks_.end())
    return;
  // The id is taken first because the next statement moves the pointer away.
  const std::string id = track->GetId();
  tracks_.push_back(std::move(track));
  first_frame_ids_.insert(id);
  if (volumes_.find(id) == volumes_.end())
    volumes_[id] = CreateVolumeProcessor();
}

// Takes the track out of the list and, when none are left, stops the cache thread. That stop can
// block for up to stop_timeout_.
void RemoteAudioMixer::RemoveTrack(
    const std::shared_ptr<AudioTrackReader>& track) {
  if (!track)
    return;
  bool empty;
  {
    std::lock_guard<internal::TimedMutex> lock(mutex_);
    tracks_.erase(std::remove(tracks_.begin(), tracks_.end(), track),
                  tracks_.end());
    if (tracks_.empty())
      first_frame_ids_.clear();
    volumes_.erase(track->GetId());
    empty = tracks_.empty();
  }
  // Must stay outside the locked block: the stop waits for the cache loop, which itself needs
  // mutex_ to finish its round, and then locks mutex_ to clear the cache.
  if (empty)
    StopPlayerAsyncTask();
}

int32_t RemoteAudioMixer::GetTrackCount() {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return static_cast<int32_t>(tracks_.size());
}

int32_t RemoteAudioMixer::GetTrackCountOfType(int32_t type) {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return static_cast<int32_t>(
      std::count_if(tracks_.begin(), tracks_.end(),
                    [type](const std::shared_ptr<AudioTrackReader>& t) {
                      return t->GetType() == type;
                    }));
}

// Reads the atomic average without a lock. Mix refreshes it once per kReadCostWindow successful
// mixes, so it lags behind, and 43250 us is reported as 43.
int32_t RemoteAudioMixer::GetAverageReadCostMs() const {
  return static_cast<int32_t>(read_cost_average_us_.load() / 1000);
}

int32_t RemoteAudioMixer::max_cache_sets() {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return max_cache_sets_;
}

int32_t RemoteAudioMixer::jitter() {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return jitter_;
}

size_t RemoteAudioMixer::cache_queue_size() {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return cache_queue_.size();
}

int32_t RemoteAudioMixer::underrun_seconds() {
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  return underrun_seconds_;
}

bool RemoteAudioMixer::HasCacheThreadForTesting() {
  std::lock_guard<CountingMutex> lock(task_mutex_);
  return cache_queue_thread_ != nullptr;
}

// Converts a 16-bit request to whole milliseconds, rounding down. 1920 bytes in 2 channels are 480
// samples per channel, which at 48000 Hz is 10 ms; 512 samples at that rate also give 10. The
// first check avoids a division by zero for an unset request.
int32_t RemoteAudioMixer::RequestMs(const Request& request) {
  if (request.sample_rate <= 0 || request.channels <= 0)
    return 0;
  const int64_t samples =
      static_cast<int64_t>(request.bytes / request.channels) / 2;
  return static_cast<int32_t>(static_cast<double>(samples) * 1000 /
                              request.sample_rate);
}

// Returns false, with the destination untouched, on bad arguments or when no track supplied a
// frame. It uses set_, mix_frame_ and the cost sums without a lock, so calls must not overlap.
bool RemoteAudioMixer::Mix(int32_t sample_rate,
                           int32_t channels,
                           int16_t* destination,
                           size_t bytes,
                           bool async_read,
                           MixShareSink* shares) {
  if (!destination || sample_rate <= 0 || channels <= 0 ||
      bytes < static_cast<size_t>(channels) * 2) {
    return false;
  }
  const base::TimeTicks start = Now();
  int32_t largest_cache_ms = 0;
  const Request request{bytes, sample_rate, channels};
  // Evaluated for each request, so playout can change between the two ways at run time; ReadSync
  // and ReadAsync do the stopping and starting that this takes.
  const bool async =
      async_read &&
      !GetConfigBool(
          AudioConfigKeys::GetInstance().disable_read_playout_data_async,
          false);
  set_.clear();
  if (async)
    ReadAsync(request, &largest_cache_ms);
  else
    ReadSync(request, &largest_cache_ms);
  if (set_.empty())
    return false;

  if (mix_frame_.sample_rate() != sample_rate ||
      mix_frame_.channels() != channels || mix_frame_.size() != bytes) {
    mix_frame_.set_sample_rate(sample_rate);
    mix_frame_.set_channels(channels);
    mix_frame_.SetSize(bytes);
  }
  int16_t* mix = mix_frame_.MutableData();
  // The tracks are added onto this buffer, so the previous mix has to be wiped first. The zeros
  // also serve as silence where a track frame is shorter than the request.
  memset(mix, 0, bytes);
  // Clearing the lowest bit keeps whole 16-bit samples: 1921 bytes are mixed as 1920.
  const size_t sample_bytes = bytes & ~size_t{1};
  for (const TrackFrame& part : set_) {
    // A longer frame is cut to the request, and a shorter one contributes only to the beginning.
    const size_t part_bytes =
        std::min<size_t>(part.frame->size() & ~uint64_t{1}, sample_bytes);
    MixAddSaturate(part.frame->data(), part_bytes, mix);
    if (shares)
      shares->OnShare(part.track, part.frame->data(), part_bytes);
  }
  memcpy(destination, mix, bytes);
  // Frames go back to their producers' pools from here, not on the next
  // request.
  set_.clear();

  // The cost is the time spent here plus the audio still buffered ahead, so it approximates added
  // delay: 3 ms of work with 40 ms cached counts as 43000 us.
  const int64_t cost_us = std::min<int64_t>(
      (Now() - start).InMicroseconds() + int64_t{largest_cache_ms} * 1000,
      std::numeric_limits<int64_t>::max() / 2);
  read_cost_sum_us_ += cost_us;
  if (++read_cost_count_ >= kReadCostWindow) {
    read_cost_average_us_.store(read_cost_sum_us_ / kReadCostWindow);
    read_cost_count_ = 0;
    read_cost_sum_us_ = 0;
  }
  return true;
}

// Reads the tracks on the calling thread. If mutex_ is not obtained in time, set_ stays empty and
// Mix returns false instead of holding up playout.
void RemoteAudioMixer::ReadSync(const Request& request,
                                int32_t* largest_cache_ms) {
  const bool stopped = StopPlayerAsyncTaskWithoutWaiting();
  {
    std::unique_lock<internal::TimedMutex> lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kAsyncLockTimeoutMs)))
      return;
    // True only for the call that switched the cache off. Sets read ahead by then are dropped so
    // that they are not played later.
    if (stopped) {
      cache_queue_.clear();
      underrun_seconds_ = 0;
    }
    // Working on a copy lets the reads run without mutex_, which OnTrackFrame locks for itself.
    sync_tracks_.assign(tracks_.begin(), tracks_.end());
  }
  for (const std::shared_ptr<AudioTrackReader>& track : sync_tracks_)
    *largest_cache_ms =
        std::max(*largest_cache_ms, track->GetCachedDurationMs());
  const int32_t request_ms = RequestMs(request);
  const base::TimeDelta read_time = ReadTracks(sync_tracks_, request, &set_);
  PrintReadFrameTimeCost(read_time, request_ms, sync_tracks_.size());
  // Drops the track references here so that a removed track ends with its
  // owner, not at the next request.
  sync_tracks_.clear();
}

// Shared by the playout thread and the cache loop. The returned time covers only the ReadFrame
// calls, not observer or volume work, so it shows how slow the tracks themselves are.
base::TimeDelta RemoteAudioMixer::ReadTracks(
    const std::vector<std::shared_ptr<AudioTrackReader>>& tracks,
    const Request& request,
    FrameSet* set) {
  const int32_t request_ms = RequestMs(request);
  const AudioStreamFormat format{request.sample_rate, request.channels};
  base::TimeDelta read_time;
  for (const std::shared_ptr<AudioTrackReader>& track : tracks) {
    const base::TimeTicks before = Now();
    std::shared_ptr<AudioFrame> frame = track->ReadFrame(format, request_ms);
    read_time += Now() - before;
    if (!frame || !frame->data() || frame->muted() || frame->size() == 0)
      continue;
    // Runs before the frame is moved into the set, so the set holds samples with the volume
    // already applied.
    OnTrackFrame(frame.get(), track.get());
    set->push_back({std::move(frame), track});
  }
  return read_time;
}

// Background playout frames get one callback and no volume step. Jitter buffer frames are reported
// before and after the volume is applied in place, and other types get no callback. The observer
// is called without mutex_ held.
void RemoteAudioMixer::OnTrackFrame(AudioFrame* frame,
                                    AudioTrackReader* track) {
  std::shared_ptr<RemoteAudioMixerObserver> observer = observer_.lock();
  if (!observer)
    return;
  const int32_t type = track->GetType();
  if (type == kBgmSourcePlayout) {
    observer->OnSingleBgmPlayout(frame, track->GetId());
    return;
  }
  if (type != kRemoteAudioJitterBuffer)
    return;
  const std::string id = track->GetId();
  observer->OnRemoteStreamBeforeVolume(frame, id);
  const int32_t volume = track->GetVolume();
  {
    std::lock_guard<internal::TimedMutex> lock(mutex_);
    auto first = first_frame_ids_.find(id);
    if (first != first_frame_ids_.end()) {
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sRead first frame from track: [%s], timestamp: %u, "
                     "track type: %s, current cache size ms: %d",
                     "", id.c_str(), frame->timestamp(),
                     AudioTrackTypeToString(type).c_str(),
                     track->GetCachedDurationMs());
      first_frame_ids_.erase(first);
    }
    auto processor = volumes_.find(id);
    // The processor may be missing because the track was removed while its frame was being read;
    // the frame then passes unchanged. At unity volume the processing is skipped.
    if (processor != volumes_.end() && volume != kUnityVolume) {
      processor->second->SetVolume(volume);
      processor->second->ProcessFrame(frame);
    }
  }
  observer->OnRemoteStreamAfterVolume(frame, id);
}

// Logs only reads that took at least as long as the audio they were meant to supply: for a 10 ms
// request, 9 ms stays silent and 10 ms is logged.
void RemoteAudioMixer::PrintReadFrameTimeCost(base::TimeDelta read_time,
                                              int32_t request_ms,
                                              size_t track_count) {
  const int64_t cost_ms = read_time.InMilliseconds();
  if (cost_ms < request_ms || !base::ShouldCreateLogMessage(0))
    return;
  LogStream line(__FILE__, __LINE__, "PrintReadFrameTimeCost", 0);
  line.AppendTag({"audio_log", true}).AppendTag({"audio-io", true});
  line << "Read frame from sync-buffer cost: " << cost_ms << " request ms "
       << request_ms << ", input track num: " << track_count
       << " async task enabled:" << async_enabled_.load();
  line.AddArgument(
      MakeValueRangeDescription(static_cast<int32_t>(cost_ms), {5, 10, 20}));
}

void RemoteAudioMixer::ReadAsync(const Request& request,
                                 int32_t* largest_cache_ms) {
  const int32_t request_ms = RequestMs(request);
  // Counted before the lock attempt, so a request that times out on mutex_ still counts as demand
  // in CheckUnderrun.
  io_read_ms_.fetch_add(request_ms);
  std::unique_lock<internal::TimedMutex> lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(kAsyncLockTimeoutMs)))
    return;
  if (request.bytes == last_request_.bytes &&
      request.sample_rate == last_request_.sample_rate &&
      request.channels == last_request_.channels) {
    // Cached sets fit only the format they were read for, so jitter, cache depth and underrun are
    // evaluated only while the request stays the same.
    UpdateJitter(request_ms);
    for (const std::shared_ptr<AudioTrackReader>& track : tracks_)
      *largest_cache_ms =
          std::max(*largest_cache_ms, track->GetCachedDurationMs());
    *largest_cache_ms +=
        request_ms * static_cast<int32_t>(cache_queue_.size());
    CheckUnderrun();
    if (!cache_queue_.empty()) {
      io_read_success_ms_ += request_ms;
      // set_ was cleared by Mix, so the swap takes the frames without copying and leaves an empty
      // set to pop.
      set_.swap(cache_queue_.front());
      cache_queue_.pop_front();
    }
  } else {
    // A new format restarts the cache: old sets and timing no longer apply. This request gets no
    // audio, and the loop started below reads for the new format.
    last_request_ = request;
    histogram_.reset();
    cache_queue_.clear();
  }
  lock.unlock();
  // Outside the mixer lock: a stop in progress holds the task mutex while
  // the cache loop may wait for the mixer lock.
  KickCacheTask();
}

// Derives the cache depth from the request jitter. The caller holds mutex_.
void RemoteAudioMixer::UpdateJitter(int32_t request_ms) {
  if (!histogram_)
    histogram_ = std::make_unique<ReadIntervalHistogram>(request_ms, clock_);
  histogram_->Record();
  if (histogram_->jitter() != jitter_) {
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sJitter change from %d to %d", "", jitter_,
                   histogram_->jitter());
    jitter_ = histogram_->jitter();
  }
  // A slow read in the current underrun window adds one spare set: jitter 3 becomes 4. The extra
  // goes away once CheckUnderrun resets the timeout counter. The result is then held between 1 and
  // kMaxCacheSets.
  int32_t n = async_read_timeout_ms_ > 0 ? jitter_ + 1 : jitter_;
  n = std::min(n, kMaxCacheSets);
  if (n < 2)
    n = 1;
  if (n != max_cache_sets_) {
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sUpdate cache queue max size from %d to %d", "",
                   max_cache_sets_, n);
    max_cache_sets_ = n;
  }
}

// Compares, once per window, what playout asked for with what the cache loop read. Both threads
// call it with mutex_ held, and whichever first finds the window over closes it.
void RemoteAudioMixer::CheckUnderrun() {
  const base::TimeTicks now = Now();
  if (last_underrun_check_.is_null()) {
    last_underrun_check_ = now;
    return;
  }
  const int64_t elapsed_ms = (now - last_underrun_check_).InMilliseconds();
  if (elapsed_ms < kUnderrunWindowMs)
    return;
  const int64_t limit = static_cast<int64_t>(elapsed_ms * kUnderrunShare);
  const int32_t io_read_ms = io_read_ms_.load();
  // For 4000 ms elapsed the limit is 3800. Playout asking for 4000 while the cache read 3600 is an
  // underrun; if playout asked for only 3500, the shortfall is not blamed on the cache.
  if (io_read_ms >= limit && async_read_ms_ < limit) {
    underrun_seconds_ += 2;
    std::string text = "Player async read underrun, interval: " +
                       std::to_string(elapsed_ms) +
                       " underrun duration seconds: " +
                       std::to_string(underrun_seconds_) +
                       " io_thread_read_data_size_in_ms:" +
                       std::to_string(io_read_ms) +
                       " io_thread_read_success_size_in_ms:" +
                       std::to_string(io_read_success_ms_) +
                       " async_thread_read_timeout_size_in_ms:" +
                       std::to_string(async_read_timeout_ms_) +
                       " async_thread_read_data_size_in_ms:" +
                       std::to_string(async_read_ms_);
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "",
                   text.c_str());
    // The log line is written for each underrun window, but the notification is rate limited.
    if (underrun_limiter_.Allow()) {
      PostToMain(FROM_HERE, base::BindOnce(
                                [](const std::string& text) {
                                  PostAudioNotification(kAudioMixerUnderrun, text);
                                },
                                std::move(text)));
    }
  } else {
    underrun_seconds_ = 0;
  }
  // All counters restart together, so that the next comparison covers a single window.
  io_read_success_ms_ = 0;
  async_read_timeout_ms_ = 0;
  async_read_ms_ = 0;
  io_read_ms_.store(0);
  last_underrun_check_ = now;
}

// Makes sure that a cache thread exists and that one loop is queued or running on it.
void RemoteAudioMixer::KickCacheTask() {
  std::shared_ptr<DispatchQueue> queue;
  base::RepeatingClosure loop;
  {
    // A stop elsewhere may hold the task mutex for seconds while it waits
    // for the cache thread: this request leaves the start to a later one.
    std::unique_lock<CountingMutex> lock(task_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
      return;
    StartPlayerAsyncTaskLocked();
    queue = cache_queue_thread_;
    // Bound once per cache thread: posting a copy allocates no closure on
    // the playout thread.
    loop = cache_loop_;
  }
  // The exchange lets only one caller post until the flag is cleared. A missing queue is tested
  // first, so the flag is not set without a loop to clear it.
  if (!queue || cache_task_pending_.exchange(true))
    return;
  queue->PostTask(FROM_HERE, std::move(loop));
}

// The caller holds task_mutex_. The flag is raised before a loop is posted, because CacheLoop
// leaves at once when it is off.
void RemoteAudioMixer::StartPlayerAsyncTaskLocked() {
  if (async_enabled_.load())
    return;
  async_enabled_.store(true);
  // The thread survives when a blocking stop timed out. Its generation and bound loop are still
  // valid, so raising the flag is enough to resume.
  if (cache_queue_thread_) {
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sPrevious task is living, reuse it", "");
    return;
  }
  base::Thread::Options options;
  options.priority = base::ThreadPriority::REALTIME_AUDIO;
  cache_queue_thread_ = ThreadManager::GetInstance()->CreateDedicatedQueue(
      kAudioPlayerThreadType, "CacheAudioData", std::move(options));
  const uint64_t generation = cache_generation_.fetch_add(1) + 1;
  // The weak pointer keeps a queued loop from prolonging the mixer's life, and the generation ties
  // the loop to this thread.
  cache_loop_ = base::BindRepeating(
      &RemoteAudioMixer::RunCacheLoop,
      std::weak_ptr<RemoteAudioMixer>(weak_from_this()), generation);
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                 "%sStart player async task", "");
}

// Blocking stop: lowers the flag, then waits for a task queued on the cache thread. It must not be
// called from that thread, where the task could not run until the loop returns and the wait would
// last the full timeout.
void RemoteAudioMixer::StopPlayerAsyncTask() {
  {
    std::lock_guard<CountingMutex> lock(task_mutex_);
    if (!async_enabled_.load())
      return;
    async_enabled_.store(false);
    if (!cache_queue_thread_)
      return;
    // The event is shared with the stop task: a wait that times out leaves
    // the task queued, and it may run after this mixer is gone.
    auto stopped = std::make_shared<base::WaitableEvent>(
        base::WaitableEvent::ResetPolicy::MANUAL,
        base::WaitableEvent::InitialState::NOT_SIGNALED);
    cache_queue_thread_->PostTask(
        FROM_HERE, base::BindOnce(&RemoteAudioMixer::StopCacheData, stopped));
    CountBlockingWait();
    if (stopped->TimedWait(stop_timeout_)) {
      // After a timeout this is skipped, so the thread stays in cache_queue_thread_ for a later
      // start to reuse.
      RetireCacheThreadLocked().reset();
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sStop player async task", "");
    } else {
      LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                     "%sWait stop cache task timeout", "");
    }
  }
  std::lock_guard<internal::TimedMutex> lock(mutex_);
  cache_queue_.clear();
  underrun_seconds_ = 0;
}

// Stop for the playout thread, which must not block. Returns true only when this call turned
// asynchronous reading off, which tells ReadSync to clear the cache.
bool RemoteAudioMixer::StopPlayerAsyncTaskWithoutWaiting() {
  // Checked without the mutex to keep steady synchronous playout cheap, and again under it because
  // another thread may have stopped the cache in between.
  if (!async_enabled_.load())
    return false;
  std::shared_ptr<DispatchQueue> retired;
  {
    // Held elsewhere: a stop is under way there (or a test is looking).
    std::unique_lock<CountingMutex> lock(task_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !async_enabled_.load())
      return false;
    async_enabled_.store(false);
    retired = RetireCacheThreadLocked();
  }
  if (retired) {
    // Letting the queue go starts a thread that stops the cache thread once
    // its loop in progress ends: work for "nuvela_main", not for the playout
    // thread.
    PostTaskToMain(FROM_HERE,
                   base::BindOnce([](std::shared_ptr<DispatchQueue>) {},
                                  std::move(retired)));
    LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                   "%sStop player async task", "");
  }
  return true;
}

// The caller holds task_mutex_ and decides where the returned queue is released. The move leaves
// cache_queue_thread_ null, so the next start creates a new thread.
std::shared_ptr<DispatchQueue> RemoteAudioMixer::RetireCacheThreadLocked() {
  cache_loop_.Reset();
  // A loop still running on the retired thread ends at its next check, even
  // when reading is asynchronous again by then on a new thread.
  cache_generation_.fetch_add(1);
  // A loop posted to the retired queue may be dropped unrun when its thread
  // stops: the next request posts one to the new thread.
  cache_task_pending_.store(false);
  return std::move(cache_queue_thread_);
}

void RemoteAudioMixer::StopCacheData(
    std::shared_ptr<base::WaitableEvent> stopped) {
  LogPrintTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sStop cache data",
                 "");
  stopped->Signal();
}

// The locked pointer keeps the mixer alive for the whole loop. If the mixer is already gone,
// nothing runs.
void RemoteAudioMixer::RunCacheLoop(std::weak_ptr<RemoteAudioMixer> weak,
                                    uint64_t generation) {
  if (std::shared_ptr<RemoteAudioMixer> mixer = weak.lock())
    mixer->CacheLoop(generation);
}

// Reads sets ahead until the cache is deep enough, the reading is stopped or the thread is
// retired, then returns; a later request posts it again.
void RemoteAudioMixer::CacheLoop(uint64_t generation) {
  // A retired loop may still be inside a read when its successor starts on another thread. This
  // lock makes them take turns, as both use cache_tracks_.
  std::lock_guard<std::mutex> loop_lock(cache_loop_mutex_);
  std::vector<std::shared_ptr<AudioTrackReader>>& tracks = cache_tracks_;
  while (async_enabled_.load() && cache_generation_.load() == generation) {
    Request request;
    {
      std::lock_guard<internal::TimedMutex> lock(mutex_);
      if (last_request_.sample_rate == 0 || last_request_.channels == 0 ||
          last_request_.bytes == 0 ||
          static_cast<int32_t>(cache_queue_.size()) > max_cache_sets_) {
        break;
      }
      // Tracks and request are copied together under the lock, and the slow reads then run without
      // it, so playout can take sets meanwhile.
      tracks.assign(tracks_.begin(), tracks_.end());
      request = last_request_;
    }
    const int32_t request_ms = RequestMs(request);
    FrameSet set;
    set.reserve(tracks.size());
    const base::TimeDelta read_time = ReadTracks(tracks, request, &set);
    PrintReadFrameTimeCost(read_time, request_ms, tracks.size());
    // Dropping the references now lets a removed track end with its owner instead of lingering
    // until the next round.
    tracks.clear();

    std::lock_guard<internal::TimedMutex> lock(mutex_);
    if (cache_generation_.load() != generation)
      break;  // retired meanwhile: the set would outlive the stop
    if (request.bytes != last_request_.bytes ||
        request.sample_rate != last_request_.sample_rate ||
        request.channels != last_request_.channels) {
      // The format changed during the read, so these frames no longer fit. The empty set is still
      // queued, and a Mix that receives it returns false.
      set.clear();
    }
    cache_queue_.push_back(std::move(set));
    async_read_ms_ += request_ms;
    // A read slower than real time is what makes UpdateJitter ask for one more set.
    if (read_time.InMilliseconds() >= request_ms)
      async_read_timeout_ms_ += request_ms;
    CheckUnderrun();
  }
  // A request arriving after the decision above posts a new loop. A
  // retired loop leaves the flag to its successor's thread.
  if (cache_generation_.load() == generation)
    cache_task_pending_.store(false);
}

}  // namespace nuvela
