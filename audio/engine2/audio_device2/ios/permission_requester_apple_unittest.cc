/*
 * Checks that a permission request gives one answer, with the right value, on the queue that
 * asked. Each row sets the platform's stored status and prompt answer, makes the request from a
 * task on that queue, and waits on the test's thread.
 */
#include "audio/engine2/audio_device2/ios/permission_requester_apple.h"

#include <atomic>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/avfoundation/av_capture_device.h"

namespace nuvela {
namespace {

TEST(PermissionRequesterTest, AnswerComesOnceOnTheAskingRunner) {
  struct AnswerCase {
    int32_t status;
    bool prompt;
    bool granted;
    int32_t status_after;
  };
  // With status 0 the prompt decides and the status becomes 3 or 2. The other rows set a prompt
  // answer opposite to the expected result, which shows that a stored decision wins over it.
  const AnswerCase cases[] = {
      {0, true, true, 3}, {0, false, false, 2}, {2, true, false, 2},
      {1, true, false, 1}, {3, false, true, 3}};
  std::shared_ptr<DispatchQueue> asking = GetDispatchQueue(100, -1, {});
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.status);
    AVCaptureDeviceSetAudioAuthorizationStatus(c.status);
    AVCaptureDeviceSetPromptAnswer(c.prompt);
    base::WaitableEvent answered(base::WaitableEvent::ResetPolicy::MANUAL,
                                 base::WaitableEvent::InitialState::NOT_SIGNALED);
    std::atomic<int> calls{0};
    // Starts as the opposite of the expected value, so an answer that is never stored fails the
    // check.
    std::atomic<bool> granted{!c.granted};
    std::atomic<bool> on_runner{false};
    // The request has to run on the queue, because the requester posts its answer to the runner of
    // the calling thread.
    test::RunAndWait(
        asking.get(),
        base::BindOnce(
            [](DispatchQueue* asking, std::atomic<int>* calls,
               std::atomic<bool>* granted, std::atomic<bool>* on_runner,
               base::WaitableEvent* answered) {
              PermissionRequesterApple::GetInstance()->RequestRecordPermission(
                  base::BindOnce(
                      [](DispatchQueue* asking, std::atomic<int>* calls,
                         std::atomic<bool>* granted,
                         std::atomic<bool>* on_runner,
                         base::WaitableEvent* answered, bool answer) {
                        on_runner->store(asking->IsCurrentThread());
                        granted->store(answer);
                        calls->fetch_add(1);
                        answered->Signal();
                      },
                      asking, calls, granted, on_runner, answered));
            },
            asking.get(), &calls, &granted, &on_runner, &answered));
    // Waits outside the queue, leaving it free to run the posted answer.
    answered.Wait();
    // An empty task passes through the queue after the answer, so the callback has finished with
    // these locals, and a second answer queued before it would be counted.
    test::RunAndWait(asking.get(), base::BindOnce([] {}));
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(c.granted, granted.load());
    EXPECT_TRUE(on_runner.load());
    EXPECT_EQ(c.status_after, AVCaptureDeviceAudioAuthorizationStatus());
  }
  // Status and prompt answer are process-wide, so they are left in a granting state for later
  // tests.
  AVCaptureDeviceSetAudioAuthorizationStatus(3);
  AVCaptureDeviceSetPromptAnswer(true);
}

}  // namespace
}  // namespace nuvela
