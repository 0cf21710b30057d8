// The pitch/tempo C functions over Debian's float build of SoundTouch; the
// 16-bit buffer of each instance carries the conversions that the 16-bit
// engine of the device makes, so results match it.
#include "sdk/voxcore/include/zr_soundtouch.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <map>
#include <memory>

#include "audio/effects_processing/soundtouch_samples.h"
#include "base/synchronization/lock_impl.h"

namespace {

// Values (not sample frames) of an instance's buffer.
constexpr unsigned kBufferValues = 1920;
// Even at 16 channels one pass through the 1920-value buffer carries 120 frames, so the frames per
// pass never fall to zero.
constexpr unsigned kMaxChannels = 16;

soundtouch::SoundTouch* Engine(void* inst) {
  return static_cast<soundtouch::SoundTouch*>(inst);
}

// The process-wide map from instance to its buffer and its lock, made on
// first use and kept for the life of the process.
base::LockImpl& BufferLock() {
  // The object is never deleted, so no static destructor can take the lock away from a thread
  // still calling during exit.
  static base::LockImpl* lock = new base::LockImpl();
  return *lock;
}

// Callers hold BufferLock(), as a std::map must not be read while another thread changes it. The
// map owns the buffers, so erasing an entry frees its memory.
std::map<void*, std::unique_ptr<int16_t[]>>& Buffers() {
  static auto* buffers = new std::map<void*, std::unique_ptr<int16_t[]>>();
  return *buffers;
}

// Holds the buffer lock for a scope, so early returns release it too. It needs a named variable: a
// temporary would unlock at the end of its own statement.
class BufferHold {
 public:
  BufferHold() { BufferLock().Lock(); }
  ~BufferHold() { BufferLock().Unlock(); }
  BufferHold(const BufferHold&) = delete;
  BufferHold& operator=(const BufferHold&) = delete;
};

// The instance's buffer; the lock must be held.
int16_t* BufferOf(void* inst) {
  // Uses find because operator[] would add an empty entry for an unknown handle.
  auto it = Buffers().find(inst);
  return it == Buffers().end() ? nullptr : it->second.get();
}

// Calls |call| on the engine; SoundTouch reports misuse (no sample rate
// set yet, for one) by throwing, which must not cross a C caller.
template <typename Result, typename Call>
Result Guarded(Result fallback, Call call) {
  // The result type comes from the fallback, so 0u makes the call's answer unsigned. Setters
  // discard the result, which means a refused setting goes unreported to the C caller.
  try {
    return call();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

extern "C" {

int createSoundtouchInst(void** inst) {
  if (!inst)
    return -1;
  auto* engine = new soundtouch::SoundTouch();
  *inst = engine;
  // Taken only now, so building the engine does not hold up other instances; the lock is needed
  // just for the map.
  BufferHold hold;
  Buffers()[engine] = std::make_unique<int16_t[]>(kBufferValues);
  return 0;
}

int destroySoundtouchInst(void* inst) {
  if (!inst)
    return -1;
  delete Engine(inst);
  BufferHold hold;
  // Erased rather than kept empty: a later instance may get the same
  // address, and a handle without an entry is treated as one without a
  // buffer.
  Buffers().erase(inst);
  return 0;
}

void soundtouchSetRate(void* inst, float rate) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setRate(rate); return 0; });
}

void soundtouchSetTempo(void* inst, float tempo) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setTempo(tempo); return 0; });
}

// The value is a change in percent: 0 keeps the original rate, 50 gives 1.5 times and -50 half.
void soundtouchSetRateChange(void* inst, float percent) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setRateChange(percent); return 0; });
}

void soundtouchSetTempoChange(void* inst, float percent) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setTempoChange(percent); return 0; });
}

void soundtouchSetPitch(void* inst, float pitch) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setPitch(pitch); return 0; });
}

void soundtouchSetPitchOctaves(void* inst, float octaves) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->setPitchOctaves(octaves); return 0; });
}

void soundtouchSetPitchSemiTonesByInt(void* inst, int semitones) {
  if (inst) {
    Guarded(0, [&] {
      // Twelve semitones make an octave: 12 becomes 1.0 and doubles the pitch, -12 becomes -1.0
      // and halves it. The float divisor keeps fractions, so 6 gives 0.5 rather than 0.
      Engine(inst)->setPitchOctaves(static_cast<float>(semitones) / 12.0f);
      return 0;
    });
  }
}

void soundtouchSetPitchSemiTonesByFloat(void* inst, float semitones) {
  if (inst) {
    Guarded(0, [&] {
      Engine(inst)->setPitchOctaves(semitones / 12.0f);
      return 0;
    });
  }
}

// A count outside 1 to 16, such as 0 or 17, is ignored and the previous one stays in force.
void soundtouchSetChannels(void* inst, unsigned channels) {
  if (inst && channels >= 1 && channels <= kMaxChannels)
    Guarded(0, [&] { Engine(inst)->setChannels(channels); return 0; });
}

void soundtouchSetSampleRate(void* inst, unsigned rate) {
  if (inst && rate > 0)
    Guarded(0, [&] { Engine(inst)->setSampleRate(rate); return 0; });
}

// Pushes out what the engine still holds back, so that the tail of the sound can be received.
void soundtouchflush(void* inst) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->flush(); return 0; });
}

// Counts are in frames, so samples must hold count times the channel number of floats. The answer
// is 0 in every case and tells nothing about success.
int soundtouchputSamples(void* inst, const float* samples, unsigned count) {
  if (!inst || !samples)
    return 0;
  // One lock serves all instances and is held until the return, so the buffer found below cannot
  // be erased halfway through the loop.
  BufferHold hold;
  int16_t* buffer = BufferOf(inst);
  if (!buffer)
    return 0;
  soundtouch::SoundTouch* engine = Engine(inst);
  // At least 1, so that the division below is valid even if the engine reports no channels yet.
  const unsigned channels = std::max(1u, engine->numChannels());
  const unsigned per_call = kBufferValues / channels;
  float converted[kBufferValues];
  for (unsigned done = 0; done < count;) {
    // With stereo a pass takes at most 960 frames, so 3000 frames go in as 960, 960, 960 and 120.
    const unsigned frames = std::min(per_call, count - done);
    const unsigned values = frames * channels;
    // Widened to size_t before multiplying, so that the offset does not wrap at 32 bits for long
    // inputs.
    const float* in = samples + static_cast<size_t>(done) * channels;
    for (unsigned i = 0; i < values; ++i) {
      // The engine is fed the value after its trip through 16 bits: 1.5 / 32768 is stored as 2 and
      // goes in as 2 / 32768.
      buffer[i] = nuvela::SoundTouchToInt16(in[i]);
      converted[i] = nuvela::Int16ToSoundTouch(buffer[i]);
    }
    if (!Guarded(false, [&] {
          engine->putSamples(converted, frames);
          return true;
        })) {
      // A throwing engine ends the loop; the frames from this pass on are dropped.
      break;
    }
    done += frames;
  }
  return 0;
}

void soundtouchclear(void* inst) {
  if (inst)
    Guarded(0, [&] { Engine(inst)->clear(); return 0; });
}

// Gives 1 when the engine accepts the setting, and 0 for a refusal, an exception or a null handle.
int soundtouchsetSetting(void* inst, int setting, int value) {
  if (!inst)
    return 0;
  return Guarded(0, [&] {
    return Engine(inst)->setSetting(setting, value) ? 1 : 0;
  });
}

int soundtouchgetSetting(void* inst, int setting) {
  if (!inst)
    return -1;
  return Guarded(-1, [&] { return Engine(inst)->getSetting(setting); });
}

unsigned soundtouchnumUnprocessedSamples(void* inst) {
  if (!inst)
    return 0;
  return Guarded(0u, [&] { return Engine(inst)->numUnprocessedSamples(); });
}

// The limit and the result are in frames, so output needs room for max times the channel number of
// floats.
unsigned soundtouchreceiveSamplesFromBuf(void* inst,
                                         float* output,
                                         unsigned max) {
  if (!inst || !output)
    return 0;
  BufferHold hold;
  int16_t* buffer = BufferOf(inst);
  if (!buffer)
    return 0;
  soundtouch::SoundTouch* engine = Engine(inst);
  const unsigned channels = std::max(1u, engine->numChannels());
  const unsigned per_call = kBufferValues / channels;
  float received[kBufferValues];
  unsigned total = 0;
  while (total < max) {
    const unsigned ask = std::min(per_call, max - total);
    // An exception counts as 0 frames, which is less than was asked for and so ends the loop with
    // what was received before.
    const unsigned got = Guarded(0u, [&] {
      return engine->receiveSamples(received, ask);
    });
    const unsigned values = got * channels;
    float* out = output + static_cast<size_t>(total) * channels;
    for (unsigned i = 0; i < values; ++i) {
      buffer[i] = nuvela::SoundTouchToInt16(received[i]);
      out[i] = nuvela::Int16ToSoundTouch(buffer[i]);
    }
    total += got;
    // A short answer means the engine has run dry. With 1000 stereo frames ready and max 3000, the
    // passes yield 960 and 40, and the result is 1000.
    if (got < ask)
      break;
  }
  return total;
}

// Discards up to max finished frames without copying them anywhere, and returns how many were
// removed.
unsigned soundtouchreceiveSamples(void* inst, unsigned max) {
  if (!inst)
    return 0;
  return Guarded(0u, [&] { return Engine(inst)->receiveSamples(max); });
}

unsigned soundtouchnumSamples(void* inst) {
  if (!inst)
    return 0;
  return Guarded(0u, [&] { return Engine(inst)->numSamples(); });
}

int soundtouchisEmpty(void* inst) {
  if (!inst)
    return 1;
  return Guarded(1, [&] { return Engine(inst)->isEmpty(); });
}

// The argument is only compared with null, never dereferenced, so the pointer need not be an
// instance; the same holds for the function below.
int soundtouchgetTransposerBaseChannel(void* any) {
  return any ? 1 : -1;
}

int soundtouchgetTransposerBaseSderror(void* any) {
  return any ? 0 : -1;
}

}  // extern "C"
