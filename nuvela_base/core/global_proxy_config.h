// The process-wide proxy settings that network components copy when they are
// made, and the three thread-local hooks through which the TLS library keeps
// its per-thread state in base-library slots.
//
//   nuvela::ProxyConfig proxy = nuvela::GlobalProxyConfig::Get(
//       nuvela::GlobalProxyConfig::GetInstance());
//   // proxy.host "", proxy.port 0, all three switches on
//
//   void* slot = nuvela::CreateTlsSlotHook(&FreeState);
//   nuvela::SetTlsSlotHook(slot, state);   // this thread's value
//   nuvela::GetTlsSlotHook(slot);          // state, on this thread only
//
//   nuvela::GlobalProxyConfig::Set(nuvela::GlobalProxyConfig::GetInstance(),
//                                  "127.0.0.1", 1080, "user", "secret");
//
// Components copy the record when they are made: a change reaches only the
// ones made after it.
//
// Threading: Get and Set may be called from any thread (the copy is taken under the
// holder's lock). The hooks act on the calling thread's value only.
#ifndef NUVELA_BASE_CORE_GLOBAL_PROXY_CONFIG_H_
#define NUVELA_BASE_CORE_GLOBAL_PROXY_CONFIG_H_

#include <stdint.h>

#include <string>

#include "base/synchronization/lock.h"

namespace nuvela {

struct ProxyConfig {
  ProxyConfig();
  ProxyConfig(const ProxyConfig& other);
  ProxyConfig& operator=(const ProxyConfig& other);
  ~ProxyConfig();

  std::string host;
  uint16_t port = 0;
  std::string user_name;
  std::string password;
  // The report channel hands host, port and credentials to its HTTP client.
  bool use_for_http = true;
  // Read by no component.
  bool second_switch = true;
  // The UDP channel copies the whole record.
  bool use_for_udp = true;
};

class GlobalProxyConfig {
 public:
  // The holder, made on first use, never destroyed.
  static GlobalProxyConfig* GetInstance();
  // A copy of |holder|'s record, taken under its lock.
  static ProxyConfig Get(GlobalProxyConfig* holder);
  // Sets |holder|'s host, port and credentials under its lock; the three
  // switches keep their values. An empty host or port 0 means no proxy.
  static void Set(GlobalProxyConfig* holder,
                  const std::string& host,
                  uint16_t port,
                  const std::string& user_name,
                  const std::string& password);

  GlobalProxyConfig() = default;
  GlobalProxyConfig(const GlobalProxyConfig&) = delete;
  GlobalProxyConfig& operator=(const GlobalProxyConfig&) = delete;

 private:
  base::Lock lock_;
  ProxyConfig config_;
};

// Per-thread destructor of a TLS slot's value.
using TlsSlotDestructor = void (*)(void* value);

// A new base-library slot with |destructor|, as an opaque handle; null when
// it cannot be allocated. The slot lives for the rest of the process.
void* CreateTlsSlotHook(TlsSlotDestructor destructor);
// Sets the calling thread's value of |slot|; returns the slot's answer
// (false once the thread's storage is gone), or null/false without doing
// anything for a null handle.
bool SetTlsSlotHook(void* slot, void* value);
// The calling thread's value of |slot|; null for a null handle.
void* GetTlsSlotHook(void* slot);

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_GLOBAL_PROXY_CONFIG_H_
