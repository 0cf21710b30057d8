/*
 * Runs a scripted TLS WebSocket server on one thread, serving one connection at a time. Run polls
 * a wake-up pipe with the connection or the listening sockets; received bytes pass through
 * ReadConnection to HandleHandshake and then HandleFrames, and replies leave through WriteAll or
 * the streamed outbox. Public calls either change script_, which a connection copies when
 * accepted, or post a task to the server thread, which alone uses connection_ until it is joined.
 * Records and counters are shared under mutex_, and the Wait calls sleep on changed_ until these
 * match.
 */
#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "nuvela_base/http/internal/trust_store.h"

namespace nuvela {
namespace test {
namespace {

// How long one blocking step (TLS accept, a write) may take before the
// connection is given up; keeps the server thread from hanging on a peer
// that stopped reading.
constexpr int kStepTimeoutMs = 5000;
// A client that stops reading holds a write this long: tests hold their
// receiver for seconds, and more than that on a loaded machine. Stop ends
// the wait at once.
constexpr int kWriteStallMs = 120000;

const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The loops that drain the wake-up pipe and the TLS connection end when a call would block; on a
// blocking descriptor they would hang the server thread.
bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for |events| on |fd| up to kStepTimeoutMs; false on time-out.
bool PollFor(int fd, short events) {
  pollfd p = {fd, events, 0};
  int n;
  // A signal restarts the wait with the full time-out.
  do {
    n = poll(&p, 1, kStepTimeoutMs);
  } while (n < 0 && errno == EINTR);
  // Errors and hang-ups count as ready too: the TLS call that follows reports them.
  return n > 0;
}

// Computes Sec-WebSocket-Accept as the WebSocket protocol defines it: base64 of the SHA-1 of the
// client's key followed by the fixed GUID. The 20-byte digest encodes to 28 characters and a
// terminating NUL, which fit in the 64 bytes.
std::string AcceptKey(const std::string& key) {
  std::string input = key + kWebSocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(),
             nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  return std::string(reinterpret_cast<char*>(encoded), n);
}

std::string Trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t");
  // A blank value has no first character to cut from, so it becomes the empty string.
  if (begin == std::string::npos)
    return std::string();
  size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// The servers whose threads may still run. The process's exit frees the
// TLS library's shared state (its own exit handler), and with it the locks
// a server thread takes, also when the thread's function returns; a test
// program may exit with a server still running (one it keeps for the whole
// process). The handler here is registered once the library is set up (so
// after its own) and runs before it: it stops and joins every server left.
// A child made by fork has none of its parent's threads: its exit leaves
// the list, and the lock its parent may have held, alone.
struct LiveServers {
  static LiveServers& Get() {
    // Never deleted, so that exit handlers and destructors of static servers can still reach the
    // list.
    static LiveServers* const live = new LiveServers();
    return *live;
  }

  void Add(FakeWebSocketServer* server) {
    static std::once_flag once;
    // Start calls Add only after creating its SSL_CTX, which is what puts this registration behind
    // the library's own; exit handlers run in reverse order.
    std::call_once(once, [] {
      Get().pid = getpid();
      atexit(&AtExit);
    });
    std::lock_guard<std::mutex> hold(lock);
    servers.insert(server);
  }

  void Remove(FakeWebSocketServer* server) {
    std::lock_guard<std::mutex> hold(lock);
    servers.erase(server);
  }

  static void AtExit() {
    LiveServers& live = Get();
    if (getpid() != live.pid)
      return;
    // Held throughout: a server being destroyed meanwhile waits for its
    // stop here before it frees anything.
    std::lock_guard<std::mutex> hold(live.lock);
    for (FakeWebSocketServer* server : live.servers)
      server->StopAtExit();
  }

  std::mutex lock;
  std::set<FakeWebSocketServer*> servers;
  pid_t pid = 0;
};

}  // namespace

// State of one accepted client. Its script is a copy taken at accept, so later script changes
// reach only later connections unless a task edits the copy, as WithholdPongs does. Bytes in
// |input| are decrypted but not yet parsed.
struct FakeWebSocketServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool upgraded = false;
  std::string input;
  Script script;
  std::chrono::steady_clock::time_point greet_at;
  bool greeting_pending = false;
  std::string local_address;
  int number = 0;
  std::chrono::steady_clock::time_point accepted_at;
  // The stream of StreamOnUpgrade, written |write_size| bytes a call
  // while the loop goes on reading; |chunk| is the write under way (TLS
  // wants a retry with the same bytes). Frames of the stream end at
  // |frame_ends|, of which |frames_counted| are counted as sent.
  std::string outbox;
  // Counts bytes moved from the outbox into |chunk|, whether or not TLS has accepted them.
  size_t outbox_taken = 0;
  std::string chunk;
  size_t write_size = 0;
  std::vector<size_t> frame_ends;
  size_t frames_counted = 0;
  // The last chunk may still be waiting for its retry when the outbox is fully taken, so both are
  // checked.
  bool streaming() const {
    return !chunk.empty() || outbox_taken < outbox.size();
  }

  ~Connection() {
    // SSL_set_fd leaves the descriptor with its caller, so it is closed here separately, after the
    // TLS object that refers to it.
    if (ssl)
      SSL_free(ssl);
    if (fd >= 0)
      close(fd);
  }
};

std::string FakeWebSocketServer::Request::Header(
    const std::string& name) const {
  // Names match without regard to case and the first match wins. An absent header and an empty one
  // both give an empty string; HeaderCount tells them apart and shows duplicates.
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return header.second;
  }
  return std::string();
}

int FakeWebSocketServer::Request::HeaderCount(const std::string& name) const {
  return static_cast<int>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
        return strcasecmp(header.first.c_str(), name.c_str()) == 0;
      }));
}

FakeWebSocketServer::FakeWebSocketServer(TestServerCertificate certificate)
    : certificate_(std::move(certificate)) {}

FakeWebSocketServer::~FakeWebSocketServer() {
  // Comes first because the thread uses the connection, the sockets and the pipe released below.
  Stop();
  LiveServers::Get().Remove(this);
  connection_.reset();
  ended_.clear();
  for (int fd : listen_fds_)
    close(fd);
  for (int fd : wake_fds_) {
    if (fd >= 0)
      close(fd);
  }
  if (ssl_ctx_)
    SSL_CTX_free(ssl_ctx_);
}

bool FakeWebSocketServer::Start() {
  return Start({"127.0.0.1"});
}

bool FakeWebSocketServer::Start(const std::vector<std::string>& addresses,
                                uint16_t port) {
  // Every failing return leaves what was opened so far in the members, for the destructor to
  // release; the thread has not started by then.
  if (!certificate_.key || !certificate_.certificate || addresses.empty())
    return false;
  port_ = port;
  // The client parses the system's certificates once per process, inside
  // its connection's time limit; under AddressSanitizer on a busy machine
  // that takes seconds. Done here, it is not charged to any test's first
  // connection.
  if (http_internal::TrustStoreBuildCount() == 0)
    X509_STORE_free(http_internal::AcquireTrustStore(std::string()));
  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ssl_ctx_ ||
      SSL_CTX_use_certificate(ssl_ctx_, certificate_.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ssl_ctx_, certificate_.key.get()) != 1) {
    return false;
  }
  for (const std::string& host : addresses) {
    // Has room for either family. |v4| and |v6| view the same bytes, which getsockname later
    // overwrites with the bound address.
    sockaddr_storage address = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    socklen_t length;
    // The first address picks the port, the others share it.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port_);
      length = sizeof(*v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port_);
      length = sizeof(*v6);
    } else {
      return false;
    }
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
      return false;
    // Recorded before bind, so that the destructor closes it when a later step fails.
    listen_fds_.push_back(fd);
    int one = 1;
    // Lets a given port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) !=
            0 ||
        !SetNonBlocking(fd)) {
      return false;
    }
    // With port 0 the system picks one, say 40000; the next address then binds to 40000 as well,
    // and Start fails if it is taken there.
    port_ = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  // Both ends are non-blocking: Wake must not block on a full pipe, nor the server thread on an
  // empty one.
  if (pipe(wake_fds_) != 0 || !SetNonBlocking(wake_fds_[0]) ||
      !SetNonBlocking(wake_fds_[1])) {
    return false;
  }
  // The thread reads the sockets, the pipe and the TLS context without a lock, so all of them must
  // be in place before it starts.
  thread_ = std::thread(&FakeWebSocketServer::Run, this);
  LiveServers::Get().Add(this);
  return true;
}

void FakeWebSocketServer::SetFrameHandler(FrameHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // HandleFrames copies the handler and calls it unlocked, so a call of the old handler may still
  // be running when this returns.
  frame_handler_ = std::move(handler);
}

void FakeWebSocketServer::RefuseUpgrade(int status, const std::string& reason,
                                        const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A status of 0 turns the refusal off. A raw reply, if one is set, takes precedence.
  script_.refuse_status = status;
  script_.refuse_reason = reason;
  script_.refuse_body = body;
}

void FakeWebSocketServer::ReplyRawToUpgrade(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag selects this reply, not the text, so empty bytes close the connection without an
  // answer.
  script_.raw_upgrade = true;
  script_.raw_upgrade_reply = bytes;
}

void FakeWebSocketServer::WithholdUpgradeReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.withhold_upgrade_reply = true;
}

void FakeWebSocketServer::SendAfterUpgrade(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.after_upgrade = bytes;
}

void FakeWebSocketServer::GreetOnUpgrade(const std::string& text,
                                         int delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty text turns the greeting off.
  script_.greet = !text.empty();
  script_.greeting = text;
  script_.greeting_delay_ms = delay_ms;
}

void FakeWebSocketServer::Stop() {
  {
    // The lock is released before the join, since the server thread needs it to see |quit_|. Tasks
    // still queued then do not run.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  Wake();
  // The exit's stop may run beside a test thread's.
  std::lock_guard<std::mutex> hold(join_mutex_);
  // A second Stop, or one without a started thread, finds nothing to join.
  if (thread_.joinable())
    thread_.join();
}

void FakeWebSocketServer::StopAtExit() {
  // exit() called from a frame handler, on the server thread itself: that
  // thread runs the exit and cannot be joined.
  {
    // This scope ends before Stop, which locks the same mutex again.
    std::lock_guard<std::mutex> hold(join_mutex_);
    if (thread_.get_id() == std::this_thread::get_id())
      return;
  }
  Stop();
}

void FakeWebSocketServer::WithholdPongs(bool withhold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.withhold_pongs = withhold;
  }
  // The current connection follows at once: tests switch pongs off mid-way.
  Post([this, withhold] {
    if (connection_)
      connection_->script.withhold_pongs = withhold;
  });
}

void FakeWebSocketServer::HoldAccepts(bool hold) {
  {
    // While held, the listening sockets stay out of the poll: clients can still connect into the
    // backlog but get no TLS answer. The wake-up makes a poll already under way start over with
    // the new value.
    std::lock_guard<std::mutex> lock(mutex_);
    hold_accepts_ = hold;
  }
  Wake();
}

void FakeWebSocketServer::SendText(const std::string& text) {
  // Dropped if no connection is upgraded when the task runs; it is not kept for a later one.
  Post([this, text] { WriteFrame(kText, text); });
}

void FakeWebSocketServer::SendBinary(const std::string& bytes) {
  Post([this, bytes] { WriteFrame(kBinary, bytes); });
}

void FakeWebSocketServer::SendTextRepeatedly(const std::string& text,
                                             int count) {
  Post([this, text, count] {
    // Encoded once for all copies. WriteAll may end the connection, hence the test at each turn.
    // The task occupies the server thread, so nothing is read from the client until the last copy
    // is written.
    const std::string frame = EncodeFrame(kText, text);
    for (int i = 0; i < count && connection_ && connection_->upgraded; ++i) {
      if (!WriteAll(frame))
        return;
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_sent_;
    }
  });
}

void FakeWebSocketServer::SendTexts(std::vector<std::string> texts) {
  // Shared, so that copying the std::function does not copy the texts.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(texts));
  Post([this, shared] {
    for (const std::string& text : *shared) {
      if (!connection_ || !connection_->upgraded ||
          !WriteAll(EncodeFrame(kText, text)))
        return;
      std::lock_guard<std::mutex> lock(mutex_);
      ++frames_sent_;
    }
  });
}

void FakeWebSocketServer::StreamOnUpgrade(std::vector<std::string> texts,
                                          size_t write_size) {
  auto stream = std::make_shared<Script::Stream>();
  // Encoded once here and shared by the script copies. Each end is an offset in the joined bytes:
  // payloads of 5 and 10 bytes make frames of 7 and 12, with ends at 7 and 19.
  for (const std::string& text : texts) {
    stream->frames += EncodeFrame(kText, text);
    stream->frame_ends.push_back(stream->frames.size());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  script_.stream = std::move(stream);
  // A write size of 0 would take empty chunks and never drain the outbox.
  script_.stream_write_size = std::max<size_t>(1, write_size);
}

// Makes one TLS write a call, so that Run can read between writes. Needs a connection that is
// streaming.
void FakeWebSocketServer::WriteStream() {
  Connection& c = *connection_;
  // A chunk left by the previous call is retried as it stands. Otherwise the next is taken: an
  // outbox of 2500 bytes with a write size of 1000 goes out as 1000, 1000 and 500.
  if (c.chunk.empty()) {
    c.chunk = c.outbox.substr(c.outbox_taken, c.write_size);
    c.outbox_taken += c.chunk.size();
  }
  const int r =
      SSL_write(c.ssl, c.chunk.data(), static_cast<int>(c.chunk.size()));
  if (r <= 0) {
    const int error = SSL_get_error(c.ssl, r);
    // SSL_get_error also looks at the thread's error queue, so an entry left there could make a
    // later call look failed.
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
      EndConnection();
    return;
  }
  // Without partial-write mode SSL_write succeeds only when it has taken the whole chunk.
  c.chunk.clear();
  int counted = 0;
  // A frame counts once its last byte is taken: with ends at 107 and 119, 110 bytes taken count
  // one frame.
  while (c.frames_counted < c.frame_ends.size() &&
         c.frame_ends[c.frames_counted] <= c.outbox_taken) {
    ++c.frames_counted;
    ++counted;
  }
  // Starting over at offset 0 lets WriteFrame write directly again and keeps a later stream's
  // offsets right.
  if (!c.streaming()) {
    c.outbox.clear();
    c.outbox_taken = 0;
    c.frame_ends.clear();
    c.frames_counted = 0;
  }
  if (counted > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_sent_ += counted;
  }
}

void FakeWebSocketServer::HoldReading(bool hold) {
  // Set on the server thread, where Run reads it without a lock. Unread data then piles up in the
  // socket buffers until the client's own writes stall. The setting outlasts the connection.
  Post([this, hold] { reading_held_ = hold; });
}

void FakeWebSocketServer::SendRaw(const std::string& bytes) {
  // The bytes go out unframed, also before the upgrade, and do not count in |frames_sent_|.
  Post([this, bytes] {
    if (connection_)
      WriteAll(bytes);
  });
}

void FakeWebSocketServer::CloseAbruptly() {
  Post([this] {
    if (!connection_)
      return;
    // Linger 0: the peer sees a reset, as from a crashed server.
    linger abort_linger = {1, 0};
    setsockopt(connection_->fd, SOL_SOCKET, SO_LINGER, &abort_linger,
               sizeof(abort_linger));
    // The socket is closed, and the reset sent, when Run clears |ended_| later in the same pass.
    EndConnection();
  });
}

void FakeWebSocketServer::CloseWithoutCloseFrame() {
  Post([this] {
    if (!connection_)
      return;
    // Sends the TLS close alert, so the client sees an orderly end of TLS without a WebSocket
    // close frame.
    SSL_shutdown(connection_->ssl);
    EndConnection();
  });
}

std::string FakeWebSocketServer::EncodeFrame(int opcode,
                                             const std::string& payload,
                                             bool fin,
                                             int64_t declared_length) {
  // A declared length of 0 or more goes into the header in place of the real size, so the two can
  // differ on purpose. Server frames carry no mask.
  uint64_t length = declared_length >= 0
                        ? static_cast<uint64_t>(declared_length)
                        : payload.size();
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  // Lengths below 126 fit in the second byte; 126 announces a 16-bit length and 127 a 64-bit one,
  // high byte first. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>(length >> shift));
  }
  frame += payload;
  return frame;
}

bool FakeWebSocketServer::WaitForRequest(Request* request,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A request recorded earlier satisfies this at once, and the latest one is returned. |request|
  // may be null.
  if (!changed_.wait_for(lock, timeout, [&] { return !requests_.empty(); }))
    return false;
  if (request)
    *request = requests_.back();
  return true;
}

bool FakeWebSocketServer::WaitForFrames(size_t count,
                                        std::chrono::milliseconds timeout) {
  // The count runs over all connections since the start. Pings are left out, as they have their
  // own counter.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return frames_.size() >= count; });
}

bool FakeWebSocketServer::WaitForPings(int count,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return ping_count_ >= count; });
}

bool FakeWebSocketServer::WaitForConnectionsEnded(
    int count,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return connections_ended_ >= count; });
}

bool FakeWebSocketServer::WaitUntilRecorded(
    const RecordPredicate& predicate,
    std::chrono::milliseconds timeout) {
  // The predicate runs with |mutex_| held, so it must not call this server's locking methods.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return predicate(requests_, frames_); });
}

std::vector<FakeWebSocketServer::Request> FakeWebSocketServer::requests()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeWebSocketServer::Frame> FakeWebSocketServer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

int FakeWebSocketServer::ping_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ping_count_;
}

int FakeWebSocketServer::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_accepted_;
}

int FakeWebSocketServer::connections_ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_ended_;
}

int FakeWebSocketServer::frames_sent() const {
  // A change of this counter does not signal |changed_|, so no Wait call wakes for it.
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_sent_;
}

int FakeWebSocketServer::tls_failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_failures_;
}

void FakeWebSocketServer::Post(std::function<void()> task) {
  {
    // Tasks run in order on the server thread, without |mutex_|. One posted before Start waits for
    // Run's first pass.
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void FakeWebSocketServer::Wake() {
  // Before Start there is no pipe, and none is needed: Run looks at the flags and tasks before it
  // first polls.
  if (wake_fds_[1] < 0)
    return;
  char byte = 1;
  // A full pipe already guarantees a wake-up.
  ssize_t ignored = write(wake_fds_[1], &byte, 1);
  (void)ignored;
}

void FakeWebSocketServer::Run() {
  // A write to a client that has gone fails with EPIPE rather than ending
  // the test program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocks the signal for this thread alone; a failed write raises it in the writing thread.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    std::deque<std::function<void()>> tasks;
    bool hold_accepts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_)
        return;
      // Swapped out so that tasks run unlocked: they take |mutex_| themselves. A task posted by
      // one of them waits for the next pass, and its wake-up ends this pass's poll.
      tasks.swap(tasks_);
      hold_accepts = hold_accepts_;
    }
    for (auto& task : tasks)
      task();

    int timeout_ms = -1;
    if (connection_ && connection_->greeting_pending) {
      auto now = std::chrono::steady_clock::now();
      if (now >= connection_->greet_at) {
        // Cleared first so that it is sent once. The write may end the connection, so the pass
        // starts over rather than go on using it.
        connection_->greeting_pending = false;
        WriteFrame(kText, connection_->script.greeting);
        continue;
      }
      // The cast rounds down: 2.7 ms left becomes 2, plus 1 is 3. Without the addition the last
      // fraction would be spent in polls with a time-out of 0.
      timeout_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              connection_->greet_at - now)
              .count()) +
          1;
    }

    // Ended connections are freed here, not where they end, because functions further up the stack
    // may still hold references to them.
    ended_.clear();
    // The wake-up pipe, then the connection or, without one, every
    // listening socket.
    std::vector<pollfd> fds = {{wake_fds_[0], POLLIN, 0}};
    // Bytes already decrypted inside the TLS object wait for no socket
    // event.
    const bool reading = connection_ && !reading_held_;
    const bool streaming = connection_ && connection_->streaming();
    if (reading && SSL_pending(connection_->ssl) > 0)
      timeout_ms = 0;
    if (reading || streaming) {
      fds.push_back({connection_->fd,
                     static_cast<short>((reading ? POLLIN : 0) |
                                        (streaming ? POLLOUT : 0)),
                     0});
    } else if (!hold_accepts) {
      for (int fd : listen_fds_)
        fds.push_back({fd, POLLIN, 0});
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR)
      return;
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      // Any number of wake-ups is drained at once; a byte left behind would make every poll return
      // immediately. Work is queued before its byte is written, so the next pass finds it.
      while (read(wake_fds_[0], buffer, sizeof(buffer)) > 0) {
      }
    }
    if (connection_) {
      // Hang-ups and errors go to the read as well, since SSL_read is what finds the connection's
      // end.
      if (reading && ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ||
                      SSL_pending(connection_->ssl) > 0)) {
        ReadConnection();
      }
      // The read just above may have ended the connection.
      if (streaming && connection_ && (fds[1].revents & POLLOUT))
        WriteStream();
    } else {
      // Stops at the first client taken; others wait in the backlog. After a failed TLS accept
      // |connection_| is empty again, and the next socket gets its turn.
      for (size_t i = 1; i < fds.size() && !connection_; ++i) {
        if (fds[i].revents & POLLIN)
          AcceptOne(fds[i].fd);
      }
    }
  }
}

void FakeWebSocketServer::AcceptOne(int listen_fd) {
  // The socket is non-blocking: a client that left after the poll gives an error here, not a hang.
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0)
    return;
  auto connection = std::make_unique<Connection>();
  connection->accepted_at = std::chrono::steady_clock::now();
  connection->fd = fd;
  // Tells which of several listening addresses the client reached; it stays empty if the lookup
  // fails.
  sockaddr_storage local = {};
  socklen_t local_length = sizeof(local);
  char text[INET6_ADDRSTRLEN] = "";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) ==
          0 &&
      inet_ntop(local.ss_family,
                local.ss_family == AF_INET
                    ? static_cast<const void*>(
                          &reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                    : &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr,
                text, sizeof(text))) {
    connection->local_address = text;
  }
  int one = 1;
  // Small frames go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  {
    // Numbers start at 1. The script is copied under the same lock, so settings made after this
    // moment do not change this connection's copy.
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_accepted_;
    connection->number = connections_accepted_;
    connection->script = script_;
  }
  connection->ssl = SSL_new(ssl_ctx_);
  bool ok = connection->ssl && SetNonBlocking(fd) &&
            SSL_set_fd(connection->ssl, fd) == 1;
  // Holds the server thread, so tasks and Stop wait as well. The time limit applies to each wait
  // for the client, not to the accept as a whole.
  while (ok) {
    int r = SSL_accept(connection->ssl);
    if (r == 1)
      break;
    int error = SSL_get_error(connection->ssl, r);
    if (error == SSL_ERROR_WANT_READ)
      ok = PollFor(fd, POLLIN);
    else if (error == SSL_ERROR_WANT_WRITE)
      ok = PollFor(fd, POLLOUT);
    else
      ok = false;
  }
  ERR_clear_error();
  // Installed even after a failed accept, so that EndConnection counts it and accepted and ended
  // connections balance.
  connection_ = std::move(connection);
  if (!ok) {
    {
      // Counted before the connection ends, so a test woken by WaitForConnectionsEnded already
      // sees the failure.
      std::lock_guard<std::mutex> lock(mutex_);
      ++tls_failures_;
    }
    EndConnection();
  }
}

void FakeWebSocketServer::ReadConnection() {
  char buffer[16384];
  // Reads until TLS has no more to give and only then parses, so a frame split over several reads
  // is put together first.
  for (;;) {
    int r = SSL_read(connection_->ssl, buffer, sizeof(buffer));
    if (r > 0) {
      connection_->input.append(buffer, r);
      continue;
    }
    int error = SSL_get_error(connection_->ssl, r);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      break;
    // Closed by the peer or broken: handle what arrived, then end.
    if (!connection_->upgraded)
      HandleHandshake();
    if (connection_ && connection_->upgraded)
      HandleFrames();
    if (connection_)
      EndConnection();
    return;
  }
  if (!connection_->upgraded && !HandleHandshake())
    return;
  // Frames sent right behind the upgrade request are already in |input|, and no further socket
  // event would announce them.
  if (connection_ && connection_->upgraded)
    HandleFrames();
}

// Returns true only once the connection is upgraded. False means that the request is incomplete,
// that the answer is withheld, or that the connection has ended.
bool FakeWebSocketServer::HandleHandshake() {
  Connection& c = *connection_;
  size_t end = c.input.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  Request request;
  request.raw = c.input.substr(0, end + 4);
  request.local_address = c.local_address;
  request.connection = c.number;
  request.accepted_at = c.accepted_at;
  // Removes the request but keeps any frames behind it. With the answer withheld, this also
  // prevents the same request from being recorded twice.
  c.input.erase(0, end + 4);
  size_t line_end = request.raw.find("\r\n");
  std::string request_line = request.raw.substr(0, line_end);
  // "GET /a?b=1 HTTP/1.1" gives the path "/a" and the query "b=1". A line without two separate
  // spaces leaves both empty.
  size_t target_begin = request_line.find(' ');
  size_t target_end = request_line.rfind(' ');
  std::string target;
  if (target_begin != std::string::npos && target_end > target_begin)
    target = request_line.substr(target_begin + 1, target_end - target_begin - 1);
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos)
    request.query = target.substr(question + 1);
  size_t pos = line_end + 2;
  // |end| is where the last header's line break begins, so the search below finds one for each
  // line. Without headers |pos| starts beyond it.
  while (pos < end) {
    size_t next = request.raw.find("\r\n", pos);
    std::string line = request.raw.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    request.headers.emplace_back(line.substr(0, colon),
                                 Trim(line.substr(colon + 1)));
  }
  {
    // Recorded before any answer, so tests also see requests that are refused or left waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();

  const Script& script = c.script;
  // The request stays unanswered; the connection stays open.
  if (script.withhold_upgrade_reply)
    return false;
  if (script.raw_upgrade || script.refuse_status) {
    std::string reply = script.raw_upgrade_reply;
    if (!script.raw_upgrade) {
      reply = "HTTP/1.1 " + std::to_string(script.refuse_status) + " " +
              script.refuse_reason +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(script.refuse_body.size()) +
              "\r\nConnection: close\r\n\r\n" + script.refuse_body;
    }
    // A reply that could not be written has ended the connection already.
    if (WriteAll(reply))
      SSL_shutdown(c.ssl);
    // Does nothing if the write already ended it. |c| remains valid either way, as |ended_| keeps
    // the object until Run clears it.
    EndConnection();
    return false;
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(request.Header("Sec-WebSocket-Key")) + "\r\n\r\n";
  // On this path neither the bytes of SendAfterUpgrade nor the greeting are sent.
  if (script.stream) {
    // Written by the loop, which goes on reading meanwhile.
    c.outbox.reserve(reply.size() + script.stream->frames.size());
    c.outbox = reply;
    c.outbox += script.stream->frames;
    c.frame_ends.reserve(script.stream->frame_ends.size());
    // The outbox begins with the reply, so the ends move by its size: after a reply of 129 bytes,
    // an end at 7 becomes 136.
    for (size_t end : script.stream->frame_ends)
      c.frame_ends.push_back(reply.size() + end);
    c.write_size = script.stream_write_size;
    c.upgraded = true;
    return true;
  }
  // Written together, so that the client can receive the first frames in the same read as the
  // reply.
  if (!WriteAll(reply + script.after_upgrade))
    return false;
  c.upgraded = true;
  if (script.greet) {
    // Run sends it once the time has come. The delay counts from the end of the reply's write.
    c.greeting_pending = true;
    c.greet_at = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(script.greeting_delay_ms);
  }
  return true;
}

void FakeWebSocketServer::HandleFrames() {
  // Parsed frames are cut off once at the end: cutting each one off at once
  // would make a burst of small frames quadratic.
  size_t consumed = 0;
  // A write that failed may have ended the connection, and its input with it.
  auto cut = [this, &consumed] {
    if (connection_)
      connection_->input.erase(0, consumed);
  };
  for (;;) {
    if (!connection_)
      return;
    const std::string& all = connection_->input;
    if (all.size() - consumed < 2)
      return cut();
    const unsigned char* b =
        reinterpret_cast<const unsigned char*>(all.data()) + consumed;
    const size_t available = all.size() - consumed;
    bool fin = b[0] & 0x80;
    int opcode = b[0] & 0x0f;
    bool masked = b[1] & 0x80;
    uint64_t length = b[1] & 0x7f;
    size_t header = 2;
    // The markers 126 and 127 mean that the length follows in 2 or 8 bytes, high byte first: 126,
    // 0x01, 0x2C is 300, with a header of 4 bytes.
    if (length == 126) {
      if (available < 4)
        return cut();
      length = (uint64_t{b[2]} << 8) | b[3];
      header = 4;
    } else if (length == 127) {
      if (available < 10)
        return cut();
      length = 0;
      for (int i = 0; i < 8; ++i)
        length = (length << 8) | b[2 + i];
      header = 10;
    }
    size_t mask_at = header;
    if (masked)
      header += 4;
    // The subtraction cannot go below zero after the first test, while adding a huge declared
    // length to the header could wrap around. An incomplete frame stays in |input| for the next
    // read.
    if (available < header || available - header < length)
      return cut();
    Frame frame;
    frame.opcode = opcode;
    frame.fin = fin;
    frame.payload = all.substr(consumed + header, length);
    frame.received_at = std::chrono::steady_clock::now();
    frame.connection = connection_->number;
    if (masked) {
      // Payload byte i is combined with key byte i % 4, so byte 5 uses key byte 1. |b| remains
      // valid because |input| does not change before the cut.
      for (size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ b[mask_at + i % 4]);
    }
    // A masked frame of 5 bytes advances this by 2 + 4 + 5 = 11.
    consumed += header + length;
    if (opcode == kPing) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ping_count_;
      }
      changed_.notify_all();
      if (!connection_->script.withhold_pongs)
        WriteFrame(kPong, frame.payload);
      continue;
    }
    // Called without the lock, so that it may use this server's methods. What it sends is posted
    // and goes out after the frames already received; a Wait call in it would hold up the thread
    // that has to satisfy it.
    FrameHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      handler = frame_handler_;
    }
    changed_.notify_all();
    if (handler)
      handler(frame);
    if (opcode == kClose) {
      // The first two bytes of a close payload are its status code, which is echoed without the
      // reason text. Frames behind a close are not handled.
      WriteFrame(kClose, frame.payload.substr(0, 2));
      if (connection_) {
        SSL_shutdown(connection_->ssl);
        EndConnection();
      }
      return;
    }
  }
}

void FakeWebSocketServer::EndConnection() {
  // A repeated call changes nothing, so each connection is counted as ended once.
  if (!connection_)
    return;
  ended_.push_back(std::move(connection_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_ended_;
  }
  changed_.notify_all();
}

bool FakeWebSocketServer::WaitToWrite(short events) {
  // A fixed deadline, so that signals and wake-ups do not lengthen the wait.
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kWriteStallMs);
  for (;;) {
    pollfd fds[] = {{connection_->fd, events, 0}, {wake_fds_[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR)
      return false;
    if (n <= 0)
      continue;
    // Errors count as ready too: the next SSL_write reports them.
    if (fds[0].revents)
      return true;
    // Tasks posted meanwhile still run: the loop takes them at its next
    // pass, whatever the pipe holds.
    char buffer[64];
    while (read(wake_fds_[0], buffer, sizeof(buffer)) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_)
      return false;
  }
}

// Returns true once all bytes are with TLS; on failure it ends the connection, so callers must
// test |connection_| before using it again. Empty input makes no TLS call and just tells whether
// there is a connection.
bool FakeWebSocketServer::WriteAll(const std::string& bytes) {
  size_t written = 0;
  while (connection_ && written < bytes.size()) {
    // After a wait this repeats the same pointer and length, as TLS requires, because |written|
    // moves only on success.
    int r = SSL_write(connection_->ssl, bytes.data() + written,
                      static_cast<int>(bytes.size() - written));
    if (r > 0) {
      written += r;
      continue;
    }
    int error = SSL_get_error(connection_->ssl, r);
    ERR_clear_error();
    bool ready = false;
    if (error == SSL_ERROR_WANT_WRITE)
      ready = WaitToWrite(POLLOUT);
    else if (error == SSL_ERROR_WANT_READ)
      ready = WaitToWrite(POLLIN);
    if (!ready) {
      EndConnection();
      return false;
    }
  }
  return connection_ != nullptr;
}

void FakeWebSocketServer::WriteFrame(int opcode, const std::string& payload) {
  if (connection_ && connection_->upgraded && connection_->streaming()) {
    // After the stream, as its writes go on: what the TLS object retries
    // must stay what it began.
    connection_->outbox += EncodeFrame(opcode, payload);
    // Pongs and closes are not counted as sent frames. Ends are appended as the outbox grows, so
    // they stay in ascending order for WriteStream.
    if (opcode != kPong && opcode != kClose)
      connection_->frame_ends.push_back(connection_->outbox.size());
    return;
  }
  if (connection_ && connection_->upgraded &&
      WriteAll(EncodeFrame(opcode, payload)) && opcode != kPong &&
      opcode != kClose) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_sent_;
  }
}

}  // namespace test
}  // namespace nuvela
