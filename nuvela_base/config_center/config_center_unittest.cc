/*
 * Tests the layered configuration store and the typed functions over it. The fixture tests give a
 * private centre an in-memory storage and one mock-time queue for both flushing and notifying, so
 * posted tasks wait until the test moves the clock or drains the runner. Other tests write real
 * user defaults inside a sandbox directory. Tests on the process-wide centre share its state, so
 * they reset the keys they set; notifications there arrive on the main queue, which the test waits
 * for.
 */
#include "nuvela_base/config_center/config_center.h"

#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/test/test_mock_time_task_runner.h"
#include "base/threading/thread_task_runner_handle.h"
#include "base/timer/timer.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "platform/test/scoped_sandbox_root.h"

namespace nuvela {
namespace {

// Every test process persists into a fresh directory of its own.
testing::Environment* const g_sandbox =
    testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// An in-memory store that counts what the centre asks of it.
class FakeStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string& key, uint32_t value) override {
    SetUint64(key, value);
  }
  void SetUint64(const std::string& key, uint64_t value) override {
    std::lock_guard<std::mutex> hold(lock_);
    numbers_[key] = value;
  }
  void SetString(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> hold(lock_);
    strings_[key] = value;
  }
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    numbers_.erase(key);
    strings_.erase(key);
  }
  void Flush() override { ++flushes; }
  Uint32Result GetUint32(const std::string& key) override {
    Uint64Result wide = GetUint64(key);
    // Keeps the found flag and cuts the value to its low 32 bits. The read is counted once, inside
    // GetUint64.
    return {wide.found, static_cast<uint32_t>(wide.value)};
  }
  Uint64Result GetUint64(const std::string& key) override {
    // Counts the request before looking, so misses count as well; the test of remembered misses
    // relies on this.
    ++reads;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = numbers_.find(key);
    if (found == numbers_.end())
      return {};
    return {true, found->second};
  }
  std::optional<std::string> GetString(const std::string& key) override {
    ++reads;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = strings_.find(key);
    if (found == strings_.end())
      return std::nullopt;
    return found->second;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }

  // Atomic because the counters change outside lock_, and the concurrent test reaches the storage
  // from several threads.
  std::atomic<int> reads{0};
  std::atomic<int> flushes{0};

 private:
  std::mutex lock_;
  std::map<std::string, uint64_t> numbers_;
  std::map<std::string, std::string> strings_;
};

// A dispatch queue over a mock-time runner on the test's thread.
class MockTimeQueue : public DispatchQueue {
 public:
  explicit MockTimeQueue(base::RefPtr<base::TestMockTimeTaskRunner> runner)
      : runner_(std::move(runner)) {}
  void RunOrPostTask(const base::Location& from_here,
                     base::OnceClosure task) override {
    // Runs the task at once on the runner's own thread, before this call returns; from another
    // thread it waits until the test runs the runner.
    if (IsCurrentThread())
      std::move(task).RunOnce();
    else
      PostTask(from_here, std::move(task));
  }
  void PostTask(const base::Location& from_here,
                base::OnceClosure task) override {
    EXPECT_TRUE(runner_->PostTask(from_here, std::move(task)));
  }
  void PostDelayedTask(const base::Location& from_here,
                       base::OnceClosure task,
                       base::TimeDelta delay) override {
    EXPECT_TRUE(runner_->PostDelayedTask(from_here, std::move(task), delay));
  }
  bool IsCurrentThread() override {
    return runner_->RunsTasksInCurrentSequence();
  }
  base::RefPtr<base::TaskRunner> GetTaskRunner() override { return runner_; }

 private:
  base::RefPtr<base::TestMockTimeTaskRunner> runner_;
};

class RecordingObserver : public ConfigObserver {
 public:
  void OnConfigChanged(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    keys_.push_back(key);
  }
  // Returns a copy under the lock, since on the process-wide centre the calls come in on another
  // thread than the test's.
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> hold(lock_);
    return keys_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> keys_;
};

// Gives each test its own centre, with fake storage and mock time. Both queues are the same object
// over the test thread's runner, so observer changes take effect at once while flushes and
// notifications stay queued.
class ConfigCenterImplTest : public testing::Test {
 protected:
  ConfigCenterImplTest()
      : runner_(base::MakeRefCounted<base::TestMockTimeTaskRunner>()),
        handle_(runner_) {
    // The tick clock is set through a static call and outlasts this object unless it is put back,
    // which the destructor does. It is in place before the centre is made.
    base::TimerBase::SetTickClockForTesting(runner_->GetMockTickClock());
    ConfigCenterImpl::Options options;
    options.storage = storage_;
    options.main_queue = std::make_shared<MockTimeQueue>(runner_);
    options.flush_queue = options.main_queue;
    center_ = std::make_unique<ConfigCenterImpl>(std::move(options));
  }
  ~ConfigCenterImplTest() override {
    // Order matters: queued tasks run while the centre still exists, then the centre goes, and
    // only then is the mock clock taken away.
    runner_->RunUntilIdle();
    center_.reset();
    base::TimerBase::SetTickClockForTesting(nullptr);
  }

  std::shared_ptr<FakeStorage> storage_ = std::make_shared<FakeStorage>();
  base::RefPtr<base::TestMockTimeTaskRunner> runner_;
  base::ThreadTaskRunnerHandle handle_;
  std::unique_ptr<ConfigCenterImpl> center_;
};

TEST_F(ConfigCenterImplTest, LevelsAreAskedInPriorityOrder) {
  struct Case {
    const char* name;
    // Three states: no entry ({}), an entry without a value (std::optional<uint64_t>() inside the
    // outer optional) and an entry with a value.
    std::optional<std::optional<uint64_t>> memory;     // outer: an entry
    std::optional<uint64_t> stored;                    // in the storage
    std::optional<std::optional<uint64_t>> persisted;  // written here
    std::optional<std::optional<uint64_t>> fallback;
    std::optional<uint64_t> value;
    ConfigLevel source;
  } cases[] = {
      {"nowhere", {}, {}, {}, {}, 99, kDefault},
      {"fallback only", {}, {}, {}, 3, 3, kFallback},
      {"stored beats fallback", {}, 2, {}, 3, 2, kPersistent},
      {"written beats fallback", {}, {}, 4, 3, 4, kPersistent},
      {"memory beats all", 1, 2, {}, 3, 1, kMemory},
      {"empty memory entry hides all",
       std::optional<uint64_t>(),
       2,
       {},
       3,
       std::nullopt,
       kMemory},
      {"empty persisted entry hides fallback",
       {},
       {},
       std::optional<uint64_t>(),
       3,
       std::nullopt,
       kPersistent},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "key" + std::to_string(n++);
    // The stored value goes straight into the storage and must be there before the centre first
    // asks for this key, because a miss would be remembered and the value not seen.
    if (c.stored)
      storage_->SetUint64(key, *c.stored);
    if (c.memory)
      center_->SetValue(key, *c.memory, kMemory, std::nullopt);
    if (c.persisted)
      center_->SetValue(key, *c.persisted, kPersistent, std::nullopt);
    if (c.fallback)
      center_->SetValue(key, *c.fallback, kFallback, std::nullopt);
    // 99 is written at no level, so getting it back proves that no entry answered.
    ConfigLookup lookup = center_->GetValue(key, 99);
    EXPECT_EQ(c.value, lookup.value);
    EXPECT_EQ(c.source, lookup.source);
  }
}

TEST_F(ConfigCenterImplTest, NumbersAndStringsAreKeptApart) {
  storage_->SetString("s", "stored");
  EXPECT_EQ("stored", center_->GetStringValue("s", "d").value);
  center_->SetStringValue("k", "text", kMemory, std::nullopt);
  center_->SetValue("k", 5, kFallback, std::nullopt);
  EXPECT_EQ("text", center_->GetStringValue("k", "d").value);
  // The text sits at the higher memory level yet does not hide the number: each kind is looked up
  // through the levels by itself.
  EXPECT_EQ(kFallback, center_->GetValue("k", 0).source);
  // Removing at a level takes the number first, then the string.
  center_->SetValue("both", 1, kMemory, std::nullopt);
  center_->SetStringValue("both", "x", kMemory, std::nullopt);
  EXPECT_TRUE(center_->RemoveValue("both", kMemory));
  // The first removal took only the number, so the string must still answer; the second takes the
  // string, and the third finds nothing and says false.
  EXPECT_EQ(kDefault, center_->GetValue("both", 0).source);
  EXPECT_EQ(kMemory, center_->GetStringValue("both", "").source);
  EXPECT_TRUE(center_->RemoveValue("both", kMemory));
  EXPECT_FALSE(center_->RemoveValue("both", kMemory));
}

TEST_F(ConfigCenterImplTest, WritesTellWhetherTheEffectiveValueMayHaveChanged) {
  struct Case {
    const char* name;
    std::optional<uint64_t> memory_before;
    std::optional<uint64_t> fallback_before;
    std::optional<uint64_t> value;
    ConfigLevel level;
    bool changed;
    std::optional<uint64_t> effective_after;
  } cases[] = {
      {"new memory value", {}, {}, 1, kMemory, true, 1},
      {"same value again", 1, {}, 1, kMemory, false, 1},
      {"other value", 1, {}, 2, kMemory, true, 2},
      {"fallback under memory", 1, {}, 7, kFallback, false, 1},
      {"persisted under memory", 1, {}, 7, kPersistent, false, 1},
      {"persisted over fallback", {}, 3, 7, kPersistent, true, 7},
      {"equal to the default", {}, {}, 9, kMemory, false, 9},
      {"empty entry over the default",
       {},
       {},
       std::nullopt,
       kMemory,
       true,
       std::nullopt},
      {"default level", {}, 3, 5, kDefault, false, 3},
      {"unknown level", {}, 3, 5, static_cast<ConfigLevel>(17), false, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "key" + std::to_string(n++);
    // 9 is the default throughout, in the preparation, the write and the check, because SetValue
    // judges a change against it where no entry exists. Hence a memory write of 9 on a fresh key
    // counts as no change, while an entry without a value does count.
    if (c.memory_before)
      center_->SetValue(key, c.memory_before, kMemory, 9);
    if (c.fallback_before)
      center_->SetValue(key, c.fallback_before, kFallback, 9);
    EXPECT_EQ(c.changed, center_->SetValue(key, c.value, c.level, 9));
    // Neither kDefault nor the unknown level 17 takes an entry: the write answers false and the
    // fallback value 3 stays in effect.
    EXPECT_EQ(c.effective_after, center_->GetValue(key, 9).value);
  }
}

TEST_F(ConfigCenterImplTest, AStorageMissIsReadOnceUntilAPersistedWrite) {
  EXPECT_EQ(kDefault, center_->GetValue("k", 1).source);
  EXPECT_EQ(kDefault, center_->GetValue("k", 1).source);
  EXPECT_EQ(kDefault, center_->GetStringValue("k", "").source);
  // One read for three lookups: the first miss is recorded for the key as a whole, so even the
  // string lookup does not ask the storage.
  EXPECT_EQ(1, storage_->reads.load());

  // Written behind the centre's back: the remembered miss still holds.
  storage_->SetUint64("k", 5);
  EXPECT_EQ(kDefault, center_->GetValue("k", 1).source);
  EXPECT_EQ(1, storage_->reads.load());

  center_->SetValue("k", 6, kPersistent, std::nullopt);
  EXPECT_EQ(6u, center_->GetValue("k", 1).value);
  EXPECT_EQ(6u, storage_->GetUint64("k").value);
  // Taken after the direct storage read above, which counts too.
  const int reads = storage_->reads.load();

  // Removal forgets the cache and the stored value but not that the key was
  // found: the next lookup asks the storage, once.
  EXPECT_TRUE(center_->RemoveValue("k", kPersistent));
  EXPECT_FALSE(storage_->GetUint64("k").found);
  EXPECT_EQ(kDefault, center_->GetValue("k", 1).source);
  EXPECT_EQ(kDefault, center_->GetValue("k", 1).source);
  // Two more reads: the direct one that checks the removal, and the first lookup after it. The
  // second lookup is answered by the new miss record.
  EXPECT_EQ(reads + 2, storage_->reads.load());

  // A persisted write without a value removes the stored one and counts as
  // a miss.
  storage_->SetUint64("gone", 1);
  center_->SetValue("gone", std::nullopt, kPersistent, std::nullopt);
  EXPECT_FALSE(storage_->GetUint64("gone").found);
  // The write leaves an entry without a value at the persisted level, so the source is kPersistent
  // although the storage holds nothing.
  EXPECT_EQ(kPersistent, center_->GetValue("gone", 1).source);
  EXPECT_FALSE(center_->RemoveValue("never", kPersistent));
}

TEST_F(ConfigCenterImplTest, ABurstOfPersistedWritesFlushesOnceASecondLater) {
  for (int i = 0; i < 5; ++i) {
    center_->SetValue("n", i, kPersistent, std::nullopt);
    center_->SetStringValue("s", std::to_string(i), kPersistent, std::nullopt);
    // Writes fall at 0, 300, 600, 900 and 1200 ms, and the loop ends at 1500 ms. Each write
    // restarts the one-second wait, so the flush is due at 1200 + 1000 = 2200 ms: 699 ms more
    // reach 2199 without it, and the last millisecond brings it.
    runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(300));
  }
  EXPECT_EQ(0, storage_->flushes.load());
  runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(699));
  EXPECT_EQ(0, storage_->flushes.load());
  runner_->FastForwardBy(base::TimeDelta::FromMilliseconds(1));
  EXPECT_EQ(1, storage_->flushes.load());
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(1, storage_->flushes.load());
  // Memory and fallback writes never flush; a later persisted one does.
  center_->SetValue("m", 1, kMemory, std::nullopt);
  center_->SetValue("f", 1, kFallback, std::nullopt);
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(2));
  EXPECT_EQ(1, storage_->flushes.load());
  center_->SetValue("n", 9, kPersistent, std::nullopt);
  runner_->FastForwardBy(base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(2, storage_->flushes.load());
}

TEST_F(ConfigCenterImplTest, ObserversHearOnceAndOnlyWhileAlive) {
  auto twice = std::make_shared<RecordingObserver>();
  auto removed = std::make_shared<RecordingObserver>();
  auto gone = std::make_shared<RecordingObserver>();
  auto other_key = std::make_shared<RecordingObserver>();
  // Registering the same observer twice under one key must still give it one call per change.
  center_->AddObserver("k", twice);
  center_->AddObserver("k", twice);
  center_->AddObserver("k", removed);
  center_->AddObserver("k", gone);
  center_->AddObserver("other", other_key);
  center_->RemoveObserver("k", removed);
  // The centre is handed weak pointers, so dropping the last owner is enough; the expired entry
  // must be passed over when the notification runs.
  gone.reset();

  center_->NotifyConfigChanged("k");
  EXPECT_TRUE(twice->keys().empty());  // posted, not run inline
  runner_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"k"}, twice->keys());
  EXPECT_TRUE(removed->keys().empty());
  EXPECT_TRUE(other_key->keys().empty());
}

TEST(CreatePersistStorageTest, TheRecordedAppIdNamesTheDomain) {
  std::shared_ptr<KeyValueStorage> global =
      GetKeyValueStorage(kGlobalStorageDomain);
  // The app id recorded in the global domain is used when the caller passes 0; a nonzero id such
  // as 5 wins over the record.
  global->SetUint32("nuvela.config.center.appid", 1400);
  CreatePersistStorage(0)->SetString("where", "1400");
  CreatePersistStorage(5)->SetString("where", "5");
  EXPECT_EQ("1400",
            GetKeyValueStorage("com.nuvela.config.1400")->GetString("where"));
  EXPECT_EQ("5", GetKeyValueStorage("com.nuvela.config.5")->GetString("where"));
  // With the record gone, 0 itself names the domain, com.nuvela.config.0, and the text must not
  // land in the global domain.
  global->Remove("nuvela.config.center.appid");
  CreatePersistStorage(0)->SetString("where", "0");
  EXPECT_EQ("0", GetKeyValueStorage("com.nuvela.config.0")->GetString("where"));
  EXPECT_FALSE(global->GetString("where"));
}

TEST(ConfigCenterTest, PersistedValuesOutliveTheCentre) {
  ConfigCenterImpl::Options options;
  options.storage = std::make_shared<UserDefaultsStorage>(
      AppIdentity{"", "", "outlive"}, "com.nuvela.config.3");
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::ThreadTaskRunnerHandle handle(runner);
  base::TimerBase::SetTickClockForTesting(runner->GetMockTickClock());
  options.flush_queue = std::make_shared<MockTimeQueue>(runner);
  options.main_queue = options.flush_queue;
  {
    ConfigCenterImpl first(options);
    first.SetValue("n", 0x100000005ull, kPersistent, std::nullopt);
    first.SetStringValue("s", "kept", kPersistent, std::nullopt);
    first.SetValue("m", 1, kMemory, std::nullopt);
    // One second lets the delayed flush run before the first centre goes.
    runner->FastForwardBy(base::TimeDelta::FromSeconds(1));
  }
  // A new storage object with the same identity and domain, so the values must come from the user
  // defaults rather than from the old object. The number needs more than 32 bits, which shows that
  // it is kept whole.
  options.storage = std::make_shared<UserDefaultsStorage>(
      AppIdentity{"", "", "outlive"}, "com.nuvela.config.3");
  ConfigCenterImpl second(options);
  EXPECT_EQ(0x100000005ull, second.GetValue("n", 0).value);
  EXPECT_EQ("kept", second.GetStringValue("s", "").value);
  EXPECT_EQ(kDefault, second.GetValue("m", 0).source);
  runner->RunUntilIdle();
  base::TimerBase::SetTickClockForTesting(nullptr);
}

// The typed lookups and writers on the process-wide centre.
TEST(ConfigCenterTest, TypedLookupsConvertAsDocumented) {
  const std::string key = "typed";
  EXPECT_EQ(-1, GetConfigInt(key, -1));
  EXPECT_TRUE(GetConfigBool(key, true));
  EXPECT_EQ(-7, GetConfigInt64(key, -7));
  EXPECT_EQ(std::nullopt, GetConfigOptionalBool(key, std::nullopt));
  EXPECT_EQ(std::optional<bool>(false), GetConfigOptionalBool(key, false));
  EXPECT_EQ(std::nullopt, GetConfigOptionalInt(key, std::nullopt));
  EXPECT_EQ(std::optional<int32_t>(-3), GetConfigOptionalInt(key, -3));

  SetConfigValue(key, 0x100000005ull, kMemory, std::nullopt);
  // 0x100000005 has 5 in its low 32 bits: the 32-bit readers give 5, GetConfigInt64 the whole
  // value.
  EXPECT_EQ(5, GetConfigInt(key, -1));
  EXPECT_TRUE(GetConfigBool(key, false));
  EXPECT_EQ(0x100000005ll, GetConfigInt64(key, 0));
  EXPECT_EQ(std::optional<int32_t>(5), GetConfigOptionalInt(key, 0));
  SetConfigValue(key, 0x100000000ull, kMemory, std::nullopt);
  EXPECT_EQ(0, GetConfigInt(key, -1));
  EXPECT_TRUE(GetConfigBool(key, false));  // all 64 bits count
  EXPECT_EQ(std::optional<bool>(true), GetConfigOptionalBool(key, false));
  SetConfigValue(key, 0xffffffffull, kMemory, std::nullopt);
  EXPECT_EQ(-1, GetConfigInt(key, 0));
  // An entry without a value: the caller's default, whatever lies below.
  SetConfigValue(key, 8, kFallback, std::nullopt);
  SetConfigValue(key, std::nullopt, kMemory, std::nullopt);
  EXPECT_EQ(-1, GetConfigInt(key, -1));
  ResetConfig(key, kMemory);
  EXPECT_EQ(8, GetConfigInt(key, -1));
  // The centre lives as long as the process, so an entry left here would still answer later
  // lookups of the key.
  ResetConfig(key, kFallback);

  EXPECT_EQ("d", GetConfigString(key, "d"));
  SetConfigString(key, "text", kFallback, std::nullopt);
  EXPECT_EQ("text", GetConfigString(key, "d"));
  EXPECT_EQ(-1, GetConfigInt(key, -1));  // a string is no number
  ResetConfig(key, kFallback);
}

TEST(ConfigCenterTest, WritersNotifyOnlyRealChanges) {
  auto observer = std::make_shared<RecordingObserver>();
  ConfigCenter::AddObserver("watched", observer);
  ConfigCenter::AddObserver("watched", observer);
  std::shared_ptr<DispatchQueue> main = GetMainDispatchQueue();
  // Three notifications are due: the value 1 appears, the string appears, and the reset removes
  // the number 1 and uncovers the fallback 2. The other three calls leave the effective value as
  // it was. The double registration must not double the count.
  SetConfigValue("watched", 1, kMemory, std::nullopt);     // changes
  SetConfigValue("watched", 1, kMemory, std::nullopt);     // same
  SetConfigValue("watched", 2, kFallback, std::nullopt);   // hidden
  ResetConfig("watched", kPersistent);                     // no entry
  SetConfigString("watched", "s", kMemory, std::nullopt);  // changes
  ResetConfig("watched", kMemory);                         // changes
  // Notifications are posted, so an empty task sent after them serves as a barrier: when it has
  // run, so have they.
  test::RunAndWait(main.get(), base::BindOnce([] {}));
  EXPECT_EQ((std::vector<std::string>{"watched", "watched", "watched"}),
            observer->keys());
  ConfigCenter::RemoveObserver("watched", observer);
  // A real change, from 2 to 3, so it is the removal that keeps the observer's count at three.
  SetConfigValue("watched", 3, kMemory, std::nullopt);
  test::RunAndWait(main.get(), base::BindOnce([] {}));
  EXPECT_EQ(3u, observer->keys().size());
  ResetConfig("watched", kMemory);
  ResetConfig("watched", kFallback);
  // A reset erases a key's number before its string: the string is left
  // until the next one, and the next run must not find it.
  EXPECT_EQ("s", GetConfigString("watched", "d"));
  ResetConfig("watched", kMemory);
  EXPECT_EQ("d", GetConfigString("watched", "d"));
}

TEST(ConfigCenterTest, BaseKeysAndSingletons) {
  const BaseConfigKeys& keys = BaseConfigKeys::GetInstance();
  EXPECT_EQ(&keys, &BaseConfigKeys::GetInstance());
  EXPECT_EQ("com.nuvela.base.crash.report.enabled", keys.crash_report_enabled);
  EXPECT_EQ("Nuvela.Network.ntp.sync.interval.seconds",
            keys.ntp_sync_interval_seconds);
  EXPECT_EQ("Nuvela.engine.enable.online.log.report",
            keys.online_log_report_enabled);
  EXPECT_EQ("Nuvela.engine.disable.monitor.report",
            keys.monitor_report_disabled);
  EXPECT_EQ(ConfigCenter::GetInstance(), ConfigCenter::GetInstance());
  EXPECT_EQ(0u, ConfigCenter::GetInstance()->app_id());
}

// Readers, writers at every level and persisted writes at once; a lookup
// sees a value some writer wrote, never a torn one.
TEST(ConfigCenterTest, ConcurrentReadersAndWriters) {
  auto runner = base::MakeRefCounted<base::TestMockTimeTaskRunner>();
  base::ThreadTaskRunnerHandle handle(runner);
  base::TimerBase::SetTickClockForTesting(runner->GetMockTickClock());
  ConfigCenterImpl::Options options;
  auto storage = std::make_shared<FakeStorage>();
  options.storage = storage;
  options.flush_queue = std::make_shared<MockTimeQueue>(runner);
  options.main_queue = options.flush_queue;
  ConfigCenterImpl center(options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&center, t] {
      // Threads 0 to 2 write and 3 to 5 read. Each writer has a level to itself: 0 and 2 write
      // key0 and 1 writes key1, while readers 3 and 5 ask for key1 and 4 asks for key0.
      const std::string key = "key" + std::to_string(t % 2);
      const ConfigLevel level = static_cast<ConfigLevel>(t % 3);
      for (int i = 0; i < 2000; ++i) {
        if (t < 3) {
          center.SetValue(key, i, level, std::nullopt);
          center.SetStringValue(key, std::to_string(i), level, std::nullopt);
        } else {
          // With no default given, a value that is present was stored by a writer and lies in 0 to
          // 1999.
          ConfigLookup v = center.GetValue(key, std::nullopt);
          if (v.value) {
            ASSERT_LT(*v.value, 2000u);
          }
          ConfigStringLookup s = center.GetStringValue(key, std::nullopt);
          if (s.value) {
            ASSERT_LT(std::stoi(*s.value), 2000);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Each writer ends with 1999, and memory outranks the other levels, so the outcome does not
  // depend on how the threads interleaved.
  EXPECT_EQ(1999u, center.GetValue("key0", std::nullopt).value);
  EXPECT_EQ(kMemory, center.GetValue("key0", std::nullopt).source);
  // Every persisted write armed the one timer: one flush.
  runner->FastForwardBy(base::TimeDelta::FromSeconds(1));
  // Mock time stood still during the writes, so the timer could not fire before the clock was
  // moved.
  EXPECT_EQ(1, storage->flushes.load());
  base::TimerBase::SetTickClockForTesting(nullptr);
}

}  // namespace
}  // namespace nuvela
