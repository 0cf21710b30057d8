/*
 * Drives the process-wide registry through a fake service that counts its constructions and
 * initialisations. The fixture empties the registry and zeroes the counters before each test, so a
 * test registers the factories it needs and then asks through GetService. The cases cover a shared
 * instance, failed requests, a nested request from Initialize and simultaneous first requests.
 */
#include "nuvela_base/core/service_registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

class IAudioIo {
 public:
  virtual ~IAudioIo() = default;
  virtual int Id() = 0;
};

class IOther {
 public:
  virtual ~IOther() = default;
};

// Atomic because the concurrent test may run the factory on any of its threads.
std::atomic<int> g_made{0};
std::atomic<int> g_initialized{0};

// The registry holds this as a RegisteredService; GetService reaches IAudioIo by a dynamic cast
// across to the second base.
class FakeIoService : public RegisteredService, public IAudioIo {
 public:
  FakeIoService() { ++g_made; }
  void Initialize() override { ++g_initialized; }
  int Id() override { return 5; }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives each test, so a service left from an earlier one would be returned
    // instead of a new one.
    ServiceRegistry::GetInstance()->ResetForTesting();
    g_made = 0;
    g_initialized = 0;
  }
  void TearDown() override {
    ServiceRegistry::GetInstance()->ResetForTesting();
  }
};

TEST_F(RegistryTest, OneServicePerIdInitialisedOnce) {
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioIoServiceId, [] { return std::make_shared<FakeIoService>(); });
  std::shared_ptr<IAudioIo> first, second;
  ASSERT_TRUE(ServiceRegistry::GetService(kAudioIoServiceId, &first));
  ASSERT_TRUE(ServiceRegistry::GetService(kAudioIoServiceId, &second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(5, first->Id());
  EXPECT_EQ(1, g_made.load());
  EXPECT_EQ(1, g_initialized.load());
}

TEST_F(RegistryTest, FailuresLeaveTheOutputNull) {
  struct Case {
    const char* what;
    int32_t id;
    ServiceRegistry::Factory factory;
  };
  const Case kCases[] = {
      {"no factory", kAudioDeviceServiceId, nullptr},
      {"factory yields nothing", kBgmServiceId,
       [] { return std::shared_ptr<RegisteredService>(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.factory)
      ServiceRegistry::GetInstance()->RegisterFactory(c.id, c.factory);
    // The output starts non-null, so the check shows that a failed request clears it.
    auto out = std::make_shared<FakeIoService>();
    std::shared_ptr<IAudioIo> as_io = out;
    EXPECT_FALSE(ServiceRegistry::GetService(c.id, &as_io));
    EXPECT_EQ(nullptr, as_io);
  }
  // A service that is not the asked interface.
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioIoServiceId, [] { return std::make_shared<FakeIoService>(); });
  std::shared_ptr<IOther> other;
  // The service is made and kept here; it is the cast to IOther that fails.
  EXPECT_FALSE(ServiceRegistry::GetService(kAudioIoServiceId, &other));
  EXPECT_EQ(nullptr, other);
}

// A service whose initialisation asks the registry for another service.
class DependentService : public RegisteredService {
 public:
  // Runs while this thread already holds the registry's lock, which is why that lock must be
  // recursive.
  void Initialize() override {
    ASSERT_TRUE(ServiceRegistry::GetService(kAudioIoServiceId, &io));
  }
  std::shared_ptr<IAudioIo> io;
};

TEST_F(RegistryTest, InitialisationMayAskForAnotherService) {
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioIoServiceId, [] { return std::make_shared<FakeIoService>(); });
  ServiceRegistry::GetInstance()->RegisterFactory(
      kBgmServiceId, [] { return std::make_shared<DependentService>(); });
  std::shared_ptr<DependentService> bgm;
  ASSERT_TRUE(ServiceRegistry::GetService(kBgmServiceId, &bgm));
  ASSERT_NE(nullptr, bgm->io);
  EXPECT_EQ(5, bgm->io->Id());
}

TEST_F(RegistryTest, ConcurrentFirstRequestsMakeOneService) {
  ServiceRegistry::GetInstance()->RegisterFactory(
      kAudioIoServiceId, [] { return std::make_shared<FakeIoService>(); });
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements stay put and each thread writes its own
  // without a lock.
  std::vector<std::shared_ptr<IAudioIo>> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] {
      ServiceRegistry::GetService(kAudioIoServiceId, &results[i]);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (const auto& result : results)
    EXPECT_EQ(results[0], result);
  // The pointers would also be equal if every request had failed; a count of 1 shows that a
  // service was made.
  EXPECT_EQ(1, g_made.load());
  EXPECT_EQ(1, g_initialized.load());
}

}  // namespace
}  // namespace nuvela
