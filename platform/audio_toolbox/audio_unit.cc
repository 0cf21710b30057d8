/*
 * Runs audio output units in software: each unit has a thread that calls the registered input and
 * render callbacks when the next buffer falls due on a steady or a hand-stepped clock. A caller
 * finds a component, creates a unit, sets its properties, initializes it and starts it, then stops
 * and disposes of it. Microphone samples come from a WAV file, a generator or silence through
 * AudioUnitRender, and rendered samples go to a WAV file, an in-memory tap or both. Engine state
 * holds the unit registry, call journal, scripted faults and timing disturbances. Where both locks
 * are needed, the registry lock is taken before a unit's lock.
 */
#include "platform/audio_toolbox/audio_unit.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include <speex/speex_resampler.h>

#include "common_audio/wav_file.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/av_audio_session.h"

namespace {

constexpr int32_t kDefaultRate = 48000;
// Paced units look at the shared disturbances at least this often.
constexpr int64_t kPacedRecheckUs = 20000;
constexpr OSStatus kAudioUnitErr_Initialized = -10849;

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Engine-wide state. The registry lock is taken when a unit is made,
// disposed, or the stepped clock moves; a cycle reads only atomics.
struct Engine {
  std::mutex mutex;
  NuvelaAudioUnitEngineConfig config;
  std::set<NuvelaAudioUnit*> units;
  std::vector<std::string> journal;
  NuvelaAudioUnitFaultScript faults;
  // Time of the hand-stepped clock; it moves only in NuvelaAudioUnitAdvanceMs, so stepped units
  // stand still between calls.
  std::atomic<int64_t> stepped_now_us{0};
  // An absolute time on the engine clock. INT64_MIN means no stall, since it can't lie after a
  // unit's timeline.
  std::atomic<int64_t> stall_until_us{INT64_MIN};
  std::atomic<double> rate_factor{1.0};
  std::atomic<int32_t> jitter{0};
  const int64_t origin_us = SteadyUs();
};

// The engine is allocated once and never deleted, so unit threads still running at process exit
// don't touch a destroyed object.
Engine& TheEngine() {
  static Engine* const engine = new Engine();
  return *engine;
}

// Takes the registry lock itself, and std::mutex isn't recursive. Code that already holds the lock
// must push to the journal directly, as AudioComponentInstanceNew and
// AudioComponentInstanceDispose do.
void Journal(const std::string& line) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  e.journal.push_back(line);
}

}  // namespace

struct NuvelaAudioComponent {
  uint32_t subtype;
};

namespace {
NuvelaAudioComponent g_remote_io{kAudioUnitSubType_RemoteIO};
NuvelaAudioComponent g_voice_io{kAudioUnitSubType_VoiceProcessingIO};
}  // namespace

struct NuvelaAudioUnit {
  // The generator gets a fixed seed, so each unit draws the same jitter sequence on each run. The
  // configuration is the unit's own const copy.
  explicit NuvelaAudioUnit(uint32_t subtype, NuvelaAudioUnitEngineConfig config)
      : subtype(subtype), config(std::move(config)), rng(7) {}

  int64_t NowUs() const {
    Engine& e = TheEngine();
    return config.stepped ? e.stepped_now_us.load()
                          : SteadyUs() - e.origin_us;
  }
  // One rate drives both directions. The output format wins when it has been set, the input format
  // counts only without it, and with neither the default applies.
  int32_t Rate() const {
    const AudioStreamBasicDescription& f =
        output_format_set ? output_format : input_format;
    return (output_format_set || input_format_set) && f.mSampleRate >= 1
               ? static_cast<int32_t>(f.mSampleRate)
               : kDefaultRate;
  }
  // Due time of the next cycle (lock held).
  int64_t DueUs() const {
    // The next cycle is due once its whole buffer would have elapsed. With the timeline at 0, no
    // frames done and 480 frames at 48000, that is 10000 us, and the cycle after it is due at
    // 20000. Rounding up keeps a cycle from starting a fraction of a microsecond early, as with
    // 480 frames at 44100, which gives 10885.
    const double rate = Rate() * factor;
    return timeline_us +
           static_cast<int64_t>(ceil((frames_done + next_frames) * 1e6 / rate));
  }
  // The time up to which finished or started cycles account for the timeline, without the upcoming
  // buffer that DueUs adds.
  int64_t PositionUs() const {
    return timeline_us +
           static_cast<int64_t>(frames_done * 1e6 / (Rate() * factor));
  }
  // Draws the size of a coming cycle: 480 frames with a jitter of 100 gives 380 to 580. The floor
  // of one frame matters when the jitter is as large as the buffer, because a cycle of no frames
  // would never move the due time forward.
  int32_t PickFrames() {
    int32_t n = io_frames;
    const int32_t j = TheEngine().jitter.load();
    if (j > 0)
      n += std::uniform_int_distribution<int32_t>(-j, j)(rng);
    return std::max(n, 1);
  }
  // Applies the shared disturbances to the timeline (lock held).
  void Follow(int64_t now) {
    Engine& e = TheEngine();
    const double f = std::max(e.rate_factor.load(), 0.01);
    // Time already played is folded into the timeline at the old factor before the new one
    // applies. With 960 frames done at 48000, the timeline moves to 20000 us, and at factor 2 the
    // next 480 frames are due at 25000. Changing the factor alone would re-time the past frames
    // too.
    if (f != factor) {
      timeline_us = PositionUs();
      frames_done = 0;
      factor = f;
    }
    const int64_t stall = e.stall_until_us.load();
    // A stall moves the timeline to its end, so missed cycles are dropped instead of being caught
    // up in a burst. A unit at 20000 us with a stall until 50000 runs its next 480-frame cycle at
    // 60000. Once moved, the timeline equals the stall end, so calling Follow again changes
    // nothing.
    if (stall > timeline_us && PositionUs() < stall && now >= 0) {
      timeline_us = stall;
      frames_done = 0;
    }
  }
  // A stopped unit is idle only when its last cycle has returned too, hence the test of busy
  // first.
  bool IdleAt(int64_t now) const {
    return !busy && (!running || DueUs() > now);
  }

  void Run();
  void Cycle(int32_t frames, int64_t sample_time);

  const uint32_t subtype;
  const NuvelaAudioUnitEngineConfig config;
  std::mt19937 rng;

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  bool input_enabled = false;
  bool output_enabled = true;
  AURenderCallbackStruct render_callback{nullptr, nullptr};
  AURenderCallbackStruct input_callback{nullptr, nullptr};
  AudioStreamBasicDescription input_format{};   // output scope, bus 1
  AudioStreamBasicDescription output_format{};  // input scope, bus 0
  bool input_format_set = false;
  bool output_format_set = false;
  // While this is set, CheckProperty refuses changes to the enabled directions and stream formats,
  // and AudioOutputUnitStart requires it.
  bool initialized = false;
  bool running = false;
  // True while Cycle runs with the lock released. AudioOutputUnitStop and NuvelaAudioUnitAdvanceMs
  // wait on it.
  bool busy = false;
  bool quit = false;
  int32_t io_frames = 480;
  // Size of the cycle that is already scheduled. It is drawn one cycle ahead because DueUs needs
  // it to compute the due time.
  int32_t next_frames = 480;
  // The timeline start plus frames_done at the current rate and factor gives the position. Whoever
  // moves the start must also reset frames_done to 0, or the elapsed frames count twice.
  int64_t timeline_us = 0;
  int64_t frames_done = 0;
  double factor = 1.0;
  std::thread thread;
  // Lets AudioUnitRender and AudioOutputUnitStop tell calls made from inside a callback from calls
  // on other threads.
  std::thread::id thread_id;
  // The unit's thread only.
  std::vector<int16_t> play_buffer;
};

// Runs on the unit's thread without the unit lock, so callbacks may call back into the API. Input
// goes before output, so a render callback can use samples captured in the same cycle.
void NuvelaAudioUnit::Cycle(int32_t frames, int64_t sample_time) {
  AudioTimeStamp stamp;
  stamp.mSampleTime = static_cast<double>(sample_time);
  // Microseconds become nanoseconds. On the stepped clock, several cycles caught up by one advance
  // share this host time, while their sample times still differ.
  stamp.mHostTime = static_cast<uint64_t>(NowUs()) * 1000;
  AudioUnitRenderActionFlags flags = 0;
  if (input_enabled && input_callback.inputProc) {
    // No buffers are passed here; the callback fetches the samples by calling AudioUnitRender on
    // this same thread.
    input_callback.inputProc(input_callback.inputProcRefCon, &flags, &stamp, 1,
                             static_cast<UInt32>(frames), nullptr);
  }
  if (output_enabled && render_callback.inputProc) {
    const int32_t channels =
        output_format_set ? static_cast<int32_t>(output_format.mChannelsPerFrame)
                          : 2;
    const size_t samples = static_cast<size_t>(frames) * channels;
    // Like the hardware, the buffer keeps what the last cycle left in it.
    if (play_buffer.size() < samples)
      play_buffer.resize(samples, 0x5A5A);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = static_cast<uint32_t>(channels);
    // Two bytes per 16-bit sample: 480 stereo frames are 960 samples, so 1920 bytes.
    list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(samples * 2);
    list.mBuffers[0].mData = play_buffer.data();
    flags = 0;
    render_callback.inputProc(render_callback.inputProcRefCon, &flags, &stamp,
                              0, static_cast<UInt32>(frames), &list);
    // The whole buffer is recorded whatever flags the callback set, so frames it didn't fill show
    // up as leftovers or as the fill pattern.
    if (config.playout)
      config.playout->Write(play_buffer.data(), frames, channels, Rate());
  }
}

void NuvelaAudioUnit::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  // Counts on across stop and start, because it belongs to the thread and not to the timeline.
  int64_t sample_time = 0;
  while (!quit) {
    if (!running) {
      idle.notify_all();
      // The unit lock is held from the test of running until the wait begins, so a start or quit
      // can't slip in between unnoticed. A spurious wake only repeats the loop.
      wake.wait(lock);
      continue;
    }
    const int64_t now = NowUs();
    Follow(now);
    const int64_t due = DueUs();
    if (due > now) {
      idle.notify_all();
      if (config.stepped) {
        // No timeout is needed, since the stepped clock moves only in NuvelaAudioUnitAdvanceMs,
        // which notifies this condition.
        wake.wait(lock);
      } else {
        // Changes to the stall or rate factor don't notify paced units, so long waits are cut up.
        // With a cycle due in 50000 us, the thread wakes after 20000 and runs Follow again.
        const int64_t wait_us = std::min(due - now, kPacedRecheckUs);
        wake.wait_for(lock, std::chrono::microseconds(wait_us));
      }
      continue;
    }
    const int32_t frames = next_frames;
    // The accounting is done before the lock is released. If a callback stops and restarts the
    // unit, AudioOutputUnitStart resets these fields and nothing from the old timeline is added
    // afterwards.
    frames_done += frames;
    next_frames = PickFrames();
    busy = true;
    lock.unlock();
    Cycle(frames, sample_time);
    sample_time += frames;
    lock.lock();
    busy = false;
  }
  busy = false;
  // Releases waiters that would otherwise sleep on after the loop has ended.
  idle.notify_all();
}

namespace {

// Compares the pointer with the registry without dereferencing it, so null and unregistered
// handles are refused. The lock is gone on return, so the caller must not dispose of the unit
// while another call is using it.
bool ValidUnit(AudioUnit unit) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  return unit && e.units.count(unit);
}

// Needs the unit lock held and changes nothing. Scope, element, size and value are checked before
// the initialized state, so a malformed request gets its own error even on an initialized unit.
OSStatus CheckProperty(const NuvelaAudioUnit& u,
                       AudioUnitPropertyID id,
                       AudioUnitScope scope,
                       AudioUnitElement element,
                       const void* data,
                       UInt32 size) {
  if (!data)
    return kAudio_ParamError;
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      // Only two pairs exist: input scope with element 1 for the microphone, and output scope with
      // element 0 for the speaker.
      if (!((scope == kAudioUnitScope_Input && element == 1) ||
            (scope == kAudioUnitScope_Output && element == 0)))
        return scope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope
                                               : kAudioUnitErr_InvalidElement;
      if (size != sizeof(uint32_t))
        return kAudioUnitErr_InvalidPropertyValue;
      uint32_t v;
      memcpy(&v, data, sizeof(v));
      if (v > 1)
        return kAudioUnitErr_InvalidPropertyValue;
      return u.initialized ? kAudioUnitErr_Initialized : noErr;
    }
    case kAudioUnitProperty_SetRenderCallback:
      if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
      if (element != 0)
        return kAudioUnitErr_InvalidElement;
      return size == sizeof(AURenderCallbackStruct)
                 ? noErr
                 : kAudioUnitErr_InvalidPropertyValue;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
      if (element != 1)
        return kAudioUnitErr_InvalidElement;
      return size == sizeof(AURenderCallbackStruct)
                 ? noErr
                 : kAudioUnitErr_InvalidPropertyValue;
    case kAudioUnitProperty_StreamFormat: {
      // The format describes the application's side of each bus, so the scopes are the reverse of
      // EnableIO: samples leave bus 1 through its output scope and enter bus 0 through its input
      // scope.
      if (!((scope == kAudioUnitScope_Output && element == 1) ||
            (scope == kAudioUnitScope_Input && element == 0)))
        return kAudioUnitErr_InvalidElement;
      if (size != sizeof(AudioStreamBasicDescription))
        return kAudioUnitErr_InvalidPropertyValue;
      AudioStreamBasicDescription f;
      memcpy(&f, data, sizeof(f));
      const uint32_t ch = f.mChannelsPerFrame;
      // Only packed signed 16-bit PCM passes, one frame per packet: 2 bytes per frame for mono, 4
      // for stereo. The rate tests are negated comparisons so that NaN fails them as well.
      if (f.mFormatID != kAudioFormatLinearPCM || f.mBitsPerChannel != 16 ||
          (ch != 1 && ch != 2) || !(f.mSampleRate >= 8000) ||
          !(f.mSampleRate <= 192000) || f.mBytesPerFrame != 2 * ch ||
          f.mBytesPerPacket != 2 * ch || f.mFramesPerPacket != 1 ||
          !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger))
        return kAudioUnitErr_InvalidPropertyValue;
      return u.initialized ? kAudioUnitErr_Initialized : noErr;
    }
    case kAUVoiceIOProperty_MuteOutput:
      if (u.subtype != kAudioUnitSubType_VoiceProcessingIO)
        return kAudioUnitErr_InvalidProperty;
      if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
      if (element != 0)
        return kAudioUnitErr_InvalidElement;
      return size == sizeof(uint32_t) ? noErr
                                      : kAudioUnitErr_InvalidPropertyValue;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

// Uses up one scripted failure. Unit threads and callers may race for it, and the exchange keeps
// each failure from being taken twice and the count from dropping below zero. A count of 2 fails
// the next two calls, and the third goes through.
bool TakeFailure(std::atomic<int32_t>* count) {
  int32_t n = count->load();
  while (n > 0) {
    if (count->compare_exchange_weak(n, n - 1))
      return true;
  }
  return false;
}

}  // namespace

// Passing the last result back continues the search. With a subtype of 0, which matches both, null
// yields the remote I/O component, that one yields voice processing, and that yields null.
AudioComponent AudioComponentFindNext(AudioComponent in_component,
                                      const AudioComponentDescription* desc) {
  if (!desc)
    return nullptr;
  if (desc->componentType != 0 &&
      desc->componentType != kAudioUnitType_Output)
    return nullptr;
  if (desc->componentManufacturer != 0 &&
      desc->componentManufacturer != kAudioUnitManufacturer_Apple)
    return nullptr;
  for (AudioComponent c : {&g_remote_io, &g_voice_io}) {
    if (in_component == &g_voice_io)
      return nullptr;
    if (in_component == &g_remote_io && c == &g_remote_io)
      continue;
    if (desc->componentSubType == 0 || desc->componentSubType == c->subtype)
      return c;
  }
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component,
                                   AudioComponentInstance* out_instance) {
  if (!out_instance ||
      (component != &g_remote_io && component != &g_voice_io))
    return kAudio_ParamError;
  Engine& e = TheEngine();
  // Unlike the counted failures, this status isn't used up: creation keeps failing until it is set
  // back to noErr.
  const OSStatus scripted = e.faults.new_instance_status.load();
  if (scripted != noErr) {
    Journal("AudioComponentInstanceNew failed");
    *out_instance = nullptr;
    return scripted;
  }
  NuvelaAudioUnit* unit;
  {
    std::lock_guard<std::mutex> hold(e.mutex);
    // The configuration is copied here, so a later NuvelaAudioUnitConfigure affects only units
    // made after it.
    unit = new NuvelaAudioUnit(component->subtype, e.config);
    e.units.insert(unit);
    e.journal.push_back(component->subtype == kAudioUnitSubType_VoiceProcessingIO
                            ? "AudioComponentInstanceNew vpio"
                            : "AudioComponentInstanceNew rioc");
  }
  {
    // Run begins by taking this lock, so the new thread can't get to a callback before thread_id
    // is stored.
    std::lock_guard<std::mutex> hold(unit->mutex);
    unit->thread = std::thread([unit] { unit->Run(); });
    unit->thread_id = unit->thread.get_id();
  }
  *out_instance = unit;
  return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit,
                              AudioUnitPropertyID id,
                              AudioUnitScope scope,
                              AudioUnitElement element,
                              const void* data,
                              UInt32 size) {
  if (!ValidUnit(unit))
    return kAudio_ParamError;
  Journal("AudioUnitSetProperty " + std::to_string(id) + " " +
          std::to_string(scope) + " " + std::to_string(element) + " " +
          std::to_string(size));
  // Fails each attempt at the chosen property for as long as it is set, after the attempt has been
  // journaled.
  if (TheEngine().faults.fail_property.load() == id)
    return kAudioUnitErr_InvalidPropertyValue;
  std::lock_guard<std::mutex> hold(unit->mutex);
  const OSStatus status =
      CheckProperty(*unit, id, scope, element, data, size);
  if (status != noErr)
    return status;
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      uint32_t v;
      memcpy(&v, data, sizeof(v));
      (element == 1 ? unit->input_enabled : unit->output_enabled) = v != 0;
      break;
    }
    case kAudioUnitProperty_SetRenderCallback:
      memcpy(&unit->render_callback, data, sizeof(AURenderCallbackStruct));
      break;
    case kAudioOutputUnitProperty_SetInputCallback:
      memcpy(&unit->input_callback, data, sizeof(AURenderCallbackStruct));
      break;
    case kAudioUnitProperty_StreamFormat:
      if (element == 1) {
        memcpy(&unit->input_format, data, sizeof(AudioStreamBasicDescription));
        unit->input_format_set = true;
      } else {
        memcpy(&unit->output_format, data,
               sizeof(AudioStreamBasicDescription));
        unit->output_format_set = true;
      }
      break;
    // MuteOutput ends up here: it has been checked and journaled, and no state changes.
    default:
      break;
  }
  return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!ValidUnit(unit))
    return kAudio_ParamError;
  Engine& e = TheEngine();
  if (TakeFailure(&e.faults.initialize_failures)) {
    Journal("AudioUnitInitialize failed");
    return e.faults.initialize_status.load();
  }
  Journal("AudioUnitInitialize");
  std::lock_guard<std::mutex> hold(unit->mutex);
  unit->initialized = true;
  return noErr;
}

// The buffer size follows the session's buffer duration: 0.01 s at 48000 gives 480 frames. The
// call is journaled before the state checks, so a start refused as uninitialized is recorded too.
OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!ValidUnit(unit))
    return kAudio_ParamError;
  Engine& e = TheEngine();
  if (TakeFailure(&e.faults.start_failures)) {
    Journal("AudioOutputUnitStart failed");
    return e.faults.start_status.load();
  }
  double duration = AVAudioSession::sharedInstance()->IOBufferDuration();
  // Zero, negative, NaN and durations above one second all fall back to the configured value.
  if (!(duration > 0) || duration > 1)
    duration = unit->config.fallback_io_buffer_duration;
  Journal("AudioOutputUnitStart");
  std::lock_guard<std::mutex> hold(unit->mutex);
  if (!unit->initialized)
    return kAudioUnitErr_Uninitialized;
  // Starting a running unit succeeds without touching its timeline, so the cycle pace isn't
  // disturbed.
  if (unit->running)
    return noErr;
  unit->io_frames = std::max(1, static_cast<int32_t>(lround(duration * unit->Rate())));
  unit->next_frames = unit->PickFrames();
  unit->factor = std::max(e.rate_factor.load(), 0.01);
  // The timeline begins now with no frames done, so the first callback comes one full buffer later
  // and not at once.
  unit->timeline_us = unit->NowUs();
  unit->frames_done = 0;
  unit->running = true;
  unit->wake.notify_all();
  return noErr;
}

OSStatus AudioUnitRender(AudioUnit unit,
                         AudioUnitRenderActionFlags* /*io_action_flags*/,
                         const AudioTimeStamp* /*time_stamp*/,
                         UInt32 bus,
                         UInt32 frames,
                         AudioBufferList* io_data) {
  // Called on the unit's own thread from its input callback, where the
  // unit cannot go away; no lock.
  if (!unit || std::this_thread::get_id() != unit->thread_id)
    return kAudio_ParamError;
  if (bus != 1 || !io_data || io_data->mNumberBuffers < 1)
    return kAudio_ParamError;
  Engine& e = TheEngine();
  if (TakeFailure(&e.faults.render_failures))
    return e.faults.render_status.load();
  const int32_t channels = unit->input_format_set
                               ? static_cast<int32_t>(
                                     unit->input_format.mChannelsPerFrame)
                               : 1;
  AudioBuffer& b = io_data->mBuffers[0];
  // Computed in 64 bits, so a huge frame count can't wrap around and pass the size check. 480 mono
  // frames need 960 bytes.
  const uint64_t needed = static_cast<uint64_t>(frames) * channels * 2;
  if (!b.mData || b.mDataByteSize < needed)
    return kAudio_ParamError;
  int16_t* out = static_cast<int16_t*>(b.mData);
  if (unit->config.capture) {
    unit->config.capture->Read(out, static_cast<int32_t>(frames), channels,
                               unit->Rate());
  } else {
    memset(out, 0, needed);
  }
  // Tells the caller how many bytes were filled, which may be fewer than the buffer offered.
  b.mDataByteSize = static_cast<uint32_t>(needed);
  return noErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!ValidUnit(unit))
    return kAudio_ParamError;
  Journal("AudioOutputUnitStop");
  std::unique_lock<std::mutex> lock(unit->mutex);
  unit->running = false;
  unit->wake.notify_all();
  // From another thread, the call returns only after the cycle in progress has ended. Inside a
  // callback, busy stays true until that callback returns, so waiting would block forever and is
  // skipped.
  if (std::this_thread::get_id() != unit->thread_id)
    unit->idle.wait(lock, [unit] { return !unit->busy; });
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!ValidUnit(unit))
    return kAudio_ParamError;
  Journal("AudioUnitUninitialize");
  std::lock_guard<std::mutex> hold(unit->mutex);
  // Clearing the flag allows format and direction changes again. Formats and callbacks are kept,
  // and cycling ends only through AudioOutputUnitStop or disposal.
  unit->initialized = false;
  return noErr;
}

// Erasing the handle first makes later calls with it fail. The registry lock is released before
// the join because a callback in the last cycle may need it. Must be called from another thread
// than the unit's own, since a thread can't join itself.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit) {
  Engine& e = TheEngine();
  {
    std::lock_guard<std::mutex> hold(e.mutex);
    if (!unit || !e.units.erase(unit))
      return kAudio_ParamError;
    e.journal.push_back("AudioComponentInstanceDispose");
  }
  {
    std::lock_guard<std::mutex> hold(unit->mutex);
    unit->quit = true;
    unit->running = false;
    unit->wake.notify_all();
  }
  if (unit->thread.joinable())
    unit->thread.join();
  delete unit;
  return noErr;
}

// --- Engine control --------------------------------------------------------

NuvelaCaptureGenerator NuvelaSineGenerator(double frequency, double amplitude) {
  // The phase comes from the absolute frame position, so consecutive blocks join without a jump.
  // 1000 Hz at 48000 repeats after 48 frames. The amplitude is in sample units and must fit 16
  // bits.
  return [frequency, amplitude](int16_t* samples, int32_t frames,
                                int32_t channels, int32_t rate,
                                int64_t position) {
    const double step = 2 * M_PI * frequency / std::max(rate, 1);
    for (int32_t i = 0; i < frames; ++i) {
      const int16_t v = static_cast<int16_t>(
          lround(amplitude * sin(step * static_cast<double>(position + i))));
      for (int32_t c = 0; c < channels; ++c)
        samples[i * channels + c] = v;
    }
  };
}

struct NuvelaAudioUnitCapture::State {
  std::string path;
  bool loop = false;
  NuvelaCaptureGenerator generator;
  std::unique_ptr<nuvela::WavReader> reader;
  int32_t file_rate = 0;
  int32_t file_channels = 0;
  SpeexResamplerState* resampler = nullptr;
  int32_t resampler_out_rate = 0;
  std::vector<int16_t> file_block;   // interleaved, file channels
  std::vector<int16_t> mono_in;      // file rate, mixed to mono
  std::vector<int16_t> converted;    // unit rate, mono, not yet handed out
  // Index of the first converted frame not yet handed out; the frames before it are spent and
  // removed in batches by Read.
  size_t converted_at = 0;
  int64_t position = 0;
  bool ended = false;

  ~State() {
    if (resampler)
      speex_resampler_destroy(resampler);
  }
  // Appends about |frames| mono frames at |rate| to |converted|.
  void Pull(int32_t frames, int32_t rate) {
    // Rounds up the file frames needed: 480 frames at 48000 from a 16000 file take 160. The block
    // is zeroed first, so whatever the file can't fill is silence.
    const int32_t want_in = std::max<int32_t>(
        1, static_cast<int32_t>(
               (static_cast<int64_t>(frames) * file_rate + rate - 1) / rate));
    file_block.assign(static_cast<size_t>(want_in) * file_channels, 0);
    size_t got = ended ? 0 : reader->ReadSamples(file_block.size(),
                                                 file_block.data());
    if (got < file_block.size() && loop && !ended) {
      // Looping reopens the file and fills the rest of the block from its start. This happens once
      // per pull, so a file shorter than the remainder leaves silence at the end.
      reader = std::make_unique<nuvela::WavReader>(path);
      got += reader->ReadSamples(file_block.size() - got,
                                 file_block.data() + got);
    }
    if (got < file_block.size() && !loop)
      ended = true;
    mono_in.resize(static_cast<size_t>(want_in));
    for (int32_t i = 0; i < want_in; ++i) {
      int32_t sum = 0;
      for (int32_t c = 0; c < file_channels; ++c)
        sum += file_block[static_cast<size_t>(i) * file_channels + c];
      // The average is taken from a 32-bit sum, so loud channels can't overflow: 300 and 101 give
      // 200, with the fraction dropped.
      mono_in[static_cast<size_t>(i)] =
          static_cast<int16_t>(sum / file_channels);
    }
    if (rate == file_rate) {
      converted.insert(converted.end(), mono_in.begin(), mono_in.end());
      return;
    }
    // The resampler carries filter state from block to block for a smooth signal, so it is rebuilt
    // only when the unit's rate changes.
    if (!resampler || resampler_out_rate != rate) {
      if (resampler)
        speex_resampler_destroy(resampler);
      int err = 0;
      resampler = speex_resampler_init(1, static_cast<spx_uint32_t>(file_rate),
                                       static_cast<spx_uint32_t>(rate), 5,
                                       &err);
      resampler_out_rate = rate;
    }
    if (!resampler)
      return;
    const size_t before = converted.size();
    // Makes generous room because the exact output length varies. The resampler then writes the
    // real count into out_len, and the surplus is cut off.
    converted.resize(before + static_cast<size_t>(frames) * 2 + 64);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(want_in);
    spx_uint32_t out_len =
        static_cast<spx_uint32_t>(converted.size() - before);
    speex_resampler_process_int(resampler, 0, mono_in.data(), &in_len,
                                converted.data() + before, &out_len);
    converted.resize(before + out_len);
  }
};

NuvelaAudioUnitCapture::NuvelaAudioUnitCapture(const std::string& wav,
                                               bool loop,
                                               NuvelaCaptureGenerator generator)
    : state_(std::make_unique<State>()) {
  state_->path = wav;
  state_->loop = loop;
  state_->generator = std::move(generator);
  if (!wav.empty()) {
    state_->reader = std::make_unique<nuvela::WavReader>(wav);
    state_->file_rate = state_->reader->sample_rate();
    state_->file_channels = static_cast<int32_t>(state_->reader->num_channels());
    // A file without a usable rate or channel count marks the object as not ok and drops the
    // reader, so Read then uses the generator or silence.
    if (state_->file_rate <= 0 || state_->file_channels <= 0) {
      ok_ = false;
      state_->reader.reset();
    }
  }
}

NuvelaAudioUnitCapture::~NuvelaAudioUnitCapture() = default;

// The WAV file takes precedence over the generator. File audio is handed out as mono copied to
// each channel.
void NuvelaAudioUnitCapture::Read(int16_t* out,
                                  int32_t frames,
                                  int32_t channels,
                                  int32_t rate) {
  std::lock_guard<std::mutex> hold(mutex_);
  State& s = *state_;
  if (!s.reader) {
    if (s.generator)
      s.generator(out, frames, channels, rate, s.position);
    else
      memset(out, 0, static_cast<size_t>(frames) * channels * 2);
    s.position += frames;
    return;
  }
  // Speex keeps a few frames inside; a couple of pulls always cover the
  // request, and silence fills what the file no longer has.
  for (int i = 0; i < 4 && s.converted.size() - s.converted_at <
                                static_cast<size_t>(frames);
       ++i) {
    s.Pull(frames, rate);
  }
  for (int32_t i = 0; i < frames; ++i) {
    int16_t v = 0;
    if (s.converted_at < s.converted.size())
      v = s.converted[s.converted_at++];
    for (int32_t c = 0; c < channels; ++c)
      out[static_cast<size_t>(i) * channels + c] = v;
  }
  // Erasing from the front shifts the whole vector, so it waits for a batch: with 480-frame
  // blocks, the ninth block reaches 4320 and triggers it.
  if (s.converted_at > 4096) {
    s.converted.erase(s.converted.begin(),
                      s.converted.begin() +
                          static_cast<std::ptrdiff_t>(s.converted_at));
    s.converted_at = 0;
  }
  s.position += frames;
}

struct NuvelaAudioUnitPlayout::State {
  std::string path;
  std::unique_ptr<nuvela::WavWriter> writer;
  std::string write_error;
  bool closed = false;
  bool keep_tap = true;
  std::vector<int16_t> tap;
  int64_t frames = 0;
};

NuvelaAudioUnitPlayout::NuvelaAudioUnitPlayout(const std::string& wav,
                                               bool tap)
    : state_(std::make_unique<State>()) {
  state_->path = wav;
  state_->keep_tap = tap;
}

NuvelaAudioUnitPlayout::~NuvelaAudioUnitPlayout() = default;

void NuvelaAudioUnitPlayout::Write(const int16_t* samples,
                                   int32_t frames,
                                   int32_t channels,
                                   int32_t rate) {
  std::lock_guard<std::mutex> hold(mutex_);
  State& s = *state_;
  const size_t count = static_cast<size_t>(frames) * channels;
  // The file is opened on the first block because its rate and channel count are known only then.
  // After Close, it isn't opened again.
  if (!s.path.empty() && !s.closed && !s.writer)
    s.writer = std::make_unique<nuvela::WavWriter>(
        s.path, rate, static_cast<size_t>(channels), false);
  // The file keeps the format of its first block. Blocks in another format are left out of the
  // file but still reach the tap and the frame count.
  if (s.writer && s.writer->sample_rate() == rate &&
      s.writer->num_channels() == static_cast<size_t>(channels) &&
      !s.writer->WriteSamples(samples, count))
    s.write_error = s.writer->error();
  if (s.keep_tap)
    s.tap.insert(s.tap.end(), samples, samples + count);
  s.frames += frames;
}

std::vector<int16_t> NuvelaAudioUnitPlayout::TakeTap() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<int16_t> out;
  out.swap(state_->tap);
  return out;
}

int64_t NuvelaAudioUnitPlayout::frames_written() {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_->frames;
}

std::string NuvelaAudioUnitPlayout::write_error() {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_->write_error;
}

// Destroys the writer and bars a new one. Later writes still feed the tap and the frame count.
void NuvelaAudioUnitPlayout::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  state_->writer.reset();
  state_->closed = true;
}

void NuvelaAudioUnitConfigure(const NuvelaAudioUnitEngineConfig& config) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  e.config = config;
}

NuvelaAudioUnitEngineConfig NuvelaAudioUnitCurrentConfig() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  return e.config;
}

// Points into the engine, which lives as long as the process. The fields are atomic, so a script
// can be changed while units run.
NuvelaAudioUnitFaultScript* NuvelaAudioUnitFaults() {
  return &TheEngine().faults;
}

// Existing units stay registered with their own configuration, and the stepped clock keeps its
// time, so it never runs backwards.
void NuvelaAudioUnitResetForTesting() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  e.config = NuvelaAudioUnitEngineConfig();
  e.journal.clear();
  e.faults.new_instance_status = 0;
  e.faults.initialize_failures = 0;
  e.faults.initialize_status = -10875;
  e.faults.start_failures = 0;
  e.faults.start_status = kAudioSessionNoHardwareError;
  e.faults.render_failures = 0;
  e.faults.render_status = -1;
  e.faults.fail_property = 0;
  e.stall_until_us = INT64_MIN;
  e.rate_factor = 1.0;
  e.jitter = 0;
}

// Returns once each stepped unit has run all its cycles due by the new time. A unit started at 0
// with 480 frames at 48000 runs three cycles for 30 ms, as one due exactly now counts. A negative
// value moves nothing but still waits. The registry lock is held throughout, so units can't be
// disposed of meanwhile.
void NuvelaAudioUnitAdvanceMs(int64_t ms) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  const int64_t now = e.stepped_now_us += std::max<int64_t>(ms, 0) * 1000;
  for (NuvelaAudioUnit* unit : e.units) {
    if (!unit->config.stepped)
      continue;
    std::unique_lock<std::mutex> lock(unit->mutex);
    unit->wake.notify_all();
    unit->idle.wait(lock, [unit, now] {
      if (unit->quit)
        return true;
      // Disturbances are applied before judging idleness. After a rise in the rate factor, the old
      // due time could still lie ahead and end the wait before the cycles now due had run.
      unit->Follow(now);
      return unit->IdleAt(now);
    });
  }
}

int64_t NuvelaAudioUnitNowMs() {
  Engine& e = TheEngine();
  bool stepped;
  {
    std::lock_guard<std::mutex> hold(e.mutex);
    stepped = e.config.stepped;
  }
  return (stepped ? e.stepped_now_us.load() : SteadyUs() - e.origin_us) / 1000;
}

// Stores an absolute end time on the clock of the current configuration. A new call replaces the
// earlier end, even with a sooner one.
void NuvelaAudioUnitStall(int64_t ms) {
  Engine& e = TheEngine();
  bool stepped;
  {
    std::lock_guard<std::mutex> hold(e.mutex);
    stepped = e.config.stepped;
  }
  const int64_t now =
      stepped ? e.stepped_now_us.load() : SteadyUs() - e.origin_us;
  e.stall_until_us = now + std::max<int64_t>(ms, 0) * 1000;
}

void NuvelaAudioUnitSetRateFactor(double factor) {
  // The lower bound keeps the divisions in DueUs and PositionUs away from zero, and the form of
  // the comparison sends NaN there too. A factor of 2 halves the time between cycles, and 0.5
  // doubles it.
  TheEngine().rate_factor = factor > 0.01 ? factor : 0.01;
}

void NuvelaAudioUnitSetJitter(int32_t frames) {
  // Takes effect with the next size drawn; the cycle already scheduled keeps its length.
  TheEngine().jitter = std::max(frames, 0);
}

std::vector<std::string> NuvelaAudioUnitTakeJournal() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  std::vector<std::string> out;
  out.swap(e.journal);
  return out;
}

int32_t NuvelaAudioUnitLiveCount() {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> hold(e.mutex);
  return static_cast<int32_t>(e.units.size());
}
