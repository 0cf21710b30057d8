#include "audio/engine2/io_service/test/fake_audio_track.h"

#include <pthread.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace nuvela {
namespace test {

FakeAudioTrack::FakeAudioTrack(int32_t type, std::string id)
    : type_(type), id_(std::move(id)) {}

FakeAudioTrack::~FakeAudioTrack() = default;

void FakeAudioTrack::set_sample_value(int16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = value;
}

void FakeAudioTrack::set_frames_available(int32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = frames;
}

void FakeAudioTrack::set_muted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  muted_ = muted;
}

void FakeAudioTrack::set_cached_ms(int32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  cached_ms_ = ms;
}

void FakeAudioTrack::set_read_delay_ms(int32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_delay_ms_ = ms;
}

void FakeAudioTrack::CloseGate(Gate gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_closed_ = true;
  gate_ = gate;
}

void FakeAudioTrack::PassGateLocked(std::unique_lock<std::mutex>* lock) {
  if (!gate_closed_ || (gate_ == Gate::kOneRead && waiting_at_gate_))
    return;
  waiting_at_gate_ = true;
  gate_changed_.notify_all();
  gate_changed_.wait(*lock, [this] { return !gate_closed_; });
  waiting_at_gate_ = false;
}

void FakeAudioTrack::OpenGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_closed_ = false;
  gate_changed_.notify_all();
}

void FakeAudioTrack::WaitForReadAtGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  gate_changed_.wait(lock, [this] { return waiting_at_gate_; });
}

int32_t FakeAudioTrack::reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

std::set<base::PlatformThreadId> FakeAudioTrack::read_threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_threads_;
}

std::set<std::string> FakeAudioTrack::read_thread_names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_thread_names_;
}

int32_t FakeAudioTrack::GetCachedDurationMs() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (gate_ == Gate::kCacheQueries)
    PassGateLocked(&lock);
  return cached_ms_;
}

std::shared_ptr<AudioTrackReader> FakeAudioTrack::GetReader() {
  return nullptr;
}

void FakeAudioTrack::SetVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  volume_ = volume;
}

int32_t FakeAudioTrack::GetVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return volume_;
}

std::shared_ptr<AudioFrame> FakeAudioTrack::ReadFrame(int32_t duration_ms) {
  return ReadFrame({48000, 2}, duration_ms);
}

std::shared_ptr<AudioFrame> FakeAudioTrack::ReadFrame(
    const AudioStreamFormat& format,
    int32_t duration_ms) {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::unique_lock<std::mutex> lock(mutex_);
  ++reads_;
  read_threads_.insert(base::PlatformThread::CurrentId());
  read_thread_names_.insert(name);
  if (gate_ == Gate::kReads || gate_ == Gate::kOneRead)
    PassGateLocked(&lock);
  if (read_delay_ms_ > 0) {
    const int32_t delay = read_delay_ms_;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
  }
  if (available_ == 0 || format.sample_rate <= 0 || format.channels <= 0)
    return nullptr;
  if (available_ > 0)
    --available_;
  const size_t samples = static_cast<size_t>(format.sample_rate) *
                         duration_ms / 1000 * format.channels;
  std::vector<int16_t> pcm(samples, value_);
  auto frame = std::make_shared<AudioFrame>(0, format.sample_rate,
                                            format.channels);
  frame->SetData(pcm.data(), pcm.size() * 2);
  if (muted_)
    frame->Mute();
  return frame;
}

std::vector<std::shared_ptr<AudioFrame>> RecordingTrackWriter::frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void RecordingTrackWriter::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

int32_t RecordingTrackWriter::WriteFrame(std::shared_ptr<AudioFrame> frame) {
  if (!frame)
    return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t size = static_cast<int32_t>(frame->size());
  frames_.push_back(std::move(frame));
  return size;
}

}  // namespace test
}  // namespace nuvela
