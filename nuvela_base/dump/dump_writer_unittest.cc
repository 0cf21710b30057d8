/*
 * Exercises the dump writer end to end: a signed switch file goes into a temporary root, a writer
 * is built over it, producers write, and the resulting files are read back. Two fake clocks supply
 * the time, so refresh and expiry limits can be hit exactly. Where the manual queue is used, file
 * work waits for RunUntilIdle; tests on the real queue instead post an empty task and wait for it
 * before reading files. Switch and storage must be prepared before the writer is made, because its
 * constructor already reads them.
 */
#include "nuvela_base/dump/dump_writer.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/key_value_storage.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/dump/dump_switch_tool.h"
#include "nuvela_base/dump/test/scripted_dump_file_system.h"

namespace nuvela {
namespace {

// The global store, in memory.
class MemoryStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string& key, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  void SetUint64(const std::string& key, uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  void SetString(const std::string&, const std::string&) override {}
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(key);
  }
  void Flush() override { ++flushes; }
  Uint32Result GetUint32(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
      return {};
    // Both integer widths share one map, so a value stored by SetUint64 loses its high 32 bits
    // when read here.
    return {true, static_cast<uint32_t>(it->second)};
  }
  Uint64Result GetUint64(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
      return {};
    return {true, it->second};
  }
  std::optional<std::string> GetString(const std::string&) override {
    return std::nullopt;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }

  std::atomic<int> flushes{0};

 private:
  // Guards values_, so the test thread and a queue thread can use the store at the same time.
  std::mutex mutex_;
  std::map<std::string, uint64_t> values_;
};

// Holds what a writer needs from outside: keys, a fresh root for each test, the queue, the store
// and the clocks. Tests build their writers as locals, so these end before the fixture members
// that the clock callbacks read.
class DumpWriterTest : public ::testing::Test {
 protected:
  // Making RSA pairs is slow, so both are made once for the suite. The writer is given the public
  // half of keys_, so a switch signed with foreign_ must fail.
  static void SetUpTestSuite() {
    ASSERT_TRUE(GenerateDumpSwitchKeyPair(2048, &keys_));
    ASSERT_TRUE(GenerateDumpSwitchKeyPair(2048, &foreign_));
  }

  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    root_ = temp_.GetPath().value();
    dump_dir_ = root_ + "/nuvela_debug";
  }

  // The clock callbacks read the atomics at each call, so a test moves time under a live writer
  // just by changing now_s_ or ticks_ms_.
  DumpWriterSettings Settings() {
    DumpWriterSettings settings;
    settings.root_directory = root_;
    settings.public_key_pem = keys_.public_pem;
    settings.queue = queue_;
    settings.storage = storage_;
    settings.now_unix_s = [this] { return now_s_.load(); };
    settings.monotonic_ms = [this] { return ticks_ms_.load(); };
    return settings;
  }

  // Writes a switch signed with |keys| and gives it the fake clock's time.
  void WriteSwitch(const std::string& fields,
                   const DumpSwitchKeyPair& keys = keys_) {
    // The fields are bare JSON members without braces: "asr_send": true becomes {"timestamp":
    // <now>, "asr_send": true}.
    const std::string json = "{\"timestamp\": " +
                             std::to_string(now_s_.load()) + ", " + fields + "}";
    std::optional<std::string> file = MakeDumpSwitchFile(json, keys.private_pem);
    ASSERT_TRUE(file);
    // The temporary stream closes at the end of this statement. The modification time must be set
    // after that, or the late flush would replace it with the real time.
    std::ofstream(root_ + "/DEBUG", std::ios::binary) << *file;
    SetSwitchAge(0);
  }

  void SetSwitchAge(int64_t age_s) {
    // The age counts back from the fake clock, not the real one, so 7200 means two hours old as
    // the writer sees it.
    const time_t when = static_cast<time_t>(now_s_.load() - age_s);
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimes((root_ + "/DEBUG").c_str(), times));
  }

  // Dump files by name with their contents.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    // A missing directory gives an empty map, so tests can't tell "no dump directory" from "no
    // dump files" here.
    DIR* dir = opendir(dump_dir_.c_str());
    if (!dir)
      return files;
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      std::ifstream in(dump_dir_ + "/" + entry->d_name, std::ios::binary);
      files[entry->d_name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    closedir(dir);
    return files;
  }

  // The file whose name starts with |key| + "-" and ends with |suffix|.
  std::vector<std::string> Matching(const std::string& key,
                                    const std::string& suffix) const {
    std::vector<std::string> contents;
    for (const auto& file : Files()) {
      const std::string& name = file.first;
      // The dash keeps "asr_send" from also matching "asr_send111-...". The size check must come
      // before the subtraction, which would wrap around for a name shorter than the suffix and
      // make compare throw.
      if (name.compare(0, key.size() + 1, key + "-") == 0 &&
          name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        contents.push_back(file.second);
    }
    // Files() is a map ordered by name, so the contents come back in name order.
    return contents;
  }

  static DumpSwitchKeyPair keys_;
  static DumpSwitchKeyPair foreign_;
  base::ScopedTempDir temp_;
  std::string root_;
  std::string dump_dir_;
  // Runs nothing until a test calls RunUntilIdle, which lets writes pile up or a refresh wait at a
  // chosen point.
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
  // Starts at the real time and then moves only when a test changes it. It ages the switch, while
  // ticks_ms_ makes refreshes due; tests step them separately.
  std::atomic<int64_t> now_s_{static_cast<int64_t>(time(nullptr))};
  std::atomic<int64_t> ticks_ms_{1000000};
};

DumpSwitchKeyPair DumpWriterTest::keys_;
DumpSwitchKeyPair DumpWriterTest::foreign_;

TEST_F(DumpWriterTest, ValidSwitchEnablesItsPointsAndLogsThemInOrder) {
  // The members are out of order on purpose, as the log is expected in name order. "audio" alone
  // stands for five points.
  WriteSwitch("\"tts_receive\": true, \"audio\": true, \"asr_send\": true");
  // The capture must exist before the writer, since the points are logged during construction.
  test::LogCapture log;
  DumpWriter writer(Settings());
  const std::vector<std::string> expected = {
      "asr_send", "audio_before_dsp_processed", "audio_dsp_processed",
      "audio_raw_capture", "audio_remote_tracks", "audio_user_playout_processed",
      "tts_receive"};
  std::vector<std::string> logged;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("Enabled dump point ");
    if (at != std::string::npos) {
      // The searched text is 19 characters long, so the point name starts right behind it.
      std::string name = line.substr(at + 19);
      logged.push_back(name.substr(0, name.find_first_of("\r\n")));
    }
  }
  EXPECT_EQ(expected, logged);
  for (const std::string& point : expected)
    EXPECT_TRUE(writer.IsEnabled(point)) << point;
  // The "audio" group does not include this point.
  EXPECT_FALSE(writer.IsEnabled("audio_ear_monitoring"));
  // The first sighting is stored, in seconds since 1601.
  KeyValueStorage::Uint64Result first =
      storage_->GetUint64(kFirstSeenDumpConfigKey);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(static_cast<uint64_t>(now_s_.load()) + 11644473600u, first.value);
}

TEST_F(DumpWriterTest, SubKeysFileNamesAndCloseMakeTheirOwnFiles) {
  WriteSwitch("\"asr_send\": true, \"audio_raw_capture\": true");
  DumpWriter writer(Settings());
  // The sub key is appended to the point name, so these writes go to files starting with
  // "asr_send111-" and "asr_send222-". The interleaved "A" must still join "aa".
  writer.WriteDump("asr_send", "s_16000-1.pcm", "aa", 2, "111");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "bbb", 3, "222");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "A", 1, "111");
  writer.WriteDump("audio_raw_capture", "48000-2.pcm", "12", 2, "");
  writer.WriteDump("audio_raw_capture", "16000-1.pcm", "345", 3, "");
  // This point is off in the switch, so its write adds no file and the count below stays at 4.
  writer.WriteDump("audio_ear_monitoring", "48000-2.pcm", "x", 1, "");
  queue_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"aaA"}, Matching("asr_send111", "s_16000-1.pcm"));
  EXPECT_EQ(std::vector<std::string>{"bbb"}, Matching("asr_send222", "s_16000-1.pcm"));
  EXPECT_EQ(std::vector<std::string>{"12"}, Matching("audio_raw_capture", "48000-2.pcm"));
  EXPECT_EQ(std::vector<std::string>{"345"}, Matching("audio_raw_capture", "16000-1.pcm"));
  EXPECT_EQ(4u, Files().size());

  // An empty sub key finishes every file of the point; the next writes
  // start new files, never reopening the finished ones.
  writer.CloseDump("asr_send", "");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "c", 1, "111");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "d", 1, "222");
  // Closes just 222. So "e" joins "c" in the file of 111 that is still open, while "f" starts a
  // third file for 222.
  writer.CloseDump("asr_send", "222");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "e", 1, "111");
  writer.WriteDump("asr_send", "s_16000-1.pcm", "f", 1, "222");
  queue_->RunUntilIdle();
  // In name order (all in one second here), as they were written.
  std::vector<std::string> first = Matching("asr_send111", "s_16000-1.pcm");
  std::vector<std::string> second = Matching("asr_send222", "s_16000-1.pcm");
  EXPECT_EQ((std::vector<std::string>{"aaA", "ce"}), first);
  EXPECT_EQ((std::vector<std::string>{"bbb", "d", "f"}), second);
}

TEST_F(DumpWriterTest, HostileSubKeysAndNamesStayInTheDumpDirectory) {
  WriteSwitch("\"asr_send\": true");
  DumpWriter writer(Settings());
  std::string any_bytes;
  // 7 and 256 share no factor, so the 4096 steps pass through every byte value 16 times, including
  // NUL and '/'.
  for (int i = 0; i < 4096; ++i)
    any_bytes.push_back(static_cast<char>(i * 7 + 1));
  // Pairs of sub key and file name. The explicit length of 3 keeps the NUL inside "a\0b", which
  // would otherwise end the string after "a".
  const std::string cases[][2] = {
      {"/../../escape", "../../../x_16000-1.pcm"},
      {"..", ".."},
      {"", "/"},
      {any_bytes, any_bytes},
      {std::string("a\0b", 3), std::string(4096, '/')},
  };
  for (const auto& c : cases)
    writer.WriteDump("asr_send", c[1], "z", 1, c[0]);
  queue_->RunUntilIdle();
  // Five cases must give five files: cleaning up the names may not make two of them collide.
  EXPECT_EQ(5u, Files().size());
  for (const auto& file : Files()) {
    EXPECT_EQ(0u, file.first.find("asr_send"));
    EXPECT_LE(file.first.size(), 255u);
    EXPECT_EQ("z", file.second);
  }
  // Only the switch and the dump directory are in the root.
  std::vector<std::string> root_entries;
  DIR* dir = opendir(root_.c_str());
  while (struct dirent* entry = readdir(dir)) {
    // Skips "." and ".." but still lists a longer hidden name such as ".tmp", so a stray one would
    // fail the comparison.
    if (entry->d_name[0] != '.' || strlen(entry->d_name) > 2)
      root_entries.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(root_entries.begin(), root_entries.end());
  EXPECT_EQ((std::vector<std::string>{"DEBUG", "nuvela_debug"}), root_entries);
}

TEST_F(DumpWriterTest, ForbiddenBeforeFirstUseWritesNothingEver) {
  storage_->SetUint32(kForbidLocalDumpingKey, 1);
  WriteSwitch("\"asr_send\": true");
  DumpWriter writer(Settings());
  storage_->SetUint32(kForbidLocalDumpingKey, 0);  // read once only
  for (int i = 0; i < 3; ++i) {
    // 31 s is more than the 30 s refresh interval, so each round gives the writer a chance to
    // notice the cleared flag, which it must not take.
    ticks_ms_ += 31000;
    writer.WriteDump("asr_send", "1.pcm", "abc", 3, "1");
    queue_->RunUntilIdle();
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(DumpWriterTest, DeletedSwitchStopsDumpsAtTheNextRefresh) {
  WriteSwitch("\"asr_send\": true");
  DumpWriter writer(Settings());
  writer.WriteDump("asr_send", "1.pcm", "a", 1, "");
  queue_->RunUntilIdle();
  ASSERT_EQ(0, unlink((root_ + "/DEBUG").c_str()));
  // Within 30 s the old switch holds.
  ticks_ms_ += 30000;
  // Exactly 30000 ms after the start is not yet past the interval, so "b" is still written.
  writer.WriteDump("asr_send", "1.pcm", "b", 1, "");
  queue_->RunUntilIdle();
  // At 30001 ms the refresh is due. It finds no switch, so neither "c" nor "d" reaches the file.
  ticks_ms_ += 1;
  writer.WriteDump("asr_send", "1.pcm", "c", 1, "");
  queue_->RunUntilIdle();
  writer.WriteDump("asr_send", "1.pcm", "d", 1, "");
  queue_->RunUntilIdle();
  EXPECT_EQ(std::vector<std::string>{"ab"}, Matching("asr_send", "1.pcm"));
  EXPECT_FALSE(writer.IsEnabled("asr_send"));
  // Losing the switch also clears the first-seen mark.
  EXPECT_FALSE(storage_->GetUint64(kFirstSeenDumpConfigKey).found);
}

TEST_F(DumpWriterTest, StaleOrForeignSwitchesEnableNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* error;
  } cases[] = {
      {"modified 2 h ago", [this] { SetSwitchAge(7200); }, "Invalid dump config"},
      {"foreign key",
       [this] { WriteSwitch("\"asr_send\": true", foreign_); },
       "DEBUG file decrypt failed."},
      {"first seen more than valid_time_s ago",
       [this] {
         // One second over an hour ago. The switch names no valid_time_s, so the default applies.
         storage_->SetUint64(kFirstSeenDumpConfigKey,
                             now_s_.load() + 11644473600 - 3601);
       },
       "Invalid dump config"},
      {"expired timestamp",
       [this] {
         // A new time each run: the log drops a line whose values repeat
         // its site's previous line.
         static int run = 0;
         const int64_t back = 25 * 3600 + 1000 * run++;
         // The clock goes back just long enough for WriteSwitch to stamp an old time, at least 25
         // hours ago, and is then restored.
         now_s_ -= back;
         WriteSwitch("\"asr_send\": true");
         now_s_ += back;
         // WriteSwitch also gave the file the old modification time. Making it fresh again leaves
         // the timestamp inside as the sole reason for rejection.
         SetSwitchAge(0);
       },
       "DEBUG file expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no first-seen mark and a good switch, which prepare() then spoils in
    // one way. A mark left by an earlier case could reject the switch for the wrong reason.
    storage_->Remove(kFirstSeenDumpConfigKey);
    WriteSwitch("\"asr_send\": true");
    c.prepare();
    test::LogCapture log;
    DumpWriter writer(Settings());
    EXPECT_EQ(1, log.Count(c.error));
    EXPECT_EQ(0, log.Count("Enabled dump point"));
    EXPECT_FALSE(writer.IsEnabled("asr_send"));
    writer.WriteDump("asr_send", "1.pcm", "a", 1, "");
    queue_->RunUntilIdle();
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(DumpWriterTest, SwitchTurnsOffValidTimeAfterFirstSeenEvenWhenFresh) {
  WriteSwitch("\"asr_send\": true, \"valid_time_s\": 600");
  DumpWriter writer(Settings());
  ASSERT_TRUE(writer.IsEnabled("asr_send"));
  // 601 s is one past the 600 s allowed, and the 30001 ms below make a refresh due. Both are
  // needed, as the writer looks at the switch again only on a refresh.
  now_s_ += 601;
  ticks_ms_ += 30001;
  WriteSwitch("\"asr_send\": true, \"valid_time_s\": 600");  // fresh file
  // Started after construction, so it counts just what the refresh logs.
  test::LogCapture log;
  writer.WriteDump("asr_send", "1.pcm", "a", 1, "");
  queue_->RunUntilIdle();
  EXPECT_EQ(1, log.Count("Invalid dump config"));
  EXPECT_FALSE(writer.IsEnabled("asr_send"));
  EXPECT_TRUE(Files().empty());
}

TEST_F(DumpWriterTest, QueuedBytesAreBoundedAndDropsCounted) {
  WriteSwitch("\"asr_send\": true");
  DumpWriterSettings settings = Settings();
  // Two chunks take 7680 bytes and fit; a third would make 11520. With nothing drained during the
  // loop, 2 of the 5 writes are queued and 3 dropped.
  settings.max_queued_bytes = 10000;
  DumpWriter writer(settings);
  const std::string chunk(3840, 'q');
  for (int i = 0; i < 5; ++i)
    writer.WriteDump("asr_send", "1.pcm", chunk.data(), chunk.size(), "");
  EXPECT_EQ(3u, writer.dropped_writes());
  queue_->RunUntilIdle();
  // Drained, the budget is free again.
  writer.WriteDump("asr_send", "1.pcm", chunk.data(), chunk.size(), "");
  queue_->RunUntilIdle();
  EXPECT_EQ(3u, writer.dropped_writes());
  // The two chunks queued first plus the one written after draining.
  EXPECT_EQ(std::vector<std::string>{chunk + chunk + chunk},
            Matching("asr_send", "1.pcm"));
}

TEST_F(DumpWriterTest, ProducersOnManyThreadsReachTheRealQueue) {
  WriteSwitch("\"asr_send\": true");
  std::shared_ptr<DispatchQueue> queue = GetLowPriorityDispatchQueue();
  ASSERT_TRUE(queue);
  DumpWriterSettings settings = Settings();
  settings.queue = queue;
  settings.monotonic_ms = {};  // the real clock
  DumpWriter writer(settings);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      const std::string bytes(100, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        writer.WriteDump("asr_send", "1.pcm", bytes.data(), bytes.size(),
                         std::to_string(t));
        // The close follows the 26th write, so each thread leaves one file of 26 writes and one of
        // 24. Four threads with their own sub keys make 8 files.
        if (i == 25)
          writer.CloseDump("asr_send", std::to_string(t));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // The producers are joined first, so this empty task is queued behind all they posted, and the
  // files are complete once it has run.
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  size_t total = 0;
  for (const auto& file : Files())
    total += file.second.size();
  EXPECT_EQ(4u * 50 * 100, total);
  EXPECT_EQ(8u, Files().size());
}

// Runs |calls| on a thread of its own and says whether they finished within
// |timeout|; the thread is joined once |release| let blocked work go on.
bool FinishesWhileHeld(const std::function<void()>& calls,
                       test::ScriptedDumpFileSystem* fs,
                       std::chrono::seconds timeout) {
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread producer([&] {
    calls();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finished_changed.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers calls that finish before the wait begins, when the notification has
    // already passed.
    in_time =
        finished_changed.wait_for(lock, timeout, [&] { return finished; });
  }
  // Release must come before join: calls blocked by the held operation would otherwise never
  // return, and a failure would hang the test. The join in turn protects the locals the thread
  // refers to.
  fs->Release();
  producer.join();
  return in_time;
}

size_t TotalBytes(const std::map<std::string, std::string>& files) {
  size_t total = 0;
  for (const auto& file : files)
    total += file.second.size();
  return total;
}

// A write stuck in the file system holds up neither producers nor closes.
TEST_F(DumpWriterTest, ProducersNeverWaitForAWriteInTheFileSystem) {
  using Fs = test::ScriptedDumpFileSystem;
  WriteSwitch("\"asr_send\": true");
  std::shared_ptr<DispatchQueue> queue = GetLowPriorityDispatchQueue();
  auto fs = std::make_shared<Fs>();
  DumpWriterSettings settings = Settings();
  settings.queue = queue;
  settings.file_system = fs;
  DumpWriter writer(settings);
  const std::string chunk(3840, 'w');
  // Set before the first write, so that write is sure to be the one that sticks.
  fs->Hold(Fs::kWrite);
  writer.WriteDump("asr_send", "1.pcm", chunk.data(), chunk.size(), "");
  // Makes sure the queue thread is really stuck in the write; otherwise the producer could finish
  // early and prove nothing.
  ASSERT_TRUE(fs->WaitUntilHeld(std::chrono::seconds(30)));
  const bool in_time = FinishesWhileHeld(
      [&] {
        // Spreads the writes over sub keys "0" to "2" and closes the whole point at 0, 50, 100 and
        // 150, all while the file system is held.
        for (int i = 0; i < 200; ++i) {
          writer.WriteDump("asr_send", "1.pcm", chunk.data(), chunk.size(),
                           std::to_string(i % 3));
          if (i % 50 == 0)
            writer.CloseDump("asr_send", "");
          EXPECT_TRUE(writer.IsEnabled("asr_send"));
        }
      },
      fs.get(), std::chrono::seconds(30));
  EXPECT_TRUE(in_time);
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  EXPECT_EQ(0u, writer.dropped_writes());
  // The stuck chunk plus the 200 behind it: the hold delays writes but loses none.
  EXPECT_EQ(201u * chunk.size(), TotalBytes(Files()));
}

// A switch gone stale turns its points off before their files are closed:
// producers see them off while the close is still in the file system.
TEST_F(DumpWriterTest, PointsAreOffBeforeTheirFilesClose) {
  using Fs = test::ScriptedDumpFileSystem;
  WriteSwitch("\"asr_send\": true");
  std::shared_ptr<DispatchQueue> queue = GetLowPriorityDispatchQueue();
  auto fs = std::make_shared<Fs>();
  DumpWriterSettings settings = Settings();
  settings.queue = queue;
  settings.file_system = fs;
  DumpWriter writer(settings);
  writer.WriteDump("asr_send", "1.pcm", "a", 1, "");
  // The file must be open before the switch goes stale, or there would be no close to hold.
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  ASSERT_EQ(std::vector<std::string>{"a"}, Matching("asr_send", "1.pcm"));
  SetSwitchAge(7200);
  fs->Hold(Fs::kClose);
  ticks_ms_ += 30001;
  writer.IsEnabled("asr_send");  // asks for the refresh
  ASSERT_TRUE(fs->WaitUntilHeld(std::chrono::seconds(30)));
  // Starts as true, so the check below passes only if the producer really saw the point off.
  std::atomic<bool> enabled{true};
  const bool in_time = FinishesWhileHeld(
      [&] {
        enabled = writer.IsEnabled("asr_send");
        writer.WriteDump("asr_send", "1.pcm", "b", 1, "");
        writer.CloseDump("asr_send", "");
      },
      fs.get(), std::chrono::seconds(30));
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(enabled);
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  EXPECT_EQ(std::vector<std::string>{"a"}, Matching("asr_send", "1.pcm"));
}

// The refresh once in real time: a deleted switch stops the dumps about
// 30 s later, while producers keep writing.
TEST_F(DumpWriterTest, DeletedSwitchStopsDumpsAfterThirtySecondsOfRealTime) {
  WriteSwitch("\"asr_send\": true");
  std::shared_ptr<DispatchQueue> queue = GetLowPriorityDispatchQueue();
  DumpWriterSettings settings = Settings();
  settings.queue = queue;
  settings.monotonic_ms = {};  // the real clock
  // Taken before the writer exists, so the measured wait can't be shorter than the writer's own
  // interval.
  const auto start = std::chrono::steady_clock::now();
  DumpWriter writer(settings);
  ASSERT_EQ(0, unlink((root_ + "/DEBUG").c_str()));
  int writes = 0;
  // The 90 s limit ends the loop if the point never turns off, so the checks below fail instead of
  // the test hanging.
  while (writer.IsEnabled("asr_send") &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
    writer.WriteDump("asr_send", "1.pcm", "x", 1, "");
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(writer.IsEnabled("asr_send"));
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(60));
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  const size_t written = TotalBytes(Files());
  EXPECT_GT(written, 0u);
  // The point can turn off between IsEnabled and WriteDump, so a counted write may not reach the
  // file.
  EXPECT_LE(written, static_cast<size_t>(writes));
  writer.WriteDump("asr_send", "1.pcm", "x", 1, "");
  test::RunAndWait(queue.get(), base::BindOnce([] {}));
  EXPECT_EQ(written, TotalBytes(Files()));
}

}  // namespace
}  // namespace nuvela
