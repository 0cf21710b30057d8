/*
 * Runs a log file writer against a scratch directory, with a tick clock and a wall clock that
 * stand still until a test moves them, then compares the inflated text, the names and the sizes of
 * the files left behind. The wall clock supplies the date in file names, while the tick clock
 * drives the intervals for flushing, directory rechecks and rolls. Lines can wait inside the
 * writer, so a test flushes, closes or destroys it, or moves the tick clock, before it expects
 * them on disk.
 */
#include "nuvela_base/logger/log_file_writer.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/process/process_handle.h"
#include "base/strings/stringprintf.h"
#include "base/task/sequence_manager/test/manual_tick_clock.h"
#include "gtest/gtest.h"
#include "nuvela_base/logger/test/log_file_reader.h"

namespace nuvela {
namespace {

using base::sequence_manager::ManualTickClock;

class ManualWallClock : public LogWallClock {
 public:
  base::Time Now() const override { return now_; }
  base::Time now_ = base::Time::Now();
};

base::Time LocalTime(int y, int mo, int d, int h, int mi, int s) {
  base::Time::Exploded e = {y, mo, 0, d, h, mi, s, 0};
  base::Time t;
  // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which does not compile in
  // a function that returns one.
  EXPECT_TRUE(base::Time::FromExploded(true, e, &t));
  return t;
}

std::vector<std::string> Names(const base::FilePath& dir) {
  std::vector<std::string> names;
  base::FileEnumerator e(dir, true, base::FileEnumerator::kFiles);
  for (base::FilePath p = e.Next(); !p.empty(); p = e.Next())
    names.push_back(p.value().substr(dir.value().size() + 1));
  std::sort(names.begin(), names.end());
  return names;
}

// lstat examines the link itself, where stat would follow it and describe the target. A missing
// path gives false.
bool IsLink(const base::FilePath& path) {
  struct stat info;
  return lstat(path.value().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void MakeFile(const base::FilePath& path, int64_t size, int64_t age_seconds) {
  base::CreateDirectoryWithParents(path.DirName());
  FILE* f = fopen(path.value().c_str(), "w");
  ASSERT_TRUE(f);
  fputs("x", f);
  fclose(f);
  // Sets the size without writing the bytes, so tests can ask for hundreds of MiB cheaply. A size
  // of 0 drops the x again.
  ASSERT_EQ(0, truncate(path.value().c_str(), size));
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= age_seconds;
  times[1] = times[0];
  // The times are set last, since writing and resizing both move the modification time to the
  // present. A failed ASSERT here ends only this helper, not the calling test.
  ASSERT_EQ(0, utimes(path.value().c_str(), times));
}

class LogFileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().Append("logs");
    wall_.now_ = LocalTime(2026, 12, 10, 12, 0, 0);
  }

  // The options carry plain pointers to the fixture's clocks, so a writer must not outlive the
  // fixture; the tests hold it in a local.
  std::unique_ptr<LogFileWriter> MakeWriter(int32_t pid = 4051) {
    LogFileWriter::Options options;
    options.tick_clock = &ticks_;
    options.wall_clock = &wall_;
    options.pid = pid;
    auto writer = std::make_unique<LogFileWriter>(options);
    writer->SetDirectory(dir_);
    return writer;
  }

  std::string Inflate(const std::string& name) {
    std::string text;
    EXPECT_TRUE(test::InflateLogFile(dir_.Append(name), &text)) << name;
    return text;
  }

  base::ScopedTempDir temp_;
  base::FilePath dir_;
  ManualTickClock ticks_;
  ManualWallClock wall_;
};

TEST_F(LogFileWriterTest, LinesInflateBackWithSyncFlushPerLine) {
  auto writer = MakeWriter();
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string line = base::StringPrintf(
        "[I][line %d] %s\n", i, std::string(i % 37, 'a' + i % 26).c_str());
    writer->Write(line);
    all += line;
  }
  writer->Write("");  // an empty line adds nothing
  writer->Flush();
  EXPECT_EQ(std::vector<std::string>{"Nuvela_C_20261210-4051.clog"},
            Names(dir_));
  EXPECT_EQ(all, Inflate("Nuvela_C_20261210-4051.clog"));

  // Every line ends on a sync marker: cutting the file after any marker
  // gives whole lines.
  std::string data;
  ASSERT_TRUE(base::ReadFileToString(writer->current_path(), &data));
  // A zlib sync flush ends with an empty stored block, whose last four bytes are these. The
  // explicit length is needed because a plain C string would stop at the first zero byte.
  const std::string marker("\x00\x00\xff\xff", 4);
  ASSERT_EQ(data.size() - 4, data.rfind(marker));
  int cuts = 0;
  for (size_t at = data.find(marker); at != std::string::npos;
       at = data.find(marker, at + 1)) {
    std::string text;
    ASSERT_TRUE(test::InflateRaw(data.substr(0, at + 4), &text));
    // Each cut must give a prefix of what was written, and the newline below shows that the prefix
    // ends between two lines.
    EXPECT_EQ(all.substr(0, text.size()), text);
    EXPECT_EQ('\n', text.back());
    ++cuts;
  }
  EXPECT_GE(cuts, 200);
}

TEST_F(LogFileWriterTest, LongLinesFillingTheBufferLoseNothing) {
  auto writer = MakeWriter();
  std::string all;
  // Incompressible text larger than the output buffer, of many lengths, so
  // that some flushes end exactly at the buffer's end.
  uint32_t seed = 1;
  // Line lengths run from 4001 bytes (n = 0) to 5004 (n = 59: 4000 + 1003 and the newline).
  for (int n = 0; n < 60; ++n) {
    std::string line;
    for (int i = 0; i < 4000 + n * 17; ++i) {
      // The fixed seed and unsigned wraparound give the same text on each run. The characters have
      // codes 32 to 121, so no newline arises inside a line.
      seed = seed * 1103515245 + 12345;
      line.push_back(static_cast<char>(' ' + (seed >> 16) % 90));
    }
    line.push_back('\n');
    writer->Write(line);
    all += line;
  }
  writer->SetDirectory(dir_);  // closes: nothing may stay inside zlib
  EXPECT_EQ(all, Inflate("Nuvela_C_20261210-4051.clog"));
}

// Each of the three lines is written after a separate opening of the file, so the one file ends up
// holding three deflate streams end to end, which must read back as one text.
TEST_F(LogFileWriterTest, ReopenedFileContinuesWithAFreshStream) {
  auto writer = MakeWriter();
  writer->Write("first\n");
  writer->SetDirectory(dir_);  // closes the file
  writer->Write("second\n");
  writer.reset();
  writer = MakeWriter();  // a restart of the same process id, same day
  writer->Write("third\n");
  writer.reset();
  EXPECT_EQ(std::vector<std::string>{"Nuvela_C_20261210-4051.clog"},
            Names(dir_));
  EXPECT_EQ("first\nsecond\nthird\n", Inflate("Nuvela_C_20261210-4051.clog"));
}

TEST_F(LogFileWriterTest, ChoosesNameFromThisProcessFilesOnly) {
  // Each row gives the files present and the name to expect. The writer continues the highest
  // index rather than filling a gap, and a file of exactly kRollSize counts as full. The process
  // id is 405 because 4051 starts with it, which shows that names are matched on the whole id.
  const int64_t kBig = LogFileWriter::kRollSize;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> existing;
    std::string chosen;
  } cases[] = {
      {"empty directory", {}, "Nuvela_C_20261210-405.clog"},
      {"continues the highest index",
       {{"Nuvela_C_20261210-405.clog", 10},
        {"Nuvela_C_20261210-405_03.clog", 10}},
       "Nuvela_C_20261210-405_03.clog"},
      {"highest index full: next",
       {{"Nuvela_C_20261210-405.clog", 10},
        {"Nuvela_C_20261210-405_03.clog", kBig}},
       "Nuvela_C_20261210-405_04.clog"},
      {"first file full",
       {{"Nuvela_C_20261210-405.clog", kBig}},
       "Nuvela_C_20261210-405_01.clog"},
      {"another process whose id starts with ours",
       {{"Nuvela_C_20261210-4051.clog", kBig},
        {"Nuvela_C_20261210-4051_07.clog", 10}},
       "Nuvela_C_20261210-405.clog"},
      {"foreign suffixes are not ours",
       {{"Nuvela_C_20261210-405_x9.clog", 10},
        {"Nuvela_C_20261210-405_9x.clog", 10},
        {"Nuvela_C_20261210-405_.clog", 10}},
       "Nuvela_C_20261210-405.clog"},
      {"yesterday's files do not count",
       {{"Nuvela_C_20261209-405_05.clog", 10}},
       "Nuvela_C_20261210-405.clog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteRecursively(dir_) || !base::PathExists(dir_));
    // For the row without files the directory stays missing, and the writer has to create it.
    for (const auto& [name, size] : c.existing)
      MakeFile(dir_.Append(name), size, 0);
    auto writer = MakeWriter(405);
    writer->Write("line\n");
    EXPECT_EQ(dir_.Append(c.chosen), writer->current_path());
  }
}

TEST_F(LogFileWriterTest, RollsAtMidnightAfterTheRollCheck) {
  wall_.now_ = LocalTime(2026, 12, 10, 23, 59, 59);
  auto writer = MakeWriter();
  writer->Write("before midnight\n");
  wall_.now_ = LocalTime(2026, 12, 11, 0, 0, 30);
  // Only 31 s of tick time have passed: enough for the 30 s recheck, short of the 60 s roll check.
  // The line therefore still goes to the old day's file, though the wall clock already shows the
  // 11th.
  ticks_.Advance(base::TimeDelta::FromSeconds(31));
  writer->Write("shares the file\n");
  // Both the directory recheck (every 30 s) and the roll check (every 60 s)
  // are due now.
  ticks_.Advance(base::TimeDelta::FromSeconds(31));
  writer->Write("new day\n");
  writer.reset();
  EXPECT_EQ((std::vector<std::string>{"Nuvela_C_20261210-4051.clog",
                                      "Nuvela_C_20261211-4051.clog"}),
            Names(dir_));
  EXPECT_EQ("before midnight\nshares the file\n",
            Inflate("Nuvela_C_20261210-4051.clog"));
  EXPECT_EQ("new day\n", Inflate("Nuvela_C_20261211-4051.clog"));
}

TEST_F(LogFileWriterTest, RollsAtTheSizeLimit) {
  auto writer = MakeWriter();
  writer->Write("one\n");
  writer->Flush();
  // Resizing from outside brings the file to the limit without writing that much. The writer can
  // learn of it only from the file itself, which it does once the 60 s roll check is due.
  ASSERT_EQ(0, truncate(writer->current_path().value().c_str(),
                        LogFileWriter::kRollSize));
  ticks_.Advance(base::TimeDelta::FromSeconds(61));
  writer->Write("two\n");
  EXPECT_EQ(dir_.Append("Nuvela_C_20261210-4051_01.clog"),
            writer->current_path());
  writer.reset();
  EXPECT_EQ("two\n", Inflate("Nuvela_C_20261210-4051_01.clog"));
}

TEST_F(LogFileWriterTest, VanishedFileIsReopened) {
  auto writer = MakeWriter();
  writer->Write("one\n");
  ASSERT_TRUE(base::DeleteFile(writer->current_path(), false));
  // Makes the 30 s directory recheck due, which finds the file gone. The first line went with the
  // deleted file, so only the second is expected under the same name.
  ticks_.Advance(base::TimeDelta::FromSeconds(31));
  writer->Write("two\n");
  writer.reset();
  EXPECT_EQ("two\n", Inflate("Nuvela_C_20261210-4051.clog"));
}

TEST_F(LogFileWriterTest, FlushesAtMostEveryFiveSeconds) {
  auto writer = MakeWriter();
  // Reads the file while the writer still has it open, so it shows what was flushed and not what
  // the writer holds.
  auto on_disk = [&] {
    std::string text;
    std::string data;
    base::ReadFileToString(writer->current_path(), &data);
    test::InflateRaw(data, &text);
    return text;
  };
  writer->Write("a\n");
  EXPECT_EQ("a\n", on_disk());  // the first write flushes
  // Exactly 5000 ms after the flush is still too early. At 5001 ms the next write flushes, and
  // carries the waiting b out together with c.
  ticks_.Advance(base::TimeDelta::FromMilliseconds(5000));
  writer->Write("b\n");
  EXPECT_EQ("a\n", on_disk());  // still buffered
  ticks_.Advance(base::TimeDelta::FromMilliseconds(1));
  writer->Write("c\n");
  EXPECT_EQ("a\nb\nc\n", on_disk());
}

TEST_F(LogFileWriterTest, DeletesFilesOlderThanTenDays) {
  // MakeFile counts ages back from the system time, so the writer's wall clock has to agree with
  // it; the fixture's fixed date would shift each age.
  wall_.now_ = base::Time::Now();
  const int64_t kDay = 86400;
  MakeFile(dir_.Append("sub/Nuvela_old.qrec"), 5, 11 * kDay);
  MakeFile(dir_.Append("Nuvela_C_20200101-1.clog"), 5, 11 * kDay);
  // The modification time decides, not the date in the name: this file says 2020 but is 9 days
  // old, so it stays.
  MakeFile(dir_.Append("Nuvela_C_20200102-1.clog"), 5, 9 * kDay);
  MakeFile(dir_.Append("other.txt"), 5, 30 * kDay);
  auto writer = MakeWriter();
  writer->Write("x\n");
  std::vector<std::string> names = Names(dir_);
  // Besides the two files checked by name, the writer's own new file is left at names[1]; its name
  // depends on today's date, so it is not compared.
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("Nuvela_C_20200102-1.clog", names[0]);
  EXPECT_EQ("other.txt", names[2]);
}

TEST_F(LogFileWriterTest, PrunesOldestFilesBelowTheCap) {
  wall_.now_ = base::Time::Now();
  const int64_t kMiB = 1048576;
  // 250 MiB in ten files, oldest first (ages 10..1 hours).
  for (int i = 0; i < 10; ++i) {
    // File 0 is 10 hours old and file 9 one hour, all far younger than ten days, so only the size
    // cap can remove them.
    MakeFile(dir_.Append(base::StringPrintf("sub/Nuvela_%d.qrec", i)),
             25 * kMiB, (10 - i) * 3600);
  }
  // The file the writer continues is the oldest of all, yet never deleted.
  MakeFile(dir_.Append("Nuvela_C_20261210-4051.clog"), 1 * kMiB, 20 * 3600);
  auto writer = MakeWriter();
  writer->Write("x\n");
  EXPECT_TRUE(base::PathExists(writer->current_path()));
  int64_t total = 0;
  std::vector<std::string> names = Names(dir_);
  for (const std::string& name : names) {
    int64_t size = 0;
    base::GetFileSize(dir_.Append(name), &size);
    total += size;
  }
  EXPECT_LT(total, LogFileWriter::kTotalAfterPrune);
  // Deleting one file fewer would have stayed at or above the target.
  EXPECT_GE(total + 25 * kMiB, LogFileWriter::kTotalAfterPrune);
  EXPECT_FALSE(base::PathExists(dir_.Append("sub/Nuvela_0.qrec")));
  EXPECT_TRUE(base::PathExists(dir_.Append("sub/Nuvela_9.qrec")));
}

// Links inside the log directory (to a directory, to a file, named like a
// log file) are never followed: old and oversized files outside it stay, and
// the writer never writes through a link.
TEST_F(LogFileWriterTest, LinksAreNeverFollowed) {
  wall_.now_ = base::Time::Now();
  base::Time::Exploded today;
  wall_.now_.LocalExplode(&today);
  const std::string todays_name =
      base::StringPrintf("Nuvela_C_%04d%02d%02d-4051", today.year, today.month,
                         today.day_of_month);
  const int64_t kDay = 86400;
  const int64_t kMiB = 1048576;
  const base::FilePath outside = temp_.GetPath().Append("outside");
  // Files outside the log directory that must survive. Entries 0 to 9 are the large .clog files
  // and entry 10 is the .qrec file; the links below refer to them by index.
  std::vector<base::FilePath> kept;
  // Old enough for retention and, together, big enough for the cap.
  for (int i = 0; i < 10; ++i) {
    kept.push_back(
        outside.Append(base::StringPrintf("Nuvela_C_2020010%d-1.clog", i)));
    MakeFile(kept.back(), 25 * kMiB, 11 * kDay + i);
  }
  kept.push_back(outside.Append("deeper/Nuvela_old.qrec"));
  MakeFile(kept.back(), 5, 30 * kDay);
  const base::FilePath elsewhere = outside.Append("today.clog");
  // Starts empty, so a single byte appended through the link would show in its size.
  MakeFile(elsewhere, 0, 0);

  ASSERT_TRUE(base::CreateDirectoryWithParents(dir_));
  const std::pair<std::string, base::FilePath> links[] = {
      {"linked_dir", outside},
      {"Nuvela_C_20200101-7.clog", kept[0]},
      {"Nuvela_linked.qrec", kept[10]},
      // This process's name for today: the writer must not append there.
      {todays_name + ".clog", elsewhere},
  };
  for (const auto& link : links) {
    ASSERT_EQ(0, symlink(link.second.value().c_str(),
                         dir_.Append(link.first).value().c_str()))
        << link.first;
  }
  // A real file with the same kind of name and age as the linked ones. Its removal proves that
  // retention ran, so the others were not spared merely because nothing was deleted.
  MakeFile(dir_.Append("Nuvela_C_20200101-1.clog"), 5, 11 * kDay);

  auto writer = MakeWriter();
  writer->Write("x\n");
  const base::FilePath written = writer->current_path();
  writer.reset();

  for (const base::FilePath& path : kept)
    EXPECT_TRUE(base::PathExists(path)) << path.value();
  for (const auto& link : links)
    EXPECT_TRUE(IsLink(dir_.Append(link.first))) << link.first;
  int64_t size = -1;
  ASSERT_TRUE(base::GetFileSize(elsewhere, &size));
  EXPECT_EQ(0, size) << "written through a link";
  EXPECT_FALSE(base::PathExists(dir_.Append("Nuvela_C_20200101-1.clog")))
      << "an old file of the directory itself still goes";
  // The writer took the next name beside the link.
  EXPECT_EQ(dir_.Append(todays_name + "_01.clog"), written);
  EXPECT_EQ("x\n", Inflate(todays_name + "_01.clog"));
}

TEST_F(LogFileWriterTest, MissingDirectoryIsCreated) {
  // Four levels are missing here (logs, a, b and c), as the fixture creates only the temporary
  // directory. The path is changed before MakeWriter, which hands it to the writer.
  dir_ = dir_.Append("a/b/c");
  auto writer = MakeWriter();
  writer->Write("x\n");
  writer.reset();
  EXPECT_EQ("x\n", Inflate("Nuvela_C_20261210-4051.clog"));
}

TEST_F(LogFileWriterTest, NoDirectoryWritesNothing) {
  // SetDirectory is not called, so the line has nowhere to go: the write must do no harm, and no
  // path is reported.
  LogFileWriter writer;
  writer.Write("x\n");
  EXPECT_TRUE(writer.current_path().empty());
}

}  // namespace
}  // namespace nuvela
