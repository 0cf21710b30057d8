// The audio-session demo: configures the (stand-in) platform audio session
// for a use through the iOS device layer, plays a session script against it
// and prints what reaches the device layer as it happens.
//
//   nuvela_demo audio-session --use voip --script session.txt
//   nuvela_demo audio-session --use playout --example
//
// Each line starts with the milliseconds since the script started. At the
// end the application's own session settings are restored and printed.
// Exit status 2 on bad arguments, 1 on an unusable script file or a failed
// restore.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/ios/audio_device_event_monitor.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/ios/audio_system_api_ios.h"
#include "base/bind.h"
#include "nuvela_base/core/thread_manager.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/avfoundation/nuvela_audio_session_script.h"

int RunAudioSessionDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace audio_session_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo audio-session [--use playout|capture|voip]\n"
    "                                 (--script FILE | --example)\n"
    "Configures the audio session for a use (default playout) through the\n"
    "device layer, plays a session script against the platform stand-in and\n"
    "prints, as they reach the device layer, prefixed by the milliseconds\n"
    "since the script started:\n"
    "  session CATEGORY MODE OPTIONS  the category, mode and options set\n"
    "  route change reason=R input A -> B output C -> D\n"
    "                                 (inputs none, built-in, wired,\n"
    "                                 bluetooth, usb or other)\n"
    "  output route FROM -> TO        an output route switch\n"
    "  interruption begin reason=R | interruption end resume=0|1\n"
    "  media services lost | media services reset\n"
    "  call on|off                    a telephone call starts or ends\n"
    "  volume N                       the output volume report (0..100)\n"
    "  other audio 0|1, volume type media|voip\n"
    "At the end it restores the application's settings and prints them\n"
    "(\"restored: ...\"), or \"restore failed\" and exits with 1.\n"
    "  --script FILE  lines \"<ms> <event> [args]\", e.g.\n"
    "                   0 route MicrophoneWired Headphones 1\n"
    "                   10 interruption-begin 1 / 20 interruption-end 1\n"
    "                   30 media-lost / 40 media-reset\n"
    "                   50 call incoming|connected|dialing|disconnected\n"
    "                   60 volume 0.37 / 70 other-audio 1\n"
    "                   80 fail setMode:error: 561017449 error|noerror\n"
    "                 times must not go down; # starts a comment\n"
    "  --example      the built-in script below instead of a file\n"
    "Volume and other audio are polled every 2 s, so their reports may\n"
    "arrive after the script's last step.\n";

// A headset comes and goes around a call that interrupts the session.
constexpr char kExample[] =
    "# the built-in example\n"
    "0 route MicrophoneWired Headphones 1\n"
    "100 volume 0.37\n"
    "200 interruption-begin 0\n"
    "250 call incoming\n"
    "300 call disconnected\n"
    "350 interruption-end 1\n"
    "400 media-lost\n"
    "450 media-reset\n"
    "500 route MicrophoneBuiltIn Speaker 2\n";

struct Arguments {
  std::string use = "playout";
  std::string script_path;
  bool example = false;
};

std::string Parse(int argc, char** argv, Arguments* args) {
  bool has_script = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // "--" ends the options, as for every verb; this one takes no operand.
    if (flag == "--") {
      if (i + 1 < argc)
        return std::string("no operand is taken, not ") + argv[i + 1];
      continue;
    }
    if (flag == "--example") {
      args->example = true;
      continue;
    }
    if (flag != "--use" && flag != "--script")
      return "unknown argument " + flag;
    if (i + 1 >= argc)
      return flag + " needs a value";
    const std::string value = argv[++i];
    if (flag == "--use") {
      if (value != "playout" && value != "capture" && value != "voip")
        return "--use is playout, capture or voip, not " + value;
      args->use = value;
    } else {
      args->script_path = value;
      has_script = true;
    }
  }
  if (has_script == args->example)
    return "give one of --script FILE and --example";
  return "";
}

// Prints on the audio device runner, where both faces are called.
class Printer : public nuvela::AudioDeviceEventListener,
                public nuvela::AudioSystemApiListener {
 public:
  Printer() : start_(std::chrono::steady_clock::now()) {}

  void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    printf("%6lld ms  ", static_cast<long long>(ms));
    va_list list;
    va_start(list, format);
    vprintf(format, list);
    va_end(list);
    putchar('\n');
    fflush(stdout);
  }

  // A line when the session's category, mode or options differ from the
  // last ones printed.
  void PrintSessionIfChanged() {
    AVAudioSession* session = AVAudioSession::sharedInstance();
    const std::string text = session->category() + " " + session->mode() +
                             " 0x" + Hex(session->categoryOptions());
    if (text == last_session_)
      return;
    last_session_ = text;
    Print("session %s", text.c_str());
  }

  void RestartClock() { start_ = std::chrono::steady_clock::now(); }

  // Blocks until a volume report of |volume| and an other-audio report of
  // |other_audio| arrived (when they differ from the initial ones), or the
  // timeout passed.
  bool WaitForPolled(std::optional<int32_t> volume,
                     std::optional<bool> other_audio,
                     std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return polled_.wait_for(lock, timeout, [&] {
      return (!volume || volume_ == *volume) &&
             (!other_audio || other_audio_ == *other_audio);
    });
  }

  // AudioDeviceEventListener: what the monitor tells the device layer.
  void OnInterruptionBegin(uint32_t reason) override {
    Print("interruption begin reason=%u", reason);
  }
  void OnInterruptionEnd(bool should_resume) override {
    Print("interruption end resume=%d", should_resume ? 1 : 0);
  }
  void OnRouteChange(uint32_t reason,
                     int32_t previous_input,
                     int32_t current_input,
                     int32_t previous_output,
                     int32_t current_output) override {
    Print("route change reason=%u input %s -> %s output %s -> %s", reason,
          InputName(previous_input), InputName(current_input),
          nuvela::AudioRouteToString(previous_output).c_str(),
          nuvela::AudioRouteToString(current_output).c_str());
    // The layer's own listener ran first and may have reconfigured.
    PrintSessionIfChanged();
  }
  void OnMediaServicesWereLost() override { Print("media services lost"); }
  void OnMediaServicesWereReset() override {
    Print("media services reset");
    PrintSessionIfChanged();
  }
  void OnTelephoneCallStatusChanged(bool on_call) override {
    Print("call %s", on_call ? "on" : "off");
  }

  // AudioSystemApiListener: what the system API object reports upwards. The
  // monitor's volume type reaches it through the system API object.
  using nuvela::AudioDeviceEventListener::OnSystemVolumeTypeChanged;
  void OnDeviceVolumeChanged(const std::optional<nuvela::AudioDeviceInfo>&,
                             int32_t volume) override {
    Print("volume %d", volume);
    std::lock_guard<std::mutex> lock(mutex_);
    volume_ = volume;
    polled_.notify_all();
  }
  void OnAudioRouteChanged(int32_t from, int32_t to) override {
    Print("output route %s -> %s", nuvela::AudioRouteToString(from).c_str(),
          nuvela::AudioRouteToString(to).c_str());
  }
  void OnSystemVolumeTypeChanged(int32_t volume_type) override {
    Print("volume type %s",
          volume_type == nuvela::kVolumeTypeVoip ? "voip" : "media");
  }
  void OnAudioSystemEvent(const nuvela::AudioEventReason& reason) override {
    const bool playing = reason.description().find("start") != std::string::npos;
    Print("other audio %d", playing ? 1 : 0);
    std::lock_guard<std::mutex> lock(mutex_);
    other_audio_ = playing;
    polled_.notify_all();
  }

 private:
  // Input routes share the output values, but 0 is the built-in microphone.
  static const char* InputName(int32_t route) {
    switch (route) {
      case nuvela::kAudioRouteUnknown:
        return "none";
      case nuvela::kAudioRouteSpeakerPhone:
        return "built-in";
      case nuvela::kAudioRouteWiredHeadset:
        return "wired";
      case nuvela::kAudioRouteBluetoothHeadset:
        return "bluetooth";
      case nuvela::kAudioRouteSoundCard:
        return "usb";
      default:
        return "other";
    }
  }

  static std::string Hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
  }

  std::chrono::steady_clock::time_point start_;
  std::string last_session_;
  std::mutex mutex_;
  std::condition_variable polled_;
  int32_t volume_ = -1;
  bool other_audio_ = false;
};

// Empty, or why the file could not be read. Only regular files: a FIFO or a
// directory would block or read as nothing.
std::string ReadScriptFile(const std::string& path, std::string* text) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return strerror(errno);
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    const std::string problem = strerror(errno);
    close(fd);
    return problem;
  }
  struct stat info;
  std::string problem;
  if (fstat(fd, &info) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "not a regular file";
  } else {
    text->clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
      text->append(buffer, n);
    if (ferror(file))
      problem = "read error";
  }
  fclose(file);
  return problem;
}

// Runs |task| on the audio device runner and waits for it.
template <class Task>
void RunOnDeviceRunner(Task task) {
  std::promise<void> done;
  nuvela::GetDispatchQueue(100, -1, {})
      ->PostTask(FROM_HERE, base::BindOnce(
                                [](Task* task, std::promise<void>* done) {
                                  (*task)();
                                  done->set_value();
                                },
                                &task, &done));
  done.get_future().wait();
}

int Run(const Arguments& args) {
  std::string text = kExample;
  if (!args.example) {
    const std::string problem = ReadScriptFile(args.script_path, &text);
    if (!problem.empty()) {
      fprintf(stderr, "nuvela_demo audio-session: %s: %s\n",
              args.script_path.c_str(), problem.c_str());
      return 1;
    }
  }
  std::string error;
  std::unique_ptr<NuvelaAudioSessionScript> script =
      NuvelaAudioSessionScript::Parse(text, &error);
  if (!script) {
    fprintf(stderr, "nuvela_demo audio-session: %s: %s\n",
            args.example ? "example" : args.script_path.c_str(), error.c_str());
    return 1;
  }
  // What the script leaves the polled values at, to wait for their reports.
  std::optional<int32_t> volume;
  std::optional<bool> other_audio;
  for (const NuvelaAudioSessionScript::Step& step : script->steps()) {
    if (step.event == "volume")
      volume = static_cast<int32_t>(strtof(step.args[0].c_str(), nullptr) * 100);
    else if (step.event == "other-audio")
      other_audio = step.args[0] == "1";
  }

  const bool record = args.use != "playout";
  const bool voip = args.use == "voip";
  auto printer = std::make_shared<Printer>();
  auto monitor = nuvela::AudioDeviceEventMonitor::GetInstance();
  nuvela::AudioSessionManager* manager =
      nuvela::AudioSessionManager::GetInstance();
  std::shared_ptr<nuvela::AudioSystemApiIOS> api;
  RunOnDeviceRunner([&] {
    AVAudioSession* session = AVAudioSession::sharedInstance();
    printf("application settings: %s %s 0x%llx\n", session->category().c_str(),
           session->mode().c_str(),
           static_cast<unsigned long long>(session->categoryOptions()));
    api = nuvela::AudioSystemApiIOS::CreateWith(printer, monitor, nullptr);
    api->Init();
    // After the layer's own listener, so that the session printed is the
    // one it left.
    monitor->AddListener(printer);
    monitor->StartPolling();
    const nuvela::AudioApiResult result =
        manager->BeginConfiguration(record, voip);
    printer->Print("configured for %s: %s", args.use.c_str(),
                   result.code == 0 ? "ok" : result.message.c_str());
    printer->PrintSessionIfChanged();
    printer->RestartClock();
  });
  script->Start();
  script->Wait();
  if (!printer->WaitForPolled(volume, other_audio, std::chrono::seconds(6)))
    fprintf(stderr, "nuvela_demo audio-session: no report of the last volume "
                    "or other-audio state\n");
  int status = 0;
  nuvela::AudioApiResult restore;
  RunOnDeviceRunner([&] {
    monitor->StopPolling();
    restore = manager->EndConfiguration();
  });
  // Again, after the reports the restore itself posted.
  RunOnDeviceRunner([&] {
    const nuvela::AudioApiResult& result = restore;
    if (result.code != 0) {
      printer->Print("restore failed (%d): %s", result.code,
                     result.message.c_str());
      status = 1;
    }
    AVAudioSession* session = AVAudioSession::sharedInstance();
    printer->Print("%s: %s %s 0x%llx", status ? "left at" : "restored",
                   session->category().c_str(),
                   session->mode().c_str(),
                   static_cast<unsigned long long>(session->categoryOptions()));
  });
  return status;
}

}  // namespace audio_session_demo

int RunAudioSessionDemo(int argc, char** argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      fputs(audio_session_demo::kUsage, stdout);
      return 0;
    }
  }
  audio_session_demo::Arguments args;
  const std::string error = audio_session_demo::Parse(argc, argv, &args);
  if (!error.empty()) {
    fprintf(stderr, "nuvela_demo audio-session: %s\n", error.c_str());
    fputs(audio_session_demo::kUsage, stderr);
    return 2;
  }
  return audio_session_demo::Run(args);
}
