// Fake record and playout filters that record every call, in one journal
// that several filters may share, with the calling thread; a record filter
// may also add a value to every sample it processes.
//
//   test::FilterJournal journal;
//   auto dsp = std::make_shared<test::FakeAudioFilter>("dsp", &journal);
//   preprocessor->AddRecordFilter(1, dsp);
//   ...
//   journal.Calls();   // {"dsp.OnBeforeProcess", "dsp.UpdateDeviceStatus",
//                      //  "dsp.Process", ...}
//
// Threading: filters and the journal may be used from any thread.
#ifndef AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_FILTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_FILTER_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/io_service/preprocessor/audio_filter.h"
#include "base/threading/platform_thread.h"

namespace nuvela {
namespace test {

class FilterJournal {
 public:
  void Add(const std::string& call);
  // Every call so far, "<filter>.<operation>", in call order.
  std::vector<std::string> Calls();
  // The calls whose text contains |part|.
  std::vector<std::string> Calls(const std::string& part);
  std::set<base::PlatformThreadId> Threads();
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<base::PlatformThreadId> threads_;
};

class FakeAudioFilter : public AudioFilter {
 public:
  FakeAudioFilter(std::string name, FilterJournal* journal)
      : name_(std::move(name)), journal_(journal) {}

  // Process adds |delta| to every sample (saturating).
  void set_delta(int16_t delta);
  // Process runs |action| on the frame afterwards.
  void set_on_process(std::function<void(AudioFrame*)> action);

  struct Observed {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    uint64_t size = 0;
    int16_t first_sample = 0;
  };
  // The frame of the last Process.
  Observed last_processed();
  AudioDeviceStatus last_status();
  // (feature, downgraded) pairs in call order.
  std::vector<std::pair<PowerSaveFeature, bool>> power_save_calls();

  // AudioFilter:
  void OnBeforeProcess(AudioFrame* frame) override;
  void Process(AudioFrame* frame) override;
  void UpdateDeviceStatus(const AudioDeviceStatus& status) override;
  void SetPowerSaveFeature(PowerSaveFeature feature, bool downgraded) override;

 private:
  const std::string name_;
  FilterJournal* const journal_;
  std::mutex mutex_;
  int16_t delta_ = 0;
  std::function<void(AudioFrame*)> on_process_;
  Observed last_processed_;
  AudioDeviceStatus last_status_;
  std::vector<std::pair<PowerSaveFeature, bool>> power_save_calls_;
};

class FakePlayoutFilter : public AudioPlayoutFilter {
 public:
  FakePlayoutFilter(std::string name, FilterJournal* journal)
      : name_(std::move(name)), journal_(journal) {}

  int32_t frames();
  // The samples of every frame received, concatenated.
  std::vector<int16_t> samples();

  // AudioPlayoutFilter:
  void OnPlayoutFrame(AudioFrame* frame) override;

 private:
  const std::string name_;
  FilterJournal* const journal_;
  std::mutex mutex_;
  int32_t frames_ = 0;
  std::vector<int16_t> samples_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_FILTER_H_
