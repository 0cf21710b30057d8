/*
 * Drives the inspector against a real temporary directory with a hand-run queue and settable
 * clocks, so that rotation, naming and cleanup do not depend on timing. Fed lines wait in the
 * queue until RunUntilIdle, which FeedRecordLines calls after its own lines; only then does
 * Files() show their effect. Sizes tell which lines were written, and names tell which clock was
 * read and when the file was started.
 */
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

constexpr char kRecordLine[] =
    "[03-07/09:05:01.000]\tProcessRecordData\t48000\t2\t3840\t0\t0\t\n";
// Lacks the text ProcessRecordData, so it adds bytes to a file but no milliseconds.
constexpr char kPlayoutLine[] =
    "[03-07/09:05:01.000]\tProcessPlayoutData\t48000\t2\t3840\t0\t0\n";

class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // A subdirectory, so that a test can remove and recreate it while the temporary root stays.
    dir_ = temp_.GetPath().value() + "/3a";
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  }

  std::shared_ptr<Audio3ASamplingInspector> Make(bool enabled = true) {
    Audio3ASamplingInspector::Settings settings;
    settings.queue = queue_;
    // Read through the fixture whenever a file is created, so a test can move the clocks between
    // feeds; the fixture has to outlive the inspector's work.
    settings.network_time_us = [this] { return ntp_us_.load(); };
    settings.wall_time_us = [this] { return wall_us_.load(); };
    return Audio3ASamplingInspector::Create(dir_, enabled, settings);
  }

  void FeedRecordLines(Audio3ASamplingInspector* inspector, int count) {
    for (int i = 0; i < count; ++i)
      inspector->Feed(kRecordLine);
    queue_->RunUntilIdle();
  }

  // Files of the directory with their sizes.
  std::map<std::string, off_t> Files() const {
    std::map<std::string, off_t> files;
    DIR* dir = opendir(dir_.c_str());
    if (!dir)
      return files;
    while (struct dirent* entry = readdir(dir)) {
      struct stat info;
      // Leaves out the entries . and .. along with hidden files.
      if (entry->d_name[0] != '.' &&
          stat((dir_ + "/" + entry->d_name).c_str(), &info) == 0)
        files[entry->d_name] = info.st_size;
    }
    closedir(dir);
    return files;
  }

  base::ScopedTempDir temp_;
  std::string dir_;
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  // One second ahead of the wall clock, so a file name tells which of the two was used.
  std::atomic<int64_t> ntp_us_{1741338301000000};
  std::atomic<int64_t> wall_us_{1741338300000000};
};

TEST_F(InspectorTest, RotatesAtTheThreeThousandthRecordLine) {
  auto inspector = Make();
  // Playout lines are written but do not count.
  for (int i = 0; i < 10; ++i)
    inspector->Feed(kPlayoutLine);
  // 2999 lines make 59980 ms, one frame short of the 60000 that close a file.
  FeedRecordLines(inspector.get(), 2999);
  const std::string first = "a_3a_s_1741338301000000.dat";
  // The 1 taken off each sizeof is the terminating NUL, which is not written.
  EXPECT_EQ((std::map<std::string, off_t>{
                {first, 10 * (sizeof(kPlayoutLine) - 1) +
                            2999 * (sizeof(kRecordLine) - 1)}}),
            Files());
  ntp_us_ += 60000000;
  FeedRecordLines(inspector.get(), 1);  // the 3000th closes the file
  // Still one file: its name was fixed at creation, and rotation only closes it. The playout line
  // that follows opens the next one, stamped 60 s later.
  EXPECT_EQ(1u, Files().size());
  inspector->Feed(kPlayoutLine);
  queue_->RunUntilIdle();
  EXPECT_EQ((std::map<std::string, off_t>{
                {first, 10 * (sizeof(kPlayoutLine) - 1) +
                            3000 * (sizeof(kRecordLine) - 1)},
                {"a_3a_s_1741338361000000.dat", sizeof(kPlayoutLine) - 1}}),
            Files());
  struct stat info;
  ASSERT_EQ(0, stat((dir_ + "/" + first).c_str(), &info));
  EXPECT_EQ(0660u, info.st_mode & 0777);
}

TEST_F(InspectorTest, SixthFinishedFileDeletesTheFirst) {
  auto inspector = Make();
  test::LogCapture log;
  for (int file = 0; file < 6; ++file) {
    // Set before the feed, because the first line of each round takes the stamp.
    ntp_us_ = 1741338301000000 + file * 60000000LL;
    FeedRecordLines(inspector.get(), 3000);
  }
  std::map<std::string, off_t> files = Files();
  // The sixth rotation leaves no current file, so these five are all finished ones.
  EXPECT_EQ(5u, files.size());
  EXPECT_EQ(0u, files.count("a_3a_s_1741338301000000.dat"));
  for (int file = 1; file < 6; ++file) {
    EXPECT_EQ(1u, files.count("a_3a_s_" +
                              std::to_string(1741338301000000 +
                                             file * 60000000LL) +
                              ".dat"))
        << file;
  }
  EXPECT_EQ(1, log.Count("Delete old file: " + dir_ +
                         "/a_3a_s_1741338301000000.dat because the number of "
                         "files exceeds 5"));
  EXPECT_EQ(6, log.Count("Create file: "));
}

TEST_F(InspectorTest, WithoutNetworkTimeNamesUseTheWallClockAndNeverRepeat) {
  // Zero means not synchronised; EnsureFile then asks the wall clock.
  ntp_us_ = 0;
  auto inspector = Make();
  for (int file = 0; file < 7; ++file)
    FeedRecordLines(inspector.get(), 3000);
  // The wall clock stood still: each name is still new, and the sixth
  // rotation deleted only the first file.
  std::map<std::string, off_t> files = Files();
  ASSERT_EQ(5u, files.size());
  // The seven stamps end in 0 to 6. The sixth rotation deletes 0 and the seventh deletes 1, which
  // leaves 2 to 6.
  for (int file = 2; file < 7; ++file) {
    EXPECT_EQ(1u, files.count("a_3a_s_" + std::to_string(1741338300000000 + file) +
                              ".dat"))
        << file;
  }
}

TEST_F(InspectorTest, MissingDirectoryIsRetriedAndDeletedFileReplaced) {
  ASSERT_EQ(0, rmdir(dir_.c_str()));
  auto inspector = Make();
  // With no directory the five lines are dropped, not kept for later: the size checked below
  // counts just the two fed after mkdir.
  FeedRecordLines(inspector.get(), 5);
  EXPECT_TRUE(Files().empty());
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  FeedRecordLines(inspector.get(), 2);
  const std::string first = "a_3a_s_1741338301000000.dat";
  EXPECT_EQ((std::map<std::string, off_t>{{first, 2 * (sizeof(kRecordLine) - 1)}}),
            Files());
  // The inspector still has this file open; EnsureFile notices before the next write that the path
  // is gone.
  ASSERT_EQ(0, unlink((dir_ + "/" + first).c_str()));
  ntp_us_ += 1000;
  FeedRecordLines(inspector.get(), 1);
  EXPECT_EQ((std::map<std::string, off_t>{
                {"a_3a_s_1741338301001000.dat", sizeof(kRecordLine) - 1}}),
            Files());
}

TEST_F(InspectorTest, DisabledOrGoneInspectorWritesNothing) {
  auto disabled = Make(false);
  disabled->Feed(kRecordLine);
  // Feed returns before posting, so the queue stays empty.
  EXPECT_EQ(0u, queue_->pending());
  auto inspector = Make();
  inspector->Feed(kRecordLine);
  // The test held the sole strong reference, so the queued task finds its weak one expired and
  // writes nothing.
  inspector.reset();
  queue_->RunUntilIdle();
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace nuvela
