/*
 * Guards a proxy record with its holder's lock and wraps base-library thread-local slots as opaque
 * handles. Get and Set take the same lock, so a copy never mixes the host of one Set with the
 * password of another.
 */
#include "nuvela_base/core/global_proxy_config.h"

#include <new>

#include "base/threading/thread_local_storage.h"

namespace nuvela {

ProxyConfig::ProxyConfig() = default;
ProxyConfig::ProxyConfig(const ProxyConfig& other) = default;
ProxyConfig& ProxyConfig::operator=(const ProxyConfig& other) = default;
ProxyConfig::~ProxyConfig() = default;

GlobalProxyConfig* GlobalProxyConfig::GetInstance() {
  // Initialisation of a local static is thread-safe, so callers racing on first use get the same
  // holder.
  static GlobalProxyConfig* const instance = new GlobalProxyConfig();
  return instance;
}

ProxyConfig GlobalProxyConfig::Get(GlobalProxyConfig* holder) {
  base::AutoLock lock(holder->lock_);
  return holder->config_;
}

void GlobalProxyConfig::Set(GlobalProxyConfig* holder,
                            const std::string& host,
                            uint16_t port,
                            const std::string& user_name,
                            const std::string& password) {
  base::AutoLock lock(holder->lock_);
  holder->config_.host = host;
  holder->config_.port = port;
  holder->config_.user_name = user_name;
  holder->config_.password = password;
}

void* CreateTlsSlotHook(TlsSlotDestructor destructor) {
  // Failure gives null instead of ending the process, and the other two hooks accept that null.
  return new (std::nothrow) base::ThreadLocalStorage::Slot(destructor);
}

bool SetTlsSlotHook(void* slot, void* value) {
  if (!slot)
    return false;
  return static_cast<base::ThreadLocalStorage::Slot*>(slot)->Set(value);
}

void* GetTlsSlotHook(void* slot) {
  if (!slot)
    return nullptr;
  return static_cast<base::ThreadLocalStorage::Slot*>(slot)->Get();
}

}  // namespace nuvela
