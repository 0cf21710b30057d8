// FakeAudioClock: one settable time that audio code under test reads both
// as presentation timestamps and as TimeTicks (rate limiters, monitors).
//
//   nuvela::test::FakeAudioClock clock;          // starts at 1000000 ms
//   AudioTimestampCorrectionTool tool(1, clock.timestamps(), &clock);
//   clock.AdvanceMs(20);
//   clock.timestamps()->Now();                    // 1000020
//
// One clock at a time: the presentation clock reads it through a plain
// function. Reads and moves may come from any thread.
#ifndef AUDIO_COMMON_TEST_FAKE_AUDIO_CLOCK_H_
#define AUDIO_COMMON_TEST_FAKE_AUDIO_CLOCK_H_

#include <stdint.h>

#include <memory>

#include "base/time/tick_clock.h"
#include "nuvela_base/core/presentation_timestamp.h"

namespace nuvela {
namespace test {

class FakeAudioClock : public base::TickClock {
 public:
  static constexpr int64_t kStartMs = 1000000;

  FakeAudioClock();
  FakeAudioClock(const FakeAudioClock&) = delete;
  FakeAudioClock& operator=(const FakeAudioClock&) = delete;
  ~FakeAudioClock() override;

  base::TimeTicks NowTicks() const override;
  int64_t NowMilliseconds() const override;

  // A presentation clock reading this time (never initialised: no saves).
  PresentationTimestamp* timestamps() { return timestamps_.get(); }
  void AdvanceMs(int64_t ms);

 private:
  std::unique_ptr<PresentationTimestamp> timestamps_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_COMMON_TEST_FAKE_AUDIO_CLOCK_H_
