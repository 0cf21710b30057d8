/*
 * Answers datagrams on a loopback UDP socket from a background thread, as the scripts set by a
 * test direct. Run waits on the socket and on a stop pipe, finds each datagram's arrival time and
 * hands both to Answer, which picks a script, sleeps if told to, and builds and sends the reply.
 * Scripts and the last request are shared with the test's threads under mutex_; the two counters
 * are atomic. The descriptors are opened before the thread starts and closed after it has been
 * joined.
 */
#include "nuvela_base/ntp/test/ntp_test_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace nuvela {
namespace test {
namespace {

constexpr uint64_t kSeconds1900To1970 = 2208988800ULL;

// |now| (wall clock) plus |offset_us| as an NTP timestamp, computed here,
// not from the client's conversions.
uint64_t NtpAt(const timespec& now, int64_t offset_us) {
  // Adding in whole microseconds lets the offset carry into the seconds: 10.9 s plus 200000 us is
  // 11100000 us, split below into 11 s and 100000 us. The sum must not be negative, or the
  // remainder would be negative too.
  const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 +
                     now.tv_nsec / 1000 + offset_us;
  const uint64_t seconds =
      static_cast<uint64_t>(us / 1000000) + kSeconds1900To1970;
  const uint64_t micros = static_cast<uint64_t>(us % 1000000);
  // The low half counts in units of 2^-32 s: 500000 us gives 0x80000000. micros is below 2^20, so
  // the shift fits in 64 bits.
  return (seconds << 32) | ((micros << 32) / 1000000);
}

uint64_t NtpNow(int64_t offset_us) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return NtpAt(now, offset_us);
}

void Put64(uint8_t* p, uint64_t v) {
  // Most significant byte first, which is network order.
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

int BoundSocket(int family, net::IpEndpoint* endpoint) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage = {};
  socklen_t length;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*sin);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    length = sizeof(*sin6);
  }
  bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
  // The kernel stamps each datagram as it arrives: the receive time then
  // leaves out this thread's wake-up, which is the responder's cost, not
  // the client's.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  // getsockname reads length as the room available, so it is reset from the size used for bind.
  // The port was left 0 for the kernel to choose, and this call is how it becomes known.
  length = sizeof(storage);
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (endpoint)
    endpoint->FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length);
  return fd;
}

}  // namespace

NtpTestResponder::NtpTestResponder(int family) {
  fd_ = BoundSocket(family, &endpoint_);
  other_fd_ = BoundSocket(family, nullptr);
  (void)!pipe(stop_fds_);
  // Started last, because Run uses fd_ and stop_fds_ at once.
  thread_ = std::thread(&NtpTestResponder::Run, this);
}

NtpTestResponder::~NtpTestResponder() {
  (void)!write(stop_fds_[1], "x", 1);
  // The byte written above wakes poll in Run. Closing waits for the join so that the thread never
  // polls a closed descriptor.
  thread_.join();
  close(fd_);
  close(other_fd_);
  close(stop_fds_[0]);
  close(stop_fds_[1]);
}

void NtpTestResponder::SetDefault(const NtpReplyScript& script) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_ = script;
}

void NtpTestResponder::Queue(const NtpReplyScript& script) {
  std::lock_guard<std::mutex> hold(mutex_);
  queue_.push_back(script);
}

std::string NtpTestResponder::last_request() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_request_;
}

void NtpTestResponder::Run() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
  uint8_t buffer[512];
  while (poll(fds, 2, -1) > 0) {
    if (fds[1].revents)
      return;
    sockaddr_storage from = {};
    iovec data = {buffer, sizeof(buffer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    // Built afresh for each datagram, since recvmsg overwrites the name and control lengths with
    // what it received.
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd_, &message, 0);
    if (n <= 0)
      continue;
    timespec arrival = {};
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
        stamped = true;
      }
    }
    // Falls back to the same clock that the kernel's stamp uses, read a little later.
    if (!stamped)
      clock_gettime(CLOCK_REALTIME, &arrival);
    Answer(buffer, static_cast<size_t>(n), &from, message.msg_namelen, arrival);
  }
}

void NtpTestResponder::Answer(const uint8_t* request,
                              size_t size,
                              const void* from,
                              unsigned from_length,
                              const timespec& arrival) {
  // A private copy, so the lock is not held during the sleep and the send, and a test can queue
  // scripts meanwhile.
  NtpReplyScript script;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored before requests_ is raised, so a test that sees the new count can read this request.
    last_request_.assign(reinterpret_cast<const char*>(request), size);
    if (queue_.empty()) {
      script = default_;
    } else {
      script = queue_.front();
      queue_.pop_front();
    }
  }
  ++requests_;
  if (script.silent) {
    ++answered_;
    return;
  }
  uint8_t reply[48] = {};
  const uint64_t receive = NtpAt(arrival, script.offset_us);
  // With hold_us 300000 and delay_us 200000 this sleeps 0.5 s, but the transmit stamp lands 0.3 s
  // after the arrival, so the client sees the other 0.2 s as round trip.
  if (script.hold_us > 0 || script.delay_us > 0) {
    timespec pause = {};
    const int64_t total = script.hold_us + script.delay_us;
    pause.tv_sec = total / 1000000;
    pause.tv_nsec = (total % 1000000) * 1000;
    nanosleep(&pause, nullptr);
  }
  // The defaults, leap 0, version 4 and mode 4, give 0x24.
  reply[0] = static_cast<uint8_t>((script.leap << 6) | (script.version << 3) |
                                  script.mode);
  reply[1] = script.stratum;
  reply[2] = 4;
  reply[3] = 0xEC;
  Put32(reply + 4, 0x00000100);
  Put32(reply + 8, script.root_dispersion);
  memcpy(reply + 12, script.reference_id.data(),
         std::min<size_t>(4, script.reference_id.size()));
  uint64_t originate = 0;
  // Echoes the request's transmit field, bytes 40 to 47; a request too short to hold it leaves
  // zero.
  if (size >= 48) {
    for (int i = 0; i < 8; ++i)
      originate = (originate << 8) | request[40 + i];
  }
  if (script.originate != 0)
    originate = script.originate;
  Put64(reply + 16, receive);
  Put64(reply + 24, originate);
  // The hold happened between the two stamps; subtract the pre-reply delay.
  const uint64_t transmit =
      NtpNow(script.offset_us - script.delay_us + script.claimed_hold_us);
  Put64(reply + 32, receive);
  // Keeps the transmit stamp from preceding the receive stamp, for instance when claimed_hold_us
  // is negative.
  Put64(reply + 40, script.zero_transmit ? 0 : std::max(transmit, receive));
  std::vector<uint8_t> out(reply, reply + 48);
  if (script.garbage) {
    // Seeded with the request count, so the nth request gets the same bytes on each run.
    std::mt19937 random(static_cast<uint32_t>(requests_.load()));
    for (auto& b : out)
      b = static_cast<uint8_t>(random());
  }
  // Applied last: a length above 48 pads with zeros, and 0 sends an empty datagram.
  if (script.length >= 0)
    out.resize(static_cast<size_t>(script.length), 0);
  sendto(script.other_port ? other_fd_ : fd_, out.data(), out.size(), 0,
         static_cast<const sockaddr*>(from), from_length);
  ++answered_;
}

}  // namespace test
}  // namespace nuvela
