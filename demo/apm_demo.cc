// The audio-processing demo: runs the audio-processing handle over a
// microphone recording and the loudspeaker signal that played into it (or a
// generated echo scene) and writes the cleaned microphone signal.
//
//   nuvela_demo apm --mic MIC.wav --speaker SPEAKER.wav --out OUT.wav
//   nuvela_demo apm --scene 120,20,5 --out OUT.wav --aec 1 --ns 2
//
// Frames of 20 ms go through as fast as the handle takes them, over the
// whole microphone signal (a shorter loudspeaker signal goes on as
// silence). Once a second of audio it prints the delay estimate, its
// confidence and whether the estimator called it stable, the noise level,
// the adaptive AGC's gain and, for a scene, the echo return loss
// enhancement of that second's far-only speech where it holds echo. Exit
// status 2 on bad arguments, 1 on unusable files.

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common_audio/wav_file.h"
#include "demo/demo_files.h"
#include "src/aecns/test/echo_scene.h"
#include "src/vek_audio_enhance.h"

int RunApmDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace apm_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo apm (--mic MIC.wav --speaker SPEAKER.wav |\n"
    "                        --scene DELAY_MS,SNR_DB,SECONDS) --out OUT.wav\n"
    "                       [--aec off|0|1|2] [--ns -1..4]\n"
    "                       [--agc off|adaptive|fixed|loudness]\n"
    "                       [--filter-type 0|1|2] [--low-power] [--32k]\n"
    "Cleans a microphone signal of the loudspeaker's echo, noise and level\n"
    "changes with the audio-processing handle, 20 ms at a time, and writes\n"
    "OUT.wav (same rate and channels as the microphone).\n"
    "  --mic, --speaker  16-bit or float WAV files of one rate (16, 32,\n"
    "                    44.1 or 48 kHz); the microphone has 1 or 2\n"
    "                    channels, the loudspeaker 1 to 8\n"
    "  --scene D,S,T     instead: T seconds at 16 kHz of espeak-ng speech\n"
    "                    echoed through a room D ms late, near speech with\n"
    "                    noise S dB below it; far speech alone for the first\n"
    "                    60%, then double talk, then near speech alone\n"
    "  --aec             echo cancellation off, or on with suppression\n"
    "                    level 0, 1 or 2 (default 1)\n"
    "  --ns              noise suppression level, -1 off (default 2)\n"
    "  --agc             gain control (default adaptive); any of them\n"
    "                    turns the classic voice detector on\n"
    "  --filter-type     linear echo filter (default 0)\n"
    "  --low-power       the fingerprint delay estimator in place of\n"
    "                    GCC-PHAT\n"
    "  --32k             the echo and noise cores at 32 kHz\n"
    "Each second it prints: the delay estimate in ms (loudspeaker push to\n"
    "echo: the echo path plus the 20 ms frame the handle drops when it\n"
    "starts), its confidence, \"stable\" once the estimator has locked on,\n"
    "the noise level (dB), the AGC gain (dB) and, for a scene, ERLE (dB)\n"
    "over far-only speech in seconds whose echo reaches -50 dBFS and the\n"
    "noise (\">X\" when the output is below 16-bit rounding). The whole\n"
    "microphone signal is cleaned: a shorter loudspeaker signal is\n"
    "continued with silence (with a warning).\n";

struct Arguments {
  std::string mic, speaker, out;
  bool scene = false;
  double scene_delay_ms = 0, scene_snr_db = 0, scene_seconds = 0;
  int aec_enable = 1, nlp = 1;
  int ns = 2;
  int agc_mode = 0;  // -1 off
  int filter_type = 0;
  bool low_power = false, use_32k = false;
};

bool ParseInt(const std::string& text, int low, int high, int* value) {
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high)
    return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseScene(const std::string& text, Arguments* args) {
  double delay = 0, snr = 0, seconds = 0;
  char tail = 0;
  if (sscanf(text.c_str(), "%lf,%lf,%lf%c", &delay, &snr, &seconds, &tail) !=
      3)
    return false;
  // The scene's room response and noise are laid out within these bounds.
  if (!(delay >= 0 && delay <= 1000) || !(snr >= -20 && snr <= 80) ||
      !(seconds >= 1 && seconds <= 600))
    return false;
  args->scene = true;
  args->scene_delay_ms = delay;
  args->scene_snr_db = snr;
  args->scene_seconds = seconds;
  return true;
}

// Returns an error line, or empty.
std::string Parse(int argc, char** argv, Arguments* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // "--" ends the options, as for every verb; this one takes no operand.
    if (flag == "--") {
      if (i + 1 < argc)
        return std::string("no operand is taken, not ") + argv[i + 1];
      continue;
    }
    if (flag == "--low-power") {
      args->low_power = true;
      continue;
    }
    if (flag == "--32k") {
      args->use_32k = true;
      continue;
    }
    static const char* const kValued[] = {"--mic", "--speaker", "--out",
                                          "--scene", "--aec", "--ns",
                                          "--agc", "--filter-type"};
    if (std::find_if(std::begin(kValued), std::end(kValued),
                     [&](const char* f) { return flag == f; }) ==
        std::end(kValued))
      return "unknown flag " + flag;
    if (i + 1 >= argc)
      return flag + " needs a value";
    const std::string value = argv[++i];
    bool ok = true;
    if (flag == "--mic") {
      args->mic = value;
    } else if (flag == "--speaker") {
      args->speaker = value;
    } else if (flag == "--out") {
      args->out = value;
    } else if (flag == "--scene") {
      ok = ParseScene(value, args);
    } else if (flag == "--aec") {
      if (value == "off") {
        args->aec_enable = 0;
        args->nlp = -1;
      } else {
        args->aec_enable = 1;
        ok = ParseInt(value, 0, 2, &args->nlp);
      }
    } else if (flag == "--ns") {
      ok = ParseInt(value, -1, 4, &args->ns);
    } else if (flag == "--agc") {
      const char* const modes[] = {"adaptive", "fixed", "loudness"};
      args->agc_mode = value == "off" ? -1 : -2;
      for (int m = 0; m < 3; ++m)
        if (value == modes[m])
          args->agc_mode = m;
      ok = args->agc_mode != -2;
    } else {  // --filter-type
      ok = ParseInt(value, 0, 2, &args->filter_type);
    }
    if (!ok)
      return "bad value for " + flag + ": " + value;
  }
  if (args->out.empty())
    return "--out is needed";
  if (args->scene == (!args->mic.empty() || !args->speaker.empty()))
    return "give either --mic and --speaker, or --scene";
  if (!args->scene && (args->mic.empty() || args->speaker.empty()))
    return "--mic and --speaker go together";
  return "";
}

struct Signal {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

bool ReadWav(const std::string& name, Signal* signal, std::string* error) {
  std::string path;
  if (!demo::ResolveInputPath(name, &path, error) ||
      !demo::CheckWavInput(path, error))
    return false;
  nuvela::WavReader reader(path);
  signal->rate = reader.sample_rate();
  signal->channels = static_cast<int>(reader.num_channels());
  signal->samples.resize(reader.num_samples());
  signal->samples.resize(
      reader.ReadSamples(signal->samples.size(), signal->samples.data()));
  return true;
}

bool SupportedNearRate(int rate) {
  return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

// The estimators log "delay stable" when they lock on; the handle offers no
// other way to ask.
std::atomic<bool> g_stable{false};
void WatchLog(void*, int32_t, const char* text) {
  if (strstr(text, "delay stable"))
    g_stable.store(true, std::memory_order_relaxed);
}

// Whether the scene's echo carries that second's far-only speech: its
// level at least -50 dBFS and above the noise. Over pauses between words
// the echo is all but absent and the output holds little more than
// rounding, so a ratio of the two would say nothing of the canceller.
bool HoldsEcho(const EchoScene& scene,
               const std::vector<std::pair<size_t, size_t>>& ranges) {
  double echo = 0, noise = 0;
  size_t n = 0;
  for (const auto& r : ranges) {
    for (size_t i = r.first; i < r.second; ++i) {
      echo += static_cast<double>(scene.echo[i]) * scene.echo[i];
      noise += static_cast<double>(scene.noise[i]) * scene.noise[i];
    }
    n += r.second - r.first;
  }
  const double floor = 32768.0 * 32768.0 * 1e-5 * static_cast<double>(n);
  return echo >= floor && echo > noise;
}

// ERLE over |ranges|, the output read |latency| samples later. An output
// below the rounding noise of 16-bit samples (1/12 of a step squared, per
// sample) cannot be measured: the ratio to that noise is then printed as a
// lower bound, "ERLE >X dB".
void PrintErle(const std::vector<int16_t>& input,
               const std::vector<int16_t>& output,
               const std::vector<std::pair<size_t, size_t>>& ranges,
               size_t latency) {
  double in = 0, out = 0;
  size_t n = 0;
  for (const auto& r : ranges) {
    for (size_t i = r.first; i < r.second && i + latency < output.size();
         ++i) {
      in += static_cast<double>(input[i]) * input[i];
      out += static_cast<double>(output[i + latency]) * output[i + latency];
      ++n;
    }
  }
  const double rounding = static_cast<double>(n) / 12.0;
  if (n == 0 || in <= rounding)
    return;
  printf("  ERLE %s%.1f dB", out <= rounding ? ">" : " ",
         10.0 * log10(in / std::max(out, rounding)));
}

int Run(const Arguments& args) {
  Signal mic, speaker;
  EchoScene scene;
  std::string error;
  if (args.scene) {
    EchoSceneSettings settings;
    settings.rate = 16000;
    settings.echo_delay_ms = args.scene_delay_ms;
    settings.noise = kWhiteNoise;
    settings.snr_db = args.scene_snr_db;
    const double t = args.scene_seconds;
    settings.segments = {
        {kFarOnly, 0.6 * t}, {kDoubleTalk, 0.2 * t}, {kNearOnly, 0.2 * t}};
    scene = MakeEchoScene(settings);
    if (scene.empty()) {
      fprintf(stderr,
              "nuvela_demo apm: espeak-ng could not render speech (it is "
              "installed with the demo's packages: scripts/install-deps.sh "
              "demo, or apt-get install espeak-ng)\n");
      return 1;
    }
    mic = {scene.rate, 1, scene.near};
    speaker = {scene.rate, 1, scene.far};
  } else if (!ReadWav(args.mic, &mic, &error) ||
             !ReadWav(args.speaker, &speaker, &error)) {
    fprintf(stderr, "nuvela_demo apm: %s\n", error.c_str());
    return 1;
  }
  // A generated scene always passes these: only files can fail them.
  if (!SupportedNearRate(mic.rate) || mic.channels < 1 || mic.channels > 2) {
    fprintf(stderr,
            "nuvela_demo apm: %s: the microphone must be 16, 32, 44.1 or "
            "48 kHz with 1 or 2 channels, not %d Hz x%d\n",
            args.mic.c_str(), mic.rate, mic.channels);
    return 1;
  }
  if (speaker.rate != mic.rate || speaker.channels < 1 ||
      speaker.channels > 8) {
    fprintf(stderr,
            "nuvela_demo apm: %s: the loudspeaker must have the microphone's "
            "rate and 1 to 8 channels, not %d Hz x%d\n",
            args.speaker.c_str(), speaker.rate, speaker.channels);
    return 1;
  }
  std::string out_path;
  if (!demo::ResolveOutputPath(args.out, &out_path, &error) ||
      !demo::CreateOutputFile(out_path, &error)) {
    fprintf(stderr, "nuvela_demo apm: %s\n", error.c_str());
    return 1;
  }

  // Declared before the handle, so the log goes back to stderr only after
  // the handle's last line (its Free) has reached the watcher.
  struct LogWatch {
    LogWatch() { VekLog_SetDelegate(&WatchLog, nullptr); }
    ~LogWatch() { VekLog_SetDelegate(nullptr, nullptr); }
  } watch;
  std::unique_ptr<VekAudioEnhance, void (*)(VekAudioEnhance*)> handle(
      VekAudioEnhance_Create(args.use_32k, args.filter_type, args.low_power),
      &VekAudioEnhance_Free);
  if (!handle) {
    fprintf(stderr, "nuvela_demo apm: the handle could not be made\n");
    return 1;
  }
  VekAudioEnhance* h = handle.get();
  const VekAecConfig aec = {args.aec_enable, args.nlp, -1, 0, 0, 0,
                            nullptr,         nullptr,  0};
  VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
  const VekAnsConfig ans = {args.ns, 1, nullptr, nullptr, 0.0f, 0};
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
  const VekAgcConfig agc = {args.agc_mode < 0 ? -1 : 1,
                            std::max(args.agc_mode, 0), 0.0f};
  VekAudioEnhance_SetConfig(h, kVekRequestAgc, &agc);
  // Every gain control acts on speech only and learns of it from the voice
  // probability, which only a voice detector gives: the classic one here.
  if (args.agc_mode >= 0) {
    const VekAiVadConfig vad = {0, 2, nullptr, nullptr};
    VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
  }

  const int frame = mic.rate / 50;
  const size_t near_step = static_cast<size_t>(frame) * mic.channels;
  const size_t far_step = static_cast<size_t>(frame) * speaker.channels;
  // Lengths in samples per channel.
  const size_t mic_length = mic.samples.size() / mic.channels;
  const size_t speaker_length = speaker.samples.size() / speaker.channels;
  if (mic_length != speaker_length) {
    fprintf(stderr,
            "nuvela_demo apm: warning: the microphone lasts %.3f s, the "
            "loudspeaker %.3f s; all of the microphone is cleaned, %s\n",
            static_cast<double>(mic_length) / mic.rate,
            static_cast<double>(speaker_length) / speaker.rate,
            mic_length > speaker_length
                ? "with a silent loudspeaker past its end"
                : "the loudspeaker's rest is not used");
  }
  // Whole frames over the microphone signal, the last one padded with
  // silence; the output is cut back to the microphone's length.
  const size_t frames = (mic_length + frame - 1) / frame;
  std::vector<int16_t> out(mic.samples);
  out.resize(frames * near_step, 0);
  std::vector<int16_t> far(speaker.samples);
  far.resize(frames * far_step, 0);
  // The cleaned signal lags the input by the cores' 12 ms overlap.
  const size_t latency = static_cast<size_t>(mic.rate) * 12 / 1000;
  const auto far_only = scene.empty()
                            ? std::vector<std::pair<size_t, size_t>>()
                            : scene.Range(kFarOnly, 0.0);
  printf("delay: from a loudspeaker frame's push to its echo in the "
         "microphone, as the handle measures it: the echo path plus 20 ms, "
         "since the handle drops the loudspeaker frame pushed before its "
         "first microphone frame\n");
  for (size_t f = 0; f < frames; ++f) {
    VekAudioEnhance_PushFarend(h, far.data() + f * far_step, speaker.rate,
                               speaker.channels, frame);
    VekAudioEnhance_Process(h, out.data() + f * near_step, mic.rate,
                            mic.channels, frame);
    if ((f + 1) % 50 != 0)
      continue;
    VekDelayConfig delay = {0.0f, 0.0f};
    VekAudioEnhance_GetConfig(h, kVekRequestDelay, &delay);
    VekStatusSnapshot status;
    VekAudioEnhance_GetConfig(h, kVekRequestStatus, &status);
    const size_t second = (f + 1) / 50;
    printf("%3zu s  delay %7.1f ms  confidence %.2f  %-8s noise %6.1f dB  "
           "agc %+5.1f dB",
           second, delay.delay_ms, delay.delay_confidence,
           g_stable.load(std::memory_order_relaxed) ? "stable" : "settling",
           status.noise_level_db[0], status.agc_gain_db);
    // This second's far-only samples, whose output has been written.
    const size_t begin = (second - 1) * mic.rate;
    const size_t end = second * mic.rate - latency;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const auto& r : far_only) {
      if (std::max(r.first, begin) < std::min(r.second, end))
        ranges.push_back({std::max(r.first, begin), std::min(r.second, end)});
    }
    if (!ranges.empty() && HoldsEcho(scene, ranges))
      PrintErle(scene.near, out, ranges, latency);
    printf("\n");
  }
  handle.reset();

  out.resize(mic.samples.size());
  nuvela::WavWriter writer(out_path, mic.rate, mic.channels, false);
  writer.WriteSamples(out.data(), out.size());
  if (writer.num_samples() != out.size()) {
    fprintf(stderr, "nuvela_demo apm: %s could not be written\n",
            out_path.c_str());
    return 1;
  }
  printf("wrote %s: %.3f s at %d Hz x%d\n", out_path.c_str(),
         static_cast<double>(mic_length) / mic.rate, mic.rate, mic.channels);
  return 0;
}

}  // namespace apm_demo

int RunApmDemo(int argc, char** argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      fputs(apm_demo::kUsage, stdout);
      return 0;
    }
  }
  apm_demo::Arguments args;
  const std::string error = apm_demo::Parse(argc, argv, &args);
  if (!error.empty()) {
    fprintf(stderr, "nuvela_demo apm: %s\n", error.c_str());
    fputs(apm_demo::kUsage, stderr);
    return 2;
  }
  return apm_demo::Run(args);
}
