// NtpRequest: sends SNTP client requests (RFC 4330) over a UdpAsyncChannel,
// checks each reply against the request it answers and turns it into one
// sample (clock offset and round-trip delay) for its delegate, the NTP time
// manager.
//
//   nuvela::NtpRequest request(&manager, time_base_us);
//   request.Start();                      // a channel on 0.0.0.0, port 0
//   request.SendRequest(server);          // one 48-byte packet
//   // manager.SetOffsetIfUnset(offset_us), manager.OnNtpSample(offset_us,
//   // delay_us, server) for each reply that passes the checks
//
// A reply counts only when it comes from the endpoint asked, is a server
// reply (mode 4) of version 1 to 4 without the alarm leap indicator, from a
// stratum 1 to 15 server, with a transmit time, and its originate time is
// the transmit time of a request still outstanding to that endpoint.
// Kiss-o'-death replies (stratum 0) give no sample: after "DENY" or "RSTR"
// the address gets no more requests until ResetCycle, after "RATE" it is
// marked rate-limited (the manager sends it no retry burst). A reply with a
// root dispersion above 100 ms sets the provisional offset only. A reply
// whose server claims to have held it longer than the whole round trip took
// (a negative delay, which cannot happen) counts for nothing, not even the
// provisional offset: its stamps are wrong, and half the excess would go
// into the offset.
//
// Times: ticks are a monotonic microsecond clock; ticks + time base is the
// wall clock in µs since 1601-01-01 UTC (base::Time's unit).
//
// Threading: the NTP runner only, which runs an I/O pump; the channel's
// events arrive on it.
#ifndef NUVELA_BASE_NTP_NTP_REQUEST_H_
#define NUVELA_BASE_NTP_NTP_REQUEST_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/memory/weak_ptr.h"
#include "net/base/ip_address.h"
#include "nuvela_base/udp_async_channel.h"

namespace nuvela {

// The monotonic raw clock in microseconds.
int64_t NtpTicksNow();

// NTP timestamps: seconds since 1900 in the high 32 bits, the fraction of a
// second in units of 2^-32 in the low 32 bits.
uint64_t MicrosecondsToNtp(int64_t us_since_1601);
// 0 for times before 1970.
int64_t NtpToMicroseconds(uint64_t ntp);

// How far a true round trip of 0 can measure below 0: T1 and T4 come from
// two clocks read as pairs, T2 and T3 are truncated to µs. A delay down to
// minus this is taken as 0; below it the reply is ignored.
constexpr int64_t kNtpDelayResolutionUs = 20;

// What one reply to a request with transmit time |t1_us| says.
struct NtpReplyJudgement {
  enum Kind : int32_t {
    kIgnored = 0,
    // Kiss-o'-death: no sample; |kiss_code| holds the four ASCII letters.
    kKiss = 1,
    // A provisional offset only (root dispersion above 100 ms).
    kOffsetOnly = 2,
    kSample = 3,
  };
  Kind kind = kIgnored;
  uint32_t kiss_code = 0;
  int64_t offset_us = 0;
  int64_t delay_us = 0;
};

// Judges |data| as the answer to the request whose transmit timestamp was
// |sent_ntp| (|t1_us| in µs since 1601), received at |t4_us|. The checks of
// the file comment apply, except the sender's, which the caller makes.
NtpReplyJudgement JudgeNtpReply(const uint8_t* data,
                                size_t size,
                                uint64_t sent_ntp,
                                int64_t t1_us,
                                int64_t t4_us);
// The originate timestamp of a reply of at least 48 bytes, else 0.
uint64_t NtpReplyOriginate(const uint8_t* data, size_t size);

class NtpRequestDelegate {
 public:
  // The first reply of the process gives a provisional offset (µs).
  virtual void SetOffsetIfUnset(int64_t offset_us) = 0;
  // One sample: offset and round-trip delay in µs, and the server answering.
  virtual void OnNtpSample(int64_t offset_us,
                           int64_t delay_us,
                           const net::IpEndpoint& server) = 0;

 protected:
  virtual ~NtpRequestDelegate() = default;
};

// Test seams; production leaves them at their defaults.
struct NtpRequestSettings {
  // The ticks clock; null: NtpTicksNow.
  int64_t (*ticks_us)() = nullptr;
};

class NtpRequest : public UdpAsyncChannelDelegate {
 public:
  static constexpr size_t kPacketSize = 48;
  // Replies with a larger root dispersion give no sample.
  static constexpr uint32_t kMaxDispersionMs = 100;
  // Requests remembered per cycle for matching replies.
  static constexpr size_t kMaxOutstanding = 256;

  NtpRequest(NtpRequestDelegate* delegate,
             int64_t time_base_us,
             NtpRequestSettings settings = {});
  NtpRequest(const NtpRequest&) = delete;
  NtpRequest& operator=(const NtpRequest&) = delete;
  ~NtpRequest() override;

  // A new channel on 0.0.0.0.
  virtual void Start();
  // Deletes the channel.
  virtual void Stop();
  void SetTimeBase(int64_t time_base_us) { time_base_us_ = time_base_us; }
  int64_t time_base_us() const { return time_base_us_; }
  bool has_channel() const { return channel_ != nullptr; }
  bool use_ipv4() const { return use_ipv4_; }

  // Sends one request to |server| (nothing to an address that refused us
  // this cycle).
  virtual void SendRequest(const net::IpEndpoint& server);
  // Forgets outstanding requests and the kiss-o'-death marks.
  void ResetCycle();
  // Whether |server| sent a "RATE" kiss this cycle.
  virtual bool IsRateLimited(const net::IpEndpoint& server) const;
  bool IsDenied(const net::IpEndpoint& server) const;

  base::WeakPtr<NtpRequest> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // Builds the client packet with transmit time |t1_us| (µs since 1601).
  static void BuildPacket(int64_t t1_us, uint8_t packet[kPacketSize]);

  // UdpAsyncChannelDelegate:
  void OnDataReceived(const SharedByteBuffer& data,
                      const net::IpEndpoint& from,
                      int64_t time_us) override;
  void OnError(int32_t reason) override;

 private:
  struct Outstanding {
    net::IpEndpoint server;
    uint64_t transmit_ntp;
    int64_t t1_us;
  };

  int64_t NowUs() const;
  // The channel's clock and NowUs at one instant.
  bool ReadChannelAndNtpClocks(ClockPair* pair) const;
  void MakeChannel();
  // |t4_us|: the reply's arrival, on the clock of NowUs.
  void HandleReply(const uint8_t* data,
                   size_t size,
                   const net::IpEndpoint& from,
                   int64_t t4_us);
  void HandleKiss(uint32_t code, const net::IpEndpoint& from);

  NtpRequestDelegate* const delegate_;
  const NtpRequestSettings settings_;
  std::unique_ptr<UdpAsyncChannel> channel_;
  bool use_ipv4_ = false;
  bool reset_pending_ = false;
  int64_t time_base_us_;
  std::deque<Outstanding> outstanding_;
  std::set<std::pair<std::string, uint16_t>> denied_;
  std::set<std::pair<std::string, uint16_t>> rate_limited_;
  base::WeakPtrFactory<NtpRequest> weak_factory_{this};
};

}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_NTP_REQUEST_H_
