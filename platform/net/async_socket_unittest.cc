#include "platform/net/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/test/scoped_sandbox_root.h"

namespace {

constexpr int kWaitMs = 10000;
using Bytes = std::vector<uint8_t>;

// Records events; asks for the next read as each one arrives.
class Recorder : public AsyncSocketDelegate {
 public:
  void OnAccept(AsyncSocket*, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard<std::mutex> hold(mutex);
    accepted.push_back(socket);
    changed.notify_all();
  }
  void OnConnectToUrl(AsyncSocket*, const std::string&) override { Note(); }
  void OnRead(AsyncSocket* socket, Bytes data, long tag) override {
    std::lock_guard<std::mutex> hold(mutex);
    reads.emplace_back(tag, std::move(data));
    if (!next_lengths.empty()) {
      socket->ReadDataToLength(next_lengths.front(), tag + 1);
      next_lengths.erase(next_lengths.begin());
    }
    changed.notify_all();
  }
  void OnDisconnect(AsyncSocket*, int) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++disconnects;
    changed.notify_all();
  }
  void Note() {
    std::lock_guard<std::mutex> hold(mutex);
    ++connects;
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  std::vector<std::pair<long, Bytes>> reads;
  std::vector<size_t> next_lengths;
  int connects = 0;
  int disconnects = 0;
};

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(AsyncSocketTest, ExactReadsInOrderWhateverTheWriteSlicing) {
  ScopedSandboxRoot sandbox;
  const std::string path = sandbox.path() + "/sock";
  { std::ofstream stale(path); stale << "stale"; }  // replaced by the listener
  dispatch_queue_t queue = dispatch_queue_create("socket_test", nullptr);
  auto recorder = std::make_shared<Recorder>();
  auto listener = AsyncSocket::Create(recorder, queue);
  AsyncSocketError error;
  ASSERT_TRUE(listener->AcceptOnUrl(path, &error)) << error.message;
  EXPECT_TRUE(listener->IsListening());
  int peer = ConnectUnix(path);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->accepted.size() == 1; }));
  std::shared_ptr<AsyncSocket> connection = recorder->accepted[0];
  EXPECT_TRUE(connection->IsConnected());
  {
    std::lock_guard<std::mutex> hold(recorder->mutex);
    recorder->next_lengths = {5, 1, 300000};
  }
  connection->ReadDataToLength(3, 1);
  Bytes stream(3 + 5 + 1 + 300000);
  for (size_t i = 0; i < stream.size(); ++i)
    stream[i] = static_cast<uint8_t>(i * 13);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(at % 7 + 1 + (at > 9 ? 40000 : 0),
                                      stream.size() - at);
    ASSERT_EQ(static_cast<ssize_t>(n), send(peer, stream.data() + at, n, 0));
    at += n;
  }
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->reads.size() == 4; }));
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<long>(i + 1), recorder->reads[i].first);
    const Bytes& got = recorder->reads[i].second;
    EXPECT_EQ(Bytes(stream.begin() + at, stream.begin() + at + got.size()), got);
    at += got.size();
  }
  EXPECT_EQ(stream.size(), at);

  // Writes arrive in call order.
  connection->WriteData({1, 2, 3});
  connection->WriteData({4});
  uint8_t back[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t n = recv(peer, back + got, 4 - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(back, back + 4));

  // The peer closes mid-read: one disconnect.
  connection->ReadDataToLength(10, 9);
  ASSERT_EQ(2, send(peer, "ab", 2, 0));
  close(peer);
  ASSERT_TRUE(recorder->WaitFor([&] { return recorder->disconnects >= 1; }));
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(4u, recorder->reads.size());
  connection.reset();
  {
    std::lock_guard<std::mutex> hold(recorder->mutex);
    recorder->accepted.clear();
  }
  listener->SetDelegate({});
  listener.reset();
  dispatch_release(queue);
  EXPECT_EQ(1, recorder->disconnects);
}

// A large read is filled straight from the socket; a close on either side
// while it waits ends the connection once, delivers nothing and hangs no one.
TEST(AsyncSocketTest, LargeReadEndsCleanlyOnEitherClose) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local disconnect" : "peer close");
    ScopedSandboxRoot sandbox;
    const std::string path = sandbox.path() + "/sock";
    dispatch_queue_t queue = dispatch_queue_create("socket_test", nullptr);
    auto recorder = std::make_shared<Recorder>();
    auto listener = AsyncSocket::Create(recorder, queue);
    AsyncSocketError error;
    ASSERT_TRUE(listener->AcceptOnUrl(path, &error)) << error.message;
    int peer = ConnectUnix(path);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(recorder->WaitFor([&] { return recorder->accepted.size() == 1; }));
    std::shared_ptr<AsyncSocket> connection = recorder->accepted[0];
    connection->ReadDataToLength(1 << 20, 7);
    const Bytes part(50000, 0x5A);
    ASSERT_EQ(static_cast<ssize_t>(part.size()),
              send(peer, part.data(), part.size(), 0));
    if (local)
      connection->Disconnect();
    else
      close(peer);
    ASSERT_TRUE(recorder->WaitFor([&] { return recorder->disconnects == 1; }));
    EXPECT_FALSE(connection->IsConnected());
    if (local)
      close(peer);
    connection.reset();
    {
      std::lock_guard<std::mutex> hold(recorder->mutex);
      recorder->accepted.clear();
      EXPECT_TRUE(recorder->reads.empty());
    }
    listener->SetDelegate({});
    listener.reset();
    dispatch_release(queue);
    EXPECT_EQ(1, recorder->disconnects);
  }
}

// Frames for ReadFrames: an 8-byte prefix holding the body length and how
// many leading body bytes to deliver apart, both little-endian u32.
struct TestFrame {
  uint32_t head;
  Bytes body;
};

Bytes Encode(const std::vector<TestFrame>& frames) {
  Bytes out;
  for (const TestFrame& f : frames) {
    const uint32_t fields[2] = {static_cast<uint32_t>(f.body.size()), f.head};
    for (uint32_t field : fields) {
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(field >> (8 * i)));
    }
    out.insert(out.end(), f.body.begin(), f.body.end());
  }
  return out;
}

constexpr uint32_t kTestBodyLimit = 1 << 20;

AsyncSocketFraming TestFraming() {
  AsyncSocketFraming framing;
  framing.prefix_length = 8;
  framing.measure = [](const uint8_t* prefix, size_t* body, size_t* head) {
    uint32_t fields[2] = {0, 0};
    for (int f = 0; f < 2; ++f) {
      for (int i = 0; i < 4; ++i)
        fields[f] |= static_cast<uint32_t>(prefix[4 * f + i]) << (8 * i);
    }
    if (fields[0] > kTestBodyLimit)
      return false;
    *body = fields[0];
    *head = fields[1];
    return true;
  };
  return framing;
}

// Records frames; may give large bodies back for reuse.
class FrameRecorder : public AsyncSocketDelegate {
 public:
  void OnAccept(AsyncSocket*, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard<std::mutex> hold(mutex);
    accepted.push_back(socket);
    changed.notify_all();
  }
  void OnReadFrame(AsyncSocket* socket, AsyncSocketFrame frame, long tag) override {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(7, tag);
    EXPECT_EQ(8u, frame.prefix.size());
    TestFrame got{static_cast<uint32_t>(frame.head.size()), frame.head};
    got.body.insert(got.body.end(), frame.body.begin(), frame.body.end());
    frames.push_back(std::move(got));
    body_data.push_back(frame.body.data());
    if (recycle)
      socket->RecycleBuffer(std::move(frame.body));
    changed.notify_all();
  }
  void OnDisconnect(AsyncSocket*, int error) override {
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(error);
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  std::vector<TestFrame> frames;
  std::vector<const uint8_t*> body_data;
  std::vector<int> errors;
  bool recycle = false;
};

// A connection reading frames, and its peer's descriptor.
struct FramedPair {
  explicit FramedPair(const std::string& path)
      : queue(dispatch_queue_create("framed_test", nullptr)),
        recorder(std::make_shared<FrameRecorder>()),
        listener(AsyncSocket::Create(recorder, queue)) {
    AsyncSocketError error;
    EXPECT_TRUE(listener->AcceptOnUrl(path, &error)) << error.message;
    peer = ConnectUnix(path);
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(recorder->WaitFor([&] { return recorder->accepted.size() == 1; }));
    if (!recorder->accepted.empty()) {
      connection = recorder->accepted[0];
      connection->ReadFrames(TestFraming(), 7);
    }
  }
  ~FramedPair() {
    if (peer >= 0)
      close(peer);
    connection.reset();
    {
      std::lock_guard<std::mutex> hold(recorder->mutex);
      recorder->accepted.clear();
    }
    listener->SetDelegate({});
    listener.reset();
    dispatch_release(queue);
  }
  void Send(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size;) {
      ssize_t n = send(peer, data + at, size - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }

  dispatch_queue_t queue;
  std::shared_ptr<FrameRecorder> recorder;
  std::shared_ptr<AsyncSocket> listener;
  std::shared_ptr<AsyncSocket> connection;
  int peer = -1;
};

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

// Every shape of frame: empty, short, all head, head then body, one read
// straight into its buffer, a large body with a head.
std::vector<TestFrame> FrameShapes() {
  return {{0, {}},
          {0, Pattern(5, 1)},
          {24, Pattern(24, 2)},
          {4, Pattern(10, 3)},
          {0, Pattern(70000, 4)},
          {24, Pattern(24 + 300000, 5)},
          {0, Pattern(3, 6)}};
}

void ExpectFrames(const std::vector<TestFrame>& expected,
                  const std::vector<TestFrame>& got) {
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t head = std::min<size_t>(expected[i].head, expected[i].body.size());
    EXPECT_EQ(head, got[i].head);
    EXPECT_TRUE(expected[i].body == got[i].body);
  }
}

// The stream arrives in two writes split anywhere: in a prefix, at and
// around each boundary, inside a head and a large body.
TEST(AsyncSocketFramesTest, WholeFramesInOrderWhereverTheStreamIsSplit) {
  ScopedSandboxRoot sandbox;
  const std::vector<TestFrame> frames = FrameShapes();
  const Bytes stream = Encode(frames);
  std::vector<size_t> splits;
  for (size_t at = 0; at < 90; ++at)  // every byte of the small frames
    splits.push_back(at);
  size_t boundary = 0;
  for (const TestFrame& f : frames) {
    for (size_t edge : {boundary, boundary + 8, boundary + 8 + f.head,
                        boundary + 8 + f.body.size()}) {
      for (size_t near : {edge - 1, edge, edge + 1})
        splits.push_back(std::min(near, stream.size()));
    }
    boundary += 8 + f.body.size();
  }
  splits.push_back(stream.size() - 150000);  // inside the large body
  for (size_t split : splits) {
    SCOPED_TRACE(split);
    FramedPair pair(sandbox.path() + "/framed");
    pair.Send(stream.data(), split);
    pair.Send(stream.data() + split, stream.size() - split);
    ASSERT_TRUE(pair.recorder->WaitFor(
        [&] { return pair.recorder->frames.size() == frames.size(); }));
    std::lock_guard<std::mutex> hold(pair.recorder->mutex);
    ExpectFrames(frames, pair.recorder->frames);
    EXPECT_TRUE(pair.recorder->errors.empty());
  }
}

// The peer closes after any prefix of the stream: the whole frames before
// the cut arrive, the cut one never does, and the connection ends once.
TEST(AsyncSocketFramesTest, StreamCutAnywhereDropsOnlyTheCutFrame) {
  ScopedSandboxRoot sandbox;
  const std::vector<TestFrame> frames = FrameShapes();
  const Bytes stream = Encode(frames);
  size_t boundary = 0;
  std::vector<std::pair<size_t, size_t>> cuts;  // (cut, whole frames before)
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t end = boundary + 8 + frames[i].body.size();
    for (size_t cut : {boundary, boundary + 3, boundary + 8,
                       boundary + 8 + frames[i].head / 2,
                       boundary + 8 + frames[i].body.size() / 2, end - 1}) {
      if (cut < end)
        cuts.emplace_back(cut, i);
    }
    boundary = end;
  }
  cuts.emplace_back(stream.size(), frames.size());
  for (const auto& [cut, whole] : cuts) {
    SCOPED_TRACE(cut);
    FramedPair pair(sandbox.path() + "/framed");
    pair.Send(stream.data(), cut);
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(pair.recorder->WaitFor([&] { return !pair.recorder->errors.empty(); }));
    std::lock_guard<std::mutex> hold(pair.recorder->mutex);
    EXPECT_EQ(1u, pair.recorder->errors.size());
    ExpectFrames(std::vector<TestFrame>(frames.begin(), frames.begin() + whole),
                 pair.recorder->frames);
  }
}

// A prefix the framing refuses ends the connection with EMSGSIZE after the
// frames before it; nothing after it is delivered.
TEST(AsyncSocketFramesTest, RefusedPrefixEndsTheConnection) {
  ScopedSandboxRoot sandbox;
  FramedPair pair(sandbox.path() + "/framed");
  Bytes stream = Encode({{0, Pattern(5, 1)}});
  const Bytes refused = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  stream.insert(stream.end(), refused.begin(), refused.end());
  const Bytes after = Encode({{0, Pattern(5, 2)}});
  stream.insert(stream.end(), after.begin(), after.end());
  pair.Send(stream.data(), stream.size());
  ASSERT_TRUE(pair.recorder->WaitFor([&] { return !pair.recorder->errors.empty(); }));
  {
    std::lock_guard<std::mutex> hold(pair.recorder->mutex);
    EXPECT_EQ(std::vector<int>{EMSGSIZE}, pair.recorder->errors);
    ExpectFrames({{0, Pattern(5, 1)}}, pair.recorder->frames);
  }
  EXPECT_FALSE(pair.connection->IsConnected());
  // The peer sees the close.
  char byte;
  EXPECT_LE(recv(pair.peer, &byte, 1, 0), 0);
}

// While the delegate queue is busy the reader reads a bounded number of
// frames ahead, then the peer's writes wait; nothing is lost or reordered.
TEST(AsyncSocketFramesTest, ReaderStaysBoundedAheadOfABusyQueue) {
  ScopedSandboxRoot sandbox;
  FramedPair pair(sandbox.path() + "/framed");
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  } gate;
  dispatch_async_f(pair.queue, &gate, [](void* raw) {
    auto* g = static_cast<Gate*>(raw);
    std::unique_lock<std::mutex> hold(g->mutex);
    g->opened.wait(hold, [&] { return g->open; });
  });
  std::vector<TestFrame> frames;
  for (int i = 0; i < 48; ++i)
    frames.push_back({0, Pattern(300000, static_cast<uint8_t>(i))});
  const Bytes stream = Encode(frames);
  // Written until the socket takes no byte for a while. A slow reader only
  // makes |taken| smaller: the bound below cannot fail for lack of time.
  size_t taken = 0;
  while (taken < stream.size()) {
    ssize_t n = send(pair.peer, stream.data() + taken, stream.size() - taken,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    pollfd writable = {pair.peer, POLLOUT, 0};
    if (poll(&writable, 1, 300) == 0)
      break;
  }
  // The frames held for the queue, one being read, the read-ahead and the
  // kernel's buffers: far from the whole stream.
  EXPECT_LT(taken, AsyncSocket::kBytesAhead + 2 * 300000 + (2u << 20));
  EXPECT_LT(taken, stream.size());
  {
    std::lock_guard<std::mutex> hold(gate.mutex);
    gate.open = true;
    gate.opened.notify_all();
  }
  pair.Send(stream.data() + taken, stream.size() - taken);
  ASSERT_TRUE(pair.recorder->WaitFor(
      [&] { return pair.recorder->frames.size() == frames.size(); }));
  std::lock_guard<std::mutex> hold(pair.recorder->mutex);
  ExpectFrames(frames, pair.recorder->frames);
}

// A body given back is read into again: same memory, new bytes, also when
// the next frame is shorter or longer than what the buffer held.
TEST(AsyncSocketFramesTest, GivenBackBuffersAreFilledAgain) {
  ScopedSandboxRoot sandbox;
  FramedPair pair(sandbox.path() + "/framed");
  {
    std::lock_guard<std::mutex> hold(pair.recorder->mutex);
    pair.recorder->recycle = true;
  }
  const std::vector<TestFrame> frames = {{0, Pattern(200000, 1)},
                                         {0, Pattern(150000, 2)},
                                         {0, Pattern(190000, 3)}};
  for (size_t before = 0; before < frames.size(); ++before) {
    const TestFrame& f = frames[before];
    const Bytes one = Encode({f});
    pair.Send(one.data(), one.size());
    // One at a time: the buffer is back before the next frame is read.
    ASSERT_TRUE(pair.recorder->WaitFor(
        [&] { return pair.recorder->frames.size() == before + 1; }));
  }
  std::lock_guard<std::mutex> hold(pair.recorder->mutex);
  ExpectFrames(frames, pair.recorder->frames);
  EXPECT_EQ(pair.recorder->body_data[0], pair.recorder->body_data[1]);
  EXPECT_EQ(pair.recorder->body_data[0], pair.recorder->body_data[2]);
}

TEST(AsyncSocketTest, TakenPortAndBadAddressesFail) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  listen(holder, 1);
  socklen_t length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);

  dispatch_queue_t queue = dispatch_queue_create("socket_test", nullptr);
  auto recorder = std::make_shared<Recorder>();
  auto socket = AsyncSocket::Create(recorder, queue);
  AsyncSocketError error;
  EXPECT_FALSE(socket->AcceptOnInterface("127.0.0.1", port, &error));
  EXPECT_EQ(EADDRINUSE, error.code);
  EXPECT_FALSE(socket->AcceptOnInterface("localhost", 1, &error));
  EXPECT_FALSE(socket->AcceptOnUrl(std::string(200, 'x'), &error));
  EXPECT_FALSE(socket->ConnectToUrl("/nonexistent/socket/file", &error));
  EXPECT_NE(0, error.code);
  ASSERT_TRUE(socket->AcceptOnInterface("127.0.0.1", 0, &error));
  EXPECT_NE(0, socket->localPort());
  // A listening socket refuses a second listen.
  EXPECT_FALSE(socket->AcceptOnInterface("127.0.0.1", 0, &error));
  socket.reset();
  close(holder);
  dispatch_release(queue);
}

void CountDarwin(CFNotificationCenterRef, void* observer, const std::string&,
                 const void* object, const CFDictionary* info) {
  auto* recorder = static_cast<Recorder*>(observer);
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(nullptr, info);
  recorder->Note();
}

TEST(DarwinNotifyCenterTest, PostsReachObserversUntilRemoved) {
  ScopedSandboxRoot sandbox;
  CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
  Recorder first;
  Recorder other;
  CFNotificationCenterAddObserver(center, &first, &CountDarwin, "app_Ping", nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  CFNotificationCenterAddObserver(center, &other, &CountDarwin, "app_Other", nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  CFNotificationCenterPostNotification(center, "app_Ping", nullptr, nullptr, true);
  ASSERT_TRUE(first.WaitFor([&] { return first.connects == 1; }));
  CFNotificationCenterRemoveObserver(center, &first, "app_Ping", nullptr);
  CFNotificationCenterPostNotification(center, "app_Ping", nullptr, nullptr, true);
  CFNotificationCenterPostNotification(center, "app_Other", nullptr, nullptr, true);
  // Delivery is in posting order: once the later name arrived, the earlier
  // one would have.
  ASSERT_TRUE(other.WaitFor([&] { return other.connects == 1; }));
  EXPECT_EQ(1, first.connects);
  CFNotificationCenterRemoveEveryObserver(center, &other);
}

TEST(AppGroupContainerTest, OnlyDeclaredGroupsHaveAContainer) {
  ScopedSandboxRoot sandbox;
  EXPECT_FALSE(NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("group.a"));
  NuvelaSetApplicationGroups({"group.a"});
  auto container = NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("group.a");
  ASSERT_TRUE(container);
  EXPECT_EQ(sandbox.path() + "/Shared/AppGroup/group.a", *container);
  EXPECT_FALSE(NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("group.b"));
  EXPECT_FALSE(NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("../x"));
  NuvelaSetApplicationGroups({});
}

}  // namespace
