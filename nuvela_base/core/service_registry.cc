/*
 * Makes each service on its first request and hands the same one out afterwards, with both maps
 * guarded by one lock that stays held through the factory call and Initialize.
 */
#include "nuvela_base/core/service_registry.h"

#include <utility>

namespace nuvela {

ServiceRegistry* ServiceRegistry::GetInstance() {
  static ServiceRegistry* const registry = new ServiceRegistry;
  return registry;
}

void ServiceRegistry::RegisterFactory(int32_t id, Factory factory) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  factories_[id] = std::move(factory);
}

std::shared_ptr<RegisteredService> ServiceRegistry::GetOrCreate(int32_t id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto found = services_.find(id);
  if (found != services_.end() && found->second)
    return found->second;
  auto factory = factories_.find(id);
  if (factory == factories_.end() || !factory->second)
    return nullptr;
  std::shared_ptr<RegisteredService> service = factory->second();
  // A null result isn't stored, so the next request calls the factory again.
  if (!service)
    return nullptr;
  service->Initialize();
  services_[id] = service;
  return service;
}

void ServiceRegistry::ResetForTesting() {
  std::map<int32_t, std::shared_ptr<RegisteredService>> services;
  std::map<int32_t, Factory> factories;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Swapping into locals lets the destructors of services run after the lock is released.
    services.swap(services_);
    factories.swap(factories_);
  }
}

}  // namespace nuvela
