// voxcore_example: uses the installed SDK the way an application does.
// Sets the log level and a log callback, creates and releases a
// recognition, a synthesis and a denoise-player object, plays a 2 s tone
// with the denoise player and prints how the play ended (a Linux process
// has no audio device: the play ends at once with 3, never started), prints
// the log lines it received, and exits 0.
//
//   voxcore_example        (-h: this text)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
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

// Records how a play goes.
class PlayListener : public IZRAudioDenoisePlayerListener {
 public:
  void OnStarted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++started_;
  }
  void OnProgress(int64_t, int64_t) override {}
  void OnCompleted(int32_t code, const char* message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    code_ = code;
    message_ = message ? message : "";
    completed_ = true;
    arrived_.notify_all();
  }
  // Waits up to |seconds| for the completion.
  bool WaitForCompletion(int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::seconds(seconds),
                             [&] { return completed_; });
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  bool completed_ = false;
  int started_ = 0;
  int32_t code_ = -1;
  std::string message_;
};

// Writes 2 s of a 440 Hz tone, 16 kHz mono 16-bit, as a WAV file into the
// temporary directory; its path, or "" when it cannot.
std::string WriteTone() {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") +
                     "/voxcore_example_XXXXXX.wav";
  const int fd = mkstemps(&path[0], 4);
  if (fd < 0)
    return "";
  const uint32_t rate = 16000;
  const uint32_t data = rate * 2 * 2;
  std::vector<uint8_t> bytes;
  auto text = [&](const char* s) { bytes.insert(bytes.end(), s, s + 4); };
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  text("RIFF");
  le(36 + data, 4);
  text("WAVE");
  text("fmt ");
  le(16, 4);
  le(1, 2);         // PCM
  le(1, 2);         // mono
  le(rate, 4);
  le(rate * 2, 4);  // byte rate
  le(2, 2);         // block align
  le(16, 2);
  text("data");
  le(data, 4);
  for (uint32_t n = 0; n < data / 2; ++n) {
    const double x = 8000 * std::sin(2 * 3.14159265358979 * 440 * n / rate);
    le(static_cast<uint16_t>(static_cast<int16_t>(std::lround(x))), 2);
  }
  const bool written =
      write(fd, bytes.data(), bytes.size()) ==
      static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!written) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-h") == 0) {
    printf("usage: %s\nCreates and releases the SDK's three objects, "
           "plays a 2 s tone with the denoise player, prints how the play "
           "ended and the log lines.\n", argv[0]);
    return 0;
  }
  PrintingLog log;
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelInfo);
  nuvela::ZRVoxCoreLog::setLogCallback(&log);

  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  const bool made = asr && tts && player;

  // A play that cannot be heard ends: with 3 where the process has no
  // audio device, after the tone where it has one.
  const std::string tone = WriteTone();
  PlayListener played;
  if (player && !tone.empty()) {
    player->SetListener(&played);
    ZRAudioDenoisePlayerStartParams params = {tone.c_str(), 0};
    const auto start = std::chrono::steady_clock::now();
    player->Start(&params);
    const bool ended = played.WaitForCompletion(10);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start)
            .count();
    player->SetListener(nullptr);
    std::lock_guard<std::mutex> hold(played.mutex_);
    if (ended) {
      printf("denoise player: started %d, completed %d \"%s\" after %lld ms\n",
             played.started_, played.code_, played.message_.c_str(), ms);
    } else {
      printf("denoise player: no completion in %lld ms\n", ms);
    }
  }
  if (!tone.empty())
    unlink(tone.c_str());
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
