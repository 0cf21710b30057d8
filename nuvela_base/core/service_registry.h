// ServiceRegistry: the long-lived services that several voice objects share,
// one per service id, made on first request and kept for the process.
//
//   nuvela::ServiceRegistry::GetInstance()->RegisterFactory(
//       nuvela::kAudioIoServiceId, [] { return std::make_shared<IoService>();
//       });
//   std::shared_ptr<IAudioIoService> io;
//   if (nuvela::ServiceRegistry::GetService(nuvela::kAudioIoServiceId, &io))
//     io->OpenCaptureTrack(...);   // the same service on every call
//
// A service's own type decides which interfaces it hands out: GetService
// converts the stored service to the requested interface and fails when it
// is not one.
//
// Threading: every operation may be called from any thread (audio and worker
// threads reach it). The registry's lock is recursive and held while a
// service is made and initialised, so a factory or Initialize may ask for
// another service, and a service is made and initialised exactly once.
#ifndef NUVELA_BASE_CORE_SERVICE_REGISTRY_H_
#define NUVELA_BASE_CORE_SERVICE_REGISTRY_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace nuvela {

// Ids of the shared services.
enum ServiceId : int32_t {
  kAudioDeviceServiceId = 4,
  kAudioIoServiceId = 5,
  kBgmServiceId = 6,
};

// What the registry keeps.
class RegisteredService {
 public:
  virtual ~RegisteredService() = default;
  // Called once, right after the factory made the service.
  virtual void Initialize() {}
};

class ServiceRegistry {
 public:
  using Factory = std::function<std::shared_ptr<RegisteredService>()>;

  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // The process-wide registry, made on first use and never destroyed.
  static ServiceRegistry* GetInstance();

  // Sets how the service |id| is made. Replaces an earlier factory; a service
  // already made stays.
  void RegisterFactory(int32_t id, Factory factory);

  // Sets *out to the service |id| as an |Interface|, making and initialising
  // it first when the registry holds none. False, with *out null, when no
  // service can be made or it is not an |Interface|.
  template <class Interface>
  static bool GetService(int32_t id, std::shared_ptr<Interface>* out) {
    *out = nullptr;
    std::shared_ptr<RegisteredService> service = GetInstance()->GetOrCreate(id);
    *out = std::dynamic_pointer_cast<Interface>(service);
    return *out != nullptr;
  }

  // Drops every service and factory (tests).
  void ResetForTesting();

 private:
  ServiceRegistry() = default;

  std::shared_ptr<RegisteredService> GetOrCreate(int32_t id);

  std::recursive_mutex lock_;
  std::map<int32_t, std::shared_ptr<RegisteredService>> services_;
  std::map<int32_t, Factory> factories_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_SERVICE_REGISTRY_H_
