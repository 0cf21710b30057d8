// The system-audio loopback over the broadcast-extension tunnel, both ends:
//
//   nuvela_demo loopback --app-group G --out OUT.wav [--seconds N]
//     starts the ReplayKit application object and a recorder for capture
//     source LoopbackRecorder, writes what the extension sends to OUT.wav
//     and prints connects, the extension's log lines (through the log),
//     format changes and the -32 at the end of the broadcast, which ends
//     the run (or N seconds do, default 60). Exits 0 only when audio came
//     and the broadcast ended; 1 when OUT.wav cannot be written (at once,
//     or when a write fails, as on a full disk), when no audio came
//     (OUT.wav is removed), or when the extension was lost (-33: its
//     connection closed without the end of the broadcast).
//   nuvela_demo broadcast-ext --app-group G [--] IN.wav
//     plays the extension: answers the application's check, connects when
//     it listens, sends IN.wav in 10 ms packets in real time, a log line,
//     then announces the end of the broadcast.
//
// Both processes form their notification names with the application
// identifier "com.nuvela.demo" and must share the temporary directory (and,
// for the socket file, the user data directory holding the group's
// container). An empty G, or a group the application does not declare,
// puts the tunnel on TCP 127.0.0.1:19200 and up.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/ios/audio_loopback_recorder.h"
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"
#include "common_audio/wav_file.h"
#include "nuvela_base/apple/ios_replaykit/app/replay_kit_app.h"
#include "nuvela_base/apple/ios_replaykit/test/fake_broadcast_extension.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/foundation/ns_bundle.h"

namespace {

constexpr char kDemoAppId[] = "com.nuvela.demo";
constexpr int kConnectWaitMs = 20000;

constexpr char kLoopbackUsage[] =
    "usage: nuvela_demo loopback --app-group G --out OUT.wav [--seconds N]\n"
    "Receives system audio from a broadcast extension (see broadcast-ext)\n"
    "over the tunnel and writes it to OUT.wav until the broadcast ends or N\n"
    "seconds (default 60) pass. An empty G uses TCP on 127.0.0.1:19200.\n"
    "Exit status 0 when audio came and the broadcast ended; 1 when OUT.wav\n"
    "cannot be written, no audio came, or the extension was lost.\n";
constexpr char kExtensionUsage[] =
    "usage: nuvela_demo broadcast-ext --app-group G [--] IN.wav\n"
    "Plays a broadcast extension that sends IN.wav (16-bit PCM) to the\n"
    "application in 10 ms packets, in real time, then ends the broadcast.\n";

// Writes the captured audio and reports what happens. The file takes the
// first format that arrives; audio of another (a later broadcast that
// changed it) is left out, since one WAV file holds one format.
class DemoSink : public nuvela::AudioCaptureDataSink,
                 public nuvela::AudioDeviceStateListener {
 public:
  explicit DemoSink(std::string path) : path_(std::move(path)) {}

  void OnCaptureData(int32_t sample_rate, int32_t channels, const void* buffer,
                     int32_t length, int32_t, const void*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (sample_rate <= 0 || channels <= 0 || !buffer || length <= 0)
      return;
    if (sample_rate != rate_ || channels != channels_) {
      if (writer_) {
        if (!format_refused_) {
          printf("format changed to %d Hz, %d channel(s): left out of %s\n",
                 sample_rate, channels, path_.c_str());
          fflush(stdout);
        }
        format_refused_ = true;
        return;
      }
      printf("format: %d Hz, %d channel(s)\n", sample_rate, channels);
      fflush(stdout);
      writer_ = std::make_unique<nuvela::WavWriter>(
          path_, sample_rate, static_cast<size_t>(channels), false);
      rate_ = sample_rate;
      channels_ = channels;
    }
    if (!write_error_.empty())
      return;
    const size_t samples = static_cast<size_t>(length) / 2;
    if (!writer_->WriteSamples(static_cast<const int16_t*>(buffer), samples)) {
      // Nothing more could be kept (a full disk): the run ends.
      write_error_ = writer_->error();
      finished_ = true;
      changed_.notify_all();
      return;
    }
    samples_ += samples;
  }
  void OnError(const nuvela::AudioApiResult& result, const std::string&,
               const nuvela::AudioDeviceProperties&, int32_t) override {
    const char* what = "";
    if (result.code == nuvela::audio::AudioLoopbackRecorder::kBroadcastFinishedError)
      what = ": broadcast finished";
    else if (result.code == nuvela::audio::AudioLoopbackRecorder::kExtensionLostError)
      what = ": the extension was lost (its connection closed without the end "
             "of the broadcast)";
    printf("error %d%s\n", result.code, what);
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    code_ = result.code;
    changed_.notify_all();
  }
  void OnInterrupted() override {}
  void OnResumed() override {}

  bool WaitForFinish(int seconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(seconds),
                             [&] { return finished_; });
  }
  // Closes the file; returns the samples written.
  size_t Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    writer_.reset();
    return samples_;
  }
  int32_t code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return code_;
  }
  // Why the file could not be written; empty while it could.
  std::string write_error() {
    std::lock_guard<std::mutex> hold(mutex_);
    return write_error_;
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<nuvela::WavWriter> writer_;
  int32_t rate_ = 0;
  int32_t channels_ = 0;
  bool format_refused_ = false;
  std::string write_error_;
  size_t samples_ = 0;
  bool finished_ = false;
  int32_t code_ = 0;
};

bool ParseGroup(int argc, char** argv, int* i, std::string* group) {
  if (strcmp(argv[*i], "--app-group") != 0)
    return false;
  if (*i + 1 >= argc)
    return false;
  *group = argv[++*i];
  return true;
}

}  // namespace

int RunLoopbackDemo(int argc, char** argv) {
  std::string group;
  std::string out;
  int seconds = 60;
  bool have_group = false;
  for (int i = 1; i < argc; ++i) {
    // "--" ends the options, as for every verb; this one takes no operand.
    if (!strcmp(argv[i], "--")) {
      if (i + 1 < argc) {
        fputs(kLoopbackUsage, stderr);
        return 2;
      }
      continue;
    }
    if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      fputs(kLoopbackUsage, stdout);
      return 0;
    }
    if (ParseGroup(argc, argv, &i, &group)) {
      have_group = true;
    } else if (!strcmp(argv[i], "--out") && i + 1 < argc) {
      out = argv[++i];
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
      if (seconds <= 0) {
        fputs(kLoopbackUsage, stderr);
        return 2;
      }
    } else {
      fputs(kLoopbackUsage, stderr);
      return 2;
    }
  }
  if (!have_group || out.empty()) {
    fputs(kLoopbackUsage, stderr);
    return 2;
  }
  // Fail before waiting for anyone: the file is made now and written once
  // audio comes (or removed when none does).
  const int probe = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (probe < 0) {
    fprintf(stderr, "cannot write %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  close(probe);
  NuvelaSetMainBundleInfo("CFBundleIdentifier", kDemoAppId);
  if (!group.empty())
    NuvelaSetApplicationGroups({group});

  auto sink = std::make_shared<DemoSink>(out);
  nuvela::AudioDeviceProperties props;
  props.source = nuvela::kAudioSourceLoopbackRecorder;
  std::shared_ptr<nuvela::AudioDeviceRecorder> recorder =
      nuvela::CreateDeviceRecorder(props);
  recorder->SetDeviceProperties(props);
  recorder->SetDataSink(sink);
  recorder->SetEventListener(sink);
  recorder->Start();

  auto app = VoxCore_ZRReplayKitApp::sharedInstance();
  auto watcher = std::make_shared<ZRReplayKitAppDelegate>();
  watcher->onConnected = [] {
    printf("connected\n");
    fflush(stdout);
  };
  app->addDelegateWithKey("demo", watcher);
  app->startWithAppGroup(group);
  printf("waiting for the extension (%s)\n",
         NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(group)
             ? "socket file"
             : "TCP");
  fflush(stdout);
  const bool finished = sink->WaitForFinish(seconds);
  app->stop();
  app->removeDelegateWithKey("demo");
  recorder->Stop();
  recorder.reset();
  const size_t samples = sink->Close();
  const std::string write_error = sink->write_error();
  if (!write_error.empty()) {
    fprintf(stderr, "cannot write %s: %s\n", out.c_str(), write_error.c_str());
    return 1;
  }
  if (samples == 0) {
    unlink(out.c_str());
    fprintf(stderr, "no audio received; %s not written\n", out.c_str());
    return 1;
  }
  if (!finished) {
    fprintf(stderr, "the broadcast did not end within %d s\n", seconds);
    return 1;
  }
  return sink->code() ==
                 nuvela::audio::AudioLoopbackRecorder::kBroadcastFinishedError
             ? 0
             : 1;
}

int RunBroadcastExtensionDemo(int argc, char** argv) {
  std::string group;
  std::string in;
  bool have_group = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    // "--" ends the options: a file name may start with "-" after it.
    if (!options_ended && !strcmp(argv[i], "--")) {
      options_ended = true;
      continue;
    }
    if (!options_ended &&
        (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help"))) {
      fputs(kExtensionUsage, stdout);
      return 0;
    }
    if (!options_ended && ParseGroup(argc, argv, &i, &group)) {
      have_group = true;
    } else if ((options_ended || argv[i][0] != '-') && in.empty()) {
      in = argv[i];
    } else {
      fputs(kExtensionUsage, stderr);
      return 2;
    }
  }
  if (!have_group || in.empty()) {
    fputs(kExtensionUsage, stderr);
    return 2;
  }
  struct stat info;
  if (stat(in.c_str(), &info) != 0) {
    fprintf(stderr, "cannot read %s: %s\n", in.c_str(), strerror(errno));
    return 1;
  }
  if (S_ISDIR(info.st_mode)) {
    fprintf(stderr, "cannot read %s: it is a directory\n", in.c_str());
    return 1;
  }
  if (access(in.c_str(), R_OK) != 0) {
    fprintf(stderr, "cannot read %s: %s\n", in.c_str(), strerror(errno));
    return 1;
  }
  nuvela::WavReader reader(in);
  if (reader.num_samples() == 0 || reader.num_channels() == 0) {
    fprintf(stderr,
            "cannot read %s: not a WAV file of 16-bit PCM or float samples, "
            "or it holds none\n",
            in.c_str());
    return 1;
  }
  if (!group.empty())
    NuvelaSetApplicationGroups({group});

  FakeBroadcastExtension extension(kDemoAppId);
  extension.Observe(kBroadcastCheckExtensionStarted);
  extension.Observe(kBroadcastNotificationListen);
  // Announce the start now, and again whenever the application checks.
  extension.Post(kBroadcastExtensionStarted);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  int checks = 0;
  while (!extension.WaitForNotification(kBroadcastNotificationListen, 100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "the application did not listen\n");
      return 1;
    }
    const int seen = extension.NotificationCount(kBroadcastCheckExtensionStarted);
    if (seen > checks) {
      checks = seen;
      extension.Post(kBroadcastExtensionStarted);
    }
  }
  bool connected = false;
  std::optional<std::string> container =
      group.empty() ? std::nullopt
                    : NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(group);
  if (container) {
    connected = extension.ConnectUnix(*container + "/" + kReplayKitSocketFileName);
  } else {
    for (int i = 0; i < kReplayKitTcpPortAttempts && !connected; ++i)
      connected = extension.ConnectTcp(static_cast<uint16_t>(kReplayKitTcpPort + i));
  }
  if (!connected || !extension.WaitForFrames(2, kConnectWaitMs) ||
      extension.frames()[0].first != 10) {
    fprintf(stderr, "no connection to the application\n");
    return 1;
  }
  printf("connected (%s)\n", container ? "socket file" : "TCP");
  const size_t channels = reader.num_channels();
  const size_t per_packet = static_cast<size_t>(reader.sample_rate()) / 100 * channels;
  std::vector<int16_t> samples(per_packet);
  auto next = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (;;) {
    const size_t got = reader.ReadSamples(per_packet, samples.data());
    if (got == 0)
      break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    if (!extension.SendAudio(static_cast<uint32_t>(reader.sample_rate()),
                             static_cast<uint32_t>(channels),
                             std::vector<uint8_t>(bytes, bytes + got * 2))) {
      fprintf(stderr, "the connection closed\n");
      return 1;
    }
    sent += got;
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  extension.SendLog("sent " + std::to_string(sent) + " samples");
  // Let the application read everything before the end is announced: the
  // notification takes another road than the connection.
  extension.WaitForUnread(kConnectWaitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  extension.Post(kBroadcastExtensionFinish);
  printf("sent %zu samples; broadcast finished\n", sent);
  extension.Close();
  return 0;
}
