#include "audio/engine2/io_service/capture_attachment.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

class Writer : public AudioTrackWriter {
 public:
  explicit Writer(std::string id) : id_(std::move(id)) {}
  int32_t GetType() const override { return kVoicePublish; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedDurationMs() override { return 0; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider>) override {}
  void Clear() override {}
  int32_t WriteFrame(std::shared_ptr<AudioFrame>) override { return 0; }
  int32_t GetPendingEncodedFrames() override { return 0; }

 private:
  const std::string id_;
};

// A road that checks it is driven by one decision at a time: starts and
// stops alternate, each on the edge of the track count, and no two calls
// overlap. Its own state is unsynchronised on purpose: ThreadSanitizer sees
// any call the attachment lets through unlocked.
class CheckingRoad : public CaptureAttachment::Road {
 public:
  int32_t CaptureTrackCount() override {
    Enter();
    const int32_t n = static_cast<int32_t>(tracks_.size());
    Leave();
    return n;
  }
  void AttachCaptureTrack(
      const std::shared_ptr<AudioTrackWriter>& track) override {
    Enter();
    tracks_.insert(track);
    Leave();
  }
  void DetachCaptureTrack(
      const std::shared_ptr<AudioTrackWriter>& track) override {
    Enter();
    tracks_.erase(track);
    Leave();
  }
  void StartCapture() override {
    Enter();
    EXPECT_FALSE(running_);
    EXPECT_FALSE(tracks_.empty());
    // A device start takes a while: a decision racing this one would show.
    std::this_thread::yield();
    running_ = true;
    ++starts_;
    Leave();
  }
  void StopCapture() override {
    Enter();
    EXPECT_TRUE(running_);
    EXPECT_TRUE(tracks_.empty());
    std::this_thread::yield();
    running_ = false;
    Leave();
  }

  bool running() const { return running_; }
  size_t tracks() const { return tracks_.size(); }
  int starts() const { return starts_; }

 private:
  void Enter() { EXPECT_FALSE(inside_.exchange(true)) << "overlapping calls"; }
  void Leave() { inside_ = false; }

  std::atomic<bool> inside_{false};
  // Held as the capture road holds them: a track freed while attached
  // would hand its address to the next one.
  std::set<std::shared_ptr<AudioTrackWriter>> tracks_;
  bool running_ = false;
  int starts_ = 0;
};

TEST(CaptureAttachmentTest, FirstTrackStartsAndLastStops) {
  CheckingRoad road;
  CaptureAttachment attachment(&road);
  auto a = std::make_shared<Writer>("a");
  auto b = std::make_shared<Writer>("b");
  attachment.Detach(a);  // none attached: nothing stops
  EXPECT_FALSE(road.running());
  attachment.Attach(a);
  EXPECT_TRUE(road.running());
  attachment.Attach(a);  // kept once, not restarted
  attachment.Attach(b);
  EXPECT_EQ(1, road.starts());
  attachment.Detach(a);
  EXPECT_TRUE(road.running());
  attachment.Detach(a);
  EXPECT_TRUE(road.running());
  attachment.Detach(b);
  EXPECT_FALSE(road.running());
  attachment.Attach(b);
  EXPECT_TRUE(road.running());
  EXPECT_EQ(2, road.starts());
}

TEST(CaptureAttachmentTest, ThreadsAddingAndRemovingLeaveOneDecision) {
  CheckingRoad road;
  CaptureAttachment attachment(&road);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> swaps{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto track = std::make_shared<Writer>("t" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        attachment.Attach(track);
        if (i % 50 == 0) {
          attachment.ReplaceRecorder([&] {
            // Runs alone too: the road is not entered meanwhile.
            EXPECT_EQ(road.running(), road.tracks() > 0);
            ++swaps;
          });
        }
        attachment.Detach(track);
      }
      // Odd threads leave their track on.
      if (t % 2)
        attachment.Attach(track);
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(static_cast<size_t>(kThreads / 2), road.tracks());
  EXPECT_TRUE(road.running());
  EXPECT_EQ(kThreads * kRounds / 50, swaps.load());
}

}  // namespace
}  // namespace nuvela
