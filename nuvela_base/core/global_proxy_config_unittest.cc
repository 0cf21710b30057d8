/*
 * Checks the proxy record's defaults, copying and replacement, then the thread-local hooks with
 * null handles and with two threads. Tests that change a record use a holder of their own, because
 * the process-wide one keeps its values from test to test.
 */
#include "nuvela_base/core/global_proxy_config.h"

#include <atomic>
#include <thread>

#include "base/threading/thread_local_storage.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(GlobalProxyConfigTest, FreshRecordIsEmptyWithSwitchesOn) {
  // This holds only while no other test in the process has called Set on the shared instance.
  ProxyConfig config = GlobalProxyConfig::Get(GlobalProxyConfig::GetInstance());
  EXPECT_EQ("", config.host);
  EXPECT_EQ(0, config.port);
  EXPECT_EQ("", config.user_name);
  EXPECT_EQ("", config.password);
  EXPECT_TRUE(config.use_for_http);
  EXPECT_TRUE(config.second_switch);
  EXPECT_TRUE(config.use_for_udp);
  EXPECT_EQ(GlobalProxyConfig::GetInstance(), GlobalProxyConfig::GetInstance());
}

TEST(GlobalProxyConfigTest, CopyKeepsEveryField) {
  ProxyConfig original;
  original.host = "relay.example";
  original.port = 1080;
  original.user_name = "u";
  original.password = "p";
  // Two switches are turned off so that a copy which skipped them would show the default of true.
  original.use_for_http = false;
  original.use_for_udp = false;
  ProxyConfig copy(original);
  ProxyConfig assigned;
  assigned = original;
  for (const ProxyConfig* c : {&copy, &assigned}) {
    EXPECT_EQ("relay.example", c->host);
    EXPECT_EQ(1080, c->port);
    EXPECT_EQ("u", c->user_name);
    EXPECT_EQ("p", c->password);
    EXPECT_FALSE(c->use_for_http);
    EXPECT_TRUE(c->second_switch);
    EXPECT_FALSE(c->use_for_udp);
  }
}

TEST(GlobalProxyConfigTest, SetReplacesAddressAndCredentialsOnly) {
  GlobalProxyConfig holder;
  GlobalProxyConfig::Set(&holder, "127.0.0.1", 1080, "user", "secret");
  ProxyConfig config = GlobalProxyConfig::Get(&holder);
  EXPECT_EQ("127.0.0.1", config.host);
  EXPECT_EQ(1080, config.port);
  EXPECT_EQ("user", config.user_name);
  EXPECT_EQ("secret", config.password);
  EXPECT_TRUE(config.use_for_http);
  EXPECT_TRUE(config.second_switch);
  EXPECT_TRUE(config.use_for_udp);
  // Empty values are stored like any others, which is how a proxy is removed again.
  GlobalProxyConfig::Set(&holder, "", 0, "", "");
  EXPECT_EQ("", GlobalProxyConfig::Get(&holder).host);
  // The process-wide record is another holder.
  EXPECT_EQ("", GlobalProxyConfig::Get(GlobalProxyConfig::GetInstance()).host);
}

TEST(TlsSlotHookTest, NullHandleDoesNothing) {
  int value = 0;
  EXPECT_FALSE(SetTlsSlotHook(nullptr, &value));
  EXPECT_EQ(nullptr, GetTlsSlotHook(nullptr));
}

std::atomic<int> g_destroyed{0};

TEST(TlsSlotHookTest, ValuesArePerThreadAndDestroyedAtThreadExit) {
  const int destroyed_before = g_destroyed.load();
  void* slot = CreateTlsSlotHook([](void* value) {
    if (value)
      g_destroyed.fetch_add(*static_cast<int*>(value));
  });
  ASSERT_NE(nullptr, slot);
  int mine = 1;
  EXPECT_TRUE(SetTlsSlotHook(slot, &mine));
  // The slot destructor reads this value at thread exit, after the lambda has returned, so a local
  // of the lambda would be gone by then.
  static int theirs = 10;
  std::thread other([slot] {
    EXPECT_EQ(nullptr, GetTlsSlotHook(slot));
    EXPECT_TRUE(SetTlsSlotHook(slot, &theirs));
    EXPECT_EQ(&theirs, GetTlsSlotHook(slot));
  });
  // The other thread's exit adds its 10. This thread is still running, so its 1 is not added; a
  // sum of 11 would mean both values were destroyed.
  other.join();
  EXPECT_EQ(&mine, GetTlsSlotHook(slot));
  // The other thread's value only.
  EXPECT_EQ(10, g_destroyed.load() - destroyed_before);
  // Clears the pointer to a local before the test returns and that local goes out of scope.
  SetTlsSlotHook(slot, nullptr);
  // The handle is the base-library slot; callers keep theirs for good.
  delete static_cast<base::ThreadLocalStorage::Slot*>(slot);
}

}  // namespace
}  // namespace nuvela
