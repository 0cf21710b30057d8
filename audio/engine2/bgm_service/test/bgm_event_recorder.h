// Records the background-music notifications of one id (domain 1, under
// the id in decimal) and the warnings (domain 0, event 2), for tests.
//
//   auto recorder = test::BgmEventRecorder::Create(7);
//   ... service->Start(7, params) on "nuvela_main" ...
//   ASSERT_TRUE(recorder->WaitFor([&] { return !recorder->ends.empty(); }));
//
// Threading: notifications arrive on "nuvela_main"; the test thread reads
// the lists under |mutex| (WaitFor holds it while its condition runs).
#ifndef AUDIO_ENGINE2_BGM_SERVICE_TEST_BGM_EVENT_RECORDER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_TEST_BGM_EVENT_RECORDER_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_event_sink.h"

namespace nuvela {
namespace test {

// Collects notifications into public lists that a test can wait on and inspect. Create subscribes
// one handler per notification kind; each handler passes its argument, or one field of it, to Add,
// which appends under the mutex and wakes WaitFor to run its condition again. Nothing here clears
// the lists, and each keeps its own arrival order, so the order between two kinds is not recorded.
class BgmEventRecorder
    : public std::enable_shared_from_this<BgmEventRecorder> {
 public:
  static std::shared_ptr<BgmEventRecorder> Create(int64_t id) {
    // std::make_shared could not reach the private constructor. The shared_ptr has to exist before
    // subscribing, as the registrations take it or weak pointers made from it.
    auto recorder = std::shared_ptr<BgmEventRecorder>(new BgmEventRecorder());
    const std::string name = std::to_string(id);
    AddBgmNotificationObserver<AudioBgmStartInfo>(
        kBgmPlayStart, name, recorder, &BgmEventRecorder::OnStart);
    AddBgmNotificationObserver<AudioBgmProgressArgs>(
        kBgmPlayProgress, name, recorder, &BgmEventRecorder::OnProgress);
    AddBgmNotificationObserver<AudioBgmLoopRemainArgs>(
        kBgmLoopRemain, name, recorder, &BgmEventRecorder::OnLoop);
    AddBgmNotificationObserver<AudioBgmPlayEndArgs>(
        kBgmPlayEnd, name, recorder, &BgmEventRecorder::OnEnd);
    AddBgmNotificationObserver<AudioBgmPreloadProgressArgs>(
        kBgmPreloadProgress, name, recorder,
        &BgmEventRecorder::OnPreloadProgress);
    AddBgmNotificationObserver<AudioBgmErrorArgs>(
        kBgmPreloadError, name, recorder, &BgmEventRecorder::OnPreloadError);
    AddBgmNotificationObserver<AudioBgmSeekArgs>(
        kBgmSeekRequest, "", recorder, &BgmEventRecorder::OnSeek);
    // Observer and callback target both go in as weak pointers, so this registration adds no owner
    // of the recorder.
    NotificationCenter::AddObserver(
        NotificationCenter::GetInstance(0), kBgmWarningEvent, "",
        std::weak_ptr<void>(recorder),
        MakeAudioNotificationCallback<AudioBgmWarningArgs>(
            std::weak_ptr<BgmEventRecorder>(recorder),
            &BgmEventRecorder::OnWarning));
    return recorder;
  }

  // Waits up to 10 s for |done| (called under the mutex).
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(mutex);
    // The condition runs once before any waiting, so events already recorded count. On timeout the
    // result is its last value. It must not lock the mutex again, and waiting on "nuvela_main"
    // would hold up the very notifications awaited.
    return changed_.wait_for(hold, std::chrono::seconds(10), done);
  }

  // Not to be held when calling WaitFor, which locks it itself.
  std::mutex mutex;
  std::vector<AudioBgmStartInfo> starts;
  std::vector<AudioBgmProgressArgs> progress;
  std::vector<int64_t> loops;
  std::vector<AudioBgmPlayEndArgs> ends;
  std::vector<int32_t> preload_progress;
  std::vector<AudioBgmErrorArgs> preload_errors;
  std::vector<AudioBgmSeekArgs> seeks;
  std::vector<AudioBgmWarningArgs> warnings;

 private:
  BgmEventRecorder() = default;

  template <class T>
  void Add(std::vector<T>* list, const T& value) {
    {
      // The inner scope releases the mutex before notify_all, so a woken waiter need not block on
      // it at once.
      std::lock_guard<std::mutex> hold(mutex);
      list->push_back(value);
    }
    changed_.notify_all();
  }
  void OnStart(const AudioBgmStartInfo& a) { Add(&starts, a); }
  void OnProgress(const AudioBgmProgressArgs& a) { Add(&progress, a); }
  void OnLoop(const AudioBgmLoopRemainArgs& a) { Add(&loops, a.remaining); }
  void OnEnd(const AudioBgmPlayEndArgs& a) { Add(&ends, a); }
  void OnPreloadProgress(const AudioBgmPreloadProgressArgs& a) {
    Add(&preload_progress, a.percent);
  }
  void OnPreloadError(const AudioBgmErrorArgs& a) { Add(&preload_errors, a); }
  void OnSeek(const AudioBgmSeekArgs& a) { Add(&seeks, a); }
  void OnWarning(const AudioBgmWarningArgs& a) { Add(&warnings, a); }

  std::condition_variable changed_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_TEST_BGM_EVENT_RECORDER_H_
