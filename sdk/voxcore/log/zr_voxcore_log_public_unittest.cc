// An application's view of the log interface: nothing of the SDK but its
// public headers. The application chooses a level, a directory and a
// callback before it makes its first recognition object, runs a session
// against the local service (started by the test environment), and then
// finds the session's lines in its callback and in the day's compressed log
// file, which zlib reads back.
#include "sdk/voxcore/include/zr_realtime_asr.h"
#include "sdk/voxcore/include/zr_voxcore_log.h"

#include <dirent.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

class LineCollector : public nuvela::IZRVoxCoreLogCallback {
 public:
  void onLog(const char* line, int32_t level) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(line, level);
    changed_.notify_all();
  }

  // The first line holding |text| and its level, waiting for it; level -1
  // when none came.
  std::pair<std::string, int32_t> WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::pair<std::string, int32_t> found("", -1);
    changed_.wait_for(hold, kPatience, [&] {
      for (const auto& line : lines_) {
        if (line.first.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::pair<std::string, int32_t>> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, int32_t>> lines_;
};

class SessionListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override { Set(&started_); }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    if (m->isCompleted)
      Set(&final_);
  }
  void OnStopped() override { Set(&stopped_); }
  void OnError(int32_t, const char*) override { Set(&failed_); }
  void OnVolume(int32_t) override {}

  bool WaitStarted() { return Wait(&started_); }
  bool WaitFinal() { return Wait(&final_); }
  bool WaitStopped() { return Wait(&stopped_); }

 private:
  void Set(bool* flag) {
    std::lock_guard<std::mutex> hold(mutex_);
    *flag = true;
    changed_.notify_all();
  }
  bool Wait(bool* flag) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience,
                             [&] { return *flag || failed_; }) &&
           !failed_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool final_ = false;
  bool stopped_ = false;
  bool failed_ = false;
};

// Runs one session from start to stop with |voice_id|; false when it did
// not run through.
bool RunSession(const char* voice_id) {
  SessionListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&listener);
  // A signature of a new length each time: the SDK drops a line whose
  // numbers all repeat its site's previous line (the start line logs the
  // signature's length).
  static int sessions = 0;
  const std::string signature(16 + ++sessions, 's');
  ZRRealtimeASRStartParams params = {"1400000003", signature.c_str(),
                                     voice_id, "zh", true};
  asr->Start(&params);
  bool ran = listener.WaitStarted();
  std::vector<int16_t> pcm(16 * 1200);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(9000 * sin(2 * M_PI * 300 * i / 16000.0));
  for (size_t i = 0; ran && i + 320 <= pcm.size(); i += 320)
    asr->FeedPcmData(pcm.data() + i, 320, 16000, 1);
  ran = ran && listener.WaitFinal();
  asr->Stop();
  ran = ran && listener.WaitStopped();
  ZRRealtimeASRDestroy(asr);
  return ran;
}

std::string MakeTempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/voxcore_log_public_XXXXXX";
  return mkdtemp(&pattern[0]) ? pattern : std::string();
}

// "Nuvela_C_YYYYMMDD-PID.clog" for the local date of |when|.
std::string ExpectedLogName(time_t when) {
  struct tm local = {};
  localtime_r(&when, &local);
  char name[64];
  snprintf(name, sizeof(name), "Nuvela_C_%04d%02d%02d-%d.clog",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           static_cast<int>(getpid()));
  return name;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// The text of a raw deflate stream that may still be open (each line ends
// in a sync flush, the stream has no final block yet).
std::string Inflate(const std::string& path) {
  std::string packed;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
      packed.append(buffer, n);
    fclose(f);
  }
  z_stream stream = {};
  if (inflateInit2(&stream, -15) != Z_OK)
    return "";
  std::string text;
  stream.next_in = reinterpret_cast<Bytef*>(&packed[0]);
  stream.avail_in = static_cast<uInt>(packed.size());
  int result = Z_OK;
  while (result == Z_OK && stream.avail_in > 0) {
    char out[65536];
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof(out);
    result = inflate(&stream, Z_SYNC_FLUSH);
    text.append(out, sizeof(out) - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR
             ? text
             : "inflate failed: " + std::to_string(result);
}

// Logs a warning line through a public call and waits until |collector|
// has it: every line logged before it has then had its turn (lines are
// served one at a time, in order, callback before file). |*text| is the
// line's own text.
void WaitForWitness(LineCollector* collector, std::string* text) {
  static int count = 0;
  const std::string api = "witness-line-" + std::to_string(++count);
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->CallExperimentalAPI(
      ("{\"api\":\"" + api + "\",\"params\":{}}").c_str());
  ZRRealtimeASRDestroy(asr);
  *text = "unknown api: " + api + "\n";
  ASSERT_EQ(3, collector->WaitFor(*text).second);
}

// Waits until a log file in |dir| holds |text| and names it in |*name|.
// The writer reaches the disk at most every few seconds, when a line comes:
// witness lines keep coming while this waits.
bool WaitForFileWith(LineCollector* collector, const std::string& dir,
                     const std::string& text, std::string* name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& file : FilesIn(dir)) {
      if (Inflate(dir + "/" + file).find(text) != std::string::npos) {
        *name = file;
        return true;
      }
    }
    std::string witness;
    WaitForWitness(collector, &witness);
    usleep(100 * 1000);
  }
  return false;
}

// One test: the logging set-up happens once per process, as in an
// application.
TEST(ZRVoxCoreLogPublicTest, PathCallbackAndLevelReachTheApplication) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  LineCollector collector;
  const time_t before = time(nullptr);
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelInfo);
  nuvela::ZRVoxCoreLog::setLogPath(dir.c_str());
  nuvela::ZRVoxCoreLog::setLogCallback(&collector);

  ASSERT_TRUE(RunSession("log-info"));
  std::string witness;
  ASSERT_NO_FATAL_FAILURE(WaitForWitness(&collector, &witness));
  const auto start = collector.WaitFor("voice_id:log-info");
  EXPECT_EQ(2, start.second) << start.first;
  EXPECT_NE(std::string::npos, start.first.find("[voxcore-asr]Start"))
      << start.first;

  // The day's file of this process, and nothing else, in the chosen
  // directory; it holds the lines the callback saw.
  std::string name;
  ASSERT_TRUE(WaitForFileWith(&collector, dir, start.first, &name));
  const time_t after = time(nullptr);
  EXPECT_TRUE(name == ExpectedLogName(before) ||
              name == ExpectedLogName(after))
      << name;
  EXPECT_EQ(std::vector<std::string>{name}, FilesIn(dir));

  // From the warning level on, info lines reach neither the callback nor
  // the file, the news of the level's own change included; warnings do.
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelWarning);
  ASSERT_TRUE(RunSession("log-warning"));
  ASSERT_NO_FATAL_FAILURE(WaitForWitness(&collector, &witness));
  std::string same;
  ASSERT_TRUE(WaitForFileWith(&collector, dir, witness, &same));
  for (const auto& line : collector.lines()) {
    EXPECT_EQ(std::string::npos, line.first.find("voice_id:log-warning"))
        << line.first;
    EXPECT_EQ(std::string::npos, line.first.find("SetLogLevel:kWarning"))
        << line.first;
  }
  const std::string text = Inflate(dir + "/" + name);
  EXPECT_EQ(std::string::npos, text.find("voice_id:log-warning"));
  EXPECT_EQ(std::string::npos, text.find("SetLogLevel:kWarning"));

  nuvela::ZRVoxCoreLog::setLogCallback(nullptr);
  for (const std::string& name : FilesIn(dir))
    unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
