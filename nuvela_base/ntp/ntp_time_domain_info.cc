/*
 * Resolves a server name once, at construction, and steps through its addresses in resolver order.
 * RetryNextIp chooses the address that GetEndpoint then reports, while AddSample collects results.
 * Reset returns to the first address without resolving again.
 */
#include "nuvela_base/ntp/ntp_time_domain_info.h"

#include "nuvela_base/address_resolver.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kInfoSeverity = 0;

}  // namespace

NtpTimeDomainInfo::NtpTimeDomainInfo(const std::string& domain, int32_t port)
    : domain_(domain) {
  if (domain_.empty())
    return;
  const std::vector<net::IpAddress> resolved =
      AddressResolver::Resolve(domain_);
  std::string text = "NTP service resolved {" + domain_ + "} to ip [";
  for (size_t i = 0; i < resolved.size(); ++i) {
    auto info = std::make_shared<NtpIpInfo>();
    // Must equal the position in addresses_: RetryNextIp finds the next address by it.
    info->index = static_cast<uint32_t>(i);
    info->address = resolved[i];
    info->port = port;
    addresses_.push_back(info);
    text += resolved[i].ToString() + ":" + std::to_string(port) + ", ";
  }
  text += "]";
  LogPrint(kInfoSeverity, __FILE__, __LINE__, "%s", text.c_str());
  if (!addresses_.empty())
    current_ = addresses_.front();
}

NtpTimeDomainInfo::~NtpTimeDomainInfo() = default;

net::IpEndpoint NtpTimeDomainInfo::GetEndpoint() const {
  if (!current_)
    return net::IpEndpoint();
  return net::IpEndpoint(current_->address,
                         static_cast<uint16_t>(current_->port));
}

void NtpTimeDomainInfo::AddSample(int64_t offset_us, int64_t delay_us) {
  samples_.push_back({offset_us, delay_us});
}

// With two addresses and a limit of three retries, calls 1 to 3 keep the first, call 4 switches,
// calls 5 to 7 keep the second and call 8 fails.
bool NtpTimeDomainInfo::RetryNextIp(uint32_t* total_switch_count) {
  if (!current_)
    return false;
  if (current_->retry_count < kMaxRetriesPerAddress) {
    ++current_->retry_count;
    return true;
  }
  // A spent budget leaves the current address selected, unlike the end of the list below, which
  // clears it until Reset.
  if (*total_switch_count >= kMaxSwitches)
    return false;
  const size_t index = current_->index;
  if (index + 1 >= addresses_.size()) {
    current_.reset();
    return false;
  }
  current_ = addresses_[index + 1];
  ++*total_switch_count;
  LogPrint(kInfoSeverity, __FILE__, __LINE__, "%s retry next ip: %s",
           domain_.c_str(), GetEndpoint().ToString().c_str());
  return true;
}

// The caller's switch count is not touched here.
void NtpTimeDomainInfo::Reset() {
  for (auto& info : addresses_)
    info->retry_count = 0;
  current_ = addresses_.empty() ? nullptr : addresses_.front();
  samples_.clear();
}

}  // namespace nuvela
