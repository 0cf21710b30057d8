// A data provider that serves a scripted file, for the tests of the
// background-music sources, the service and their users.
//
//   test::FakeBgmFiles files;
//   files.Script("/a.mp3").duration_ms = 1000;
//   settings.make_decode_provider = files.Factory();
//   // a source opening "/a.mp3" gets 1000 ms of numbered PCM (sample frame n
//   // holds n mod 2^15 on the left and its negation on the right)
//
// Open completes on "nuvela_main" (posted) with the script's code and
// message; reads hand out the numbered PCM of the play range, 20 ms or
// any length; the end counts once less than 20 ms is left.
//
// Threading: reads run on the reading thread, the rest on "nuvela_main";
// one lock per provider, and one for the shared scripts.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_TEST_FAKE_BGM_PROVIDER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_TEST_FAKE_BGM_PROVIDER_H_

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "base/bind.h"
#include "nuvela_base/core/dispatch_queue.h"

namespace nuvela {
namespace test {

struct FakeBgmScript {
  int64_t duration_ms = 1000;
  int32_t open_code = 0;
  std::string open_message;
  // Hands the whole file to the PCM cache on destruction.
  bool fully_decoded = false;
  int32_t retry_count = 0;
};

// What the providers were asked, shared by all of them.
struct FakeBgmLog {
  int opens = 0;
  int starts = 0;
  std::vector<std::pair<int64_t, int64_t>> seeks;  // (position, request)
  std::vector<int32_t> decode_intervals;
};

class FakeBgmProvider : public AudioBgmDataProvider {
 public:
  FakeBgmProvider(std::function<FakeBgmScript(const std::string&)> script,
                  std::shared_ptr<std::mutex> log_mutex,
                  std::shared_ptr<FakeBgmLog> log)
      : script_(std::move(script)),
        log_mutex_(std::move(log_mutex)),
        log_(std::move(log)) {}

  bool SetPcmBuffer(const SharedByteBuffer&) override { return true; }
  SharedByteBuffer GetPcmBuffer() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!file_.fully_decoded)
      return SharedByteBuffer();
    const int64_t frames = file_.duration_ms * 48;
    SharedByteBuffer pcm = SharedByteBuffer::WithSize(frames * 4);
    auto* samples = reinterpret_cast<int16_t*>(pcm.MutableData());
    for (int64_t n = 0; n < frames; ++n) {
      samples[2 * n] = static_cast<int16_t>(n & 0x7fff);
      samples[2 * n + 1] = static_cast<int16_t>(-(n & 0x7fff));
    }
    return pcm;
  }
  void Open(const AudioBgmParams& params, int64_t start_ms, int64_t end_ms,
            bool, AudioBgmOpenCallback done) override {
    FakeBgmScript file = script_(params.path);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      file_ = file;
      start_ = start_ms;
      end_ = end_ms > 0 ? std::min(end_ms, file.duration_ms) : file.duration_ms;
      position_ = start_;
    }
    {
      std::lock_guard<std::mutex> hold(*log_mutex_);
      ++log_->opens;
    }
    PostTaskToMain(FROM_HERE, base::BindOnce(
                                  [](AudioBgmOpenCallback done,
                                     std::string path, FakeBgmScript file) {
                                    std::move(done).RunOnce(
                                        path, file.open_code,
                                        file.open_message);
                                  },
                                  std::move(done), params.path, file));
  }
  void SetListener(
      std::weak_ptr<AudioBgmDataProviderListener> listener) override {
    listener_ = std::move(listener);
  }
  void Start(int32_t interval_ms) override {
    std::lock_guard<std::mutex> hold(*log_mutex_);
    ++log_->starts;
    log_->decode_intervals.push_back(interval_ms);
  }
  void Stop() override {}
  void Seek(int64_t position_ms, int64_t request_time_ms) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      position_ = position_ms;
    }
    std::lock_guard<std::mutex> hold(*log_mutex_);
    log_->seeks.emplace_back(position_ms, request_time_ms);
  }
  std::shared_ptr<AudioFrame> ReadFrame(int64_t ms) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (position_ + ms > end_)
      return nullptr;
    auto frame = Numbered(position_, ms);
    position_ += ms;
    return frame;
  }
  std::shared_ptr<AudioFrame> ReadFrameBackward(int64_t ms) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (position_ - ms < start_)
      return nullptr;
    position_ -= ms;
    return Numbered(position_, ms);
  }
  int64_t GetPositionMs() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return position_;
  }
  bool IsEnded() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return end_ - position_ < 20;
  }
  std::string GetMusicInfo(int64_t) override { return std::string(); }
  int64_t GetDurationMs() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return file_.duration_ms;
  }
  int64_t GetStartMs() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return start_;
  }
  int64_t GetEndMs() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return end_;
  }
  int32_t GetRetryCount() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return file_.retry_count;
  }
  bool IsFullyDecoded() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return file_.fully_decoded;
  }
  std::pair<int64_t, int64_t> GetTransferStats() override { return {0, 0}; }
  void SetTrackIndex(int32_t) override {}
  int32_t GetTrackCount() override { return 1; }
  void Destroy() override {}

  // Reports a decode failure as the decode provider would.
  void FailDecoding(int32_t code, const std::string& message) {
    if (auto listener = listener_.lock())
      listener->OnProviderError("", code, message);
  }

 private:
  static std::shared_ptr<AudioFrame> Numbered(int64_t from_ms, int64_t ms) {
    auto frame = std::make_shared<AudioFrame>(
        static_cast<uint64_t>(ms * kBgmBytesPerMs), kBgmSampleRate,
        kBgmChannels);
    frame->SetSize(static_cast<uint64_t>(ms * kBgmBytesPerMs));
    int16_t* samples = frame->MutableData();
    const int64_t first = from_ms * 48;
    for (int64_t i = 0; i < ms * 48; ++i) {
      samples[2 * i] = static_cast<int16_t>((first + i) & 0x7fff);
      samples[2 * i + 1] = static_cast<int16_t>(-((first + i) & 0x7fff));
    }
    return frame;
  }

  const std::function<FakeBgmScript(const std::string&)> script_;
  const std::shared_ptr<std::mutex> log_mutex_;
  const std::shared_ptr<FakeBgmLog> log_;
  std::weak_ptr<AudioBgmDataProviderListener> listener_;  // "nuvela_main"
  std::mutex mutex_;
  FakeBgmScript file_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t position_ = 0;
};

// The scripts by path and the providers made from them.
class FakeBgmFiles {
 public:
  FakeBgmScript& Script(const std::string& path) {
    std::lock_guard<std::mutex> hold(*mutex_);
    return scripts_[path];
  }
  std::function<std::shared_ptr<AudioBgmDataProvider>(int64_t)> Factory() {
    return [this](int64_t) {
      auto provider = std::make_shared<FakeBgmProvider>(
          [this](const std::string& path) {
            std::lock_guard<std::mutex> hold(*mutex_);
            return scripts_[path];
          },
          mutex_, log_);
      std::lock_guard<std::mutex> hold(*mutex_);
      providers_.push_back(provider);
      return std::shared_ptr<AudioBgmDataProvider>(provider);
    };
  }
  FakeBgmLog log() {
    std::lock_guard<std::mutex> hold(*mutex_);
    return *log_;
  }
  std::shared_ptr<FakeBgmProvider> last_provider() {
    std::lock_guard<std::mutex> hold(*mutex_);
    return providers_.empty() ? nullptr : providers_.back();
  }
  int providers_made() {
    std::lock_guard<std::mutex> hold(*mutex_);
    return static_cast<int>(providers_.size());
  }

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<FakeBgmLog> log_ = std::make_shared<FakeBgmLog>();
  std::map<std::string, FakeBgmScript> scripts_;
  std::vector<std::shared_ptr<FakeBgmProvider>> providers_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_TEST_FAKE_BGM_PROVIDER_H_
