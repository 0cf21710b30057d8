#include "platform/net/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
