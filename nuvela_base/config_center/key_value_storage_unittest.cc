/*
 * Checks suite naming, conversions between kinds, hexadecimal decoding, the fallback to the global
 * store and use from several threads. The conversion and decoding tests build UserDefaultsStorage
 * directly, each under its own process name, so their suites stay apart. The last two tests go
 * through GetKeyValueStorage and share the process-wide registry, so they use different domain
 * names.
 */
#include "nuvela_base/config_center/key_value_storage.h"

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/test/scoped_sandbox_root.h"

namespace nuvela {
namespace {

// Every test process persists into a fresh directory of its own.
testing::Environment* const g_sandbox =
    testing::AddGlobalTestEnvironment(new SandboxEnvironment);

PooledByteArray Bytes(const std::string& bytes) {
  PooledByteArray array;
  array.Assign(bytes.data(), bytes.size());
  return array;
}

// Built from pointer and length, so zero bytes inside the array are kept and compared.
std::string Text(const PooledByteArray& array) {
  return std::string(reinterpret_cast<const char*>(array.data()),
                     array.size());
}

TEST(KeyValueStorageTest, SuitesAreNamedAfterTheFirstKnownName) {
  // Each row blanks one more name, which takes the fallback one step further.
  struct Case {
    AppIdentity identity;
    const char* suite;
  } cases[] = {
      {{"com.app", "App", "proc"}, "com.app-d"},
      {{"", "App", "proc"}, "App-d"},
      {{"", "", "proc"}, "proc-d"},
      {{"", "", ""}, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(c.suite, MakeSuiteName(c.identity, "d"));
    EXPECT_EQ(c.suite, UserDefaultsStorage(c.identity, "d").suite_name());
  }
  EXPECT_EQ(NSProcessInfoProcessName(), CurrentAppIdentity().process_name);
}

TEST(KeyValueStorageTest, ValuesKeepTheirKindAndOutliveTheStore) {
  const AppIdentity identity{"", "", "kinds"};
  {
    // This store is gone before the second one opens, so the checks below read what the suite kept
    // and not the object's own state.
    UserDefaultsStorage store(identity, "d");
    // Larger than a signed 32-bit integer can hold, so a signed conversion would show in the
    // decimal text 4294967294 checked below.
    store.SetUint32("u32", 0xfffffffe);
    store.SetUint64("u64", 0x123456789abcdef0ull);
    store.SetString("s", "42 apples");
    store.SetBytes("b", Bytes("\x01\xab"));
    store.SetString("gone", "x");
    store.Remove("gone");
    store.Flush();
  }
  UserDefaultsStorage store(identity, "d");
  EXPECT_EQ(0xfffffffeu, store.GetUint32("u32").value);
  EXPECT_EQ(0x123456789abcdef0ull, store.GetUint64("u64").value);
  EXPECT_EQ(0x9abcdef0u, store.GetUint32("u64").value);  // truncated
  EXPECT_EQ("42 apples", store.GetString("s"));
  EXPECT_EQ(42u, store.GetUint32("s").value);  // a text read as a number
  EXPECT_EQ("4294967294", store.GetString("u32"));
  EXPECT_EQ("01AB", store.GetString("b"));
  ASSERT_TRUE(store.GetBytes("b"));
  EXPECT_EQ("\x01\xab", Text(*store.GetBytes("b")));
  EXPECT_FALSE(store.GetUint64("gone").found);
  EXPECT_FALSE(store.GetString("gone"));
  EXPECT_FALSE(store.GetBytes("gone"));
  std::vector<std::string> keys = store.GetAllKeys();
  // Sorted because the order of the keys is not part of what is checked. The removed key must be
  // absent.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ((std::vector<std::string>{"b", "s", "u32", "u64"}), keys);
}

TEST(KeyValueStorageTest, BytesAreReadPairwiseWithoutValidation) {
  UserDefaultsStorage store({"", "", "bytes"}, "d");
  // The expected bytes are a std::string because some contain zeros, which need an explicit
  // length. In "zz1G" the first pair gives 0 * 16 + 0 = 0x00 and the second 1 * 16 + 0 = 0x10.
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},
      {"ABC", "\xab"},          // an odd last character is dropped
      {"zz1G", std::string("\x00\x10", 2)},  // non-hex counts 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store.SetString("k", c.text);
    std::optional<PooledByteArray> bytes = store.GetBytes("k");
    // Must hold for the empty text too: a present key gives an empty array, not a missing value.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(c.bytes, Text(*bytes));
  }
}

TEST(KeyValueStorageTest, DomainsReadThroughToTheGlobalStore) {
  EnsureStorageRegistry();
  std::shared_ptr<KeyValueStorage> global =
      GetKeyValueStorage(kGlobalStorageDomain);
  EXPECT_EQ(global, GetKeyValueStorage(kGlobalStorageDomain));
  std::shared_ptr<KeyValueStorage> a1 = GetKeyValueStorage("a");
  std::shared_ptr<KeyValueStorage> a2 = GetKeyValueStorage("a");
  std::shared_ptr<KeyValueStorage> b = GetKeyValueStorage("b");
  // The pointers differ because each call wraps the domain's store anew; the "shadowed" check
  // through a2 shows that the store beneath is shared.
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, global);

  global->SetUint64("last_utc_time", 0x123456789ull);
  global->SetUint32("shadowed", 1);
  global->SetString("text", "global");
  global->SetBytes("bytes", Bytes("g"));
  a1->SetUint32("shadowed", 2);
  a1->SetUint32("own", 3);

  EXPECT_EQ(0x123456789ull, a1->GetUint64("last_utc_time").value);
  EXPECT_EQ(0x123456789ull, b->GetUint64("last_utc_time").value);
  EXPECT_EQ("global", b->GetString("text"));
  EXPECT_EQ("g", Text(*b->GetBytes("bytes")));
  EXPECT_EQ(2u, a2->GetUint32("shadowed").value);  // same domain store
  // The domain "b" has no entry of its own, so it sees the global 1 and not the 2 written to "a".
  EXPECT_EQ(1u, b->GetUint32("shadowed").value);
  EXPECT_EQ(1u, global->GetUint32("shadowed").value);
  EXPECT_FALSE(global->GetUint32("own").found);
  EXPECT_FALSE(b->GetUint32("own").found);

  // Keys that "a" can read only through the global store, such as "text", must not be listed.
  std::vector<std::string> keys = a1->GetAllKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ((std::vector<std::string>{"own", "shadowed"}), keys);

  a1->Remove("shadowed");  // the domain's own entry only
  // With the domain's 2 gone, the read falls back to the global 1, also through the other layer.
  EXPECT_EQ(1u, a2->GetUint32("shadowed").value);
  a1->Flush();
}

// The config centre calls a store from many threads under its read lock.
TEST(KeyValueStorageTest, OneDomainFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Fetched inside the thread, so the first calls also compete to create the domain's store.
      std::shared_ptr<KeyValueStorage> store = GetKeyValueStorage("busy");
      const std::string key = "k" + std::to_string(t);
      for (uint32_t i = 0; i < 50; ++i) {
        store->SetUint32(key, i);
        // No other thread writes this key, so the read must return exactly the value just written.
        KeyValueStorage::Uint32Result read = store->GetUint32(key);
        ASSERT_TRUE(read.found);
        ASSERT_EQ(i, read.value);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // One key for each thread, k0 to k3, counted after the joins.
  EXPECT_EQ(4u, GetKeyValueStorage("busy")->GetAllKeys().size());
}

}  // namespace
}  // namespace nuvela
