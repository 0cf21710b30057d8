/*
 * Logs the calls made to audio filters and can alter the audio passing through them. Each filter
 * callback first adds its filter's name and method to the journal, which has a mutex of its own;
 * those that keep state then update it under the filter's mutex. Getters return copies, so a test
 * can read while other threads keep calling.
 */
#include "audio/engine2/io_service/test/fake_audio_filter.h"

#include <algorithm>

namespace nuvela {
namespace test {

void FilterJournal::Add(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  threads_.insert(base::PlatformThread::CurrentId());
}

std::vector<std::string> FilterJournal::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Matches by substring: "Process" also finds the OnBeforeProcess entries, while ".Process" does
// not. An empty part returns every call.
std::vector<std::string> FilterJournal::Calls(const std::string& part) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> matching;
  for (const std::string& call : calls_) {
    if (call.find(part) != std::string::npos)
      matching.push_back(call);
  }
  return matching;
}

std::set<base::PlatformThreadId> FilterJournal::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void FilterJournal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  threads_.clear();
}

void FakeAudioFilter::set_delta(int16_t delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  delta_ = delta;
}

// The action runs inside Process with mutex_ held, so it must not call this filter's setters or
// getters; they lock the same non-recursive mutex and would deadlock.
void FakeAudioFilter::set_on_process(std::function<void(AudioFrame*)> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_process_ = std::move(action);
}

FakeAudioFilter::Observed FakeAudioFilter::last_processed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_processed_;
}

AudioDeviceStatus FakeAudioFilter::last_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_status_;
}

std::vector<std::pair<PowerSaveFeature, bool>>
FakeAudioFilter::power_save_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return power_save_calls_;
}

void FakeAudioFilter::OnBeforeProcess(AudioFrame* /*frame*/) {
  journal_->Add(name_ + ".OnBeforeProcess");
}

void FakeAudioFilter::Process(AudioFrame* frame) {
  journal_->Add(name_ + ".Process");
  std::lock_guard<std::mutex> lock(mutex_);
  if (delta_ != 0 && frame->data()) {
    int16_t* samples = frame->MutableData();
    for (uint64_t i = 0; i < frame->size() / 2; ++i) {
      // Adds in 32 bits and saturates instead of wrapping: 32760 with a delta of 100 becomes
      // 32767.
      samples[i] = static_cast<int16_t>(
          std::clamp(int32_t{samples[i]} + delta_, -32768, 32767));
    }
  }
  // Taken after the delta and before the action, so changes the action makes are not seen here.
  last_processed_.sample_rate = frame->sample_rate();
  last_processed_.channels = frame->channels();
  last_processed_.size = frame->size();
  last_processed_.first_sample = frame->data() ? frame->data()[0] : 0;
  if (on_process_)
    on_process_(frame);
}

void FakeAudioFilter::UpdateDeviceStatus(const AudioDeviceStatus& status) {
  journal_->Add(name_ + ".UpdateDeviceStatus");
  std::lock_guard<std::mutex> lock(mutex_);
  last_status_ = status;
}

void FakeAudioFilter::SetPowerSaveFeature(PowerSaveFeature feature,
                                          bool downgraded) {
  journal_->Add(name_ + ".SetPowerSaveFeature");
  std::lock_guard<std::mutex> lock(mutex_);
  power_save_calls_.emplace_back(feature, downgraded);
}

int32_t FakePlayoutFilter::frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<int16_t> FakePlayoutFilter::samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

void FakePlayoutFilter::OnPlayoutFrame(AudioFrame* frame) {
  journal_->Add(name_ + ".OnPlayoutFrame");
  std::lock_guard<std::mutex> lock(mutex_);
  // Frames without data count too, so frames_ can grow while samples_ does not.
  ++frames_;
  if (frame->data())
    samples_.insert(samples_.end(), frame->data(),
                    frame->data() + frame->size() / 2);
}

}  // namespace test
}  // namespace nuvela
