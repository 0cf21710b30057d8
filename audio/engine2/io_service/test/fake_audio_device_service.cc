/*
 * Simulates a capture and a playout device, each with its own thread that starts, stops, and calls
 * sinks, sources and listeners on a scripted timetable. Starts, stops and injections are queued
 * per direction under one mutex; the thread takes them first, then scripted events and audio
 * callbacks in device-clock order. The clock is either real monotonic time or a manual one that
 * moves in AdvanceUs, where the two threads take turns so that a run is repeatable. Targets are
 * collected under the lock and called with it released, so callbacks may call back into the
 * service. The handles given to callers hold the service weakly and do nothing once it is gone.
 */
#include "audio/engine2/io_service/test/fake_audio_device_service.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "audio/common/audio_notifications.h"
#include "common_audio/wav_file.h"

namespace nuvela {

namespace {

// Device time 0 is reported as timestamp 1000, so a given timestamp near the start is distinct
// from the 0 passed when timestamps are off.
constexpr uint32_t kTimestampOriginMs = 1000;
// Pacing of callbacks whose scripted rate is not positive.
constexpr int32_t kFallbackRate = 48000;

// Run turns device times back into steady_clock time points by adding origin_ns_, so this must
// keep reading the same clock.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Holds no state between calls: the phase comes from position alone, so successive buffers join
// without a jump. At 1000 Hz a step is 2π/48, and the frame at position 12 is the peak, equal to
// amplitude. The amplitude has to stay within the int16_t range for the cast to keep the value.
FakeCaptureGenerator SineGenerator(double frequency, double amplitude) {
  return [frequency, amplitude](int16_t* samples, int32_t frames,
                                int32_t channels, int64_t position) {
    // The generator does not know the rate; 48 kHz phase steps keep a pure
    // tone whatever the device runs at.
    const double step = 2 * M_PI * frequency / 48000.0;
    for (int32_t i = 0; i < frames; ++i) {
      const int16_t v = static_cast<int16_t>(
          lround(amplitude * sin(step * static_cast<double>(position + i))));
      // The same value goes into every channel of the interleaved frame.
      for (int32_t c = 0; c < channels; ++c)
        samples[i * channels + c] = v;
    }
  };
}

// Guarded by the service's mutex_, apart from the constant members and those marked as the
// thread's own.
struct FakeAudioDeviceService::Direction {
  struct Action {
    enum Kind { kStart, kStop, kInject } kind;
    std::vector<uint8_t> bytes;
    // Bytes to ask the source for in an injected play request; an injected capture carries its
    // data in bytes instead.
    int32_t length = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int64_t at_us = 0;  // kStart: when Start was called
  };

  // Rate, channels and volume type are copied out of config because they can change while the
  // device lives; config stays as scripted.
  Direction(bool is_capture, const FakeDirectionConfig& config)
      : is_capture(is_capture),
        config(config),
        rate(config.sample_rate),
        channels(config.channels),
        volume_type(config.volume_type),
        rng(config.jitter_seed) {}

  // Spreads the size evenly on both sides: 480 frames with a jitter of 100 gives 380 to 580. The
  // floor of one frame keeps the due time moving forward; a callback of zero frames would be due
  // again at once.
  int32_t PickFrames() {
    int32_t n = config.frames_per_callback;
    if (config.frames_jitter > 0) {
      n += std::uniform_int_distribution<int32_t>(-config.frames_jitter,
                                                  config.frames_jitter)(rng);
    }
    return std::max(n, 1);
  }

  const bool is_capture;
  const FakeDirectionConfig config;
  int32_t rate;
  int32_t channels;
  int32_t volume_type;
  std::mt19937 rng;
  std::thread thread;
  // Lets StopDirection tell whether it is being called from this direction's own callback.
  std::thread::id thread_id;
  bool requested = false;  // between Start and Stop
  bool running = false;    // callbacks flow
  bool busy = false;       // the thread is calling out
  std::deque<Action> pending;
  // Device time of frame 0 of the current run. A format event moves it, since frames_done can be
  // converted to time at one rate only.
  int64_t run_start_us = 0;
  int64_t frames_done = 0;
  // Picked ahead of the callback, because the time it falls due depends on its size.
  int32_t next_frames = 0;
  // Index into config.events. A restart does not reset it, so each scripted event is taken at most
  // once in the device's life.
  size_t next_event = 0;
  int64_t callbacks = 0;
  std::weak_ptr<AudioRecorderDataSink> sink;
  std::weak_ptr<AudioRecorderEventListener> recorder_listener;
  std::weak_ptr<AudioPlayerDataSource> source;
  std::weak_ptr<AudioPlayerEventListener> player_listener;
  // The direction's thread only.
  std::vector<int16_t> buffer;
  int64_t position = 0;  // capture frames generated
};

// What a direction's thread calls, taken under the lock before calling.
struct FakeAudioDeviceService::Callout {
  // Strong references keep the targets alive through a call made without the lock; an expired
  // target becomes null and is skipped.
  std::shared_ptr<AudioRecorderDataSink> sink;
  std::shared_ptr<AudioRecorderEventListener> recorder_listener;
  std::shared_ptr<AudioPlayerDataSource> source;
  std::shared_ptr<AudioPlayerEventListener> player_listener;
  // Passed to the sink or source as the calling device. The service itself holds the handle these
  // point to.
  const AudioRecorderCommonWrapper* recorder = nullptr;
  const AudioPlayerCommonWrapper* player = nullptr;
};

struct FakeAudioDeviceService::Files {
  // The capture thread uses the reader and the playout thread the writer, both without the lock,
  // so neither may be replaced from elsewhere while the threads run.
  std::unique_ptr<WavReader> reader;
  std::unique_ptr<WavWriter> writer;
};

// What the recorder and the player share: a direction of the service,
// started, stopped and given its callout targets under the service's lock.
template <typename Face>
class FakeAudioDeviceService::DirectionHandle : public Face {
 public:
  DirectionHandle(std::weak_ptr<FakeAudioDeviceService> service, Direction* d)
      : service_(std::move(service)), d_(d), delay_ms_(d->config.delay_ms) {}
  // Returns once the start is queued; OnStarted comes later on the direction's thread.
  void Start() override {
    if (auto s = service_.lock())
      s->StartDirection(d_);
  }
  void Stop() override {
    if (auto s = service_.lock())
      s->StopDirection(d_);
  }
  // Reports what was asked for, not whether audio flows yet: true straight after Start, before the
  // thread has taken it up.
  bool IsRunning() const override {
    auto s = service_.lock();
    return s && s->IsRequested(d_);
  }

 protected:
  template <typename T>
  void SetLocked(T Direction::*member, T value) {
    // The reference s is declared outside the guard, so the mutex is released before the service
    // could be destroyed with it. A callout already under way keeps the target it took earlier.
    if (auto s = service_.lock()) {
      std::lock_guard<std::mutex> guard(s->mutex_);
      d_->*member = std::move(value);
    }
  }

  const std::weak_ptr<FakeAudioDeviceService> service_;
  // Owned by the service: used only while service_ locks.
  Direction* const d_;
  // Copied, since a handle may outlive the service and its directions.
  const int32_t delay_ms_;
};

class FakeAudioDeviceService::Recorder
    : public DirectionHandle<AudioRecorderCommonWrapper> {
 public:
  using DirectionHandle::DirectionHandle;
  void SetDataSink(std::weak_ptr<AudioRecorderDataSink> sink) override {
    SetLocked(&Direction::sink, std::move(sink));
  }
  void SetEventListener(
      std::weak_ptr<AudioRecorderEventListener> listener) override {
    SetLocked(&Direction::recorder_listener, std::move(listener));
  }
  int32_t GetRecordDelayMs() const override { return delay_ms_; }
};

class FakeAudioDeviceService::Player
    : public DirectionHandle<AudioPlayerCommonWrapper> {
 public:
  using DirectionHandle::DirectionHandle;
  void SetDataSource(std::weak_ptr<AudioPlayerDataSource> source) override {
    SetLocked(&Direction::source, std::move(source));
  }
  void SetEventListener(
      std::weak_ptr<AudioPlayerEventListener> listener) override {
    SetLocked(&Direction::player_listener, std::move(listener));
  }
  int32_t GetPlayoutDelayMs() const override { return delay_ms_; }
};

// Fills in one side only, which lets Run try both listeners without asking which direction it
// serves.
FakeAudioDeviceService::Callout FakeAudioDeviceService::TakeCalloutLocked(
    const Direction& d) const {
  Callout c;
  if (d.is_capture) {
    c.sink = d.sink.lock();
    c.recorder_listener = d.recorder_listener.lock();
    c.recorder = recorder_.get();
  } else {
    c.source = d.source.lock();
    c.player_listener = d.player_listener.lock();
    c.player = player_.get();
  }
  return c;
}

FakeAudioDeviceService::FakeAudioDeviceService(FakeAudioDeviceConfig config)
    : config_(std::move(config)),
      origin_ns_(MonotonicNs()),
      files_(std::make_unique<Files>()) {
  // Has to come before the directions are made, since they copy the config: the file's own rate
  // and channel count replace the scripted ones when both are positive.
  if (!config_.capture_wav.empty()) {
    files_->reader = std::make_unique<WavReader>(config_.capture_wav);
    if (files_->reader->sample_rate() > 0 &&
        files_->reader->num_channels() > 0) {
      config_.capture.sample_rate = files_->reader->sample_rate();
      config_.capture.channels =
          static_cast<int32_t>(files_->reader->num_channels());
    }
  }
  // The file's format is fixed here from the scripted playout format; PlayCallback leaves out
  // audio that arrives in another one.
  if (!config_.playout_wav.empty() && config_.playout.sample_rate > 0 &&
      config_.playout.channels > 0) {
    files_->writer = std::make_unique<WavWriter>(
        config_.playout_wav, config_.playout.sample_rate,
        static_cast<size_t>(config_.playout.channels), false);
  }
  // Both directions must exist before either thread starts, because in stepped mode each thread
  // reads the other's state to decide whose turn it is.
  capture_ = std::make_unique<Direction>(true, config_.capture);
  playout_ = std::make_unique<Direction>(false, config_.playout);
  for (Direction* d : {capture_.get(), playout_.get()}) {
    d->thread = std::thread([this, d] { Run(d); });
    // The thread may already be in Run by now, so its id is stored under the lock. Handles need a
    // finished object, so no Stop can look for the id before it is set.
    std::lock_guard<std::mutex> guard(mutex_);
    d->thread_id = d->thread.get_id();
  }
}

FakeAudioDeviceService::~FakeAudioDeviceService() {
  Shutdown();
}

std::shared_ptr<AudioRecorderCommonWrapper>
FakeAudioDeviceService::CreateRecorder() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Created once and shared by later calls. weak_from_this gives a usable pointer only when a
  // shared_ptr owns the service, so this cannot move into the constructor.
  if (!recorder_)
    recorder_ = std::make_shared<Recorder>(weak_from_this(), capture_.get());
  return recorder_;
}

std::shared_ptr<AudioPlayerCommonWrapper>
FakeAudioDeviceService::CreatePlayer() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!player_)
    player_ = std::make_shared<Player>(weak_from_this(), playout_.get());
  return player_;
}

// Anything other than kAudioSourceRecorder answers for the playout device.
AudioDeviceProperties FakeAudioDeviceService::GetCurrentDeviceStatus(
    int32_t source) {
  std::lock_guard<std::mutex> guard(mutex_);
  return PropertiesLocked(source == kAudioSourceRecorder ? *capture_
                                                         : *playout_);
}

AudioDeviceProperties FakeAudioDeviceService::PropertiesLocked(
    const Direction& d) const {
  AudioDeviceProperties p;
  p.source = d.is_capture ? kAudioSourceRecorder : kAudioSourcePlayer;
  // The current rate and channels, which differ from config after a format event.
  p.sample_rate = d.rate;
  p.channels = d.channels;
  p.device.id = d.config.device_id;
  p.device.name = d.config.device_name;
  p.device.device_type = d.config.device_type;
  p.volume_type = d.volume_type;
  return p;
}

// A second Start without a Stop between is ignored, as is one after Shutdown. The time of the call
// is stored in the action so that the run's timetable counts from there, however late the thread
// wakes.
void FakeAudioDeviceService::StartDirection(Direction* d) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (d->requested || quit_)
    return;
  d->requested = true;
  d->pending.push_back({Direction::Action::kStart, {}, 0, 0, 0, NowUsLocked()});
  work_cv_.notify_all();
}

// A Stop made from the direction's own callback must not wait: busy is cleared by that same thread
// after the callback returns, so the wait would never end. From other threads, Shutdown also ends
// it.
void FakeAudioDeviceService::StopDirection(Direction* d) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!d->requested)
    return;
  d->requested = false;
  d->running = false;
  d->pending.push_back({Direction::Action::kStop, {}, 0, 0, 0});
  work_cv_.notify_all();
  // No callback of the stopped direction runs after Stop returns.
  if (std::this_thread::get_id() != d->thread_id)
    idle_cv_.wait(lock, [&] { return !d->busy || quit_; });
}

bool FakeAudioDeviceService::IsRequested(Direction* d) {
  std::lock_guard<std::mutex> guard(mutex_);
  return d->requested;
}

int64_t FakeAudioDeviceService::NowUs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return NowUsLocked();
}

// Microseconds since construction, or the sum of the steps taken so far in stepped mode.
int64_t FakeAudioDeviceService::NowUsLocked() const {
  if (config_.clock == FakeClockMode::kStepped)
    return manual_now_us_;
  return (MonotonicNs() - origin_ns_) / 1000;
}

// A callback falls due when its last frame has passed, rounded up to a whole microsecond: 512
// frames at 44100 Hz are due at 11610, from 11609.98. Counting from the run's start rather than
// from the previous callback keeps rounding from adding up.
int64_t FakeAudioDeviceService::NextDueUsLocked(const Direction& d) const {
  const int64_t rate = d.rate > 0 ? d.rate : kFallbackRate;
  const int64_t frames = d.frames_done + d.next_frames;
  return d.run_start_us + (frames * 1000000 + rate - 1) / rate;
}

// End of the audio already delivered; unlike NextDueUsLocked it leaves out the callback still to
// come.
int64_t FakeAudioDeviceService::AudioEndUsLocked(const Direction& d) const {
  const int64_t rate = d.rate > 0 ? d.rate : kFallbackRate;
  return d.run_start_us + (d.frames_done * 1000000 + rate - 1) / rate;
}

// Queued actions count even for a direction that is not running, so injections reach a device that
// was never started. In stepped mode they stay queued until the next AdvanceUs.
bool FakeAudioDeviceService::HasWorkLocked(const Direction& d) const {
  // A stepped device works only inside a step.
  if (config_.clock == FakeClockMode::kStepped && !stepping_)
    return false;
  if (!d.pending.empty())
    return true;
  if (!d.running)
    return false;
  const int64_t now = NowUsLocked();
  if (d.next_event < d.config.events.size() &&
      std::max(d.config.events[d.next_event].at_ms * 1000, d.run_start_us) <=
          now) {
    return true;
  }
  return NextDueUsLocked(d) <= now;
}

// Sort key for taking turns: queued actions come before any time, and a direction with nothing to
// do comes after all. It must consider the same kinds of work as HasWorkLocked.
int64_t FakeAudioDeviceService::NextWorkUsLocked(const Direction& d) const {
  if (!d.pending.empty())
    return std::numeric_limits<int64_t>::min();
  if (!d.running)
    return std::numeric_limits<int64_t>::max();
  int64_t at = NextDueUsLocked(d);
  if (d.next_event < d.config.events.size()) {
    at = std::min(at, std::max(d.config.events[d.next_event].at_ms * 1000,
                               d.run_start_us));
  }
  return at;
}

bool FakeAudioDeviceService::MayRunLocked(const Direction& d) const {
  if (!HasWorkLocked(d))
    return false;
  if (config_.clock != FakeClockMode::kStepped)
    return true;
  // Stepped: the directions take turns in device-clock order.
  const Direction& other = d.is_capture ? *playout_ : *capture_;
  // The other direction's callout may queue work or change its next time, so the turn cannot be
  // decided until it returns.
  if (other.busy)
    return false;
  if (!HasWorkLocked(other))
    return true;
  const int64_t mine = NextWorkUsLocked(d);
  const int64_t theirs = NextWorkUsLocked(other);
  // Capture wins a tie, so exactly one of the two may go. With both due at 10000 capture runs
  // first; playout due at 9000 would go ahead of it.
  return mine < theirs || (mine == theirs && d.is_capture);
}

void FakeAudioDeviceService::EndCalloutLocked(Direction* d) {
  d->busy = false;
  if (config_.clock == FakeClockMode::kStepped)
    work_cv_.notify_all();  // the other direction may be waiting its turn
}

// The busy check matters because a callout has released the lock, and more work may be found when
// it ends, such as the callbacks that follow a start.
bool FakeAudioDeviceService::IdleLocked() const {
  for (const Direction* d : {capture_.get(), playout_.get()}) {
    if (d->busy || HasWorkLocked(*d))
      return false;
  }
  return true;
}

// Returns after everything due within the step has run. For a 48 kHz device started at 0 with 480
// frames per callback, a step of 25000 runs the callbacks due at 10000 and 20000 and leaves the
// one at 30000. A negative step counts as 0, which still runs queued actions. Called from a
// callback, it would wait for that callback's own busy flag.
void FakeAudioDeviceService::AdvanceUs(int64_t us) {
  if (config_.clock != FakeClockMode::kStepped)
    return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The clock jumps the whole step at once, so NowUs inside a callback reads the end of the step,
  // not the callback's due time.
  manual_now_us_ += std::max<int64_t>(us, 0);
  stepping_ = true;
  work_cv_.notify_all();
  idle_cv_.wait(lock, [this] { return quit_ || IdleLocked(); });
  stepping_ = false;
}

// Does one piece of work per pass and then decides afresh, since a callout made without the lock
// may have changed the state.
void FakeAudioDeviceService::Run(Direction* d) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (!MayRunLocked(*d)) {
      // StopDirection and AdvanceUs wait on this condition. EndCalloutLocked does not signal it,
      // so this is where they learn that a callout has ended.
      idle_cv_.notify_all();
      if (config_.clock == FakeClockMode::kPaced && d->running) {
        int64_t wake_us = NextDueUsLocked(*d);
        if (d->next_event < d->config.events.size()) {
          wake_us = std::min(
              wake_us, std::max(d->config.events[d->next_event].at_ms * 1000,
                                d->run_start_us));
        }
        // Sleeps to the exact microsecond: for a due time of 11610 the wake is 11610000 ns after
        // the origin, which NowUsLocked reads back as 11610, so the work counts as due on waking.
        // A notification wakes it sooner.
        work_cv_.wait_until(
            lock, std::chrono::steady_clock::time_point(
                      std::chrono::nanoseconds(origin_ns_ + wake_us * 1000)));
      } else {
        work_cv_.wait(lock);
      }
      continue;
    }
    if (!d->pending.empty()) {
      Direction::Action action = std::move(d->pending.front());
      d->pending.pop_front();
      // Set before the lock is released, so that Stop and AdvanceUs see the call in progress.
      d->busy = true;
      const Callout c = TakeCalloutLocked(*d);
      if (action.kind == Direction::Action::kStart) {
        d->running = true;
        d->run_start_us = action.at_us;
        // The frame count restarts but position does not, so generated audio carries on across a
        // restart.
        d->frames_done = 0;
        d->next_frames = d->PickFrames();
        const AudioDeviceProperties properties = PropertiesLocked(*d);
        lock.unlock();
        if (c.recorder_listener)
          c.recorder_listener->OnStarted(properties);
        if (c.player_listener)
          c.player_listener->OnStarted(properties);
      } else if (action.kind == Direction::Action::kStop) {
        lock.unlock();
        if (c.recorder_listener)
          c.recorder_listener->OnStopped();
        if (c.player_listener)
          c.player_listener->OnStopped();
      } else {
        lock.unlock();
        // Injected data goes to the sink as given, with timestamp 0, and leaves position, the
        // timetable and the callback count untouched.
        if (d->is_capture && c.sink) {
          c.sink->OnCaptureData(
              action.rate, action.channels, action.bytes.data(),
              static_cast<int32_t>(action.bytes.size()), 0, c.recorder);
        } else if (!d->is_capture) {
          PlayCallback(d, c, action.length, action.rate, action.channels);
        }
      }
      lock.lock();
      EndCalloutLocked(d);
      continue;
    }
    const int64_t now = NowUsLocked();
    const int64_t due = NextDueUsLocked(*d);
    // Events and callbacks run in device-clock order; an event scripted
    // before the direction started runs at its start.
    if (d->next_event < d->config.events.size()) {
      const int64_t event_us = std::max(
          d->config.events[d->next_event].at_ms * 1000, d->run_start_us);
      // An event goes before a callback due at the same time. One that lies beyond the next due
      // time waits for that callback first.
      if (event_us <= now && event_us <= due) {
        const FakeDeviceEvent event = d->config.events[d->next_event++];
        if (event.type == FakeDeviceEvent::kFormat) {
          // The new run starts at the event or where delivered audio ends, whichever is later, so
          // the two formats do not overlap. With 20 ms delivered and an event at 25 ms it starts
          // at 25 ms. The size already picked is kept: 480 frames at a new rate of 24000 are then
          // due at 45 ms. No listener is told; the next callback carries the new format.
          d->run_start_us = std::max(event_us, AudioEndUsLocked(*d));
          d->frames_done = 0;
          d->rate = event.a;
          d->channels = event.b;
          continue;
        }
        d->busy = true;
        const Callout c = TakeCalloutLocked(*d);
        // Copied under the lock for use after it is released.
        const int32_t rate = d->rate;
        const int32_t channels = d->channels;
        lock.unlock();
        FireEvent(d, c, rate, channels, event);
        lock.lock();
        EndCalloutLocked(d);
        continue;
      }
    }
    if (due <= now) {
      const int32_t frames = d->next_frames;
      const int32_t rate = d->rate;
      const int32_t channels = d->channels;
      // Start time of the callback's first frame, not its due time: the second 480-frame callback
      // at 48 kHz is due at 20 ms and carries timestamp 1010.
      const int64_t start_us =
          d->run_start_us +
          d->frames_done * 1000000 / (rate > 0 ? rate : kFallbackRate);
      const uint32_t timestamp =
          d->config.give_timestamps
              ? static_cast<uint32_t>(kTimestampOriginMs + start_us / 1000)
              : 0;
      // Counted before the call, so a callback that reads the counters finds itself included.
      d->frames_done += frames;
      d->next_frames = d->PickFrames();
      ++d->callbacks;
      d->busy = true;
      const Callout c = TakeCalloutLocked(*d);
      lock.unlock();
      if (d->is_capture) {
        // The -1 means no scripted byte length: it is worked out from frames and channels.
        CaptureCallback(d, c, frames, rate, channels, timestamp, -1);
      } else {
        PlayCallback(d, c, frames * std::max(channels, 1) * 2, rate, channels);
      }
      lock.lock();
      EndCalloutLocked(d);
      continue;
    }
  }
  d->busy = false;
  idle_cv_.notify_all();
}

// Runs without the lock. The layout used for filling has at least one channel, while the reported
// length follows the channel count as scripted: with 0 channels the frames are still generated but
// the length is 0.
void FakeAudioDeviceService::CaptureCallback(Direction* d,
                                             const Callout& c,
                                             int32_t frames,
                                             int32_t rate,
                                             int32_t channels,
                                             uint32_t timestamp,
                                             int32_t raw_bytes) {
  const int32_t layout = std::max(channels, 1);
  const int32_t length =
      raw_bytes >= 0 ? raw_bytes : frames * std::max(channels, 0) * 2;
  // Large enough for both the whole frames and the reported length. A raw stereo callback of 1923
  // bytes has 480 whole frames, or 960 samples, but needs 962 to cover the odd byte; the extra
  // ones stay zero.
  const size_t samples =
      std::max<size_t>(static_cast<size_t>(frames) * layout,
                       static_cast<size_t>(std::max(length, 0) + 1) / 2);
  d->buffer.assign(samples, 0);
  if (files_->reader) {
    size_t got = files_->reader->ReadSamples(
        static_cast<size_t>(frames) * layout, d->buffer.data());
    // The file is reopened once per callback. If it is shorter than what is still wanted, the rest
    // of the buffer stays silent.
    if (got < static_cast<size_t>(frames) * layout &&
        config_.loop_capture_wav) {
      files_->reader = std::make_unique<WavReader>(config_.capture_wav);
      files_->reader->ReadSamples(static_cast<size_t>(frames) * layout - got,
                                  d->buffer.data() + got);
    }
  } else if (config_.capture_generator) {
    config_.capture_generator(d->buffer.data(), frames, layout, d->position);
  }
  // Advances with or without a sink, so the audio keeps its place in time while nobody listens.
  d->position += frames;
  if (c.sink) {
    c.sink->OnCaptureData(rate, channels, d->buffer.data(), length, timestamp,
                          c.recorder);
  }
}

void FakeAudioDeviceService::PlayCallback(Direction* d,
                                          const Callout& c,
                                          int32_t length,
                                          int32_t rate,
                                          int32_t channels) {
  if (length < 0)
    return;
  // An odd length is rounded up to hold its last byte: 101 bytes get 51 samples, of which the 50
  // whole ones go to the file and the tap. With no source the zeros are recorded as silence.
  d->buffer.assign((static_cast<size_t>(length) + 1) / 2, 0);
  if (c.source) {
    c.source->OnPlayData(rate, channels, d->buffer.data(), length, c.player,
                         d->config.async_read);
  }
  const size_t samples = static_cast<size_t>(length) / 2;
  // A match with the writer also proves that channels is positive, which the remainder below
  // relies on.
  if (files_->writer && rate == files_->writer->sample_rate() &&
      channels == static_cast<int32_t>(files_->writer->num_channels())) {
    // Whole sample frames only: the file stays interleaved.
    files_->writer->WriteSamples(
        d->buffer.data(), samples - samples % static_cast<size_t>(channels));
  }
  if (config_.playout_tap) {
    // The tap has its own mutex, so collecting played samples does not hold up the device's clock
    // or queue.
    std::lock_guard<std::mutex> guard(tap_mutex_);
    tap_.insert(tap_.end(), d->buffer.begin(), d->buffer.begin() + samples);
  }
}

// Called with the lock released, on a copy of the event. Raw callbacks raised here are extra: they
// move neither the timetable nor the callback counters.
void FakeAudioDeviceService::FireEvent(Direction* d,
                                       const Callout& c,
                                       int32_t rate,
                                       int32_t channels,
                                       const FakeDeviceEvent& event) {
  if (event.type == FakeDeviceEvent::kRawCallback) {
    if (d->is_capture) {
      // Whole frames are filled and the byte length is passed on unchanged: 1923 bytes in stereo
      // give 480 frames. A negative length counts as 0 here, while PlayCallback drops it.
      const int32_t frame_bytes = std::max(channels, 1) * 2;
      CaptureCallback(d, c, std::max(event.a, 0) / frame_bytes, rate, channels,
                      0, std::max(event.a, 0));
    } else {
      PlayCallback(d, c, event.a, rate, channels);
    }
    return;
  }
  AudioRecorderEventListener* recorder = c.recorder_listener.get();
  AudioPlayerEventListener* player = c.player_listener.get();
  if (recorder) {
    if (event.type == FakeDeviceEvent::kError)
      recorder->OnError(event.a, event.b);
    else if (event.type == FakeDeviceEvent::kInterrupted)
      recorder->OnInterrupted();
    else if (event.type == FakeDeviceEvent::kResumed)
      recorder->OnResumedFromInterruption();
  } else if (player) {
    if (event.type == FakeDeviceEvent::kError)
      player->OnError(event.a, event.b);
    else if (event.type == FakeDeviceEvent::kInterrupted)
      player->OnInterrupted();
    else if (event.type == FakeDeviceEvent::kResumed)
      player->OnResumedFromInterruption();
  }
}

// Returns before the data is delivered, and needs no Start. The rate and channels are passed on
// for this call alone and do not change the device's format.
void FakeAudioDeviceService::InjectCapture(std::vector<uint8_t> bytes,
                                           int32_t sample_rate,
                                           int32_t channels) {
  std::lock_guard<std::mutex> guard(mutex_);
  capture_->pending.push_back(
      {Direction::Action::kInject, std::move(bytes), 0, sample_rate, channels});
  work_cv_.notify_all();
}

// The length is in bytes; a negative one reaches no source.
void FakeAudioDeviceService::InjectPlayRequest(int32_t length,
                                               int32_t sample_rate,
                                               int32_t channels) {
  std::lock_guard<std::mutex> guard(mutex_);
  playout_->pending.push_back(
      {Direction::Action::kInject, {}, length, sample_rate, channels});
  work_cv_.notify_all();
}

// Hands over what was played since the last call and leaves the tap empty.
std::vector<int16_t> FakeAudioDeviceService::TakePlayedSamples() {
  std::lock_guard<std::mutex> guard(tap_mutex_);
  std::vector<int16_t> out;
  out.swap(tap_);
  return out;
}

// Counts timetabled callbacks only, not raw or injected ones.
int64_t FakeAudioDeviceService::capture_callbacks() {
  std::lock_guard<std::mutex> guard(mutex_);
  return capture_->callbacks;
}

int64_t FakeAudioDeviceService::play_callbacks() {
  std::lock_guard<std::mutex> guard(mutex_);
  return playout_->callbacks;
}

// Kept apart from the volume type of the two devices, which SetVolumeType changes.
void FakeAudioDeviceService::SetSystemVolumeType(int32_t volume_type) {
  std::lock_guard<std::mutex> guard(mutex_);
  system_volume_type_ = volume_type;
}

int32_t FakeAudioDeviceService::system_volume_type() {
  std::lock_guard<std::mutex> guard(mutex_);
  return system_volume_type_;
}

void FakeAudioDeviceService::SetVolumeType(int32_t volume_type) {
  std::lock_guard<std::mutex> guard(mutex_);
  capture_->volume_type = volume_type;
  playout_->volume_type = volume_type;
}

// Actions still queued are dropped without their callbacks. A later call returns at once, even if
// the first is still joining.
void FakeAudioDeviceService::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (quit_)
      return;
    quit_ = true;
    work_cv_.notify_all();
    idle_cv_.notify_all();
  }
  // Joined with the mutex released, because the threads must take it again to see quit_ and leave.
  // A thread cannot join itself, so a call from a callback skips its own.
  for (Direction* d : {capture_.get(), playout_.get()}) {
    if (d->thread.joinable() &&
        d->thread.get_id() != std::this_thread::get_id())
      d->thread.join();
  }
  // Closed after the joins, since the threads use the files without the lock.
  files_->writer.reset();
  files_->reader.reset();
}

// Posts the notification only; the properties that GetCurrentDeviceStatus reports stay as they
// were.
void FakeAudioDeviceService::PostRouteChange(int32_t old_route,
                                             int32_t new_route) {
  PostAudioNotification(kAudioRouteChanged,
                        AudioRouteChangedArgs{old_route, new_route});
}

void FakeAudioDeviceService::PostDevicePropertiesChange(
    const AudioDeviceProperties& old_p,
    const AudioDeviceProperties& new_p) {
  PostAudioNotification(kAudioDevicePropertiesChanged,
                        AudioDevicePropertiesChangedArgs{old_p, new_p});
}

std::shared_ptr<FakeAudioDeviceService> InstallFakeAudioDevice(
    FakeAudioDeviceConfig config) {
  auto service = std::make_shared<FakeAudioDeviceService>(std::move(config));
  // The factory returns this same instance each time, and its captured reference keeps the service
  // alive for as long as the factory exists.
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioDeviceServiceId, [service] { return service; });
  return service;
}

}  // namespace nuvela
