// NtpTimeDomainInfo: one NTP server name with the addresses it resolved to,
// the address in use, a retry count per address, and the samples of the
// current sync cycle.
//
//   auto info = std::make_shared<nuvela::NtpTimeDomainInfo>("time.test");
//   info->GetEndpoint();          // first address, port 123
//   uint32_t switches = 0;
//   info->RetryNextIp(&switches); // true: the same address once more ...
//   // ... three retries, then the next address (one switch), then false
//
// Names are resolved once, when the object is made. Threading: the NTP
// runner only.
#ifndef NUVELA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_
#define NUVELA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace nuvela {

struct NtpIpInfo {
  uint32_t index = 0;
  net::IpAddress address;
  int32_t port = 123;
  uint32_t retry_count = 0;
};

struct NtpSample {
  int64_t offset_us;
  int64_t delay_us;
};

class NtpTimeDomainInfo {
 public:
  static constexpr int32_t kNtpPort = 123;
  // Retries of one address before the next is tried.
  static constexpr uint32_t kMaxRetriesPerAddress = 3;
  // Address switches of one cycle, over every server.
  static constexpr uint32_t kMaxSwitches = 3;

  // Resolves |domain| (unless empty); |port| is 123 outside tests.
  explicit NtpTimeDomainInfo(const std::string& domain,
                             int32_t port = kNtpPort);
  NtpTimeDomainInfo(const NtpTimeDomainInfo&) = delete;
  NtpTimeDomainInfo& operator=(const NtpTimeDomainInfo&) = delete;
  ~NtpTimeDomainInfo();

  const std::string& domain() const { return domain_; }
  bool empty() const { return addresses_.empty(); }
  // The current address with the port; empty when none is left.
  net::IpEndpoint GetEndpoint() const;

  void AddSample(int64_t offset_us, int64_t delay_us);
  std::vector<NtpSample>& samples() { return samples_; }

  // Whether another burst should go out: the same address while it has
  // retries left, else the next address while the cycle's switches
  // (|*total_switch_count|) allow; false when everything is used up.
  bool RetryNextIp(uint32_t* total_switch_count);
  // Back to the first address with fresh retries and no samples.
  void Reset();

 private:
  const std::string domain_;
  std::vector<std::shared_ptr<NtpIpInfo>> addresses_;
  std::shared_ptr<NtpIpInfo> current_;
  std::vector<NtpSample> samples_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_NTP_TIME_DOMAIN_INFO_H_
