// NtpNameTable: an address-resolver hook that answers test names from a
// table and refuses every other name except literals and "localhost",
// recording what it refused. Installed for its lifetime.
//
//   nuvela::test::NtpNameTable names({{"time.test", {"127.0.0.1", "::1"}}});
//   AddressResolver::Resolve("time.test");   // 127.0.0.1, ::1
//   names.refused();                         // names asked that were not
//                                            // test names
//
// Threading: any thread.
#ifndef NUVELA_BASE_NTP_TEST_NTP_NAME_TABLE_H_
#define NUVELA_BASE_NTP_TEST_NTP_NAME_TABLE_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/address_resolver.h"

namespace nuvela {
namespace test {

class NtpNameTable : public AddressResolveHook {
 public:
  // Name -> address literals.
  using Table = std::map<std::string, std::vector<std::string>>;

  explicit NtpNameTable(Table table);
  NtpNameTable(const NtpNameTable&) = delete;
  NtpNameTable& operator=(const NtpNameTable&) = delete;
  ~NtpNameTable() override;

  std::vector<std::string> refused() const;

  // AddressResolveHook:
  bool Resolve(const std::string& host,
               std::vector<net::IpAddress>* addresses) override;

 private:
  const Table table_;
  AddressResolveHook* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> refused_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_NTP_TEST_NTP_NAME_TABLE_H_
