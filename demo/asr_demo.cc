// The recognition demo: streams a WAV file (any rate, mono or stereo)
// through the public C interface to the recognition service, in real time,
// printing partial results as they grow and each final result with its
// times.
//
//   nuvela_demo asr --app-id 1400000000 --sig SIG [--voice-id ID]
//                   [--language zh] [--ca CA.pem] [--endpoint HOST:PORT]
//                   [--report-url URL] [--loopback-only] [--log-level N]
//                   FILE.wav
//
// Output, one line each: "started <voice id>", "partial <segment>: <text>"
// whenever a segment's text grows, "final <segment> [<start>-<end> ms]:
// <text>", "stopped". The SDK's warnings go to stderr by default, so each
// failed connection attempt shows as it happens. Exit status: 0 once
// stopped cleanly; after OnError, the error code's low byte (1 when that is
// 0); the same for the last error when the session kept reconnecting and
// no result came ("no session was recognised"); 2 on bad arguments or a
// file without audio the demo can read; 3 when --loopback-only refused a
// name.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/string_escape.h"
#include "common_audio/wav_file.h"
#include "demo/demo_environment.h"
#include "demo/demo_files.h"
#include "nuvela_base/address_resolver.h"
#include "sdk/voxcore/asr/asr_session_seams.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"
#include "sdk/voxcore/include/zr_voxcore_log.h"

int RunAsrDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace asr_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo asr --app-id ID --sig SIG [--voice-id ID]\n"
    "                       [--language LANG] [--ca CA.pem]\n"
    "                       [--endpoint HOST:PORT] [--report-url URL]\n"
    "                       [--loopback-only] [--log-level N] [--] FILE.wav\n"
    "Streams FILE.wav (16-bit or float PCM, any rate, mono or stereo) in\n"
    "real time to the recognition service and prints its results:\n"
    "  --app-id      the application id (decimal)\n"
    "  --sig         the application's user signature, sent unchanged\n"
    "  --voice-id    names this recognition (default nuvela-demo)\n"
    "  --language    language of the speech (default zh)\n"
    "  --ca          a PEM file of extra trusted CAs for the service's TLS\n"
    "  --endpoint    development only: use HOST:PORT for both service\n"
    "                endpoints instead of the deployed ones on port 443\n"
    "  --report-url  development only: send the key-metrics report of the\n"
    "                stopped session to URL instead of the report host\n"
    "                (with --endpoint alone: no report, no model download)\n"
    "  --loopback-only  development only: refuse every host name but\n"
    "                \"localhost\" (address literals need none), naming\n"
    "                each on stderr; any refusal makes the exit status 3\n"
    "  --log-level   SDK log lines on stderr from this level: 2 info,\n"
    "                3 warning (default: shows each failed connection\n"
    "                attempt), 4 error, 6 none\n"
    "Exit status: 0 once stopped; after an error, the error code's low\n"
    "byte (1 when that is 0), also when the service failed every\n"
    "connection with an error the session retries and no result came; 2\n"
    "on bad arguments or a file without audio the demo can read.\n";

constexpr int kChunkMs = 20;
// How long to wait for the session to start, and for it to stop.
constexpr auto kStartWait = std::chrono::seconds(30);
constexpr auto kStopWait = std::chrono::seconds(15);

struct Arguments {
  std::string app_id;
  std::string sig;
  std::string voice_id = "nuvela-demo";
  std::string language = "zh";
  std::string ca_file;
  std::string endpoint;
  std::string report_url;
  bool loopback_only = false;
  int log_level = 3;
  std::string wav;
};

enum class ParseResult { kRun, kHelp, kBad };

// Every name the SDK resolves passes here: "localhost" and literals go to
// the system resolver, any other name is refused and named on stderr.
// Installed once for the rest of the process: a report may be sent after
// the demo returns.
class LoopbackOnlyNames : public nuvela::AddressResolveHook {
 public:
  static LoopbackOnlyNames* Install() {
    static LoopbackOnlyNames* const names = [] {
      auto* created = new LoopbackOnlyNames();
      nuvela::AddressResolver::SetHook(created);
      return created;
    }();
    return names;
  }

  bool Resolve(const std::string& host,
               std::vector<net::IpAddress>* /*addresses*/) override {
    net::IpAddress literal;
    std::string name = host;
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (name == "localhost" || name == "localhost." ||
        literal.AssignFromIpLiteral(host))
      return false;
    std::lock_guard<std::mutex> hold(mutex_);
    ++refused_;
    fprintf(stderr, "--loopback-only: refused the name %s\n", host.c_str());
    return true;
  }

  int refused() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refused_;
  }

 private:
  LoopbackOnlyNames() = default;

  std::mutex mutex_;
  int refused_ = 0;
};

ParseResult Parse(int argc, char** argv, Arguments* args) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // "--" ends the options: a file name may start with "--" after it.
    if (!options_ended && flag == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (flag == "-h" || flag == "--help"))
      return ParseResult::kHelp;
    if (!options_ended && flag == "--loopback-only") {
      args->loopback_only = true;
      continue;
    }
    if (options_ended || flag.rfind("--", 0) != 0) {
      if (!args->wav.empty())
        return ParseResult::kBad;
      args->wav = flag;
      continue;
    }
    if (i + 1 >= argc)
      return ParseResult::kBad;
    const std::string value = argv[++i];
    if (flag == "--app-id") {
      args->app_id = value;
    } else if (flag == "--sig") {
      args->sig = value;
    } else if (flag == "--voice-id") {
      args->voice_id = value;
    } else if (flag == "--language") {
      args->language = value;
    } else if (flag == "--ca") {
      args->ca_file = value;
    } else if (flag == "--endpoint") {
      args->endpoint = value;
    } else if (flag == "--report-url") {
      args->report_url = value;
    } else if (flag == "--log-level") {
      char* end = nullptr;
      args->log_level = static_cast<int>(strtol(value.c_str(), &end, 10));
      if (value.empty() || *end)
        return ParseResult::kBad;
    } else {
      return ParseResult::kBad;
    }
  }
  return args->app_id.empty() || args->wav.empty() ? ParseResult::kBad
                                                   : ParseResult::kRun;
}

// "host:port" into its parts; false unless both are there and the port is
// 1 to 65535.
bool SplitEndpoint(const std::string& endpoint, std::string* host,
                   uint32_t* port) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size())
    return false;
  char* end = nullptr;
  const long value = strtol(endpoint.c_str() + colon + 1, &end, 10);
  if (*end || value < 1 || value > 65535)
    return false;
  *host = endpoint.substr(0, colon);
  *port = static_cast<uint32_t>(value);
  return true;
}

// Keeps the last error the session handled without telling the listener (a
// retried one, after which it reconnects), from the SDK's warning line
// "...HandleError code=C msg=M is_running_=...". The line passes only at
// log levels up to warning.
class RetriedErrors : public nuvela::IZRVoxCoreLogCallback {
 public:
  void onLog(const char* line, int32_t /*level*/) override {
    static const char kCode[] = "HandleError code=";
    static const char kMessage[] = " msg=";
    static const char kEnd[] = " is_running_=";
    const std::string text = line;
    const size_t code_at = text.find(kCode);
    if (code_at == std::string::npos)
      return;
    const size_t message_at = text.find(kMessage, code_at);
    if (message_at == std::string::npos)
      return;
    const size_t code_from = code_at + sizeof(kCode) - 1;
    const size_t message_from = message_at + sizeof(kMessage) - 1;
    const size_t end = text.find(kEnd, message_from);
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    last_code_ = static_cast<int32_t>(
        strtol(text.substr(code_from, message_at - code_from).c_str(),
               nullptr, 10));
    last_message_ = text.substr(
        message_from, end == std::string::npos ? end : end - message_from);
  }

  int count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }
  int32_t last_code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_code_;
  }
  std::string last_message() {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_message_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  int32_t last_code_ = 0;
  std::string last_message_;
};

// Prints what the session reports; calls arrive on the main dispatch queue.
class PrintingListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char* voice_id) override {
    printf("started %s\n", voice_id);
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    ++starts_;
    changed_.notify_all();
  }

  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++messages_;
    }
    std::string& shown = partials_[m->segmentId];
    if (m->isCompleted) {
      printf("final %s [%d-%d ms]: %s\n", m->segmentId, m->startTime,
             m->endTime, m->sourceText);
      shown.clear();
    } else if (shown != m->sourceText) {
      printf("partial %s: %s\n", m->segmentId, m->sourceText);
      shown = m->sourceText;
    }
    fflush(stdout);
  }

  void OnStopped() override {
    printf("stopped\n");
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  void OnError(int32_t code, const char* message) override {
    fprintf(stderr, "error %d: %s\n", code, message);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!failed_) {
      failed_ = true;
      error_code_ = code;
    }
    changed_.notify_all();
  }

  void OnVolume(int32_t) override {}

  // False when the wait ran out; true once started or failed.
  bool WaitStarted() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kStartWait,
                             [this] { return started_ || failed_; });
  }
  bool WaitStopped() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kStopWait,
                             [this] { return stopped_ || failed_; });
  }
  bool failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
  }
  int32_t error_code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_code_;
  }
  int starts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return starts_;
  }
  int messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
  int messages_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  int32_t error_code_ = 0;
  // The text last printed per segment (main queue only).
  std::map<std::string, std::string> partials_;
};

int ExitStatusOf(int32_t code) {
  const int low = code & 0xFF;
  return low ? low : 1;
}

int Run(const Arguments& args) {
  LoopbackOnlyNames* const names =
      args.loopback_only ? LoopbackOnlyNames::Install() : nullptr;
  const int refused_before = names ? names->refused() : 0;
  nuvela::ZRVoxCoreLog::setLogLevel(
      static_cast<nuvela::ZRVoxCoreLogLevel>(args.log_level));
  std::string wav_path;
  std::string error;
  if (!demo::ResolveInputPath(args.wav, &wav_path, &error) ||
      !demo::CheckWavInput(wav_path, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  nuvela::WavReader wav(wav_path);
  if (wav.num_channels() < 1 || wav.num_channels() > 2) {
    fprintf(stderr, "%s: %zu channels; the demo streams 1 or 2\n",
            args.wav.c_str(), wav.num_channels());
    return 2;
  }
  // The first chunk before any session: a header may promise samples that
  // the file does not hold.
  const size_t channels = wav.num_channels();
  const size_t frames = std::max<size_t>(
      1, static_cast<size_t>(wav.sample_rate()) * kChunkMs / 1000);
  std::vector<int16_t> chunk(frames * channels);
  const size_t first_read = wav.ReadSamples(chunk.size(), chunk.data());
  if (first_read == 0) {
    fprintf(stderr, "%s: not even %d ms of audio could be read\n",
            args.wav.c_str(), kChunkMs);
    return 2;
  }
  // A run against a development endpoint stays there: its report goes to
  // --report-url or nowhere, and no model file is downloaded.
  if ((!args.report_url.empty() || !args.endpoint.empty()) &&
      !demo::UseLocalEnvironment(args.report_url)) {
    fprintf(stderr, "--report-url: cannot use %s\n", args.report_url.c_str());
    return 2;
  }
  if (!args.endpoint.empty()) {
    nuvela::voxcore::AsrSessionSeams seams =
        nuvela::voxcore::GetAsrSessionSeams();
    if (!SplitEndpoint(args.endpoint, &seams.primary_host, &seams.port)) {
      fprintf(stderr, "--endpoint wants HOST:PORT, not %s\n",
              args.endpoint.c_str());
      return 2;
    }
    seams.international_host = seams.primary_host;
    // The seam the tests use: the only way to move the endpoints.
    nuvela::voxcore::SetAsrSessionSeamsForTesting(seams);
  }

  // Lives as long as the process: the SDK may log after the demo returns.
  static RetriedErrors* const retried = new RetriedErrors();
  nuvela::ZRVoxCoreLog::setLogCallback(retried);
  const int retried_before = retried->count();
  PrintingListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  asr->AddListener(&listener);
  if (!args.ca_file.empty()) {
    // Through the public interface, as an application would.
    std::string path;
    base::EscapeJsonString(args.ca_file.data(), args.ca_file.size(), true,
                           &path);
    const std::string json =
        "{\"api\":\"setPrivateConfig\",\"params\":{\"configs\":[{\"key\":"
        "\"Nuvela.Network.websocket.ca.file\",\"value\":" +
        path + "}]}}";
    asr->CallExperimentalAPI(json.c_str());
  }
  ZRRealtimeASRStartParams params = {args.app_id.c_str(), args.sig.c_str(),
                                     args.voice_id.c_str(),
                                     args.language.c_str(), true};
  asr->Start(&params);
  int status = 0;
  const bool started = listener.WaitStarted();
  if (!started) {
    fprintf(stderr, "the session did not start\n");
    status = 1;
  }

  auto next = std::chrono::steady_clock::now();
  size_t read = first_read;
  while (status == 0 && !listener.failed() && read > 0) {
    asr->FeedPcmData(chunk.data(), read - read % channels,
                     static_cast<uint32_t>(wav.sample_rate()),
                     static_cast<uint32_t>(channels));
    next += std::chrono::milliseconds(kChunkMs);
    std::this_thread::sleep_until(next);
    read = wav.ReadSamples(chunk.size(), chunk.data());
  }

  if (status == 0) {
    asr->Stop();
    if (!listener.WaitStopped()) {
      fprintf(stderr, "the session did not stop\n");
      status = 1;
    }
  }
  ZRRealtimeASRDestroy(asr);
  demo::LetReportsLeave();
  if (listener.failed())
    status = ExitStatusOf(listener.error_code());
  // A session that reconnected after every retried error and never heard
  // a result may stop as cleanly as one that recognised speech, or end with
  // an error about the stop alone: the retried errors say what went wrong.
  // One that never started because every attempt failed says why, the
  // same way.
  const bool retried_errors =
      retried->count() != retried_before || listener.starts() > 1;
  if (listener.messages() == 0 && retried_errors) {
    if (retried->count() != retried_before) {
      fprintf(stderr, "no session was recognised; last error %d: %s\n",
              retried->last_code(), retried->last_message().c_str());
      if (status == 0 || (!started && !listener.failed()))
        status = ExitStatusOf(retried->last_code());
    } else {
      fprintf(stderr, "no session was recognised; the session reconnected "
                      "%d times\n", listener.starts() - 1);
      if (status == 0)
        status = 1;
    }
  }
  if (names && names->refused() != refused_before && status == 0) {
    fprintf(stderr, "--loopback-only: %d name(s) refused\n",
            names->refused() - refused_before);
    status = 3;
  }
  return status;
}

}  // namespace asr_demo

int RunAsrDemo(int argc, char** argv) {
  asr_demo::Arguments args;
  switch (asr_demo::Parse(argc, argv, &args)) {
    case asr_demo::ParseResult::kHelp:
      fputs(asr_demo::kUsage, stdout);
      return 0;
    case asr_demo::ParseResult::kBad:
      fputs(asr_demo::kUsage, stderr);
      return 2;
    case asr_demo::ParseResult::kRun:
      break;
  }
  return asr_demo::Run(args);
}
