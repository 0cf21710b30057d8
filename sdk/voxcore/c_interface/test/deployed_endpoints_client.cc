// deployed_endpoints_client: an application of its own, built against an
// installed SDK (scripts/check-deployment-endpoints.sh), that names no
// endpoint and reaches whatever services the SDK's build named. With an
// application id it recognises 1.5 s of a tone under that id, trusting
// ASR_CA.pem (the recognition service's and the model files' test
// authorities); without one it synthesizes a sentence, trusting TTS_CA.pem
// (the synthesis service's authority) through the synthesis object. It
// prints one line, then "done":
//
//   asr <app id>: final <text> | error <code> <message> | no final
//   tts: completed <code> <message> frames <bytes>
//   done
//
//   deployed_endpoints_client ASR_CA.pem TTS_CA.pem [APP_ID]
//
// After "done" it waits for its standard input to close (the key-metrics
// report and the model-file requests leave in the background meanwhile).
// Exit status 0 once the session ran to its end (whatever it reported), 1
// when it did not end within 30 s, 2 on bad arguments.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zr_realtime_asr.h"
#include "zr_realtime_tts.h"

namespace {

constexpr auto kWait = std::chrono::seconds(30);

class AsrListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override {}
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (m->isCompleted)
      final_ = m->sourceText;
  }
  void OnStopped() override { End(""); }
  void OnError(int32_t code, const char* message) override {
    End("error " + std::to_string(code) + " " + message);
  }
  void OnVolume(int32_t) override {}

  // The line to print, or empty when the session did not end in time.
  std::string Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!ended_.wait_for(hold, kWait, [this] { return done_; }))
      return std::string();
    if (!error_.empty())
      return error_;
    return final_.empty() ? "no final" : "final " + final_;
  }

 private:
  void End(const std::string& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (done_)
      return;
    done_ = true;
    error_ = error;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::string error_;
  std::string final_;
};

class TtsListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override {}
  void OnPlaybackProgress(const char*, const char*) override {}
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo* f) override {
    std::lock_guard<std::mutex> hold(mutex_);
    bytes_ += f->pcmSize;
  }
  void OnCompleted(int32_t code, const char* message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    line_ = "completed " + std::to_string(code) + " " + message + " frames " +
            std::to_string(bytes_);
    ended_.notify_all();
  }

  std::string Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    ended_.wait_for(hold, kWait, [this] { return !line_.empty(); });
    return line_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  uint64_t bytes_ = 0;
  std::string line_;
};

// Streams 1.5 s of a 440 Hz tone at 16 kHz in real time and stops.
std::string Recognise(const char* app_id) {
  AsrListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&listener);
  ZRRealtimeASRStartParams params = {app_id, "deployed-sig", "deployed",
                                     "en", true};
  asr->Start(&params);
  std::vector<int16_t> chunk(320);  // 20 ms
  auto next = std::chrono::steady_clock::now();
  for (int n = 0, i = 0; i < 75; ++i) {
    for (int16_t& s : chunk)
      s = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * n++ / 16000.0));
    asr->FeedPcmData(chunk.data(), static_cast<uint32_t>(chunk.size()), 16000,
                     1);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  asr->Stop();
  const std::string line = listener.Wait();
  ZRRealtimeASRDestroy(asr);
  return line;
}

// Sets the process-wide trusted-CA file through |object|'s
// CallExperimentalAPI, as an application does.
template <typename Object>
void TrustCa(Object* object, const char* ca_file) {
  const std::string json =
      std::string("{\"api\":\"setPrivateConfig\",\"params\":{\"configs\":[{"
                  "\"key\":\"Nuvela.Network.websocket.ca.file\",\"value\":\"") +
      ca_file + "\"}]}}";
  object->CallExperimentalAPI(json.c_str());
}

std::string Synthesize(const char* ca_file) {
  TtsListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  tts->SetListener(&listener);
  TrustCa(tts, ca_file);
  ZRRealtimeTTSStartParams params = {0,  "1400000001", "deployed",
                                     "deployed-sig", "nuvela-demo", 1};
  tts->Start(&params);
  tts->AppendText("t1", "Hello.", true);
  const std::string line = listener.Wait();
  ZRRealtimeTTSDestroy(tts);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fputs("usage: deployed_endpoints_client ASR_CA.pem TTS_CA.pem [APP_ID]\n",
          stderr);
    return 2;
  }
  std::string line;
  if (argc == 4) {
    IZRRealtimeASR* config = ZRRealtimeASRCreate();
    TrustCa(config, argv[1]);
    ZRRealtimeASRDestroy(config);
    line = Recognise(argv[3]);
    printf("asr %s: %s\n", argv[3], line.empty() ? "did not end" : line.c_str());
  } else {
    line = Synthesize(argv[2]);
    printf("tts: %s\n", line.empty() ? "did not end" : line.c_str());
  }
  // The key-metrics report leaves in the background: the process lives on
  // until its standard input closes, which the script does once it came.
  puts("done");
  fflush(stdout);
  while (getchar() != EOF) {
  }
  return line.empty() ? 1 : 0;
}
