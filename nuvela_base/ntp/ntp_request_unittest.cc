#include "nuvela_base/ntp/ntp_request.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.h"
#include "net/test/io_task_environment.h"
#include "nuvela_base/ntp/ntp_time_domain_info.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "nuvela_base/ntp/test/ntp_test_responder.h"
#include "nuvela_base/udp_async_channel.h"

namespace nuvela {
namespace {

using test::NtpReplyScript;
using test::NtpTestResponder;

class SampleRecorder : public NtpRequestDelegate {
 public:
  void SetOffsetIfUnset(int64_t offset_us) override {
    provisional.push_back(offset_us);
  }
  void OnNtpSample(int64_t offset_us,
                   int64_t delay_us,
                   const net::IpEndpoint& server) override {
    samples.push_back({offset_us, delay_us});
    servers.push_back(server);
  }
  std::vector<int64_t> provisional;
  std::vector<NtpSample> samples;
  std::vector<net::IpEndpoint> servers;
};

// Wall-clock µs since 1601 minus the ticks: the request's time base. Read
// as a tight pair: a preemption between the two readings would shift every
// time the request sends by as much.
int64_t TimeBaseNow() {
  ClockPair pair;
  while (!ReadClockPair(&NtpTicksNow,
                        [] { return base::Time::Now().ToInternalValue(); },
                        &pair)) {
  }
  return pair.other_us - pair.channel_us;
}

// The system clock in µs since 1970, read without the code under test.
int64_t UnixMicrosNow() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// How far a measured round trip can fall short of the true one, which is
// never negative: T1 and T4 are kernel stamps, each carried onto the
// request's clock through two clock pairs (wall clock to the channel's,
// the channel's to the request's), each pair off by less than half its
// width plus 2 µs of truncated readings, or not used at all (the fallback
// readings err towards a longer trip); the responder's T2 reaches the
// request up to 2 µs early through its µs and NTP truncations, and T4's
// stamp up to 1 µs early through its µs one.
constexpr int64_t kDelayResolutionUs =
    2 * 2 * (kMaxClockPairWidthUs / 2 + 2) + 2 + 1;

class NtpRequestTest : public testing::Test {
 protected:
  NtpRequestTest() : base_us_(TimeBaseNow()), request_(&recorder_, base_us_) {
    request_.Start();
  }

  // How far the wall clock has moved from the request's clock since the
  // request took its time base: a machine whose clock is being set (some
  // set it by 0.5 ms every 100 ms) moves the responder's clock away from it.
  int64_t WallLeadUs() const { return TimeBaseNow() - base_us_; }

  // Sends one request to |server| and runs until the server has answered
  // |expected_requests| in all, then until |handled| holds of what the
  // request made of the reply. A loaded machine can hold either thread back
  // for long: the waits are on their conditions, not on guesses. Without
  // |handled| (a reply that must change nothing) it runs on 60 ms while the
  // request reads the reply already waiting in its socket.
  void Exchange(NtpTestResponder* server,
                int expected_requests,
                const std::function<bool()>& handled = nullptr) {
    request_.SendRequest(server->endpoint());
    ASSERT_TRUE(io_.RunUntil(
        [&] { return server->answered() >= expected_requests; },
        base::TimeDelta::FromSeconds(10)));
    if (handled) {
      ASSERT_TRUE(io_.RunUntil(handled, base::TimeDelta::FromSeconds(10)));
      return;
    }
    io_.RunUntil([&] { return false; }, base::TimeDelta::FromMilliseconds(60));
  }

  // The request has handed |count| provisional offsets and |samples|
  // samples (at least) to the delegate.
  std::function<bool()> Recorded(size_t provisional, size_t samples) {
    return [this, provisional, samples] {
      return recorder_.provisional.size() >= provisional &&
             recorder_.samples.size() >= samples;
    };
  }

  net::test::IoTaskEnvironment io_;
  SampleRecorder recorder_;
  const int64_t base_us_;
  NtpRequest request_;
};

TEST_F(NtpRequestTest, RequestPacketAndTransmitTime) {
  NtpTestResponder server(AF_INET);
  const int64_t before = UnixMicrosNow();
  Exchange(&server, 1);
  const int64_t after = UnixMicrosNow();
  const std::string packet = server.last_request();
  ASSERT_EQ(48u, packet.size());
  const std::string head("\x23\x00\x04\xFA\x00\x01\x00\x00\x00\x01\x00\x00",
                         12);
  EXPECT_EQ(head, packet.substr(0, 12));
  EXPECT_EQ(std::string(28, '\0'), packet.substr(12, 28));
  uint64_t transmit = 0;
  for (int i = 40; i < 48; ++i)
    transmit = (transmit << 8) | static_cast<uint8_t>(packet[i]);
  // Seconds since 1900 and the fraction, against the system clock.
  const double seconds_1970 =
      static_cast<double>(transmit >> 32) - 2208988800.0 +
      static_cast<double>(transmit & 0xFFFFFFFF) / 4294967296.0;
  EXPECT_GE(seconds_1970 * 1e6, before - 2000.0);
  EXPECT_LE(seconds_1970 * 1e6, after + 2000.0);
}

TEST_F(NtpRequestTest, OffsetsMatchTheServerClockAndNtplib) {
  for (int64_t offset : {int64_t{1500000}, int64_t{-250000}, int64_t{37000}}) {
    SCOPED_TRACE(offset);
    NtpTestResponder server(AF_INET);
    NtpReplyScript script;
    script.offset_us = offset;
    script.hold_us = 2000;
    server.SetDefault(script);
    recorder_.samples.clear();
    recorder_.servers.clear();
    const int64_t lead_before = WallLeadUs();
    Exchange(&server, 1, Recorded(0, 1));
    const int64_t lead_after = WallLeadUs();
    ASSERT_EQ(1u, recorder_.samples.size());
    // The estimate can be off by at most half the round trip (however long
    // a loaded machine makes it); accuracy is the benchmark's business,
    // this catches sign, unit and epoch faults. The responder's clock is
    // the wall clock's, which may have been set during the exchange.
    const int64_t bound = recorder_.samples[0].delay_us / 2 + 2000 +
                          std::abs(lead_after - lead_before) / 2;
    EXPECT_NEAR(offset + (lead_before + lead_after) / 2,
                recorder_.samples[0].offset_us, bound)
        << "delay " << recorder_.samples[0].delay_us;
    EXPECT_GE(recorder_.samples[0].delay_us, -kDelayResolutionUs);
    EXPECT_EQ(server.endpoint(), recorder_.servers[0]);

    // python3-ntplib on the same responder.
    const std::string command =
        "/usr/bin/python3 -c \"import ntplib; r = ntplib.NTPClient().request("
        "'127.0.0.1', port=" +
        std::to_string(server.endpoint().port()) +
        ", timeout=5); print(int(r.offset * 1e6), int(r.delay * 1e6))\" "
        "2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[256] = {};
    const bool got = fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    ASSERT_TRUE(got && status == 0)
        << "python3-ntplib is needed (scripts/install-deps.sh): " << line;
    long long their_offset = 0;
    long long their_delay = 0;
    ASSERT_EQ(2, sscanf(line, "%lld %lld", &their_offset, &their_delay))
        << line;
    EXPECT_NEAR(offset, their_offset, their_delay / 2 + 2000) << line;
  }
}

// T4 is the reply's arrival: a reply read late gives the same offset and a
// short round trip. Where the wall clock, the clock of the kernel's stamps,
// was set while the reply waited, its arrival cannot be placed and it reads
// as a long round trip instead (a machine whose clock is being set sees
// that often): such tries count only when their offset holds, and one try
// must find the wall clock left alone.
TEST_F(NtpRequestTest, ReplyReadLateKeepsItsArrivalTime) {
  NtpTestResponder server(AF_INET);
  NtpReplyScript script;
  script.offset_us = -250000;
  server.SetDefault(script);
  bool clock_left_alone = false;
  for (int i = 1; i <= 50 && !clock_left_alone; ++i) {
    SCOPED_TRACE(i);
    recorder_.samples.clear();
    const int64_t lead_before = WallLeadUs();
    const auto start = std::chrono::steady_clock::now();
    request_.SendRequest(server.endpoint());
    // The loop does not run: the reply waits in the socket.
    while (server.answered() < i && std::chrono::steady_clock::now() - start <
                                        std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(i, server.answered());
    // The reply was in the socket by now, however long a busy machine held
    // the server back: the round trip cannot be longer than this.
    const int64_t answered_within_us =
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start)
            .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(io_.RunUntil([&] { return !recorder_.samples.empty(); }));
    const int64_t lead_after = WallLeadUs();
    const NtpSample sample = recorder_.samples[0];
    EXPECT_NEAR(script.offset_us + (lead_before + lead_after) / 2,
                sample.offset_us,
                sample.delay_us / 2 + 2000 +
                    std::abs(lead_after - lead_before) / 2);
    clock_left_alone = std::abs(lead_after - lead_before) <= kMaxClockPairWidthUs;
    if (clock_left_alone)
      EXPECT_LE(sample.delay_us, answered_within_us + kDelayResolutionUs);
  }
  EXPECT_TRUE(clock_left_alone);
}

TEST_F(NtpRequestTest, RootDispersionLimit) {
  NtpTestResponder server(AF_INET);
  NtpReplyScript script;
  script.root_dispersion = 0x000019DB;  // 100.998 ms: 100 once truncated
  server.Queue(script);
  script.root_dispersion = 0x000019DC;  // 101.01 ms
  server.Queue(script);
  Exchange(&server, 1, Recorded(1, 1));
  EXPECT_EQ(1u, recorder_.samples.size());
  EXPECT_EQ(1u, recorder_.provisional.size());
  Exchange(&server, 2, Recorded(2, 1));
  EXPECT_EQ(1u, recorder_.samples.size());
  EXPECT_EQ(2u, recorder_.provisional.size());
}

TEST_F(NtpRequestTest, RepliesThatDoNotAnswerTheRequestAreIgnored) {
  NtpReplyScript good;
  const struct {
    const char* name;
    NtpReplyScript script;
  } kCases[] = {
      {"client mode",
       [] {
         NtpReplyScript s;
         s.mode = 3;
         return s;
       }()},
      {"broadcast mode",
       [] {
         NtpReplyScript s;
         s.mode = 5;
         return s;
       }()},
      {"alarm leap",
       [] {
         NtpReplyScript s;
         s.leap = 3;
         return s;
       }()},
      {"version 0",
       [] {
         NtpReplyScript s;
         s.version = 0;
         return s;
       }()},
      {"version 5",
       [] {
         NtpReplyScript s;
         s.version = 5;
         return s;
       }()},
      {"stratum 16",
       [] {
         NtpReplyScript s;
         s.stratum = 16;
         return s;
       }()},
      {"no transmit time",
       [] {
         NtpReplyScript s;
         s.zero_transmit = true;
         return s;
       }()},
      {"foreign originate",
       [] {
         NtpReplyScript s;
         s.originate = 0xE0000000DEADBEEFULL;
         return s;
       }()},
      {"other source port",
       [] {
         NtpReplyScript s;
         s.other_port = true;
         return s;
       }()},
      {"47 bytes",
       [] {
         NtpReplyScript s;
         s.length = 47;
         return s;
       }()},
      {"empty",
       [] {
         NtpReplyScript s;
         s.length = 0;
         return s;
       }()},
      {"garbage",
       [] {
         NtpReplyScript s;
         s.garbage = true;
         return s;
       }()},
      // A negative delay: the server's stamps cannot be true, and would
      // put the clock half the excess ahead.
      {"held 10 s on a round trip of a few ms",
       [] {
         NtpReplyScript s;
         s.claimed_hold_us = 10000000;
         return s;
       }()},
      {"held 1 s on a round trip of a few ms",
       [] {
         NtpReplyScript s;
         s.claimed_hold_us = 1000000;
         return s;
       }()},
  };
  NtpTestResponder server(AF_INET);
  int requests = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.Queue(c.script);
    Exchange(&server, ++requests);
    EXPECT_TRUE(recorder_.provisional.empty());
    EXPECT_TRUE(recorder_.samples.empty());
  }
  // The channel still works: a proper reply counts.
  server.Queue(good);
  Exchange(&server, ++requests, Recorded(0, 1));
  EXPECT_EQ(1u, recorder_.samples.size());
}

TEST_F(NtpRequestTest, KissOfDeath) {
  NtpTestResponder denying(AF_INET);
  NtpReplyScript kiss;
  kiss.stratum = 0;
  kiss.reference_id = "DENY";
  denying.SetDefault(kiss);
  Exchange(&denying, 1, [&] { return request_.IsDenied(denying.endpoint()); });
  EXPECT_TRUE(recorder_.samples.empty());
  EXPECT_TRUE(recorder_.provisional.empty());
  EXPECT_TRUE(request_.IsDenied(denying.endpoint()));
  // No more requests to it this cycle.
  request_.SendRequest(denying.endpoint());
  io_.RunUntil([&] { return false; }, base::TimeDelta::FromMilliseconds(60));
  EXPECT_EQ(1, denying.requests());
  request_.ResetCycle();
  Exchange(&denying, 2);

  NtpTestResponder limiting(AF_INET);
  kiss.reference_id = "RATE";
  limiting.SetDefault(kiss);
  Exchange(&limiting, 1,
           [&] { return request_.IsRateLimited(limiting.endpoint()); });
  EXPECT_TRUE(request_.IsRateLimited(limiting.endpoint()));
  EXPECT_FALSE(request_.IsDenied(limiting.endpoint()));
  EXPECT_TRUE(recorder_.samples.empty());
}

TEST_F(NtpRequestTest, Ipv6ServerAfterIpv4RebuildsTheChannel) {
  NtpTestResponder v4(AF_INET);
  NtpTestResponder v6(AF_INET6);
  Exchange(&v4, 1, Recorded(0, 1));
  EXPECT_TRUE(request_.use_ipv4());
  Exchange(&v6, 1, Recorded(0, 2));
  EXPECT_FALSE(request_.use_ipv4());
  ASSERT_EQ(2u, recorder_.samples.size());
  EXPECT_EQ(v6.endpoint(), recorder_.servers[1]);
  EXPECT_TRUE(recorder_.servers[1].address().IsIPv6());
}

// A ticks clock that loses 5 ms before its next reading once armed, as a
// thread preempted between reading two clocks does.
std::atomic<bool> g_preempt_next_tick{false};

int64_t PreemptedOnceTicks() {
  if (g_preempt_next_tick.exchange(false))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return NtpTicksNow();
}

// T4 is the reply's arrival however long the thread lost between reading the
// channel's clock and the request's: 5 ms lost there would otherwise move T4
// 5 ms late and the offset 2.5 ms.
TEST(NtpRequestClockTest, ArrivalSurvivesAPreemptionBetweenClockReads) {
  net::test::IoTaskEnvironment io;
  SampleRecorder recorder;
  NtpRequestSettings settings;
  settings.ticks_us = &PreemptedOnceTicks;
  const int64_t time_base = TimeBaseNow();
  NtpRequest request(&recorder, time_base, settings);
  request.Start();
  NtpTestResponder server(AF_INET);
  NtpReplyScript silent;
  silent.silent = true;
  server.SetDefault(silent);
  request.SendRequest(server.endpoint());
  ASSERT_TRUE(io.RunUntil([&] { return server.requests() >= 1; }));
  const std::string sent = server.last_request();
  ASSERT_EQ(48u, sent.size());

  // The answer of a server whose clock is the request's: T2 = T3 = the
  // request's clock when the reply arrives. Both read as a tight pair: a
  // preemption between two plain reads would show as the very error the
  // test looks for.
  ClockPair arrival;
  while (!ReadClockPair(
      [] {
        return (base::TimeTicks::Now() - base::TimeTicks()).InMicroseconds();
      },
      &NtpTicksNow, &arrival)) {
  }
  const int64_t arrival_ticks = arrival.channel_us;
  const uint64_t served = MicrosecondsToNtp(arrival.other_us + time_base);
  uint8_t reply[48] = {};
  reply[0] = 0x24;  // no warning, version 4, server
  reply[1] = 2;
  reply[11] = 1;  // root dispersion 1/65536 s
  memcpy(reply + 24, sent.data() + 40, 8);
  for (int i = 0; i < 8; ++i) {
    reply[32 + i] = static_cast<uint8_t>(served >> (56 - 8 * i));
    reply[40 + i] = reply[32 + i];
  }
  g_preempt_next_tick = true;
  request.OnDataReceived(SharedByteBuffer::FromBytes(reply, sizeof(reply)),
                         server.endpoint(), arrival_ticks);
  g_preempt_next_tick = false;
  ASSERT_EQ(1u, recorder.samples.size());
  // offset - delay / 2 = T3 - T4: how far T4 lies from the arrival.
  const NtpSample& sample = recorder.samples[0];
  EXPECT_LT(std::llabs(sample.offset_us - sample.delay_us / 2), 1000)
      << "offset " << sample.offset_us << " delay " << sample.delay_us;
  EXPECT_GE(sample.delay_us, -kDelayResolutionUs);
}

TEST(NtpTimestampTest, Conversions) {
  // 2026-01-01 00:00:00.5 UTC.
  const int64_t us_1601 = base::Time::kUnixEpochMicroseconds +
                          int64_t{1767225600} * 1000000 + 500000;
  const uint64_t ntp = MicrosecondsToNtp(us_1601);
  EXPECT_EQ(uint64_t{1767225600} + 2208988800u, ntp >> 32);
  EXPECT_NEAR(2147483648.0, static_cast<double>(ntp & 0xFFFFFFFF), 5000.0);
  EXPECT_NEAR(us_1601, NtpToMicroseconds(ntp), 1);
  EXPECT_EQ(0, NtpToMicroseconds(uint64_t{2208988799} << 32));
}

TEST(NtpTimeDomainInfoTest, RetriesThenSwitchesOnceThenGivesUp) {
  test::NtpNameTable names({{"time.test", {"127.0.0.1", "127.0.0.2"}}});
  NtpTimeDomainInfo info("time.test");
  EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 123),
            info.GetEndpoint());
  uint32_t switches = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(info.RetryNextIp(&switches));
  EXPECT_EQ(0u, switches);
  EXPECT_TRUE(info.RetryNextIp(&switches));
  EXPECT_EQ(1u, switches);
  EXPECT_EQ(net::IpEndpoint(net::IpAddress(127, 0, 0, 2), 123),
            info.GetEndpoint());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(info.RetryNextIp(&switches));
  EXPECT_FALSE(info.RetryNextIp(&switches));
  EXPECT_TRUE(info.GetEndpoint().empty());
  info.AddSample(1, 2);
  info.Reset();
  EXPECT_TRUE(info.samples().empty());
  EXPECT_EQ(net::IpAddress(127, 0, 0, 1), info.GetEndpoint().address());
  EXPECT_TRUE(names.refused().empty());
}

TEST(NtpTimeDomainInfoTest, SwitchBudgetIsSharedAndUnknownNamesHaveNoAddress) {
  test::NtpNameTable names({{"a.test", {"127.0.0.1", "127.0.0.2"}}});
  NtpTimeDomainInfo info("a.test");
  uint32_t switches = 3;  // used up by other servers this cycle
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(info.RetryNextIp(&switches));
  EXPECT_FALSE(info.RetryNextIp(&switches));
  NtpTimeDomainInfo unknown("elsewhere.example");
  EXPECT_TRUE(unknown.empty());
  EXPECT_TRUE(unknown.GetEndpoint().empty());
  EXPECT_EQ(std::vector<std::string>{"elsewhere.example"}, names.refused());
}

}  // namespace
}  // namespace nuvela
