/*
 * Draws uniform integers from one shared, lock-protected MT19937 engine. RandInt locks the engine,
 * and RandIntFromEngine maps its words to the range.
 */
#include "base/rand_util.h"

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

namespace internal {

Mt19937::Mt19937(uint32_t seed) : index_(0) {
  // index_ starts at 0, so the first Next() twists this seed state before using it.
  state_[0] = seed;
  for (int i = 1; i < kStateSize; ++i) {
    uint32_t previous = state_[i - 1];
    state_[i] =
        1812433253u * (previous ^ (previous >> 30)) + static_cast<uint32_t>(i);
  }
}

void Mt19937::Twist() {
  constexpr int kShift = 397;
  constexpr uint32_t kMatrix = 0x9908b0dfu;
  constexpr uint32_t kUpperBit = 0x80000000u;
  constexpr uint32_t kLowerBits = 0x7fffffffu;
  // Works in place and in ascending order: later words mix in words already regenerated.
  for (int i = 0; i < kStateSize; ++i) {
    uint32_t y =
        (state_[i] & kUpperBit) | (state_[(i + 1) % kStateSize] & kLowerBits);
    state_[i] = state_[(i + kShift) % kStateSize] ^ (y >> 1) ^
                ((y & 1u) ? kMatrix : 0u);
  }
}

uint32_t Mt19937::Next() {
  if (index_ == 0)
    Twist();
  uint32_t y = state_[index_];
  index_ = (index_ + 1) % kStateSize;
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

int RandIntFromEngine(Mt19937* engine, int min, int max) {
  CHECK_LE(min, max);
  if (min == max)
    return min;
  // Unsigned, because max - min can overflow int; INT_MIN to INT_MAX wraps to 0.
  uint32_t range = static_cast<uint32_t>(max) - static_cast<uint32_t>(min) + 1;
  if (range == 0)  // the whole 32-bit range
    return static_cast<int>(engine->Next());

  // Rejection sampling over the fewest bits that can express range - 1, so
  // every value in [0, range) is equally likely and at least half the draws
  // are accepted.
  int bits = 32 - __builtin_clz(range - 1);
  // For 0 to 62, range is 63, giving 6 bits and mask 63; only a draw of 63 is repeated. A shift by
  // 32 would be undefined.
  uint32_t mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
  uint32_t value;
  do {
    value = engine->Next() & mask;
  } while (value >= range);
  return static_cast<int>(static_cast<uint32_t>(min) + value);
}

}  // namespace internal

namespace {

struct SharedEngine {
  Lock lock;
  internal::Mt19937 engine{
      static_cast<uint32_t>(TimeTicks::Now().ToInternalValue())};
};

SharedEngine& GetSharedEngine() {
  // Initialised once even when threads race, and still usable during program exit.
  static SharedEngine* shared = new SharedEngine;  // never destroyed
  return *shared;
}

}  // namespace

int RandInt(int min, int max) {
  CHECK_LE(min, max);
  // Returns without locking or advancing the engine.
  if (min == max)
    return min;
  SharedEngine& shared = GetSharedEngine();
  AutoLock hold(shared.lock);
  return internal::RandIntFromEngine(&shared.engine, min, max);
}

}  // namespace base
