/*
 * Puts itself in as the resolver hook on construction and restores the earlier hook on
 * destruction, so nested tables must go in reverse order.
 */
#include "nuvela_base/ntp/test/ntp_name_table.h"

namespace nuvela {
namespace test {

NtpNameTable::NtpNameTable(Table table)
    : table_(std::move(table)), previous_(AddressResolver::SetHook(this)) {}

NtpNameTable::~NtpNameTable() {
  AddressResolver::SetHook(previous_);
}

std::vector<std::string> NtpNameTable::refused() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return refused_;
}

bool NtpNameTable::Resolve(const std::string& host,
                           std::vector<net::IpAddress>* addresses) {
  net::IpAddress literal;
  if (host == "localhost" || literal.AssignFromIpLiteral(host))
    return false;
  // The table is const, so lookups need no lock; mutex_ guards refused_.
  auto entry = table_.find(host);
  if (entry == table_.end()) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A name asked twice is recorded twice; returning true with nothing appended is the refusal.
    refused_.push_back(host);
    return true;
  }
  for (const std::string& text : entry->second) {
    net::IpAddress address;
    if (address.AssignFromIpLiteral(text))
      addresses->push_back(address);
  }
  return true;
}

}  // namespace test
}  // namespace nuvela
