#include "nuvela_base/ntp/ntp_request.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "base/time/time.h"

namespace nuvela {
namespace {

// Seconds from 1601-01-01 to 1900-01-01.
constexpr int64_t kSeconds1601To1900 = 9435484800LL;
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kSeconds1900To1970 = 2208988800U;
constexpr double kFractionPerMillisecond = 4294967.296;

constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapAlarm = 3;

uint32_t ReadWord(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t ReadTimestamp(const uint8_t* p) {
  return (static_cast<uint64_t>(ReadWord(p)) << 32) | ReadWord(p + 4);
}

void WriteWord(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

std::pair<std::string, uint16_t> Key(const net::IpEndpoint& endpoint) {
  return {endpoint.ToStringWithoutPort(), endpoint.port()};
}

constexpr uint32_t Code(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// The channel's clock.
int64_t TimeTicksNowUs() {
  return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
}

// A kernel send stamp later than this after T1 belongs to another datagram.
constexpr int64_t kMaxSendUs = 1000000;

}  // namespace

int64_t NtpTicksNow() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint64_t MicrosecondsToNtp(int64_t us_since_1601) {
  const int64_t seconds = us_since_1601 / 1000000;
  const int64_t micros = us_since_1601 % 1000000;
  const uint32_t ntp_seconds = static_cast<uint32_t>(
      static_cast<uint64_t>(seconds - kSeconds1601To1900));
  const uint32_t fraction = static_cast<uint32_t>(
      (static_cast<double>(micros) / 1000.0) * kFractionPerMillisecond);
  return (static_cast<uint64_t>(ntp_seconds) << 32) | fraction;
}

int64_t NtpToMicroseconds(uint64_t ntp) {
  const uint32_t seconds = static_cast<uint32_t>(ntp >> 32);
  const uint32_t fraction = static_cast<uint32_t>(ntp);
  if (seconds < kSeconds1900To1970)
    return 0;
  return static_cast<int64_t>(seconds) * 1000000 +
         kSeconds1601To1900 * 1000000 +
         static_cast<int64_t>((fraction / kFractionPerMillisecond) * 1000);
}

NtpRequest::NtpRequest(NtpRequestDelegate* delegate,
                       int64_t time_base_us,
                       NtpRequestSettings settings)
    : delegate_(delegate), settings_(settings), time_base_us_(time_base_us) {}

NtpRequest::~NtpRequest() = default;

int64_t NtpRequest::NowUs() const {
  const int64_t ticks =
      settings_.ticks_us ? settings_.ticks_us() : NtpTicksNow();
  return ticks + time_base_us_;
}

void NtpRequest::Start() {
  use_ipv4_ = true;
  reset_pending_ = false;
  MakeChannel();
}

void NtpRequest::MakeChannel() {
  channel_.reset();
  channel_ = std::make_unique<UdpAsyncChannel>(this);
  channel_->EnableSendTimestamps();
  channel_->Init(net::IpEndpoint(use_ipv4_ ? net::IpAddress::IPv4AllZeros()
                                           : net::IpAddress::IPv6AllZeros(),
                                 0),
                 std::string());
}

void NtpRequest::Stop() {
  channel_.reset();
}

void NtpRequest::ResetCycle() {
  outstanding_.clear();
  denied_.clear();
  rate_limited_.clear();
}

bool NtpRequest::IsRateLimited(const net::IpEndpoint& server) const {
  return rate_limited_.count(Key(server)) != 0;
}

bool NtpRequest::IsDenied(const net::IpEndpoint& server) const {
  return denied_.count(Key(server)) != 0;
}

void NtpRequest::BuildPacket(int64_t t1_us, uint8_t packet[kPacketSize]) {
  memset(packet, 0, kPacketSize);
  packet[0] = 0x23;                   // no leap warning, version 4, client
  packet[1] = 0;                      // stratum
  packet[2] = 4;                      // poll
  packet[3] = 0xFA;                   // precision -6
  WriteWord(packet + 4, 0x00010000);  // root delay 1.0
  WriteWord(packet + 8, 0x00010000);  // root dispersion 1.0
  const uint64_t t1 = MicrosecondsToNtp(t1_us);
  WriteWord(packet + 40, static_cast<uint32_t>(t1 >> 32));
  WriteWord(packet + 44, static_cast<uint32_t>(t1));
}

void NtpRequest::SendRequest(const net::IpEndpoint& server) {
  if (server.empty() || IsDenied(server))
    return;
  const bool server_ipv4 = server.address().IsIPv4();
  if (reset_pending_) {
    reset_pending_ = false;
    use_ipv4_ = server_ipv4;
    MakeChannel();
  }
  if (use_ipv4_ != server_ipv4) {
    use_ipv4_ = server_ipv4;
    MakeChannel();
  }
  if (!channel_)
    return;
  auto buffer = base::MakeRefCounted<net::IoBufferWithSize>(
      static_cast<int32_t>(kPacketSize));
  // T1 as late as it can be: whatever runs between the stamp and the send
  // reads as a longer way to the server and shifts the offset by half.
  const int64_t t1_us = NowUs();
  BuildPacket(t1_us, reinterpret_cast<uint8_t*>(buffer->data()));
  outstanding_.push_back({server, MicrosecondsToNtp(t1_us), t1_us});
  if (outstanding_.size() > kMaxOutstanding)
    outstanding_.pop_front();
  channel_->Send(buffer.get(), server);
  // Where the kernel stamped the datagram as it left, that is T1: a cold
  // send path can take tens of µs before the datagram leaves, which would
  // read as a longer way out. The packet keeps the earlier stamp, which
  // the reply echoes for matching. Without the stamp (or a tight reading of
  // both clocks) T1 stays the reading before the send, which errs early
  // and so never makes the round trip look shorter than it was.
  const int64_t sent_ticks_us = channel_->last_send_time_us();
  ClockPair now;
  if (sent_ticks_us > 0 && ReadChannelAndNtpClocks(&now)) {
    const int64_t since_us = now.channel_us - sent_ticks_us;
    const int64_t sent_us = now.other_us - since_us;
    if (since_us >= 0 && sent_us >= t1_us && sent_us - t1_us < kMaxSendUs)
      outstanding_.back().t1_us = sent_us;
  }
}

bool NtpRequest::ReadChannelAndNtpClocks(ClockPair* pair) const {
  return ReadClockPair(&TimeTicksNowUs, [this] { return NowUs(); }, pair);
}

void NtpRequest::OnDataReceived(const SharedByteBuffer& data,
                                const net::IpEndpoint& from,
                                int64_t time_us) {
  // T4 is the reply's arrival: the time it waited to be read would read as a
  // longer way back and shift the offset by half of it. Without a tight
  // reading of both clocks T4 is now, which errs late and so never makes the
  // round trip look shorter than it was.
  ClockPair now;
  int64_t t4_us;
  if (ReadChannelAndNtpClocks(&now)) {
    const int64_t waited_us = now.channel_us - time_us;
    const bool plausible =
        waited_us > 0 && waited_us <= UdpAsyncChannel::kMaxStampAgeUs;
    t4_us = now.other_us - (plausible ? waited_us : 0);
  } else {
    t4_us = NowUs();
  }
  HandleReply(data.Data(), static_cast<size_t>(data.Size()), from, t4_us);
}

void NtpRequest::OnError(int32_t /*reason*/) {
  reset_pending_ = true;
}

void NtpRequest::HandleKiss(uint32_t code, const net::IpEndpoint& from) {
  if (code == Code('D', 'E', 'N', 'Y') || code == Code('R', 'S', 'T', 'R'))
    denied_.insert(Key(from));
  else if (code == Code('R', 'A', 'T', 'E'))
    rate_limited_.insert(Key(from));
}

uint64_t NtpReplyOriginate(const uint8_t* data, size_t size) {
  if (!data || size < NtpRequest::kPacketSize)
    return 0;
  return ReadTimestamp(data + 24);
}

NtpReplyJudgement JudgeNtpReply(const uint8_t* data,
                                size_t size,
                                uint64_t sent_ntp,
                                int64_t t1_us,
                                int64_t t4_us) {
  NtpReplyJudgement judgement;
  if (!data || size < NtpRequest::kPacketSize)
    return judgement;
  const uint8_t leap = data[0] >> 6;
  const uint8_t version = (data[0] >> 3) & 7;
  const uint8_t mode = data[0] & 7;
  const uint8_t stratum = data[1];
  if (mode != kModeServer || leap == kLeapAlarm || version < 1 || version > 4)
    return judgement;
  if (ReadTimestamp(data + 24) != sent_ntp)
    return judgement;
  if (stratum == 0) {
    judgement.kind = NtpReplyJudgement::kKiss;
    judgement.kiss_code = ReadWord(data + 12);
    return judgement;
  }
  const uint64_t receive = ReadTimestamp(data + 32);
  const uint64_t transmit = ReadTimestamp(data + 40);
  if (stratum > 15 || transmit == 0)
    return judgement;
  const int64_t t2 = NtpToMicroseconds(receive);
  const int64_t t3 = NtpToMicroseconds(transmit);
  if (t4_us < t1_us || t2 > t3 || t2 == 0)
    return judgement;
  const int64_t delay_us = (t4_us - t1_us) - (t3 - t2);
  if (delay_us < -kNtpDelayResolutionUs)
    return judgement;
  judgement.offset_us = ((t2 + t3) - (t1_us + t4_us)) / 2;
  judgement.delay_us = std::max<int64_t>(delay_us, 0);
  const uint32_t dispersion_ms =
      static_cast<uint32_t>(ReadWord(data + 8) * 0.0152587890625);
  judgement.kind = dispersion_ms > NtpRequest::kMaxDispersionMs
                       ? NtpReplyJudgement::kOffsetOnly
                       : NtpReplyJudgement::kSample;
  return judgement;
}

void NtpRequest::HandleReply(const uint8_t* data,
                             size_t size,
                             const net::IpEndpoint& from,
                             int64_t t4_us) {
  const uint64_t originate = NtpReplyOriginate(data, size);
  if (originate == 0)
    return;
  // Only the endpoint asked may answer, and only a request still waiting.
  auto match = outstanding_.end();
  for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
    if (it->server == from && it->transmit_ntp == originate) {
      match = it;
      break;
    }
  }
  if (match == outstanding_.end())
    return;
  const NtpReplyJudgement judgement =
      JudgeNtpReply(data, size, match->transmit_ntp, match->t1_us, t4_us);
  switch (judgement.kind) {
    case NtpReplyJudgement::kIgnored:
      return;
    case NtpReplyJudgement::kKiss:
      outstanding_.erase(match);
      HandleKiss(judgement.kiss_code, from);
      return;
    case NtpReplyJudgement::kOffsetOnly:
      outstanding_.erase(match);
      delegate_->SetOffsetIfUnset(judgement.offset_us);
      return;
    case NtpReplyJudgement::kSample:
      outstanding_.erase(match);
      delegate_->SetOffsetIfUnset(judgement.offset_us);
      delegate_->OnNtpSample(judgement.offset_us, judgement.delay_us, from);
      return;
  }
}

}  // namespace nuvela
