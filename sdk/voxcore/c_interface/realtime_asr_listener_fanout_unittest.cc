/*
 * Checks the fan-out's delivery order, duplicate registrations, and removal from inside a call and
 * from another thread. The listeners write their calls as text, so a test compares whole lists of
 * calls. The threaded tests let a second thread play the delivering side, and rest on one rule:
 * once a removal has returned, the listener gets no more calls.
 */
#include "sdk/voxcore/c_interface/realtime_asr_listener_fanout.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"

namespace nuvela {
namespace voxcore {
namespace {

// Writes each call as one line of text; a call after Retire() is a fault.
class TextListener : public IZRRealtimeASRListener {
 public:
  explicit TextListener(std::string name = "") : name_(std::move(name)) {}

  void OnStarted(const char* voice_id) override {
    Add("started " + std::string(voice_id));
  }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    // The fields are copied into text at once, because the record and its strings last only as
    // long as the delivery.
    Add("message " + std::string(m->segmentId) + "|" + m->sourceText + "|" +
        (m->isCompleted ? "final" : "partial") + "|" +
        std::to_string(m->speakerId) + "|" + std::to_string(m->startTime) +
        "|" + std::to_string(m->endTime) + "|" + m->extraInfo);
  }
  void OnStopped() override { Add("stopped"); }
  void OnError(int32_t code, const char* message) override {
    Add("error " + std::to_string(code) + " " + message);
  }
  void OnVolume(int32_t level) override {
    Add("volume " + std::to_string(level));
  }

  std::vector<std::string> calls() {
    // The copy is taken under the lock because a delivering thread may be appending.
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void Retire() { retired_.store(true); }
  int late_calls() const { return late_calls_.load(); }

 protected:
  virtual void Add(const std::string& call) {
    // A late call is counted and still recorded. The flag is atomic since one thread retires the
    // listener while another may be delivering.
    if (retired_.load())
      late_calls_.fetch_add(1);
    std::lock_guard<std::mutex> hold(mutex_);
    // The name is put in front only when there is one, so \"volume 5\" from a listener named a
    // reads \"a:volume 5\".
    calls_.push_back(name_.empty() ? call : name_ + ":" + call);
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> retired_{false};
  std::atomic<int> late_calls_{0};
};

using Calls = std::vector<std::string>;

TEST(RealtimeASRListenerFanoutTest, EveryEventReachesEachRegistration) {
  RealtimeASRListenerFanout fanout;
  TextListener a("a"), b("b");
  // Must leave no entry behind, or the first event would be called through a null pointer.
  fanout.Add(nullptr);
  fanout.Add(&a);
  fanout.Add(&b);
  fanout.Add(&a);

  fanout.OnStarted("voice-1");
  ASRMessage message;
  message.segment_id = "3";
  message.source_text = "中文，world!";
  message.is_completed = true;
  message.speaker_id = 2;
  message.start_time = 8500;
  message.end_time = 9100;
  message.extra_info = R"({"final":0})";
  fanout.OnMessage(message);
  // A default message shows the unset values: empty strings, not completed, and -1 for the speaker
  // and both times.
  fanout.OnMessage(ASRMessage());
  fanout.OnError(4001, "bad sig");
  fanout.OnVolume(37);
  fanout.OnStopped();

  const Calls once = {
      "started voice-1",
      "message 3|中文，world!|final|2|8500|9100|{\"final\":0}",
      "message ||partial|-1|-1|-1|",
      "error 4001 bad sig",
      "volume 37",
      "stopped",
  };
  // a holds the first and third registrations. b's call falls between them but goes into b's own
  // list, so a sees each event twice in a row.
  Calls twice;
  for (const std::string& call : once) {
    twice.push_back("a:" + call);
    twice.push_back("a:" + call);
  }
  Calls a_calls = a.calls();
  EXPECT_EQ(twice, a_calls);
  Calls b_once;
  for (const std::string& call : once)
    b_once.push_back("b:" + call);
  EXPECT_EQ(b_once, b.calls());
}

TEST(RealtimeASRListenerFanoutTest, OneRemoveDropsEveryRegistration) {
  RealtimeASRListenerFanout fanout;
  TextListener a, b;
  fanout.Add(&a);
  fanout.Add(&b);
  fanout.Add(&a);
  fanout.Remove(&a);
  // Null is never stored, so this matches nothing and b must stay registered.
  fanout.Remove(nullptr);
  fanout.OnVolume(5);
  EXPECT_TRUE(a.calls().empty());
  EXPECT_EQ(Calls{"volume 5"}, b.calls());
  fanout.Clear();
  fanout.OnVolume(6);
  EXPECT_EQ(Calls{"volume 5"}, b.calls());
}

// Removes |victim| (possibly itself) from inside its own call.
class RemovingListener : public TextListener {
 public:
  RemovingListener(RealtimeASRListenerFanout* fanout,
                   IZRRealtimeASRListener* victim)
      : fanout_(fanout), victim_(victim) {}
  void OnVolume(int32_t level) override {
    TextListener::OnVolume(level);
    // The call is recorded before the removal, so a listener that removes itself still shows the
    // event it was handling. A null victim stands for the listener itself.
    fanout_->Remove(victim_ ? victim_ : this);
  }

 private:
  RealtimeASRListenerFanout* fanout_;
  IZRRealtimeASRListener* victim_;
};

TEST(RealtimeASRListenerFanoutTest, RemovalInsideADeliveryTakesEffectAtOnce) {
  RealtimeASRListenerFanout fanout;
  TextListener later;
  RemovingListener remover(&fanout, &later);
  RemovingListener self_remover(&fanout, nullptr);
  // The order matters: remover must come before later, so that later is already in the delivery's
  // copy when it is removed. Event 1 reaches self_remover and remover, and later is skipped; event
  // 2 finds only remover left.
  fanout.Add(&self_remover);
  fanout.Add(&remover);
  fanout.Add(&later);
  fanout.OnVolume(1);
  fanout.OnVolume(2);
  EXPECT_EQ(Calls{"volume 1"}, self_remover.calls());
  EXPECT_EQ((Calls{"volume 1", "volume 2"}), remover.calls());
  EXPECT_TRUE(later.calls().empty());
}

// Blocks inside OnVolume until released.
class BlockingListener : public TextListener {
 public:
  void OnVolume(int32_t level) override {
    TextListener::OnVolume(level);
    entered.Signal();
    released.Wait();
  }
  // Manual reset keeps an event signalled, so a signal that comes before the wait is not lost.
  base::WaitableEvent entered{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent released{base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED};
};

// Remove and Clear (the object's destruction) alike.
TEST(RealtimeASRListenerFanoutTest, RemovalWaitsForARunningCall) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "Clear" : "Remove");
    RealtimeASRListenerFanout fanout;
    auto listener = std::make_unique<BlockingListener>();
    fanout.Add(listener.get());
    std::thread main_queue([&] { fanout.OnVolume(9); });
    // The removal must start only after the delivery is inside the call; otherwise it could take
    // the lock first and rightly return at once.
    ASSERT_TRUE(
        listener->entered.TimedWait(base::TimeDelta::FromSeconds(30)));
    std::atomic<bool> returned{false};
    std::thread app([&] {
      if (clear)
        fanout.Clear();
      else
        fanout.Remove(listener.get());
      returned.store(true);
    });
    // However long this waits, the removal cannot return while the call
    // runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives a wrongly early return time to show. A pause that is too short could miss
    // one, but cannot fail correct code.
    EXPECT_FALSE(returned.load());
    listener->released.Signal();
    app.join();
    main_queue.join();
    listener.reset();  // the application frees it once the removal returned
    // Had the registration survived the removal, this event would be called on the freed listener.
    fanout.OnVolume(10);
  }
}

TEST(RealtimeASRListenerFanoutTest, ChangesRaceNoDelivery) {
  RealtimeASRListenerFanout fanout;
  TextListener steady;
  fanout.Add(&steady);
  std::atomic<bool> stop{false};
  // Counts the events sent and also supplies the level, which the remainder keeps within 0 to 100:
  // the 101st event carries 100 and the next one 0.
  std::atomic<int> delivered{0};
  std::thread main_queue([&] {
    while (!stop.load()) {
      fanout.OnVolume(delivered.fetch_add(1) % 101);
    }
  });
  // Removed listeners stay allocated until the end of the test, so a late call is counted instead
  // of touching freed memory.
  std::vector<std::unique_ptr<TextListener>> transient;
  for (int i = 0; i < 500; ++i) {
    transient.push_back(std::make_unique<TextListener>());
    fanout.Add(transient.back().get());
    // The second registration makes the single Remove drop two entries while deliveries run.
    fanout.Add(transient.back().get());
    fanout.Remove(transient.back().get());
    // Retired only after Remove has returned, so a call that was running during the removal does
    // not count as late.
    transient.back()->Retire();
  }
  stop.store(true);
  main_queue.join();
  int late = 0;
  for (const auto& listener : transient)
    late += listener->late_calls();
  EXPECT_EQ(0, late);
  // The join comes first, so each counted event has been fully delivered. steady is never removed
  // and must have missed none, however often the list changed around it.
  EXPECT_EQ(static_cast<size_t>(delivered.load()), steady.calls().size());
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
