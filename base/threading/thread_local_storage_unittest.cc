#include "base/threading/thread_local_storage.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/threading/thread_type_tag.h"

namespace base {
namespace {

void* AsPointer(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

TEST(ThreadLocalStorageTest, ValuesArePerThread) {
  ThreadLocalStorage::Slot slot;
  int main_value = 0;
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_TRUE(slot.Set(&main_value));

  constexpr int kThreads = 8;
  std::vector<int> values(kThreads);
  std::vector<void*> seen_before(kThreads, AsPointer(1));
  std::vector<void*> seen_after(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      seen_before[i] = slot.Get();
      slot.Set(&values[i]);
      std::this_thread::yield();
      seen_after[i] = slot.Get();
    });
  }
  for (auto& thread : threads)
    thread.join();

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_before[i], nullptr);
    EXPECT_EQ(seen_after[i], &values[i]);
  }
  EXPECT_EQ(slot.Get(), &main_value);
}

TEST(ThreadLocalStorageTest, SettingNullWithoutVectorKeepsNull) {
  ThreadLocalStorage::Slot slot;
  void* seen = AsPointer(1);
  std::thread([&] {
    EXPECT_TRUE(slot.Set(nullptr));
    seen = slot.Get();
  }).join();
  EXPECT_EQ(seen, nullptr);
}

// Every index the rotation hands out after a slot was freed is checked, so
// the freed slot's old index is re-allocated within the loop; the value set
// through the old allocation must not show through the new one.
TEST(ThreadLocalStorageTest, ReallocatedSlotDoesNotSeeOldValues) {
  ThreadLocalStorage::Slot old_slot;
  old_slot.Set(AsPointer(0xA11CE));
  old_slot.Free();
  EXPECT_FALSE(old_slot.initialized());

  for (int i = 0; i < ThreadLocalStorage::kThreadLocalStorageSize; ++i) {
    SCOPED_TRACE(i);
    ThreadLocalStorage::Slot slot;
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(AsPointer(0xB0B));
    EXPECT_EQ(slot.Get(), AsPointer(0xB0B));
  }

  old_slot.Initialize(nullptr);
  EXPECT_EQ(old_slot.Get(), nullptr);
}

// Per-slot destructor bookkeeping for the exit tests. Each test uses its own
// fresh slots, so the globals are reset at the start of each.
struct ExitRecord {
  ThreadLocalStorage::Slot* first = nullptr;
  ThreadLocalStorage::Slot* second = nullptr;
  std::vector<uintptr_t> destroyed;  // values, in destruction order
  int resets_left = 0;               // how often a destructor sets again
};
ExitRecord* g_record = nullptr;

void RecordDestroyed(void* value) {
  g_record->destroyed.push_back(reinterpret_cast<uintptr_t>(value));
}

void SetSecondSlot(void* value) {
  RecordDestroyed(value);
  g_record->second->Set(AsPointer(0x2000));
}

void SetOwnSlotAgain(void* value) {
  RecordDestroyed(value);
  if (g_record->resets_left > 0) {
    --g_record->resets_left;
    g_record->first->Set(AsPointer(reinterpret_cast<uintptr_t>(value) + 1));
  }
}

TEST(ThreadLocalStorageTest, DestructorRunsAtThreadExit) {
  ExitRecord record;
  g_record = &record;
  ThreadLocalStorage::Slot slot(&RecordDestroyed);
  ThreadLocalStorage::Slot without_destructor;
  std::thread([&] {
    slot.Set(AsPointer(0x10));
    without_destructor.Set(AsPointer(0x20));
  }).join();
  EXPECT_EQ(record.destroyed, std::vector<uintptr_t>{0x10});
  g_record = nullptr;
}

TEST(ThreadLocalStorageTest, DestructorNotCalledForFreedSlot) {
  ExitRecord record;
  g_record = &record;
  ThreadLocalStorage::Slot slot(&RecordDestroyed);
  std::atomic<bool> value_set{false};
  std::atomic<bool> slot_freed{false};
  std::thread thread([&] {
    slot.Set(AsPointer(0x10));
    value_set = true;
    while (!slot_freed)
      std::this_thread::yield();
  });
  while (!value_set)
    std::this_thread::yield();
  slot.Free();
  slot_freed = true;
  thread.join();
  EXPECT_TRUE(record.destroyed.empty());
  g_record = nullptr;
}

// The second slot is allocated first, so it has the lower index: the value
// set into it while the first slot's value is destroyed can only be
// destroyed in another pass.
TEST(ThreadLocalStorageTest, DestructorSettingAnotherSlotGetsAnotherPass) {
  ExitRecord record;
  g_record = &record;
  ThreadLocalStorage::Slot second(&RecordDestroyed);
  ThreadLocalStorage::Slot first(&SetSecondSlot);
  record.first = &first;
  record.second = &second;
  std::thread([&] { first.Set(AsPointer(0x1000)); }).join();
  EXPECT_EQ(record.destroyed, (std::vector<uintptr_t>{0x1000, 0x2000}));
  g_record = nullptr;
}

TEST(ThreadLocalStorageTest, DestructorPassesAreCapped) {
  const struct {
    int resets;
    size_t expected_calls;
  } kCases[] = {
      {0, 1},
      {1, 2},
      {10, 11},
      // A destructor that never stops setting its value is cut off after
      // 256 passes and the thread still exits.
      {1000, 256},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.resets);
    ExitRecord record;
    record.resets_left = test_case.resets;
    g_record = &record;
    ThreadLocalStorage::Slot slot(&SetOwnSlotAgain);
    record.first = &slot;
    std::thread([&] { slot.Set(AsPointer(0x100)); }).join();
    ASSERT_EQ(record.destroyed.size(), test_case.expected_calls);
    for (size_t i = 0; i < record.destroyed.size(); ++i)
      EXPECT_EQ(record.destroyed[i], 0x100 + i);
    g_record = nullptr;
  }
}

// A destructor of another POSIX key created after the storage's own key runs
// after the storage was torn down.
struct LateAccess {
  ThreadLocalStorage::Slot* slot;
  bool set_result = true;
  void* get_result = AsPointer(1);
};

void AccessAfterTeardown(void* arg) {
  auto* access = static_cast<LateAccess*>(arg);
  access->set_result = access->slot->Set(AsPointer(0x30));
  access->get_result = access->slot->Get();
}

TEST(ThreadLocalStorageTest, SetAfterThreadStorageDestroyedIsIgnored) {
  ThreadLocalStorage::Slot slot;  // creates the storage's key first
  pthread_key_t late_key;
  ASSERT_EQ(pthread_key_create(&late_key, &AccessAfterTeardown), 0);
  LateAccess access{&slot};
  std::thread([&] {
    slot.Set(AsPointer(0x10));
    pthread_setspecific(late_key, &access);
  }).join();
  pthread_key_delete(late_key);
  EXPECT_FALSE(access.set_result);
  EXPECT_EQ(access.get_result, nullptr);
}

TEST(ThreadLocalStorageTest, ConcurrentAllocationGivesDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kSlotsPerThread = 16;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<ThreadLocalStorage::Slot>> slots;
      for (int i = 0; i < kSlotsPerThread; ++i) {
        slots.push_back(std::make_unique<ThreadLocalStorage::Slot>());
        slots.back()->Set(AsPointer(0x1000 * (t + 1) + i));
      }
      for (int i = 0; i < kSlotsPerThread; ++i) {
        if (slots[i]->Get() != AsPointer(0x1000 * (t + 1) + i))
          ++mismatches;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(ThreadLocalStorageDeathTest, RunningOutOfSlotsIsFatal) {
  EXPECT_DEATH(
      {
        std::vector<std::unique_ptr<ThreadLocalStorage::Slot>> slots;
        for (int i = 0; i <= ThreadLocalStorage::kThreadLocalStorageSize; ++i)
          slots.push_back(std::make_unique<ThreadLocalStorage::Slot>());
      },
      "thread-local storage slots are in use");
}

TEST(ThreadTypeTagTest, UntaggedThreadReportsNoTag) {
  bool has_tag = true;
  uint32_t type = 0;
  std::thread([&] {
    has_tag = CurrentThreadHasTypeTag();
    type = GetCurrentThreadTypeTag();
  }).join();
  EXPECT_FALSE(has_tag);
  EXPECT_EQ(type, 0x10000u);
}

TEST(ThreadTypeTagTest, SetTagIsReadBackOnThatThreadOnly) {
  const uint16_t kTypes[] = {0, 103, 708, 0xFFFF};
  for (uint16_t type : kTypes) {
    SCOPED_TRACE(type);
    bool has_tag = false;
    uint32_t read = 0;
    uint32_t other_thread_read = 0;
    std::thread([&] {
      SetCurrentThreadTypeTag(type);
      has_tag = CurrentThreadHasTypeTag();
      read = GetCurrentThreadTypeTag();
      std::thread([&] {
        other_thread_read = GetCurrentThreadTypeTag();
      }).join();
    }).join();
    EXPECT_TRUE(has_tag);
    EXPECT_EQ(read, type);
    EXPECT_EQ(other_thread_read, kNoThreadTypeTag);
  }
}

}  // namespace
}  // namespace base
