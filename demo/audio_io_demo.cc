// The audio I/O demo: runs the audio I/O service on the real device layer
// (the device service, its recorder and player, the AudioUnit wrapper)
// over the paced AudioUnit engine. The microphone plays in.wav; a
// VoicePublish capture track is read as 16 kHz mono into captured.wav; an
// ExternalPlayout track is fed from music.wav and what the loudspeaker
// plays (48 kHz, in the format the device layer chose, with ear monitoring
// on a wired-headset route) is written to played.wav.
//
//   nuvela_demo audio-io --capture in.wav --play music.wav
//                        --out played.wav --record captured.wav
//                        [--events SCRIPT] [--dumps DIR]
//
// --events plays an audio session script (platform/avfoundation/
// nuvela_audio_session_script.h: interruptions, routes, calls, stalls, a
// denied permission, ...) against the running devices; every device event
// (11 route, 12 volume type, 13/14 interrupted/resumed, 25 device
// properties, 26 device restarted, 31/32 recorder/player error) is printed
// as "event N at T ms: ...".
//
// With --dumps (development only) the engine's audio dump points write into
// DIR/nuvela_debug: the demo makes an RSA key at run time, signs a switch
// file DIR/DEBUG with "audio": true and hands its public half to a dump
// writer of its own; at the end it lists the dump files with their sizes.
//
// It runs for the longer of the two input files plus 300 ms of audio the
// microphone delivered (real time on a device; on a loaded machine the
// stand-in's clock may fall behind the wall's), or at most three times that
// plus 5 s of real time when the devices deliver nothing (an interruption
// that never ends), and prints what it captured and played. SIGINT (Ctrl-C) or SIGTERM ends
// the run early: both output files are finished (their headers hold what
// was written) before the signal ends the process. Exit status 1 on bad
// arguments, input that is not 16-bit PCM or float WAV, or an output file
// that could not be written.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/common/audio_notifications.h"
#include "audio/common/audio_types.h"
#include "audio/engine2/audio_device2/audio_dump.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_service.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "common_audio/wav_file.h"
#include "demo/demo_devices.h"
#include "demo/demo_files.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/dump/dump_switch_tool.h"
#include "nuvela_base/dump/dump_writer.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/nuvela_audio_session_script.h"

int RunAudioIoDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace audio_io_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo audio-io --capture IN.wav --play MUSIC.wav\n"
    "                            --out PLAYED.wav --record CAPTURED.wav\n"
    "                            [--events SCRIPT] [--dumps DIR]\n"
    "Runs the audio I/O service on the device layer in real time: IN.wav is\n"
    "the microphone, MUSIC.wav is played; PLAYED.wav gets the loudspeaker\n"
    "(48 kHz), CAPTURED.wav the capture track (16 kHz mono).\n"
    "--events SCRIPT: audio session events (\"<ms> <event> [args]\" lines:\n"
    "interruption-begin, route, call, stall, permission denied, ...); each\n"
    "device event is printed.\n"
    "The inputs hold 16-bit PCM or 32-bit float samples. Ctrl-C stops\n"
    "early with both outputs finished.\n"
    "--dumps DIR (development): dump the engine's audio points into\n"
    "DIR/nuvela_debug under a switch signed with a key made for the run.\n";

constexpr int32_t kFrameMs = 20;
constexpr int32_t kPlayoutRate = 48000;
constexpr int32_t kRecordRate = 16000;
constexpr int32_t kTailMs = 300;
// Music is kept this far ahead of the player.
constexpr int32_t kMusicLeadMs = 200;

struct Arguments {
  std::string capture;
  std::string play;
  std::string out;
  std::string record;
  std::string dumps;
  std::string events;
};

bool Parse(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // "--" ends the options, as for every verb; this one takes no operand.
    if (flag == "--") {
      if (i + 1 < argc)
        return false;
      continue;
    }
    std::string* target = flag == "--capture" ? &args->capture
                          : flag == "--play"  ? &args->play
                          : flag == "--out"   ? &args->out
                          : flag == "--record" ? &args->record
                          : flag == "--dumps"  ? &args->dumps
                          : flag == "--events" ? &args->events
                                               : nullptr;
    if (!target || i + 1 >= argc)
      return false;
    *target = argv[++i];
  }
  return !args->capture.empty() && !args->play.empty() &&
         !args->out.empty() && !args->record.empty();
}

// The signal that asked the run to end, 0 while none did.
volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int signal) {
  g_stop_signal = signal;
}

// Routes SIGINT and SIGTERM to OnStopSignal for the life of the object,
// then restores the previous handlers.
class ScopedStopSignals {
 public:
  ScopedStopSignals() {
    struct sigaction action = {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~ScopedStopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  ScopedStopSignals(const ScopedStopSignals&) = delete;
  ScopedStopSignals& operator=(const ScopedStopSignals&) = delete;

 private:
  struct sigaction old_int_;
  struct sigaction old_term_;
};

// True when |path| reads back as a WAV file of |rate| Hz.
bool Written(const std::string& path, int32_t rate) {
  nuvela::WavReader reader(path);
  return reader.sample_rate() == rate;
}

// Switches the audio dump points on for this run: a switch file in |dir|
// signed with a key made now, and a writer that trusts its public half.
std::unique_ptr<nuvela::DumpWriter> StartDumps(const std::string& dir) {
  nuvela::DumpSwitchKeyPair keys;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return nullptr;
  if (!nuvela::GenerateDumpSwitchKeyPair(2048, &keys))
    return nullptr;
  const std::string json = "{\"timestamp\": " +
                           std::to_string(time(nullptr)) +
                           ", \"audio\": true}";
  std::optional<std::string> file =
      nuvela::MakeDumpSwitchFile(json, keys.private_pem);
  FILE* out = fopen((dir + "/DEBUG").c_str(), "wb");
  if (!file || !out)
    return nullptr;
  const bool written = fwrite(file->data(), 1, file->size(), out) == file->size();
  if (fclose(out) != 0 || !written)
    return nullptr;
  nuvela::DumpWriterSettings settings;
  settings.root_directory = dir;
  settings.public_key_pem = keys.public_pem;
  auto writer = std::make_unique<nuvela::DumpWriter>(settings);
  nuvela::SetAudioDumpWriter(writer.get());
  return writer;
}

// Finishes the dump files and prints each with its size.
void ListDumps(const std::string& dir) {
  nuvela::CloseAllAudioDumps();
  // The writer's queue runs in order: once this task ran, so did the closes.
  base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                           base::WaitableEvent::InitialState::NOT_SIGNALED);
  nuvela::GetLowPriorityDispatchQueue()->PostTask(
      FROM_HERE,
      base::BindOnce([](base::WaitableEvent* event) { event->Signal(); },
                     &done));
  done.Wait();
  const std::string files = dir + "/" + nuvela::kDumpFilesDirectory;
  std::vector<std::pair<std::string, long long>> listed;
  if (DIR* listing = opendir(files.c_str())) {
    while (struct dirent* entry = readdir(listing)) {
      struct stat info;
      if (entry->d_name[0] != '.' &&
          stat((files + "/" + entry->d_name).c_str(), &info) == 0) {
        listed.emplace_back(entry->d_name, static_cast<long long>(info.st_size));
      }
    }
    closedir(listing);
  }
  std::sort(listed.begin(), listed.end());
  printf("dump files in %s: %zu\n", files.c_str(), listed.size());
  for (const auto& [name, size] : listed)
    printf("  %s %lld\n", name.c_str(), size);
}

// Prints the device events as they come, with the time since the start.
class EventPrinter {
 public:
  EventPrinter() : start_(std::chrono::steady_clock::now()) {}
  void Print(int32_t event, const std::string& text) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start_)
                             .count();
    printf("event %d at %lld ms: %s\n", event, ms, text.c_str());
    fflush(stdout);
  }
  void OnRoute(const nuvela::AudioRouteChangedArgs& a) {
    Print(nuvela::kAudioRouteChanged, a.reason.ToString());
  }
  void OnVolumeType(const nuvela::AudioVolumeTypeChangedArgs& a) {
    Print(nuvela::kAudioVolumeTypeChanged, a.reason.ToString());
  }
  void OnInterrupted(const nuvela::AudioSourceEventArgs& a) {
    Print(nuvela::kAudioInterrupted,
          nuvela::AudioSourceTypeToString(a.source_type) + " interrupted");
  }
  void OnResumed(const nuvela::AudioSourceEventArgs& a) {
    Print(nuvela::kAudioResumed,
          nuvela::AudioSourceTypeToString(a.source_type) + " resumed");
  }
  void OnProperties(const nuvela::AudioDevicePropertiesChangedArgs& a) {
    Print(nuvela::kAudioDevicePropertiesChanged,
          a.old_properties.ToString() + " -> " + a.new_properties.ToString());
  }
  void OnRestarted(const nuvela::AudioDeviceRestartedArgs& a) {
    Print(nuvela::kAudioDeviceRestarted, a.reason.ToString());
  }
  void OnRecorderError(const nuvela::AudioDeviceErrorArgs& a) {
    Print(nuvela::kAudioRecorderError, "recorder error " +
                                           std::to_string(a.first) + " " +
                                           std::to_string(a.second));
  }
  void OnPlayerError(const nuvela::AudioDeviceErrorArgs& a) {
    Print(nuvela::kAudioPlayerError, "player error " + std::to_string(a.first) +
                                         " " + std::to_string(a.second));
  }

 private:
  const std::chrono::steady_clock::time_point start_;
};

std::shared_ptr<EventPrinter> WatchDeviceEvents() {
  auto p = std::make_shared<EventPrinter>();
  using nuvela::AddAudioNotificationObserver;
  AddAudioNotificationObserver(nuvela::kAudioRouteChanged, p, &EventPrinter::OnRoute);
  AddAudioNotificationObserver(nuvela::kAudioVolumeTypeChanged, p,
                               &EventPrinter::OnVolumeType);
  AddAudioNotificationObserver(nuvela::kAudioInterrupted, p,
                               &EventPrinter::OnInterrupted);
  AddAudioNotificationObserver(nuvela::kAudioResumed, p, &EventPrinter::OnResumed);
  AddAudioNotificationObserver(nuvela::kAudioDevicePropertiesChanged, p,
                               &EventPrinter::OnProperties);
  AddAudioNotificationObserver(nuvela::kAudioDeviceRestarted, p,
                               &EventPrinter::OnRestarted);
  AddAudioNotificationObserver(nuvela::kAudioRecorderError, p,
                               &EventPrinter::OnRecorderError);
  AddAudioNotificationObserver(nuvela::kAudioPlayerError, p,
                               &EventPrinter::OnPlayerError);
  return p;
}

// False with the reason in |*error| when |path| cannot be read whole.
bool ReadText(const std::string& path, std::string* text, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *error = strerror(errno);
    return false;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
    text->append(buffer, n);
  const bool failed = ferror(f);
  if (failed)
    *error = strerror(errno);
  fclose(f);
  return !failed;
}

int64_t DurationMs(const nuvela::WavReader& wav) {
  if (wav.sample_rate() <= 0 || wav.num_channels() == 0)
    return 0;
  return static_cast<int64_t>(wav.num_samples() / wav.num_channels()) * 1000 /
         wav.sample_rate();
}

}  // namespace audio_io_demo

int RunAudioIoDemo(int argc, char** argv) {

  audio_io_demo::Arguments args;
  if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(audio_io_demo::kUsage, stdout);
    return 0;
  }
  if (!audio_io_demo::Parse(argc, argv, &args)) {
    fputs(audio_io_demo::kUsage, stderr);
    return 1;
  }
  std::string error;
  if (!demo::ResolveInputPath(args.capture, &args.capture, &error) ||
      !demo::CheckWavInput(args.capture, &error) ||
      !demo::ResolveInputPath(args.play, &args.play, &error) ||
      !demo::CheckWavInput(args.play, &error) ||
      !demo::ResolveOutputPath(args.out, &args.out, &error) ||
      !demo::ResolveOutputPath(args.record, &args.record, &error) ||
      // Before the session: a place that cannot be written fails now.
      !demo::CreateOutputFile(args.out, &error) ||
      !demo::CreateOutputFile(args.record, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  nuvela::WavReader capture_probe(args.capture);
  nuvela::WavReader music(args.play);
  if (audio_io_demo::DurationMs(capture_probe) == 0 || audio_io_demo::DurationMs(music) == 0) {
    fprintf(stderr, "%s or %s holds less than a millisecond of audio\n",
            args.capture.c_str(), args.play.c_str());
    return 1;
  }
  const int64_t run_ms =
      std::max(audio_io_demo::DurationMs(capture_probe), audio_io_demo::DurationMs(music)) + audio_io_demo::kTailMs;

  std::unique_ptr<NuvelaAudioSessionScript> script;
  if (!args.events.empty()) {
    std::string text;
    if (!audio_io_demo::ReadText(args.events, &text, &error)) {
      fprintf(stderr, "cannot read %s: %s\n", args.events.c_str(),
              error.c_str());
      return 1;
    }
    script = NuvelaAudioSessionScript::Parse(text, &error);
    if (!script) {
      fprintf(stderr, "%s: %s\n", args.events.c_str(), error.c_str());
      return 1;
    }
  }

  std::unique_ptr<nuvela::DumpWriter> dump_writer;
  if (!args.dumps.empty()) {
    dump_writer = audio_io_demo::StartDumps(args.dumps);
    if (!dump_writer) {
      fprintf(stderr, "cannot switch dumps on in %s\n", args.dumps.c_str());
      return 1;
    }
  }

  // From here on a stop signal ends the run with both files finished.
  audio_io_demo::ScopedStopSignals stop_signals;
  const std::shared_ptr<NuvelaAudioUnitPlayout> played =
      demo::StartDevices(args.capture, args.out);
  std::shared_ptr<audio_io_demo::EventPrinter> printer =
      audio_io_demo::WatchDeviceEvents();

  std::shared_ptr<nuvela::AudioIOService> io = nuvela::GetAudioIOService();
  // A wired headset, as the platform reports it: ear monitoring runs.
  NuvelaAudioSessionScript::Apply({0, "route", {"MicrophoneWired", "Headphones", "1"}});
  io->EnableMonitoring(true);

  auto capture = nuvela::CreateAudioTrack(nuvela::kVoicePublish, "demo-mic");
  auto playout =
      nuvela::CreateAudioTrack(nuvela::kExternalPlayout, "demo-music");
  playout->GetReader()->SetMaxCacheMs(2000);
  io->AddOutputTrack(capture->GetWriter());
  io->AddInputTrack(playout->GetReader());

  auto record = std::make_unique<nuvela::WavWriter>(
      args.record, audio_io_demo::kRecordRate, 1, false);
  const int32_t music_rate = music.sample_rate();
  const int32_t music_channels = static_cast<int32_t>(music.num_channels());
  const size_t music_frame =
      static_cast<size_t>(music_rate / 1000 * audio_io_demo::kFrameMs) * music_channels;
  std::vector<int16_t> pcm(music_frame);
  bool music_done = false;
  std::string record_error;
  int32_t record_peak = 0;
  int64_t recorded_ms = 0;
  const auto start = std::chrono::steady_clock::now();
  if (script)
    script->Start();
  for (;;) {
    while (!music_done && playout->GetCachedDurationMs() < audio_io_demo::kMusicLeadMs) {
      const size_t got = music.ReadSamples(music_frame, pcm.data());
      if (got < music_frame)
        music_done = true;
      if (got == 0)
        break;
      auto frame = std::make_shared<nuvela::AudioFrame>(
          got * 2, music_rate, music_channels);
      frame->SetData(pcm.data(), got * 2);
      playout->GetWriter()->WriteFrame(std::move(frame));
    }
    while (auto frame =
               capture->GetReader()->ReadFrame({audio_io_demo::kRecordRate, 1}, audio_io_demo::kFrameMs)) {
      const size_t samples = frame->size() / 2;
      if (record_error.empty() && !record->WriteSamples(frame->data(), samples))
        record_error = record->error();
      for (size_t i = 0; i < samples; ++i)
        record_peak = std::max(record_peak, abs(static_cast<int>(frame->data()[i])));
      recorded_ms += audio_io_demo::kFrameMs;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A file that cannot take more (a full disk) ends the run.
    if (recorded_ms >= run_ms ||
        elapsed >= std::chrono::milliseconds(3 * run_ms + 5000) ||
        audio_io_demo::g_stop_signal || !record_error.empty() ||
        !played->write_error().empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  script.reset();  // stops what the script had still to do
  io->RemoveInputTrack(playout->GetReader());
  io->RemoveOutputTrack(capture->GetWriter());
  // The devices stop before the process ends: no unit thread may call
  // into objects that exit tears down.
  demo::StopDevices(played);  // finishes the played file
  const int64_t captured_ms = static_cast<int64_t>(record->num_samples()) *
                              1000 / audio_io_demo::kRecordRate;
  record.reset();             // finishes the captured file
  printf("captured %lld ms (peak %d) into %s; played %lld ms into %s\n",
         static_cast<long long>(captured_ms), record_peak, args.record.c_str(),
         static_cast<long long>(played->frames_written() * 1000 /
                                audio_io_demo::kPlayoutRate),
         args.out.c_str());
  if (dump_writer) {
    audio_io_demo::ListDumps(args.dumps);
    // Engine threads may still be inside a dump call: uninstall the writer
    // and let it live on to the end of the process, held where the leak
    // checker sees it.
    nuvela::SetAudioDumpWriter(nullptr);
    static nuvela::DumpWriter* const lasting = dump_writer.release();
    (void)lasting;
  }
  int status = 0;
  const struct {
    const std::string& path;
    int32_t rate;
    std::string error;
  } files[] = {{args.record, audio_io_demo::kRecordRate, record_error},
               {args.out, audio_io_demo::kPlayoutRate, played->write_error()}};
  for (const auto& [path, rate, error] : files) {
    if (!error.empty()) {
      fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
      status = 1;
    } else if (!audio_io_demo::Written(path, rate)) {
      fprintf(stderr, "%s could not be written\n", path.c_str());
      status = 1;
    }
  }
  if (const int signal = audio_io_demo::g_stop_signal) {
    // The files are whole: let the signal end the process as it asked, so
    // that the caller sees it in the exit status.
    fflush(stdout);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
  }
  return status;
}
