// "nuvela_demo denoise-player": plays a local WAV or MP3 file, or an
// http(s) URL, through the public denoise player into a virtual device
// whose output goes to a WAV file, printing the start with the duration,
// the progress and the completion.
//
//   nuvela_demo denoise-player [--denoiser 0|1] [--volume N] [--seek MS]
//                              [--ca CA.pem] --out OUT.wav SOURCE
//
// Exits with the completion code (0 played to the end), 1 for a run that
// did not complete or whose OUT.wav could not be written (named with the
// reason on standard error), 2 for bad arguments.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "demo/demo_devices.h"
#include "demo/demo_environment.h"
#include "demo/demo_files.h"
#include "nuvela_base/config_center/config_center.h"
#include "sdk/voxcore/include/zr_audio_denoise_player.h"

int RunDenoisePlayerDemo(int argc, char** argv);

// The player's music decoders run on the Objective-C runtime, whose class
// tables, filled while libraries load, live until the process ends where
// the leak checker cannot see them; so do the GNUstep objects its classes
// make once at their first use (the default file manager of the decoder's
// file check, the URL classes' caches of its asset making). Nothing else is
// excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:isFileUrl\n"
         "leak:buildAssetFromUrl\n";
}

// The demo's own lines are all its standard error should hold: the table of
// suppressions used stays out of it.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// decoder's frame that the suppression above names. Its cost on every
// allocation would slow all of the demo's verbs, so the test that runs this
// one under AddressSanitizer asks for it (demo/CMakeLists.txt).

namespace denoise_player_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo denoise-player [--denoiser 0|1] [--volume N]\n"
    "                                  [--seek MS] [--ca CA.pem]\n"
    "                                  --out OUT.wav [--] SOURCE\n"
    "Plays SOURCE (a WAV or MP3 file, or an http:// or https:// URL)\n"
    "through the denoise player into a virtual 48 kHz stereo device whose\n"
    "output goes to OUT.wav, printing the start with the duration, the\n"
    "progress and the completion code; exits with that code (0: played to\n"
    "the end; 4 missing or unreadable file, 5 network failure, 6 other),\n"
    "or 1 when OUT.wav cannot be written (a full disk), naming the reason.\n"
    "  --denoiser  1 (default) runs the noise suppressor, 0 plays unchanged.\n"
    "              Without the AI model file (here) it is the classic\n"
    "              suppressor, on stereo mixed to mono: a talker keeps his\n"
    "              level while steady noise goes down; music is changed,\n"
    "              its steady tones and drones taken for noise and removed,\n"
    "              the rest a few dB down.\n"
    "  --volume    0..200 (default 100, unchanged; 150 and above +15 dB)\n"
    "  --seek      jump to this position (ms) once playing\n"
    "  --ca        a PEM file of extra trusted CAs for https:// sources\n";

struct Arguments {
  int32_t denoiser = 1;
  int32_t volume = 100;
  int64_t seek_ms = -1;
  std::string ca_file;
  std::string out;
  std::string source;
};

bool ParseInt(const char* text, long long low, long long high,
              long long* value) {
  char* end = nullptr;
  const long long parsed = strtoll(text, &end, 10);
  if (!*text || *end || parsed < low || parsed > high)
    return false;
  *value = parsed;
  return true;
}

bool Parse(int argc, char** argv, Arguments* args) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // "--" ends the options: a source may start with "--" after it.
    if (!options_ended && flag == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || flag.compare(0, 2, "--") != 0) {
      if (!args->source.empty())
        return false;
      args->source = flag;
      continue;
    }
    if (i + 1 >= argc)
      return false;
    const char* value = argv[++i];
    long long number = 0;
    if (flag == "--denoiser" && ParseInt(value, 0, 1, &number)) {
      args->denoiser = static_cast<int32_t>(number);
    } else if (flag == "--volume" && ParseInt(value, 0, 200, &number)) {
      args->volume = static_cast<int32_t>(number);
    } else if (flag == "--seek" && ParseInt(value, 0, 1LL << 40, &number)) {
      args->seek_ms = number;
    } else if (flag == "--ca") {
      args->ca_file = value;
    } else if (flag == "--out") {
      args->out = value;
    } else {
      return false;
    }
  }
  return !args->source.empty() && !args->out.empty();
}

bool IsUrl(const std::string& source) {
  return source.compare(0, 7, "http://") == 0 ||
         source.compare(0, 8, "https://") == 0;
}

class PrintingListener : public IZRAudioDenoisePlayerListener {
 public:
  explicit PrintingListener(IZRAudioDenoisePlayer** player)
      : player_(player) {}

  void OnStarted() override {
    printf("started: duration %lld ms\n",
           static_cast<long long>((*player_)->GetDuration()));
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
    changed_.notify_all();
  }
  void OnProgress(int64_t progress, int64_t duration) override {
    printf("progress %lld / %lld ms\n", static_cast<long long>(progress),
           static_cast<long long>(duration));
    fflush(stdout);
  }
  void OnCompleted(int32_t code, const char* message) override {
    printf("completed: code %d%s%s\n", code, *message ? " " : "", message);
    fflush(stdout);
    std::lock_guard<std::mutex> hold(mutex_);
    code_ = code;
    completed_ = true;
    changed_.notify_all();
  }

  // Waits until started or completed; whether it started.
  bool WaitStarted(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, limit, [&] { return started_ || completed_; });
    return started_;
  }
  // The completion code, or -1 when none came within |limit|.
  int32_t WaitCompleted(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, limit, [&] { return completed_; }))
      return -1;
    return code_;
  }

 private:
  IZRAudioDenoisePlayer** const player_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool completed_ = false;
  int32_t code_ = 0;
};

}  // namespace denoise_player_demo

int RunDenoisePlayerDemo(int argc, char** argv) {
  using denoise_player_demo::Arguments;
  using denoise_player_demo::IsUrl;
  using denoise_player_demo::PrintingListener;
  const char* const usage = denoise_player_demo::kUsage;
  if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(usage, stdout);
    return 0;
  }
  Arguments args;
  if (!denoise_player_demo::Parse(argc, argv, &args)) {
    fputs(usage, stderr);
    return 2;
  }
  std::string error;
  if (!demo::ResolveOutputPath(args.out, &args.out, &error) ||
      (!IsUrl(args.source) &&
       !demo::ResolveInputPath(args.source, &args.source, &error)) ||
      (!args.ca_file.empty() &&
       !demo::ResolveInputPath(args.ca_file, &args.ca_file, &error)) ||
      !demo::CreateOutputFile(args.out, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!args.ca_file.empty()) {
    nuvela::SetConfigString("Nuvela.Network.websocket.ca.file", args.ca_file,
                            nuvela::kMemory, std::nullopt);
  }

  // The demo fetches only the source it is given: without a model-files
  // base the noise suppressor stays classic instead of downloading its
  // model.
  if (!demo::UseLocalEnvironment(std::string())) {
    fprintf(stderr, "the local service environment was refused\n");
    return 1;
  }
  const std::shared_ptr<NuvelaAudioUnitPlayout> played =
      demo::StartDevices(std::string(), args.out);

  IZRAudioDenoisePlayer* player = ZRAudioDenoisePlayerCreate();
  PrintingListener listener(&player);
  player->SetListener(&listener);
  player->SetVolume(args.volume);
  ZRAudioDenoisePlayerStartParams params = {args.source.c_str(),
                                            args.denoiser};
  player->Start(&params);
  if (listener.WaitStarted(std::chrono::seconds(60)) && args.seek_ms >= 0)
    player->SeekTo(static_cast<uint64_t>(args.seek_ms));
  // Long files play in real time; a day is the most the demo waits. An
  // OUT.wav that cannot take more (a full disk) stops the play.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::hours(24);
  int32_t code = -1;
  while ((code = listener.WaitCompleted(std::chrono::milliseconds(100))) < 0 &&
         played->write_error().empty() &&
         std::chrono::steady_clock::now() < give_up) {
  }
  if (code < 0 && !played->write_error().empty()) {
    player->Stop();
    listener.WaitCompleted(std::chrono::seconds(5));
  }
  ZRAudioDenoisePlayerDestroy(player);
  demo::StopDevices(played);  // finishes OUT.wav
  const std::string write_error = played->write_error();
  if (!write_error.empty()) {
    fprintf(stderr, "cannot write %s: %s\n", args.out.c_str(),
            write_error.c_str());
    return 1;
  }
  if (code < 0) {
    fprintf(stderr, "the player did not complete\n");
    return 1;
  }
  return code;
}
