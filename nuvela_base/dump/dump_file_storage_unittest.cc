#include "nuvela_base/dump/dump_file_storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/dump/test/scripted_dump_file_system.h"

namespace nuvela {
namespace {

constexpr time_t kNow = 1741338301;  // 2025-03-07 09:05:01 UTC

struct tm Utc(time_t t) {
  struct tm out;
  gmtime_r(&t, &out);
  return out;
}

TEST(DumpFileNameTest, NamesAreOneSafeComponent) {
  const struct tm when = Utc(kNow);
  struct Case {
    std::string key;
    int serial;
    std::string file_name;
    std::string expected;
  } cases[] = {
      {"audio_raw_capture", 0, "48000-2.pcm",
       "audio_raw_capture-2025-03-07-09-05-01-48000-2.pcm"},
      {"asr_send1234", 0, "a/b:c.pcm", "asr_send1234-2025-03-07-09-05-01-a_b_c.pcm"},
      {"tts_receive", 2, "x_24000-1.pcm",
       "tts_receive-2025-03-07-09-05-01_0002-x_24000-1.pcm"},
      {"asr_send../..", 0, "<>\"\\|?*\x01\x7f\xff.pcm",
       "asr_send.._..-2025-03-07-09-05-01-__________.pcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, MakeDumpFileName(c.key, when, c.serial, c.file_name));
  }
  // Overlong names are cut to 255 bytes and keep their extension.
  const std::string cut =
      MakeDumpFileName("asr_send" + std::string(4096, '/'), when, 0, "1.pcm");
  EXPECT_EQ(255u, cut.size());
  EXPECT_EQ(".pcm", cut.substr(251));
  EXPECT_EQ(0u, cut.find("asr_send____"));
  const std::string no_ext =
      MakeDumpFileName("a", when, 0, std::string(300, 'z') + ".toolongextension");
  EXPECT_EQ(255u, no_ext.size());
}

// Whoever lists a key's files in name order reads them in the order they
// were opened: within a second (numbered names) and across seconds, for
// producer names that start below or above the separators.
TEST(DumpFileNameTest, NameOrderIsOpeningOrder) {
  const struct tm first = Utc(kNow);
  const struct tm next = Utc(kNow + 1);
  for (const char* file_name :
       {"48000-2.pcm", "1.pcm", "-x.pcm", ".pcm", "_a.pcm", "~z.pcm", "A.pcm"}) {
    SCOPED_TRACE(file_name);
    std::vector<std::string> opened;
    for (int serial : {0, 1, 2, 9, 10, 11, 99, 100, 999, 1000, 9999})
      opened.push_back(MakeDumpFileName("asr_send", first, serial, file_name));
    opened.push_back(MakeDumpFileName("asr_send", next, 0, file_name));
    opened.push_back(MakeDumpFileName("asr_send", next, 1, file_name));
    for (size_t i = 1; i < opened.size(); ++i)
      EXPECT_LT(opened[i - 1], opened[i]);
  }
}

TEST(DumpFileNameTest, OnlyNamesWithAPointBelong) {
  EXPECT_TRUE(IsDumpStorageFileName("asr_send123-2025-03-07-09-05-01-1.pcm"));
  EXPECT_TRUE(IsDumpStorageFileName("x_tts_receive"));
  EXPECT_FALSE(IsDumpStorageFileName("notes.txt"));
  EXPECT_FALSE(IsDumpStorageFileName("DEBUG"));
  // The point must be in the name before its extension.
  EXPECT_FALSE(IsDumpStorageFileName("backup.asr_send"));
}

class DumpFileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().value() + "/nuvela_debug";
    const char* tz = getenv("TZ");
    if (tz)
      old_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  DumpClock Clock() {
    return [this] { return now_; };
  }

  // Regular files of the dump directory with their sizes.
  std::map<std::string, off_t> Files() const {
    std::map<std::string, off_t> files;
    DIR* dir = opendir(dir_.c_str());
    if (!dir)
      return files;
    while (struct dirent* entry = readdir(dir)) {
      struct stat info;
      std::string path = dir_ + "/" + entry->d_name;
      if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        files[entry->d_name] = info.st_size;
    }
    closedir(dir);
    return files;
  }

  // Regular files of the dump directory with their contents.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& file : Files()) {
      std::ifstream in(dir_ + "/" + file.first, std::ios::binary);
      contents[file.first] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return contents;
  }

  // A sparse file of |kb| KB last modified |age_s| before kNow.
  void MakeFile(const std::string& name, off_t kb, time_t age_s) {
    mkdir(dir_.c_str(), 0700);
    const std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, kb * 1024));
    close(fd);
    struct timeval times[2] = {{kNow - age_s, 0}, {kNow - age_s, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }

  base::ScopedTempDir temp_;
  std::string dir_;
  time_t now_ = kNow;
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(DumpFileStorageTest, WritesATimeStampedFileWithGroupAccess) {
  DumpFileStorage storage(dir_, Clock());
  storage.Open("audio_raw_capture", "48000-2.pcm");
  storage.Write("audio_raw_capture", "abcd", 4);
  storage.Write("audio_raw_capture", "ef", 2);
  storage.Write("nobody", "zz", 2);  // no file kept: nothing
  storage.Flush();
  const std::string name = "audio_raw_capture-2025-03-07-09-05-01-48000-2.pcm";
  EXPECT_EQ((std::map<std::string, off_t>{{name, 6}}), Files());
  struct stat info;
  ASSERT_EQ(0, stat((dir_ + "/" + name).c_str(), &info));
  EXPECT_EQ(0660u, info.st_mode & 0777);
}

TEST_F(DumpFileStorageTest, FullFileRollsAndNoNameIsReopened) {
  DumpFileStorage storage(dir_, Clock());
  storage.Open("asr_send7", "16000-1.pcm");
  const std::string mib(1024 * 1024, 'a');
  for (int i = 0; i < 10; ++i)
    storage.Write("asr_send7", mib.data(), mib.size());
  storage.Write("asr_send7", "b", 1);
  // A closed-and-reopened key in the same second gets a new name too.
  storage.Close("asr_send7");
  storage.Open("asr_send7", "16000-1.pcm");
  storage.Write("asr_send7", "cc", 2);
  storage.Flush();
  const std::string stem = "asr_send7-2025-03-07-09-05-01";
  const std::map<std::string, off_t> files = Files();
  EXPECT_EQ((std::map<std::string, off_t>{{stem + "-16000-1.pcm", 10485760},
                                          {stem + "_0001-16000-1.pcm", 1},
                                          {stem + "_0002-16000-1.pcm", 2}}),
            files);
  // In name order the files come as they were written.
  std::vector<off_t> sizes;
  for (const auto& [name, size] : files)
    sizes.push_back(size);
  EXPECT_EQ((std::vector<off_t>{10485760, 1, 2}), sizes);
}

TEST_F(DumpFileStorageTest, FileDeletedOutsideIsReplaced) {
  DumpFileStorage storage(dir_, Clock());
  storage.Open("tts_receive", "1.pcm");
  storage.Write("tts_receive", "a", 1);
  storage.Flush();
  const std::string first = dir_ + "/tts_receive-2025-03-07-09-05-01-1.pcm";
  ASSERT_EQ(0, unlink(first.c_str()));
  storage.Write("tts_receive", "bb", 2);
  storage.Flush();
  EXPECT_EQ((std::map<std::string, off_t>{
                {"tts_receive-2025-03-07-09-05-01-1.pcm", 2}}),
            Files());
}

TEST_F(DumpFileStorageTest, PruneFreesOldestDumpFilesOnly) {
  // 250000 KB of dump files, ten of 25000 KB, file 0 the oldest.
  for (int i = 0; i < 10; ++i)
    MakeFile("asr_send-" + std::to_string(i) + ".pcm", 25000, 1000 - i);
  MakeFile("foreign.bin", 300000, 5000);
  mkdir((dir_ + "/audio_raw_capture_dir").c_str(), 0700);
  const std::string outside = temp_.GetPath().value() + "/outside-asr_send.pcm";
  MakeFile("../outside-asr_send.pcm", 1, 9000);
  ASSERT_EQ(0, symlink(outside.c_str(), (dir_ + "/asr_send-link.pcm").c_str()));
  DumpFileStorage storage(dir_, Clock());
  storage.ApplyLimits(204800, 86400, 10240);
  test::LogCapture log;
  storage.Prune();
  // 250000 - 0.8 * 204800 = 86160 KB: four files.
  std::map<std::string, off_t> left = Files();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i >= 4, left.count("asr_send-" + std::to_string(i) + ".pcm") == 1);
  }
  EXPECT_EQ(1u, left.count("foreign.bin"));
  EXPECT_EQ(0, log.Count("Fail to prune"));
  struct stat info;
  EXPECT_EQ(0, stat((dir_ + "/audio_raw_capture_dir").c_str(), &info));

  // Wipe takes every dump file and the link itself, never its target or
  // foreign files.
  storage.Wipe();
  EXPECT_EQ((std::map<std::string, off_t>{{"foreign.bin", 300000 * 1024}}),
            Files());
  EXPECT_NE(0, lstat((dir_ + "/asr_send-link.pcm").c_str(), &info));
  EXPECT_EQ(0, stat(outside.c_str(), &info));
}

TEST_F(DumpFileStorageTest, DeleteOldStopsAtTheFirstYoungFile) {
  MakeFile("asr_send-a.pcm", 1, 7200);
  MakeFile("asr_send-b.pcm", 1, 3601);
  MakeFile("asr_send-c.pcm", 1, 100);
  MakeFile("notes-old.txt", 1, 99999);
  DumpFileStorage storage(dir_, Clock());
  storage.ApplyLimits(204800, 3600, 10240);
  storage.Maintain();
  std::map<std::string, off_t> left = Files();
  EXPECT_EQ(0u, left.count("asr_send-a.pcm"));
  EXPECT_EQ(0u, left.count("asr_send-b.pcm"));
  EXPECT_EQ(1u, left.count("asr_send-c.pcm"));
  EXPECT_EQ(1u, left.count("notes-old.txt"));
}

TEST_F(DumpFileStorageTest, WritePathKeepsTheBudgetWithinOneWrite) {
  DumpFileStorage storage(dir_, Clock());
  storage.ApplyLimits(/*max_storage_kb=*/100, 3600, /*single=*/30);
  storage.Open("audio_dsp_processed", "48000-2.pcm");
  storage.Open("asr_send1", "16000-1.pcm");
  const std::string chunk(3840, 'p');
  off_t peak = 0;
  for (int i = 0; i < 300; ++i) {
    // Files age a second at a time so that pruning has an order to follow.
    now_ = kNow + i;
    storage.Write(i % 2 ? "asr_send1" : "audio_dsp_processed", chunk.data(),
                  chunk.size());
    storage.Flush();
    off_t total = 0;
    for (const auto& file : Files())
      total += file.second;
    peak = std::max(peak, total);
    ASSERT_LE(total, 100 * 1024 + 3840) << "write " << i;
  }
  EXPECT_GT(peak, 90 * 1024);
  // Every file was finished at 30 KB.
  for (const auto& file : Files())
    EXPECT_LE(file.second, 30 * 1024 + 3840) << file.first;
}

TEST_F(DumpFileStorageTest, PruneReportsWhatItCouldNotDelete) {
  // The log drops a line that repeats its site's last values: each run
  // uses other sizes.
  static int run = 0;
  const off_t kb = 25000 + run++;
  for (int i = 0; i < 10; ++i)
    MakeFile("asr_send-" + std::to_string(i) + ".pcm", kb, 1000 - i);
  auto fs = std::make_shared<test::ScriptedDumpFileSystem>();
  // The seven oldest cannot be deleted.
  fs->Fail(test::ScriptedDumpFileSystem::kUnlink, EACCES, 7);
  DumpFileStorage storage(dir_, Clock(), fs);
  storage.ApplyLimits(204800, 86400, 10240);
  test::LogCapture log;
  storage.Prune();
  // Every file was tried, oldest first; the three deleted are short of
  // 10 * kb - 0.8 * 204800.
  std::vector<std::string> tried;
  for (int i = 0; i < 10; ++i)
    tried.push_back(dir_ + "/asr_send-" + std::to_string(i) + ".pcm");
  EXPECT_EQ(tried, fs->paths(test::ScriptedDumpFileSystem::kUnlink));
  const std::string expected = "Fail to prune storage, need delete " +
                               std::to_string(10 * kb - 163840) +
                               " actually delete " + std::to_string(3 * kb);
  EXPECT_EQ(1, log.Count(expected)) << expected;
  std::map<std::string, off_t> left = Files();
  EXPECT_EQ(7u, left.size());
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(1u, left.count("asr_send-" + std::to_string(i) + ".pcm")) << i;
}

// One failed call loses at most the bytes in hand; the next write starts
// over, never in a file that was given up.
TEST_F(DumpFileStorageTest, FailedCallsLoseOnlyTheirBytes) {
  using Fs = test::ScriptedDumpFileSystem;
  const std::string name = "tts_receive9-2025-03-07-09-05-01-1.pcm";
  const std::string next = "tts_receive9-2025-03-07-09-05-01_0001-1.pcm";
  struct Case {
    const char* what;
    Fs::Call call;
    int error;
    // Calls made of the failing kind: the failed one and one retry.
    int calls;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"directory not made", Fs::kMakeDirectory, EACCES, 2, {{name, "def"}}},
      {"open refused", Fs::kOpen, EMFILE, 2, {{name, "def"}}},
      {"disk full", Fs::kWrite, ENOSPC, 2, {{name, ""}, {next, "def"}}},
      {"close failed", Fs::kClose, EIO, 1, {{name, "abcdef"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<Fs>();
    fs->Fail(c.call, c.error, 1);
    {
      DumpFileStorage storage(dir_, Clock(), fs);
      storage.Open("tts_receive9", "1.pcm");
      storage.Write("tts_receive9", "abc", 3);
      storage.Flush();
      storage.Write("tts_receive9", "def", 3);
      storage.Flush();
    }
    EXPECT_EQ(c.calls, fs->count(c.call));
    EXPECT_EQ(c.expected, Contents());
    for (const auto& file : Files())
      unlink((dir_ + "/" + file.first).c_str());
  }
}

}  // namespace
}  // namespace nuvela
