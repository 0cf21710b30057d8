/*
 * Drives AsyncSocket over real local sockets, with a plain POSIX descriptor as the peer, then
 * checks Darwin notifications and app group containers. In the socket tests a delegate records
 * events under its mutex on the delegate queue, while the test thread sends bytes and waits on the
 * condition variable until a predicate holds. Expected results are computed from the byte stream
 * sent, so bytes that are lost, repeated or reordered show up in a comparison. Teardown follows a
 * fixed order: drop the connections, clear the listener's delegate, destroy the listener, release
 * the queue.
 */
#include "platform/net/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/test/scoped_sandbox_root.h"

namespace {

// Upper bound on a wait, not a delay: a wait returns as soon as its predicate holds, and an event
// that never comes fails the test instead of hanging it.
constexpr int kWaitMs = 10000;
using Bytes = std::vector<uint8_t>;

// Records events; asks for the next read as each one arrives.
class Recorder : public AsyncSocketDelegate {
 public:
  void OnAccept(AsyncSocket*, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard<std::mutex> hold(mutex);
    // Keeps the accepted connection alive after the callback returns. Tests clear this vector,
    // along with their own copy, to let the socket go.
    accepted.push_back(socket);
    changed.notify_all();
  }
  void OnConnectToUrl(AsyncSocket*, const std::string&) override { Note(); }
  // Each follow-up request carries the tag plus one, so a chain started with tag 1 numbers its
  // reads 1, 2, 3 and so on, and a read delivered out of turn shows in its tag. The mutex is held
  // while the next read is requested, so that request must not call back into this recorder on the
  // same thread.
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
    // A count rather than a flag, so that a second disconnect for the same connection would be
    // noticed.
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
    // The predicate runs with the mutex held and so must not lock it again. On a time-out the
    // result is the predicate's last value, which is what the callers assert.
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  // Guards the fields below, which the delegate queue writes and the test thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  std::vector<std::pair<long, Bytes>> reads;
  std::vector<size_t> next_lengths;
  int connects = 0;
  int disconnects = 0;
};

// Returns a connected descriptor that the caller must close, or -1. The address is zeroed first,
// so a path shorter than sun_path is already null-terminated after the copy.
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
    // With the 3-byte request below this makes four reads, tagged 1 to 4 and ending at offsets 3,
    // 8, 9 and 300009. The list is filled before the first request, because OnRead takes from it
    // as soon as that read completes.
    recorder->next_lengths = {5, 1, 300000};
  }
  connection->ReadDataToLength(3, 1);
  Bytes stream(3 + 5 + 1 + 300000);
  for (size_t i = 0; i < stream.size(); ++i)
    stream[i] = static_cast<uint8_t>(i * 13);
  for (size_t at = 0; at < stream.size();) {
    // The sends are 1, 2, 4, 1 and 2 bytes long, then 40004 from offset 10 on. The first read
    // therefore needs two sends, and the send covering offsets 8 to 10 crosses the end of the
    // one-byte read at 9. The minimum trims the last slice to what is left.
    const size_t n = std::min<size_t>(at % 7 + 1 + (at > 9 ? 40000 : 0),
                                      stream.size() - at);
    ASSERT_EQ(static_cast<ssize_t>(n), send(peer, stream.data() + at, n, 0));
    at += n;
  }
  // After the fourth read the list of lengths is empty and no request is pending, so the reads can
  // be examined below without the lock.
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
  // A stream socket keeps byte order but not write boundaries, so the four bytes may come in one
  // piece or several.
  while (got < 4) {
    ssize_t n = recv(peer, back + got, 4 - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(back, back + 4));

  // The peer closes mid-read: one disconnect.
  connection->ReadDataToLength(10, 9);
  // Two of the ten requested bytes arrive before the close. A partial read is not delivered, so
  // the number of reads stays at four.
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
  // The listener reports to the same recorder, so its delegate is cleared before it is destroyed.
  // Otherwise a disconnect from its own teardown could be added to the connection's and break the
  // count below.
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
    // Asks for 1048576 bytes while only 50000 are sent, so the read is still 998576 bytes short
    // when either side closes.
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
    // In the local case the peer stays open until the disconnect has been seen, so only the
    // Disconnect call can have caused it.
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

// Frames of a 4-byte little-endian length and a body, read the way the
// tunnel reads them: each header, then from inside OnRead its body and the
// next header. A length over |limit| disconnects from inside OnRead.
constexpr size_t kFrameHeader = 4;
// 1048576 bytes, well above the largest body used here (70000), so only the deliberately oversized
// header is refused.
constexpr uint32_t kFrameLimit = 1 << 20;

// Body bytes depend on the seed, the position and the length, so a shifted or stale piece is
// likely to differ. With seed 1, a length of 5 gives the header 5, 0, 0, 0 and the body 6, 13, 20,
// 27, 34.
Bytes EncodeFrames(const std::vector<uint32_t>& lengths, uint8_t seed) {
  Bytes out;
  for (uint32_t length : lengths) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (uint32_t i = 0; i < length; ++i)
      out.push_back(static_cast<uint8_t>(seed + i * 7 + length));
  }
  return out;
}

// Where each read of EncodeFrames(|lengths|) ends in the stream.
std::vector<size_t> ReadEnds(const std::vector<uint32_t>& lengths) {
  std::vector<size_t> ends;
  size_t at = 0;
  for (uint32_t length : lengths) {
    at += kFrameHeader;
    ends.push_back(at);
    // An empty body adds no end, since FrameReader requests no read for it. Lengths 0, 5 and 70000
    // give the ends 4, 8, 13, 17 and 70017.
    if (length > 0) {
      at += length;
      ends.push_back(at);
    }
  }
  return ends;
}

// Parses frames with two alternating requests: tag 1 is a header and tag 2 a body. Once a test has
// asked for the first header, each accepted header asks for what follows, so the chain runs until
// a disconnect. Headers and bodies are both appended to one stream, which must equal the bytes
// sent.
class FrameReader : public AsyncSocketDelegate {
 public:
  explicit FrameReader(dispatch_queue_t queue) : queue_(queue) {}
  void OnAccept(AsyncSocket*, std::shared_ptr<AsyncSocket> socket) override {
    std::lock_guard<std::mutex> hold(mutex);
    accepted.push_back(socket);
    changed.notify_all();
  }
  void OnRead(AsyncSocket* socket, Bytes data, long tag) override {
    std::lock_guard<std::mutex> hold(mutex);
    // Once false it stays false, so a single callback outside the delegate queue is still visible
    // at the end of the test.
    on_queue = on_queue && dispatch_get_current_queue() == queue_;
    if (tag == 1) {
      uint32_t length = 0;
      // Puts the least significant byte first: 0x70, 0x11, 0x01, 0x00 becomes 0x11170, which is
      // 70000.
      for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(data[i]) << (8 * i);
      // A refused header returns before it is appended or counted, and before another read is
      // requested. It therefore appears only in the refused count, and the stream ends with the
      // last whole read.
      if (length > kFrameLimit) {
        ++refused;
        socket->Disconnect();
        changed.notify_all();
        return;
      }
      // Off the queue's own thread: the reader entered the queue, and the
      // requests below reach it with no wake-up.
      if (std::this_thread::get_id() != queue_thread)
        ++headers_off_queue_thread;
      // Reads complete in the order requested, so the body must be asked for before the next
      // header. A zero length is skipped because a read must ask for at least one byte.
      if (length > 0)
        socket->ReadDataToLength(length, 2);
      socket->ReadDataToLength(kFrameHeader, 1);
    }
    stream.insert(stream.end(), data.begin(), data.end());
    ++reads;
    changed.notify_all();
  }
  void OnDisconnect(AsyncSocket*, int) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++disconnects;
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), pred);
  }

  dispatch_queue_t queue_;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  std::thread::id queue_thread;
  Bytes stream;
  size_t reads = 0;
  int headers_off_queue_thread = 0;
  int refused = 0;
  int disconnects = 0;
  bool on_queue = true;
};

// A connection read by a FrameReader on a queue of its own.
struct FrameConnection {
  FrameConnection() {
    queue = dispatch_queue_create("socket_frames", nullptr);
    reader = std::make_shared<FrameReader>(queue);
    // The queue keeps its thread for its life.
    std::thread::id id;
    struct Probe {
      FrameReader* reader;
    } probe{reader.get()};
    // The probe lives on this stack frame and is passed by address, so the wait below has to see
    // it run before the constructor moves on. A default-constructed thread id names no thread,
    // which is how the wait tells that the real one has been stored.
    dispatch_async_f(queue, &probe, [](void* raw) {
      FrameReader* r = static_cast<Probe*>(raw)->reader;
      std::lock_guard<std::mutex> hold(r->mutex);
      r->queue_thread = std::this_thread::get_id();
      r->changed.notify_all();
    });
    EXPECT_TRUE(reader->WaitFor([&] { return reader->queue_thread != id; }));
    listener = AsyncSocket::Create(reader, queue);
    AsyncSocketError error;
    EXPECT_TRUE(listener->AcceptOnUrl(sandbox.path() + "/sock", &error))
        << error.message;
    peer = ConnectUnix(sandbox.path() + "/sock");
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(reader->WaitFor([&] { return reader->accepted.size() == 1; }));
    connection = reader->accepted[0];
  }
  ~FrameConnection() {
    // A test that closed the peer itself sets it to -1. Closing the number again could hit an
    // unrelated descriptor that has since reused it.
    if (peer >= 0)
      close(peer);
    connection.reset();
    {
      std::lock_guard<std::mutex> hold(reader->mutex);
      reader->accepted.clear();
    }
    listener->SetDelegate({});
    listener.reset();
    dispatch_release(queue);
  }
  // Sends the half-open range from |from| to |to|, looping because a send may take only part of
  // it. MSG_NOSIGNAL turns a closed connection into a failed send rather than a SIGPIPE that would
  // end the process.
  void Send(const Bytes& bytes, size_t from, size_t to) {
    while (from < to) {
      ssize_t n = send(peer, bytes.data() + from, to - from, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      from += static_cast<size_t>(n);
    }
  }

  // Declared first, so the directory exists before the constructor body binds a path in it and is
  // destroyed after the other members.
  ScopedSandboxRoot sandbox;
  dispatch_queue_t queue;
  // The sockets hold their delegate weakly, so this reference is what keeps events arriving.
  std::shared_ptr<FrameReader> reader;
  std::shared_ptr<AsyncSocket> listener;
  std::shared_ptr<AsyncSocket> connection;
  int peer = -1;
};

// Every split around each header and body boundary: the reads that the
// first part completes arrive before the rest is sent, and the whole comes
// out unchanged, on the delegate queue.
TEST(AsyncSocketTest, HeaderThenBodyReadsWhereverTheStreamIsCut) {
  FrameConnection c;
  const std::vector<uint32_t> lengths = {0, 5, 70000, 1, 3000};
  const std::vector<size_t> ends = ReadEnds(lengths);
  std::vector<size_t> splits;
  for (size_t end : ends) {
    // Cuts from five bytes before each end to five after it, kept within the stream: the end at 4
    // gives 0 to 9, and the last end, 73026, gives 73021 to 73026. Neighbouring ends repeat some
    // cuts, which then run with another seed.
    for (size_t k = end > 5 ? end - 5 : 0; k <= end + 5 && k <= ends.back(); ++k)
      splits.push_back(k);
  }
  // Falls in the middle of the 70000-byte body, which spans offsets 17 to 70017.
  splits.push_back(40000);
  // One request serves all the rounds, because each header read asks for the next. The read left
  // pending by one round picks up the first header of the following one.
  c.connection->ReadDataToLength(kFrameHeader, 1);
  Bytes all;
  size_t reads = 0;
  for (size_t round = 0; round < splits.size(); ++round) {
    const size_t k = splits[round];
    SCOPED_TRACE(k);
    const Bytes stream = EncodeFrames(lengths, static_cast<uint8_t>(round));
    c.Send(stream, 0, k);
    // Counts the ends at or before the cut: a cut at 13 completes three reads (4, 8, 13), a cut at
    // 12 only two. Waiting for these before sending the rest shows that a finished read is not
    // held back until more data comes.
    const size_t done_first =
        reads + static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), k) -
                                    ends.begin());
    ASSERT_TRUE(c.reader->WaitFor([&] { return c.reader->reads >= done_first; }));
    c.Send(stream, k, stream.size());
    reads += ends.size();
    ASSERT_TRUE(c.reader->WaitFor([&] { return c.reader->reads >= reads; }));
    all.insert(all.end(), stream.begin(), stream.end());
  }
  // Declared after the connection, so it is released first. The connection's destructor takes the
  // same mutex and would deadlock if this lock were still held.
  std::lock_guard<std::mutex> hold(c.reader->mutex);
  EXPECT_EQ(reads, c.reader->reads);
  EXPECT_TRUE(all == c.reader->stream);
  EXPECT_TRUE(c.reader->on_queue);
  // Which thread runs a given event depends on timing, so the test asks for at least one such
  // header and not a fixed number.
  EXPECT_GT(c.reader->headers_off_queue_thread, 0);
  EXPECT_EQ(0, c.reader->disconnects);
}

// A stream cut off anywhere delivers the whole reads before the cut, then
// one disconnect; a header over the limit is refused from inside OnRead,
// before its body is asked for.
TEST(AsyncSocketTest, CutOffOrOversizedFramesEndTheConnectionOnce) {
  const std::vector<uint32_t> lengths = {5, 70000, 2};
  // The ends are 4, 9, 13, 70013, 70017 and 70019. A cut at 20000 therefore completes three reads
  // holding 13 bytes, and a cut one byte short completes five holding 70017.
  const std::vector<size_t> ends = ReadEnds(lengths);
  const Bytes stream = EncodeFrames(lengths, 1);
  struct Case {
    const char* name;
    size_t cut;
    bool oversized_next;
  };
  const Case cases[] = {
      {"inside the first header", 2, false},
      {"after a header", 4, false},
      {"inside a small body", 7, false},
      {"inside a large body", 20000, false},
      {"one byte short", stream.size() - 1, false},
      {"at the end", stream.size(), false},
      {"then 0xFFFFFFFF announced", stream.size(), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FrameConnection c;
    c.connection->ReadDataToLength(kFrameHeader, 1);
    c.Send(stream, 0, test.cut);
    if (test.oversized_next) {
      // The peer stays open here, so the disconnect has to come from OnRead refusing the length.
      // The three bytes after the header must not reach the recorded stream.
      const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
      c.Send(huge, 0, huge.size());
    } else {
      close(c.peer);
      c.peer = -1;
    }
    ASSERT_TRUE(c.reader->WaitFor([&] { return c.reader->disconnects == 1; }));
    std::lock_guard<std::mutex> hold(c.reader->mutex);
    const size_t whole = static_cast<size_t>(
        std::upper_bound(ends.begin(), ends.end(), test.cut) - ends.begin());
    EXPECT_EQ(whole, c.reader->reads);
    const size_t delivered = whole ? ends[whole - 1] : 0;
    EXPECT_TRUE(Bytes(stream.begin(), stream.begin() + delivered) == c.reader->stream);
    EXPECT_EQ(test.oversized_next ? 1 : 0, c.reader->refused);
    EXPECT_FALSE(c.connection->IsConnected());
    EXPECT_TRUE(c.reader->on_queue);
  }
}

TEST(AsyncSocketTest, TakenPortAndBadAddressesFail) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one. getsockname below reads it back
  // as the port known to be taken.
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  listen(holder, 1);
  socklen_t length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);

  dispatch_queue_t queue = dispatch_queue_create("socket_test", nullptr);
  auto recorder = std::make_shared<Recorder>();
  auto socket = AsyncSocket::Create(recorder, queue);
  AsyncSocketError error;
  // The same socket is used for every failing call and then listens successfully, so a failed
  // attempt must leave it free for another.
  EXPECT_FALSE(socket->AcceptOnInterface("127.0.0.1", port, &error));
  EXPECT_EQ(EADDRINUSE, error.code);
  // A host name is not accepted, only a numeric IPv4 address.
  EXPECT_FALSE(socket->AcceptOnInterface("localhost", 1, &error));
  // 200 bytes do not fit in the path field of a Unix-domain address, which holds 108 on Linux and
  // fewer on Apple systems.
  EXPECT_FALSE(socket->AcceptOnUrl(std::string(200, 'x'), &error));
  EXPECT_FALSE(socket->ConnectToUrl("/nonexistent/socket/file", &error));
  EXPECT_NE(0, error.code);
  // Port 0 lets the kernel choose, and localPort must report the chosen port rather than the 0
  // passed in.
  ASSERT_TRUE(socket->AcceptOnInterface("127.0.0.1", 0, &error));
  EXPECT_NE(0, socket->localPort());
  // A listening socket refuses a second listen.
  EXPECT_FALSE(socket->AcceptOnInterface("127.0.0.1", 0, &error));
  socket.reset();
  close(holder);
  dispatch_release(queue);
}

// The observer pointer is the Recorder given at registration, and connects serves as the count of
// notifications. Darwin notifications carry only a name, so both the object and the info must be
// null.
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
  // Both recorders are registered by raw address, so each has to be removed from the center before
  // it leaves scope.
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
  // The container path is built from the sandbox root and the group name, which keeps the test's
  // containers inside its temporary directory.
  EXPECT_EQ(sandbox.path() + "/Shared/AppGroup/group.a", *container);
  EXPECT_FALSE(NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("group.b"));
  EXPECT_FALSE(NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("../x"));
  // The groups are set through a free function rather than an object owned by this test, so they
  // are emptied again for tests that run later in the process.
  NuvelaSetApplicationGroups({});
}

}  // namespace
