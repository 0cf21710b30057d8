/*
 * Checks how the file manager records the protection class of items, using real files in a fresh
 * temporary directory for each test. Besides the attributes, the tests read two counters, one for
 * recorded changes and one for records held. The manager outlives a single test, so a counter is
 * compared with a reading taken earlier in the same test and not with zero.
 */
#include "platform/foundation/file_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

class FileManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the pattern is a writable array and
    // dir_ is copied from it after the call.
    char pattern[] = "/tmp/file_manager_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/item";
  }
  void TearDown() override {
    // The unlink fails without effect when a test made no item. rmdir removes only an empty
    // directory, so a test has to delete its other files itself.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void CreateItem(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fclose(file);
  }

  NSFileManager* manager_ = NSFileManager::defaultManager();
  std::string dir_;
  std::string path_;
};

TEST_F(FileManagerTest, MissingItemHasNoAttributesAndCannotBeChanged) {
  EXPECT_FALSE(manager_->attributesOfItemAtPath(path_).has_value());
  std::string error;
  int before = manager_->protection_change_count();
  EXPECT_FALSE(manager_->setAttributes(
      {{NSFileProtectionKey, NSFileProtectionComplete}}, path_, &error));
  EXPECT_NE(std::string::npos, error.find(path_));
  EXPECT_EQ(before, manager_->protection_change_count());
}

TEST_F(FileManagerTest, ProtectionClassIsRecordedPerItem) {
  CreateItem(path_);
  auto attributes = manager_->attributesOfItemAtPath(path_);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(0u, attributes->count(NSFileProtectionKey));

  int before = manager_->protection_change_count();
  ASSERT_TRUE(manager_->setAttributes(
      {{NSFileProtectionKey, NSFileProtectionCompleteUnlessOpen}}, path_,
      nullptr));
  EXPECT_EQ(before + 1, manager_->protection_change_count());
  EXPECT_EQ(NSFileProtectionCompleteUnlessOpen,
            manager_->attributesOfItemAtPath(path_)->at(NSFileProtectionKey));

  // Other keys change nothing that is recorded.
  ASSERT_TRUE(manager_->setAttributes({{"NSFilePosixPermissions", "420"}},
                                      path_, nullptr));
  EXPECT_EQ(before + 1, manager_->protection_change_count());

  // A new file under the same name starts without a class. It is made
  // before the old one goes, so that it cannot reuse the old inode.
  CreateItem(path_ + ".new");
  // The path stays the same but now leads to another inode, so a class recorded by path alone
  // would wrongly show up here.
  ASSERT_EQ(0, rename((path_ + ".new").c_str(), path_.c_str()));
  EXPECT_EQ(
      0u, manager_->attributesOfItemAtPath(path_)->count(NSFileProtectionKey));
}

// An application that protects each file it writes must not make the
// stand-in grow with every file that ever existed.
TEST_F(FileManagerTest, RecordsOfDeletedItemsAreDropped) {
  constexpr int kCycles = 20000;
  const size_t before = manager_->recorded_item_count();
  size_t most = 0;
  for (int i = 0; i < kCycles; ++i) {
    const std::string path = dir_ + "/cycle" + std::to_string(i);
    CreateItem(path);
    ASSERT_TRUE(manager_->setAttributes(
        {{NSFileProtectionKey, NSFileProtectionComplete}}, path, nullptr));
    ASSERT_EQ(0, unlink(path.c_str()));
    // The peak is sampled in each cycle, because a final count alone could look small just after
    // old records were dropped.
    if (manager_->recorded_item_count() > most)
      most = manager_->recorded_item_count();
  }
  // Stale records may linger up to 256 at a time. One record kept per file would reach before +
  // 20000.
  EXPECT_LE(most, before + 256);
}

TEST_F(FileManagerTest, LiveItemsKeepTheirClassWhileOthersComeAndGo) {
  CreateItem(path_);
  ASSERT_TRUE(manager_->setAttributes(
      {{NSFileProtectionKey, NSFileProtectionComplete}}, path_, nullptr));
  for (int i = 0; i < 5000; ++i) {
    // path_ stays on disk throughout, so its inode cannot pass to one of these files, whose class
    // differs from its own.
    const std::string path = dir_ + "/other";
    CreateItem(path);
    ASSERT_TRUE(manager_->setAttributes(
        {{NSFileProtectionKey, NSFileProtectionNone}}, path, nullptr));
    ASSERT_EQ(0, unlink(path.c_str()));
  }
  EXPECT_EQ(NSFileProtectionComplete,
            manager_->attributesOfItemAtPath(path_)->at(NSFileProtectionKey));
}

}  // namespace
