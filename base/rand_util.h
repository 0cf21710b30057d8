// Uniform random integers from one process-wide Mersenne Twister (MT19937).
//
//   int index = base::RandInt(0, 62);     // a character of a 63-letter
//   alphabet int byte = base::RandInt(0, 255); int word =
//   base::RandInt(INT_MIN, INT_MAX);   // a raw 32-bit engine word
//
// The engine is created on the first call and seeded with the low 32 bits of
// TimeTicks::Now() in microseconds. It is not cryptographically secure: use
// it for identifiers and jitter, never for keys or tokens.
//
// Threading: RandInt may be called on any thread; draws from the shared
// engine are serialised by a lock.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <stdint.h>

namespace base {

// A uniformly distributed integer in [min, max], both ends included. |min|
// must not exceed |max|.
int RandInt(int min, int max);

namespace internal {

// The MT19937 generator: 624 words of state and an index. Not thread-safe.
class Mt19937 {
 public:
  static constexpr int kStateSize = 624;

  explicit Mt19937(uint32_t seed);
  Mt19937(const Mt19937&) = delete;
  Mt19937& operator=(const Mt19937&) = delete;

  // The next tempered output word.
  uint32_t Next();

 private:
  // Regenerates all 624 state words.
  void Twist();

  uint32_t state_[kStateSize];
  int index_;
};

// RandInt over a given engine, for the shared engine and for tests.
int RandIntFromEngine(Mt19937* engine, int min, int max);

}  // namespace internal

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
