/*
 * Provides test time that moves only when advanced. The microsecond count is shared by all
 * instances, because FakeTicks is a plain function with no object to read from, and constructing
 * another clock sets it back to the start time.
 */
#include "audio/common/test/fake_audio_clock.h"

#include <atomic>

namespace nuvela {
namespace test {
namespace {

std::atomic<int64_t> g_now_us{0};

base::TimeTicks FakeTicks() {
  return base::TimeTicks::FromInternalValue(g_now_us.load());
}

}  // namespace

FakeAudioClock::FakeAudioClock() {
  g_now_us.store(kStartMs * 1000);
  PresentationTimestamp::Clock clock;
  clock.ticks_now = &FakeTicks;
  timestamps_ = std::make_unique<PresentationTimestamp>(clock, nullptr);
}

FakeAudioClock::~FakeAudioClock() = default;

base::TimeTicks FakeAudioClock::NowTicks() const {
  return FakeTicks();
}

int64_t FakeAudioClock::NowMilliseconds() const {
  return g_now_us.load() / 1000;
}

void FakeAudioClock::AdvanceMs(int64_t ms) {
  g_now_us.fetch_add(ms * 1000);
}

}  // namespace test
}  // namespace nuvela
