/*
 * Drives the application side of a broadcast tunnel against a fake extension, over real sockets
 * and notifications, and checks the bytes sent and the callbacks received. Many tests create an
 * application object, register a recorder as its delegate, go through one handshake and then
 * exchange frames or notices. Packets pass from a socket queue to an output queue, so checks that
 * nothing arrived first drain queues or wait for a later marker. The sandbox root, bundle
 * identifier, application groups and absolute clock are process-wide settings, put in place before
 * an object starts and reset afterwards.
 */
#include "nuvela_base/apple/ios_replaykit/app/replay_kit_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/apple/ios_replaykit/test/fake_broadcast_extension.h"
#include "nuvela_base/core/test/log_capture.h"
#include "platform/core_foundation/cf_date_testing.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/test/scoped_sandbox_root.h"

namespace {

using nuvela::replayKit::AudioPacket;
using nuvela::replayKit::VideoPacket;
using Bytes = std::vector<uint8_t>;

// A ceiling, not a delay: WaitFor returns as soon as its predicate holds, so the large value costs
// time only when something fails.
constexpr int kWaitMs = 10000;
constexpr char kAppId[] = "com.example.host";
constexpr char kGroup[] = "group.com.example.host";

// Pins the absolute clock so that the time frame can be compared byte for byte. 1.25 has an exact
// binary form, so multiplying by 1000 gives exactly 1250 before the cast to an integer.
CFAbsoluteTime FixedAbsoluteTime() {
  return 1.25;
}

// Runs |task| on |queue| and waits for it: everything queued before has run.
void Drain(dispatch_queue_t queue) {
  // These locals are shared with the queued task. The queue has to be serial for the promise above
  // to hold, and a task already running on that queue must not call this, because it would wait
  // for itself.
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  struct Context {
    std::mutex* mutex;
    std::condition_variable* done;
    bool* ran;
  } context{&mutex, &done, &ran};
  // The task gets a pointer into this stack frame. It stays valid because the wait below does not
  // end until the task has set the flag.
  dispatch_async_f(queue, &context, [](void* raw) {
    auto* c = static_cast<Context*>(raw);
    // The lock is kept across notify_all. Otherwise the waiter could see the flag, return and
    // destroy the condition variable while it is still being notified.
    std::lock_guard<std::mutex> hold(*c->mutex);
    *c->ran = true;
    c->done->notify_all();
  });
  std::unique_lock<std::mutex> hold(mutex);
  done.wait(hold, [&] { return ran; });
}

// Records what the application object hands its delegate.
class RecordingDelegate {
 public:
  // The callbacks capture a raw this, so the recorder has to stay alive for as long as its
  // delegate can still be called.
  RecordingDelegate() : delegate(std::make_shared<ZRReplayKitAppDelegate>()) {
    delegate->onBroadcastExtStarted = [this] { Note("started"); };
    delegate->onBroadcastExtPaused = [this] { Note("paused"); };
    delegate->onBroadcastExtResumed = [this] { Note("resumed"); };
    delegate->onBroadcastExtFinished = [this] { Note("finished"); };
    delegate->onConnected = [this] { Note("connected"); };
    // The sample rate, channel count and payload are copied out under the lock and the packet is
    // left with its caller, so a test can read them after the callback has returned.
    delegate->onReceiveAudioPacket = [this](std::unique_ptr<AudioPacket>* p) {
      std::lock_guard<std::mutex> hold(mutex);
      audio.push_back({(*p)->header->sample_rate, (*p)->header->channels,
                       (*p)->payload});
      // Stored in the same locked step as the audio entry, so both vectors have equal length
      // whenever a predicate looks at them.
      queues.push_back(dispatch_get_current_queue());
      changed.notify_all();
    };
    delegate->onReceiveVideoPacket = [this](std::unique_ptr<VideoPacket>* p) {
      std::lock_guard<std::mutex> hold(mutex);
      video.push_back((*p)->payload);
      changed.notify_all();
    };
  }

  // Changes the list under the mutex that WaitFor holds while it tests its predicate, so a wake-up
  // cannot be lost between the test and the sleep.
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(what);
    changed.notify_all();
  }

  // Runs the predicate with the mutex held, so it may read the vectors directly but must not lock
  // the mutex itself. Returns false if the predicate is still false when the time is up.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  // Takes no lock, because predicates call it while WaitFor holds the mutex, and locking a
  // std::mutex twice on one thread is not allowed. Other callers first wait for or drain the work
  // that could still add events.
  int Count(const std::string& what) {
    return static_cast<int>(std::count(events.begin(), events.end(), what));
  }

  struct Audio {
    uint32_t rate;
    uint32_t channels;
    Bytes pcm;
  };
  std::shared_ptr<ZRReplayKitAppDelegate> delegate;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<Audio> audio;
  std::vector<dispatch_queue_t> queues;
  std::vector<Bytes> video;
};

// Gives a test its own sandbox, identity and clocks. The sandbox and clocks are members, so they
// outlive the application objects that a test body holds as locals.
class ReplayKitAppTest : public testing::Test {
 protected:
  void SetUp() override {
    // Checked first because the socket file of the group container is created below this root.
    ASSERT_TRUE(sandbox_.IsValid());
    NuvelaSetMainBundleInfo("CFBundleIdentifier", kAppId);
    NuvelaSetApplicationGroups({kGroup});
    CFAbsoluteTimeSetClockForTesting(&FixedAbsoluteTime);
  }
  // Clears the process-wide settings again, so that the tests without this fixture, which set
  // their own, do not start from these values.
  void TearDown() override {
    CFAbsoluteTimeSetClockForTesting(nullptr);
    NuvelaSetApplicationGroups({});
    NuvelaSetMainBundleInfo("CFBundleIdentifier", nullptr);
  }

  // An application object whose presentation clock reads |presentation_|.
  std::shared_ptr<VoxCore_ZRReplayKitApp> MakeApp(uint16_t port = kReplayKitTcpPort) {
    ReplayKitTunnelSettings settings;
    settings.tcp_port = port;
    // The closure and the clock pointer below both refer to the fixture, so an application object
    // must not be used after its test has ended.
    settings.presentation_now = [this] { return presentation_.load(); };
    settings.clock = &clock_;
    return VoxCore_ZRReplayKitApp::Create(settings);
  }

  // Dereferences the result of the container lookup, so the group has to be declared first, as
  // SetUp does for kGroup.
  std::string SocketPath() {
    return *NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(kGroup) +
           "/" + kReplayKitSocketFileName;
  }

  // Start, the extension's start notice, the listen answer, then a
  // connection and the two frames the application sends first.
  void Connect(VoxCore_ZRReplayKitApp* app, FakeBroadcastExtension* extension,
               const std::string& group = kGroup) {
    // Both notices are observed before the start, because Darwin notifications are not kept for
    // observers that register later.
    extension->Observe(kBroadcastCheckExtensionStarted);
    extension->Observe(kBroadcastNotificationListen);
    app->startWithAppGroup(group);
    ASSERT_TRUE(extension->WaitForNotification(kBroadcastCheckExtensionStarted,
                                               kWaitMs));
    // Posted after the application's own query has been seen, which shows that the application is
    // up and can hear the answer.
    extension->Post(kBroadcastExtensionStarted);
    // The listen notice is the signal that the socket file can be connected to. Connecting earlier
    // would race with the listener being created.
    ASSERT_TRUE(extension->WaitForNotification(kBroadcastNotificationListen, kWaitMs));
    ASSERT_TRUE(extension->ConnectUnix(SocketPath()));
    // Waiting for both opening frames gives tests a fixed starting point: what a test provokes
    // itself begins at frame index 2.
    ASSERT_TRUE(extension->WaitForFrames(2, kWaitMs));
  }

  ScopedSandboxRoot sandbox_;
  // Milliseconds, and atomic because a test changes it while other threads may be reading it
  // through presentation_now.
  std::atomic<uint32_t> presentation_{5000};
  // Stands still unless a test advances it, which makes the encoder statistics independent of how
  // fast the machine runs.
  base::sequence_manager::ManualTickClock clock_;
};

TEST_F(ReplayKitAppTest, ConnectionGetsParametersThenTime) {
  auto app = MakeApp();
  RecordingDelegate recorder;
  app->addDelegateWithKey("a", recorder.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  auto frames = extension.frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(10u, frames[0].first);
  // The 32 bytes follow the order of WriteHeader for EncodeParamsTypeHeader, low byte first. After
  // two 16-bit fields, 0x38 0x04 is 0x0438 = 1080 for the width, 0x80 0x07 is 1920 for the height,
  // 0x14 is a frame rate of 20 and 0xDC 0x05 is a bitrate of 1500.
  const Bytes params = {0x01, 0x00, 0x00, 0x00, 0x38, 0x04, 0, 0, 0x80, 0x07, 0, 0,
                        0x14, 0, 0, 0, 0xDC, 0x05, 0, 0, 0x03, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(params, frames[0].second);
  // The time body is one signed 64-bit value, low byte first: 3750 is 0x0EA6, hence 0xA6, 0x0E and
  // six zero bytes.
  EXPECT_EQ(35u, frames[1].first);
  // 5000 ms - 1.25 s = 3750.
  EXPECT_EQ((Bytes{0xA6, 0x0E, 0, 0, 0, 0, 0, 0}), frames[1].second);
  EXPECT_TRUE(recorder.WaitFor([&] { return recorder.Count("connected") == 1; }));
  EXPECT_TRUE(recorder.WaitFor([&] { return recorder.Count("started") == 1; }));

  // Stopping sends one last frame, command 20 without a body, before the connection goes away, so
  // the extension can still read it as its third frame.
  app->stop();
  ASSERT_TRUE(extension.WaitForFrames(3, kWaitMs));
  EXPECT_EQ(20u, extension.frames()[2].first);
  EXPECT_TRUE(extension.frames()[2].second.empty());
  EXPECT_FALSE(app->server()->isConnected());

  // Unregistered: a finish no longer reaches the delegates. The marker is
  // delivered after it, by the same receiving thread.
  extension.Observe("Marker");
  extension.Post(kBroadcastExtensionFinish);
  extension.Post("Marker");
  ASSERT_TRUE(extension.WaitForNotification("Marker", kWaitMs));
  // An expected count of zero proves something only once work in flight has finished, so both
  // queues are emptied before the check.
  Drain(dispatch_get_main_queue());
  Drain(app->outputQueue());
  EXPECT_EQ(0, recorder.Count("finished"));
}

TEST_F(ReplayKitAppTest, PacketsReachDelegatesAsCopiesInOrderOnTheOutputQueue) {
  nuvela::test::LogCapture log;
  auto app = MakeApp();
  RecordingDelegate first;
  RecordingDelegate second;
  app->addDelegateWithKey("a", first.delegate);
  app->addDelegateWithKey("b", second.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);

  // Both buffers hold 10 ms of 16-bit sound: 1920 bytes / 4 per stereo frame = 480 frames at 48000
  // Hz, and 882 / 2 = 441 samples at 44100 Hz.
  const Bytes stereo(1920, 0x11);
  const Bytes mono(882, 0x22);
  // Eight frames go out and three packets are expected. The header-only audio comes last on
  // purpose: frames keep their order, so once it has arrived the unusable ones before it have been
  // dealt with too.
  ASSERT_TRUE(extension.SendAudio(48000, 2, stereo));
  ASSERT_TRUE(extension.SendFrame(3, Bytes(100, 0x5A)));  // unknown: skipped
  ASSERT_TRUE(extension.SendFrame(2, Bytes()));           // no header: no packet
  ASSERT_TRUE(extension.SendFrame(2, Bytes(5, 0)));       // short: no packet
  ASSERT_TRUE(extension.SendLog("encoder warm"));
  ASSERT_TRUE(extension.SendFrame(40, Bytes(4, 0)));      // empty text
  ASSERT_TRUE(extension.SendAudio(44100, 1, mono));
  ASSERT_TRUE(extension.SendAudio(16000, 1, Bytes()));    // header only

  // Both delegates must see the complete sequence, so neither may consume a packet at the expense
  // of the other.
  for (RecordingDelegate* r : {&first, &second}) {
    ASSERT_TRUE(r->WaitFor([&] { return r->audio.size() == 3; }));
    EXPECT_EQ(48000u, r->audio[0].rate);
    EXPECT_EQ(2u, r->audio[0].channels);
    EXPECT_EQ(stereo, r->audio[0].pcm);
    EXPECT_EQ(44100u, r->audio[1].rate);
    EXPECT_EQ(1u, r->audio[1].channels);
    EXPECT_EQ(mono, r->audio[1].pcm);
    EXPECT_TRUE(r->audio[2].pcm.empty());
    // On the output queue: the queue, not a thread, is what is promised.
    ASSERT_EQ(3u, r->queues.size());
    for (dispatch_queue_t queue : r->queues)
      EXPECT_EQ(app->outputQueue(), queue);
  }
  EXPECT_EQ(1, log.Count("ReplayKitExt: encoder warm"));
  // The second line with this prefix comes from the type 40 frame: its four bytes are just the
  // flags header, which leaves an empty text that is logged all the same.
  EXPECT_EQ(2, log.Count("ReplayKitExt: "));
  app->stop();
}

TEST_F(ReplayKitAppTest, StaleSocketFileIsReplacedAndASecondConnectionRefused) {
  // Binding a Unix-domain socket fails if its path already exists, even as a plain file. Connect
  // can therefore succeed here only if the leftover is removed before the bind.
  const std::string path = SocketPath();
  { std::ofstream stale(path); stale << "left over"; }
  auto app = MakeApp();
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);

  FakeBroadcastExtension intruder(kAppId);
  // The listener is gone once the first connection is accepted.
  EXPECT_FALSE(intruder.ConnectUnix(path));
  // The failed attempt must not disturb the first connection, which still takes a frame and still
  // counts as connected.
  ASSERT_TRUE(extension.SendAudio(8000, 1, Bytes(16, 1)));
  EXPECT_TRUE(app->server()->isConnected());
  app->stop();
}

TEST_F(ReplayKitAppTest, StartWhileConnectedStillReachesDelegates) {
  auto app = MakeApp();
  RecordingDelegate recorder;
  app->addDelegateWithKey("a", recorder.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  // Waits for the start posted inside Connect, so the total of two further down is that one plus
  // the one posted next.
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.Count("started") == 1; }));
  extension.Post(kBroadcastExtensionStarted);
  extension.Post(kBroadcastExtensionPaused);
  extension.Post(kBroadcastExtensionResumed);
  extension.Post(kBroadcastExtensionFinish);
  // The finish is posted last and notices arrive in order, so once it is recorded the other counts
  // are final.
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.Count("finished") == 1; }));
  EXPECT_EQ(2, recorder.Count("started"));
  EXPECT_EQ(1, recorder.Count("paused"));
  EXPECT_EQ(1, recorder.Count("resumed"));
  // No second listen: the notice was posted once.
  Drain(app->outputQueue());
  EXPECT_EQ(1, extension.NotificationCount(kBroadcastNotificationListen));
  app->stop();
}

TEST_F(ReplayKitAppTest, OversizedFrameEndsTheConnection) {
  nuvela::test::LogCapture log;
  auto app = MakeApp();
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  // A bare frame header of type 2 whose length reads 4294967295. The reader judges the length as
  // soon as the eight header bytes are complete, so no body is needed to bring the connection
  // down.
  ASSERT_TRUE(extension.Send({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(extension.WaitForClose(kWaitMs));
  EXPECT_EQ(1, log.Count("over the limit"));
  app->stop();
}

// Video frames as the transport reads them (a large payload apart from its
// typed header): short, header-only, large and cut-off frames.
TEST_F(ReplayKitAppTest, VideoFrameTable) {
  // The length is passed separately from the body, so a case can announce more bytes than it
  // sends.
  auto frame = [](uint32_t length, const Bytes& body) {
    Bytes bytes = {1, 0, 0, 0, static_cast<uint8_t>(length),
                   static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 24)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  // As long as the typed video header: 16 opaque bytes plus width and height at four bytes apiece.
  const Bytes header(24, 0x24);
  // Filled with a pattern in which neighbouring bytes differ (7, 38, 69 and so on, modulo 256), so
  // a lost or shifted byte shows up in the comparison.
  Bytes large(300000);
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<uint8_t>(i * 31 + 7);
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // For a frame that is not cut, payloads lists what must arrive before the marker. An empty list
  // means that the frame is dropped while the connection lives on, whereas a list holding one
  // empty payload means that a packet does arrive.
  struct Case {
    const char* what;
    Bytes bytes;
    bool cut;  // the extension closes after them
    std::vector<Bytes> payloads;
  } cases[] = {
      {"length 0", frame(0, {}), false, {}},
      {"shorter than its header", frame(10, Bytes(10, 1)), false, {}},
      {"header only", frame(24, header), false, {Bytes()}},
      {"large", frame(24 + 300000, join(header, large)), false, {large}},
      {"cut in the frame header", {1, 0, 0}, true, {}},
      {"cut in the typed header", frame(24 + 100, Bytes(12, 2)), true, {}},
      {"cut in the typed header of a large frame", frame(24 + 300000, Bytes(12, 2)),
       true, {}},
      {"cut in a large payload",
       frame(24 + 300000, join(header, Bytes(large.begin(), large.begin() + 150000))),
       true, {}},
  };
  // Sent after each uncut case. It can be read correctly only if the frame before it was consumed
  // to its exact end, so it also proves that dropped frames leave the stream aligned.
  const Bytes marker = {0x77};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = MakeApp();
    RecordingDelegate recorder;
    app->addDelegateWithKey("v", recorder.delegate);
    FakeBroadcastExtension extension(kAppId);
    Connect(app.get(), &extension);
    ASSERT_TRUE(extension.Send(c.bytes));
    if (!c.cut) {
      // The next frame is read normally.
      ASSERT_TRUE(extension.SendVideo(1080, 1920, marker));
      // Waits for one packet more than the case should give, then compares the whole list, so a
      // stray packet ahead of the marker would show up as well.
      ASSERT_TRUE(recorder.WaitFor(
          [&] { return recorder.video.size() == c.payloads.size() + 1; }));
      std::vector<Bytes> expected = c.payloads;
      expected.push_back(marker);
      EXPECT_EQ(expected, recorder.video);
    } else {
      extension.Close();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      // Polls until the server notices the close. The deadline turns a missed close into a failed
      // expectation below instead of a hang.
      while (app->server()->isConnected() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_FALSE(app->server()->isConnected());
      // The socket queue goes first, because what it still reads can put packets on the output
      // queue. Drained the other way round, a late packet could slip past the check.
      Drain(app->server()->transport()->socketQueue());
      Drain(app->outputQueue());
      std::lock_guard<std::mutex> hold(recorder.mutex);
      EXPECT_TRUE(recorder.video.empty());
    }
    app->stop();
  }
}

TEST_F(ReplayKitAppTest, TakenTcpPortsAreLoggedAndLeaveItUnconnected) {
  // Eight consecutive loopback ports held here.
  std::vector<int> held;
  uint16_t base = 0;
  // Another process may own one of the ports after the first, so the search starts again from a
  // new base, up to 50 times, until eight in a row are held.
  for (int attempt = 0; attempt < 50 && held.size() < 8; ++attempt) {
    for (int fd : held)
      close(fd);
    held.clear();
    int first = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one, and getsockname then tells
    // which.
    ASSERT_EQ(0, bind(first, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
    base = ntohs(address.sin_port);
    listen(first, 1);
    held.push_back(first);
    // The second condition keeps base + i inside the 16-bit port range, since the cast below would
    // otherwise wrap round to a low port.
    for (int i = 1; i < 8 && base + i < 65536; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      address.sin_port = htons(static_cast<uint16_t>(base + i));
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        break;
      }
      listen(fd, 1);
      held.push_back(fd);
    }
  }
  ASSERT_EQ(8u, held.size());

  nuvela::test::LogCapture log;
  auto app = MakeApp(base);
  FakeBroadcastExtension extension(kAppId);
  extension.Observe(kBroadcastNotificationListen);
  // An undeclared group has no container and so no place for a socket file, which makes the
  // application fall back to TCP.
  app->startWithAppGroup("group.not.declared");
  extension.Post(kBroadcastExtensionStarted);
  // The notice comes even though no port could be had, so it does not by itself prove that there
  // is a listener.
  ASSERT_TRUE(extension.WaitForNotification(kBroadcastNotificationListen, kWaitMs));
  // One failure is logged for each of the ports base to base + 7, and one summary error after the
  // last of them.
  EXPECT_EQ(8, log.Count("socket accept error"));
  EXPECT_EQ(1, log.Count("ZRCIPCTunnelTransport acceptError"));
  EXPECT_FALSE(app->server()->isConnected());
  EXPECT_EQ(0, app->server()->transport()->listeningPort());
  app->stop();

  // One port freed: the listen lands there, over TCP.
  close(held[3]);
  auto second = MakeApp(base);
  // The ports base to base + 2 are still taken, so the search has to pass over three failures
  // before it reaches the free one at base + 3.
  second->startWithAppGroup("group.not.declared");
  extension.Post(kBroadcastExtensionStarted);
  // The extension has already counted the notice from the first application object, so this waits
  // for a total of two.
  ASSERT_TRUE(extension.WaitForNotification(kBroadcastNotificationListen, kWaitMs, 2));
  Drain(second->outputQueue());
  EXPECT_EQ(base + 3, second->server()->transport()->listeningPort());
  ASSERT_TRUE(extension.ConnectTcp(static_cast<uint16_t>(base + 3)));
  ASSERT_TRUE(extension.WaitForFrames(2, kWaitMs));
  second->stop();
  for (size_t i = 0; i < held.size(); ++i) {
    // Index 3 was closed earlier. Its number may belong to another descriptor by now, which a
    // second close would hit.
    if (i != 3)
      close(held[i]);
  }
}

TEST(ReplayKitEndPointTest, ContainerGivesSocketFileElseTcp19200) {
  ScopedSandboxRoot sandbox;
  NuvelaSetApplicationGroups({kGroup});
  // The choice depends on whether the group is declared: this one has a container and gives a path
  // inside it, while the undeclared group further down gives the loopback address and the default
  // port.
  auto unix_endpoint = VoxCore_ZRCIPCTunnelEndPoint::ForAppGroup(kGroup);
  EXPECT_EQ(VoxCore_ZRCIPCTunnelEndPoint::kUnixDomain, unix_endpoint.type);
  EXPECT_EQ(sandbox.path() + "/Shared/AppGroup/" + kGroup + "/__rp.X.mova_",
            unix_endpoint.url);
  auto tcp = VoxCore_ZRCIPCTunnelEndPoint::ForAppGroup("group.other");
  EXPECT_EQ(VoxCore_ZRCIPCTunnelEndPoint::kTcp, tcp.type);
  EXPECT_EQ("127.0.0.1", tcp.host);
  EXPECT_EQ(19200, tcp.port);
  NuvelaSetApplicationGroups({});
}

TEST(ReplayKitNotificationCenterTest, ExtensionBundleTakesTheApplicationIdentifier) {
  ScopedSandboxRoot sandbox;
  const std::string app = sandbox.path() + "/Host.app";
  std::filesystem::create_directories(app + "/PlugIns/Upload.appex");
  {
    // The inner block closes the stream, so the whole property list is on disk before the
    // identifier is looked up.
    std::ofstream plist(app + "/Info.plist");
    plist << "<plist><dict>\n  <key>CFBundleIdentifier</key>\n"
             "  <string>com.example.host</string>\n</dict></plist>\n";
  }
  // The extension's own identifier differs from the host's. Notice names start with an identifier,
  // so both processes have to arrive at the same one, and the extension reads it from the
  // Info.plist of the application that contains its bundle.
  NuvelaSetMainBundleInfo("CFBundleIdentifier", "com.example.host.upload");
  NuvelaSetMainBundlePath((app + "/PlugIns/Upload.appex").c_str());
  EXPECT_EQ("com.example.host", VoxCore_ZRCDarwinNotificationCenter::MainBundleIdentifier());
  // With a path that is not an extension bundle nothing is looked up on disk: the process's own
  // identifier counts, although the plist there names another.
  NuvelaSetMainBundlePath(app.c_str());
  EXPECT_EQ("com.example.host.upload",
            VoxCore_ZRCDarwinNotificationCenter::MainBundleIdentifier());
  NuvelaSetMainBundlePath(nullptr);
  NuvelaSetMainBundleInfo("CFBundleIdentifier", nullptr);
}

TEST(ReplayKitNotificationCenterTest, RelaysShortNamesAndIgnoresOthers) {
  ScopedSandboxRoot sandbox;
  NuvelaSetMainBundleInfo("CFBundleIdentifier", kAppId);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
  {
    // Lives in an inner scope so that it is destroyed before the mutex, condition variable and
    // list that its observers refer to.
    VoxCore_ZRCDarwinNotificationCenter center;
    center.addObserverWithName("Known", [&](const std::string& name) {
      std::lock_guard<std::mutex> hold(mutex);
      heard.push_back(name);
      changed.notify_all();
    });
    // Fails the test if it is called, which checks that an empty name does not act as a catch-all
    // for the posts below.
    center.addObserverWithName("", [&](const std::string&) { FAIL(); });
    CFNotificationCenterRef darwin = CFNotificationCenterGetDarwinNotifyCenter();
    // No "_", an unknown short name, then the known one: only it arrives.
    CFNotificationCenterPostNotification(darwin, "nounderscore", nullptr, nullptr, true);
    CFNotificationCenterPostNotification(darwin, std::string(kAppId) + "_Unknown",
                                         nullptr, nullptr, true);
    // Posted after the two foreign names, so its arrival shows that they have already been passed
    // over.
    center.postNotificationName("Known");
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                                 [&] { return !heard.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"Known"}), heard);
  }
  NuvelaSetMainBundleInfo("CFBundleIdentifier", nullptr);
}

TEST_F(ReplayKitAppTest, ServerWithoutOnConnectedSendsNoTime) {
  // With a connection callback the first frame is the time, type 35. Without one nothing is sent
  // on connecting, so the first frame is command 20 from stop. The parameters frame is absent in
  // both cases because the server is used here without the application object.
  struct Case {
    bool answers;
    uint32_t first_frame;
  } cases[] = {{true, 35}, {false, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    auto delegate = std::make_shared<ZRCMediaStreamIPCTunnelServerDelegate>();
    if (c.answers)
      delegate->onConnected = [] {};
    const std::string path = sandbox_.path() + "/tunnel";
    auto server = VoxCore_ZRCMediaStreamIPCTunnelServer::initWithEndPoint(
        VoxCore_ZRCIPCTunnelEndPoint::UnixDomain(path), delegate);
    server->startListen();
    FakeBroadcastExtension extension(kAppId);
    ASSERT_TRUE(extension.ConnectUnix(path));
    // Wait for the accept to be handled completely on the transport queue.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!server->isConnected() && std::chrono::steady_clock::now() < deadline) {
      Drain(server->transport()->socketQueue());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The connected flag may turn true while the accept is still being handled. One more drain
    // lets that handler finish, so a time frame is sent before the stop below.
    Drain(server->transport()->socketQueue());
    ASSERT_TRUE(server->isConnected());
    server->stop();
    ASSERT_TRUE(extension.WaitForFrames(1, kWaitMs));
    EXPECT_EQ(c.first_frame, extension.frames()[0].first);
  }
}

TEST_F(ReplayKitAppTest, KeyFrameRequestsAtMostOncePerSecondAcrossTheWrap) {
  auto app = MakeApp();
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  // The request at t0 goes out, and the one at +500 is too soon. At +1200 the counter has wrapped
  // to 1200 - 512 = 688, yet the unsigned difference 688 - 0xFFFFFE00 is still 1200, so it goes
  // out. At +1300 just 100 ms have passed since then.
  const uint32_t t0 = 0xFFFFFE00u;  // 512 ms before the 32-bit wrap
  presentation_ = t0;
  app->requestIFrame();
  presentation_ = t0 + 500;
  app->requestIFrame();
  presentation_ = t0 + 1200;  // past the wrap
  app->requestIFrame();
  presentation_ = t0 + 1300;
  app->requestIFrame();
  app->stop();  // command 20 marks the end
  // Five frames are the two from connecting, two key frame requests and the final command. The
  // loop below skips the first two.
  ASSERT_TRUE(extension.WaitForFrames(5, kWaitMs));
  auto frames = extension.frames();
  std::vector<uint32_t> types;
  for (size_t i = 2; i < frames.size(); ++i)
    types.push_back(frames[i].first);
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 20}), types);
}

TEST_F(ReplayKitAppTest, TakenKeyKeepsTheFirstDelegate) {
  auto app = MakeApp();
  RecordingDelegate first;
  RecordingDelegate second;
  app->addDelegateWithKey("k", first.delegate);
  app->addDelegateWithKey("k", second.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  ASSERT_TRUE(extension.SendAudio(8000, 1, Bytes(4, 9)));
  ASSERT_TRUE(first.WaitFor([&] { return first.audio.size() == 1; }));
  // The first delegate may be served before the second would be, so the queue is emptied before
  // concluding that the second got nothing.
  Drain(app->outputQueue());
  EXPECT_TRUE(second.audio.empty());
  // The key is free after a single removal, which shows that the refused delegate was not kept
  // waiting behind the first.
  app->removeDelegateWithKey("k");
  EXPECT_FALSE(app->hasDelegateWithKey("k"));
  app->stop();
}

TEST_F(ReplayKitAppTest, SeiUnitsPrecedeTheNextFramesThenExpire) {
  auto app = MakeApp();
  RecordingDelegate recorder;
  app->addDelegateWithKey("v", recorder.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  const Bytes payload = {0, 0, 0, 0};
  app->addSei(nuvela::CopyOnWriteBuffer::FromBytes(payload.data(), payload.size()),
              5, 2);
  app->addSei(nuvela::CopyOnWriteBuffer(), 5, 0);  // no repeat: nothing
  EXPECT_EQ(1u, app->seiCount());
  const Bytes frame = {0x65, 0x88};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(extension.SendVideo(1080, 1920, frame));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.video.size() == 3; }));
  // Traced through BuildSeiNalu: start code, 0x06 for H.264, type 5, size 4, two zeros, an
  // inserted 3, the other two zeros and the closing 0x80. The size stays 4, as the inserted byte
  // is not counted. The frame's own bytes follow.
  const Bytes with_sei = {0, 0, 0, 1, 0x06, 0x05, 0x04, 0, 0, 3, 0, 0, 0x80,
                          0x65, 0x88};
  EXPECT_EQ(with_sei, recorder.video[0]);
  EXPECT_EQ(with_sei, recorder.video[1]);
  EXPECT_EQ(frame, recorder.video[2]);
  // The unit was added with a count of two, so it is dropped after the second frame and the third
  // arrives bare.
  EXPECT_EQ(0u, app->seiCount());
  app->stop();
}

TEST_F(ReplayKitAppTest, EncoderStatisticsOverOneWindow) {
  auto app = MakeApp();
  RecordingDelegate recorder;
  app->addDelegateWithKey("v", recorder.delegate);
  FakeBroadcastExtension extension(kAppId);
  Connect(app.get(), &extension);
  // The first frame opens the window (and is counted alone).
  ASSERT_TRUE(extension.SendVideo(720, 1280, Bytes(10, 1)));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.video.size() == 1; }));
  // 40 frames, 375000 payload bytes; the last one 2001 ms later.
  for (int i = 0; i < 40; ++i) {
    // The earlier frames must be delivered before the clock jumps. One still on its way would be
    // timed after the jump and could close the window early.
    if (i == 39) {
      ASSERT_TRUE(recorder.WaitFor([&] { return recorder.video.size() == 40; }));
      clock_.Advance(base::TimeDelta::FromMilliseconds(2001));
    }
    // 39 * 9375 = 365625, so the last frame brings the remaining 9375 bytes to reach the total of
    // 375000.
    ASSERT_TRUE(extension.SendVideo(1080, 1920, Bytes(i == 39 ? 375000 - 39 * 9375 : 9375, 2)));
  }
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.video.size() == 41; }));
  VoxCore_ReplayKitEncoderStats stats = app->GetEncoderStats();
  EXPECT_EQ(1u, stats.encoder_type);
  // 40 frames in 2001 ms are 19.99 per second, reported as 20. The size below comes from the later
  // frames, not from the 720 x 1280 one that opened the window.
  EXPECT_EQ(20u, stats.encode_fps);
  EXPECT_EQ(1080u, stats.encode_width);
  EXPECT_EQ(1920u, stats.encode_height);
  EXPECT_FLOAT_EQ(1.0f, stats.encode_fps_health);
  EXPECT_FLOAT_EQ(1.0f, stats.encode_bitrate_health);
  app->stop();
}

constexpr char kChildRootVariable[] = "NUVELA_REPLAYKIT_CHILD_ROOT";
constexpr char kChildBundleVariable[] = "NUVELA_REPLAYKIT_CHILD_BUNDLE";
// Used by both processes: the child sends this many packets and the parent expects exactly as
// many.
constexpr int kChildPackets = 50;

// Makes 20 ms of 16-bit stereo at 48000 Hz, 3840 bytes. The content depends on the packet number
// (the first byte is 3 for packet 0 and 10 for packet 1), so both processes can compute it on
// their own and a lost or swapped packet is noticed.
Bytes ChildPcm(int packet) {
  Bytes pcm(960 * 2 * 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<uint8_t>((i * 31 + packet * 7 + 3) & 0xFF);
  return pcm;
}

// The extension in a process of its own, inside an ".appex" bundle of the
// host application; runs only when the test below starts it.
TEST(ReplayKitExtensionProcess, DISABLED_Run) {
  const char* root = getenv(kChildRootVariable);
  const char* bundle = getenv(kChildBundleVariable);
  if (!root || !bundle)
    GTEST_SKIP() << "started by ExtensionInAnotherProcess only";
  // Uses the parent's root, so the group container, and with it the socket file, is the same
  // directory in both processes.
  ASSERT_TRUE(NuvelaSetSandboxRoot(root));
  NuvelaSetMainBundlePath(bundle);
  NuvelaSetMainBundleInfo("CFBundleIdentifier", "com.example.host.upload");
  NuvelaSetApplicationGroups({kGroup});
  const std::string app_id =
      VoxCore_ZRCDarwinNotificationCenter::MainBundleIdentifier();
  // The identifier must come out as the host's and not the ".upload" one set above, or the two
  // processes would post and observe different names.
  ASSERT_EQ(kAppId, app_id);
  FakeBroadcastExtension extension(app_id);
  extension.Observe(kBroadcastNotificationListen);
  extension.Post(kBroadcastExtensionStarted);
  ASSERT_TRUE(extension.WaitForNotification(kBroadcastNotificationListen, kWaitMs));
  ASSERT_TRUE(extension.ConnectUnix(
      *NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(kGroup) +
      "/" + kReplayKitSocketFileName));
  ASSERT_TRUE(extension.WaitForFrames(2, kWaitMs));
  for (int i = 0; i < kChildPackets; ++i)
    ASSERT_TRUE(extension.SendAudio(48000, 2, ChildPcm(i)));
  // A frame cut short by an abrupt close.
  ASSERT_TRUE(extension.Send({2, 0, 0, 0, 100, 0, 0, 0, 0x80, 0xBB}));
  ASSERT_TRUE(extension.WaitForUnread(kWaitMs));
  extension.Close();
}

TEST_F(ReplayKitAppTest, ExtensionInAnotherProcess) {
  const std::string host = sandbox_.path() + "/Host.app";
  const std::string appex = host + "/PlugIns/Upload.appex";
  std::filesystem::create_directories(appex);
  {
    std::ofstream plist(host + "/Info.plist");
    plist << "<plist><dict><key>CFBundleIdentifier</key>"
             "<string>com.example.host</string></dict></plist>\n";
  }
  auto app = MakeApp();
  RecordingDelegate recorder;
  app->addDelegateWithKey("a", recorder.delegate);
  // Started before the child exists, so the application is already observing when the child posts
  // its start notice. Connect is not used here because the child plays the extension's part.
  app->startWithAppGroup(kGroup);

  // Runs this same test binary again, limited to the one child test. That test is marked
  // DISABLED_, so the filter alone would not run it.
  std::vector<std::string> args = {
      "/proc/self/exe", "--gtest_also_run_disabled_tests",
      "--gtest_filter=ReplayKitExtensionProcess.DISABLED_Run"};
  std::vector<std::string> env = {std::string(kChildRootVariable) + "=" + sandbox_.path(),
                                  std::string(kChildBundleVariable) + "=" + appex};
  for (char** e = environ; *e; ++e)
    env.push_back(*e);
  // The pointers refer to the strings in args and env, so neither vector may change before the
  // spawn. Both pointer lists must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(0, posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(),
                           envp.data()));
  int status = 0;
  // Blocks without a time limit of its own and relies on the child's bounded waits to come to an
  // end.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // Tells a normal exit from death by a signal. Exit code 0 alone would also fit a child that
  // skipped its test, which the wait for the packets then catches.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.audio.size() == kChildPackets; }));
  for (int i = 0; i < kChildPackets; ++i) {
    EXPECT_EQ(48000u, recorder.audio[i].rate);
    EXPECT_EQ(ChildPcm(i), recorder.audio[i].pcm) << i;
  }
  // The cut frame gave nothing.
  Drain(app->server()->transport()->socketQueue());
  Drain(app->outputQueue());
  // The child's last frame announced 100 body bytes and carried two before the close. With both
  // queues empty, the total must still be the number of whole packets.
  EXPECT_EQ(static_cast<size_t>(kChildPackets), recorder.audio.size());
  app->stop();
}

}  // namespace
