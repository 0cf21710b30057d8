// voxcore_example: uses the installed SDK the way an application does.
// Sets the log level and a log callback, creates and releases a
// recognition, a synthesis and a denoise-player object, prints the log
// lines it received, and exits 0.
//
//   voxcore_example        (-h: this text)
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zr_audio_denoise_player.h"
#include "zr_realtime_asr.h"
#include "zr_realtime_tts.h"
#include "zr_voxcore_log.h"

namespace {

class PrintingLog : public nuvela::IZRVoxCoreLogCallback {
 public:
  void onLog(const char* line, int32_t level) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back("[" + std::to_string(level) + "] " + line);
    arrived_.notify_all();
  }
  // Lines reach the callback from the logging thread, some time after they
  // were logged: waits up to |seconds| for one containing |text|.
  bool WaitFor(const std::string& text, int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::seconds(seconds), [&] {
      for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos)
          return true;
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-h") == 0) {
    printf("usage: %s\nCreates and releases the SDK's three objects and "
           "prints the log lines.\n", argv[0]);
    return 0;
  }
  PrintingLog log;
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelInfo);
  nuvela::ZRVoxCoreLog::setLogCallback(&log);

  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  const bool made = asr && tts && player;
  ZRAudioDenoisePlayerDestroy(player);
  ZRRealtimeTTSDestroy(tts);
  ZRRealtimeASRDestroy(asr);
  const bool logged = log.WaitFor("SDK version", 10);

  // Returns once no line is being handed to |log|.
  nuvela::ZRVoxCoreLog::setLogCallback(nullptr);
  for (const std::string& line : log.lines())
    fputs(line.c_str(), stdout);
  if (!made) {
    fprintf(stderr, "could not create the objects\n");
    return 1;
  }
  if (!logged) {
    fprintf(stderr, "the SDK's version line did not reach the callback\n");
    return 1;
  }
  return 0;
}
