// The synthesis demo: speaks text through the public C interface with the
// online engine, writing the frames handed to the application to a WAV
// file, playing the speech through the audio I/O service into a virtual
// device whose loudspeaker is a WAV file, or both.
//
//   nuvela_demo tts --app-id 1400000000 --user-id U --sig SIG
//                   [--voice V] [--ca CA.pem] [--endpoint HOST:PORT]
//                   [--report-url URL] [--out FRAMES.wav]
//                   [--play PLAYED.wav] [--log-level N] [--] [TEXT]
//
// TEXT defaults to standard input; each line is one append (text id
// "line-<n>"), the last one with the end mark. Output, one line each:
// "started", "playing <text id>: <slice>" when a new text slice begins to
// play (the whole text of the id when the engine names no slice, as the
// online one does), "completed <code> <message>". Exit status: 0 when the completion
// code is 0; otherwise its low byte (1 when that is 0); 2 on bad arguments.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/io_service/audio_io_service.h"
#include "common_audio/wav_file.h"
#include "demo/demo_devices.h"
#include "demo/demo_environment.h"
#include "demo/demo_files.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/http/http_client.h"
#include "sdk/voxcore/include/zr_realtime_tts.h"
#include "sdk/voxcore/include/zr_voxcore_log.h"
#include "sdk/voxcore/tts/online/online_tts_seams.h"

int RunTtsDemo(int argc, char** argv);
int RunOfflineTtsDemo(int argc, char** argv);

// Named, so that a unity build's neighbours cannot clash with it.
namespace tts_demo {

constexpr char kUsage[] =
    "usage: nuvela_demo tts --app-id ID --user-id USER --sig SIG\n"
    "                       [--voice VOICE] [--ca CA.pem]\n"
    "                       [--endpoint HOST:PORT] [--report-url URL]\n"
    "                       [--out FRAMES.wav] [--play PLAYED.wav]\n"
    "                       [--log-level N] [--] [TEXT]\n"
    "Speaks TEXT (default: standard input, one append per line) with the\n"
    "online synthesis service; at least one of --out and --play:\n"
    "  --app-id      the application id (decimal)\n"
    "  --user-id     the application's user\n"
    "  --sig         the user's signature, sent unchanged\n"
    "  --voice       the voice name (default nuvela-demo)\n"
    "  --out         write the frames handed to the application (16-bit)\n"
    "  --play        play through the audio I/O service into a virtual\n"
    "                device whose loudspeaker writes this file (48 kHz\n"
    "                stereo); prints each text slice as its playback begins\n"
    "  --ca          a PEM file of extra trusted CAs for the service's TLS\n"
    "  --endpoint    development only: use HOST:PORT instead of the\n"
    "                deployed service on port 443\n"
    "  --report-url  development only: send the key-metrics report to URL\n"
    "                instead of the report host (with --endpoint alone: none)\n"
    "  --log-level   SDK log lines on stderr from this level: 2 info,\n"
    "                3 warning (default), 4 error, 6 none\n"
    "Exit status: the completion code (its low byte, 1 when that is 0 for\n"
    "a failure); 2 on bad arguments.\n"
    "On the device instead: nuvela_demo tts --offline -h\n";

// Beyond the speech itself, how long the demo waits for the completion.
constexpr auto kCompletionSlack = std::chrono::seconds(60);
constexpr int kMsPerCharacterAtMost = 400;

struct Arguments {
  std::string app_id;
  std::string user_id;
  std::string sig;
  std::string voice = "nuvela-demo";
  std::string ca_file;
  std::string endpoint;
  std::string report_url;
  std::string out;
  std::string play;
  int log_level = 3;
  bool has_text = false;
  std::string text;
};

enum class ParseResult { kRun, kHelp, kBad };

ParseResult Parse(int argc, char** argv, Arguments* args) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (!options_ended && (flag == "-h" || flag == "--help"))
      return ParseResult::kHelp;
    // "--" ends the options: text may start with "--" after it.
    const bool is_text = flag.rfind("--", 0) != 0 || options_ended;
    if (flag == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    if (is_text) {
      if (args->has_text)
        return ParseResult::kBad;
      args->has_text = true;
      args->text = flag;
      continue;
    }
    if (i + 1 >= argc)
      return ParseResult::kBad;
    const std::string value = argv[++i];
    if (flag == "--app-id") {
      args->app_id = value;
    } else if (flag == "--user-id") {
      args->user_id = value;
    } else if (flag == "--sig") {
      args->sig = value;
    } else if (flag == "--voice") {
      args->voice = value;
    } else if (flag == "--ca") {
      args->ca_file = value;
    } else if (flag == "--endpoint") {
      args->endpoint = value;
    } else if (flag == "--report-url") {
      args->report_url = value;
    } else if (flag == "--out") {
      args->out = value;
    } else if (flag == "--play") {
      args->play = value;
    } else if (flag == "--log-level") {
      char* end = nullptr;
      args->log_level = static_cast<int>(strtol(value.c_str(), &end, 10));
      if (value.empty() || *end)
        return ParseResult::kBad;
    } else {
      return ParseResult::kBad;
    }
  }
  if (args->app_id.empty() || args->user_id.empty() || args->sig.empty() ||
      (args->out.empty() && args->play.empty())) {
    return ParseResult::kBad;
  }
  return ParseResult::kRun;
}

// "host:port" with a port of 1 to 65535.
bool ValidEndpoint(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size())
    return false;
  char* end = nullptr;
  const long value = strtol(endpoint.c_str() + colon + 1, &end, 10);
  return !*end && value >= 1 && value <= 65535;
}

// The appends: one per line, empty lines skipped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Prints what the synthesis reports and writes the frames; calls arrive on
// the main dispatch queue.
class PrintingListener : public IZRRealtimeTTSListener {
 public:
  // |texts|: the appended text of each text id.
  PrintingListener(const std::string& out_path,
                   std::map<std::string, std::string> texts)
      : out_path_(out_path), texts_(std::move(texts)) {}

  void OnStarted() override {
    printf("started\n");
    fflush(stdout);
  }

  void OnPlaybackProgress(const char* text_id, const char* slice) override {
    const std::string key = std::string(text_id) + '\n' + slice;
    if (key == last_playing_)
      return;
    last_playing_ = key;
    // The online engine names no slice: the whole appended text plays.
    const auto text = texts_.find(text_id);
    printf("playing %s: %s\n", text_id,
           *slice || text == texts_.end() ? slice : text->second.c_str());
    fflush(stdout);
  }

  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo* f) override {
    if (out_path_.empty() || !f->pcm || f->bitWidth != 16)
      return;
    if (!out_) {
      out_ = std::make_unique<nuvela::WavWriter>(
          out_path_, f->sampleRate, static_cast<size_t>(f->channelCount),
          false);
      out_rate_ = f->sampleRate;
      out_channels_ = f->channelCount;
    }
    if (f->sampleRate != out_rate_ || f->channelCount != out_channels_) {
      fprintf(stderr, "frame of %d Hz, %d channels skipped in %s\n",
              f->sampleRate, f->channelCount, out_path_.c_str());
      return;
    }
    std::vector<int16_t> samples(f->pcmSize / 2);
    memcpy(samples.data(), f->pcm, samples.size() * 2);
    out_->WriteSamples(samples.data(), samples.size());
    written_ += samples.size();
  }

  void OnCompleted(int32_t code, const char* message) override {
    printf("completed %d %s\n", code, message);
    fflush(stdout);
    const bool any_frame = out_ != nullptr;
    out_.reset();  // finishes the file
    std::lock_guard<std::mutex> hold(mutex_);
    written_at_completion_ = written_;
    any_frame_at_completion_ = any_frame;
    completed_ = true;
    code_ = code;
    changed_.notify_all();
  }

  // The samples handed to the writer, and whether any frame came; read
  // once the completion has been seen.
  size_t written() {
    std::lock_guard<std::mutex> hold(mutex_);
    return written_at_completion_;
  }
  bool any_frame() {
    std::lock_guard<std::mutex> hold(mutex_);
    return any_frame_at_completion_;
  }

  bool WaitCompleted(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [this] { return completed_; });
  }
  int32_t code() {
    std::lock_guard<std::mutex> hold(mutex_);
    return code_;
  }

 private:
  const std::string out_path_;
  const std::map<std::string, std::string> texts_;
  // Main queue only.
  std::unique_ptr<nuvela::WavWriter> out_;
  int32_t out_rate_ = 0;
  int32_t out_channels_ = 0;
  std::string last_playing_;
  size_t written_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool completed_ = false;
  int32_t code_ = 0;
  size_t written_at_completion_ = 0;
  bool any_frame_at_completion_ = false;
};

int ExitStatusOf(int32_t code) {
  if (code == 0)
    return 0;
  const int low = code & 0xFF;
  return low ? low : 1;
}

int Run(Arguments args) {
  nuvela::ZRVoxCoreLog::setLogLevel(
      static_cast<nuvela::ZRVoxCoreLogLevel>(args.log_level));
  std::string error;
  std::string out_path, play_path;
  if ((!args.out.empty() &&
       !demo::ResolveOutputPath(args.out, &out_path, &error)) ||
      (!args.play.empty() &&
       !demo::ResolveOutputPath(args.play, &play_path, &error))) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!args.endpoint.empty() && !ValidEndpoint(args.endpoint)) {
    fprintf(stderr, "--endpoint wants HOST:PORT, not %s\n",
            args.endpoint.c_str());
    return 2;
  }
  if (!args.has_text) {
    args.text.assign(std::istreambuf_iterator<char>(std::cin),
                     std::istreambuf_iterator<char>());
  }
  const std::vector<std::string> lines = Lines(args.text);
  if (lines.empty()) {
    fprintf(stderr, "no text to speak\n");
    return 2;
  }

  // A run against a development endpoint stays there: its report goes to
  // --report-url or nowhere.
  if ((!args.report_url.empty() || !args.endpoint.empty()) &&
      !demo::UseLocalEnvironment(args.report_url)) {
    fprintf(stderr, "--report-url: cannot use %s\n", args.report_url.c_str());
    return 2;
  }
  if (!args.endpoint.empty()) {
    nuvela::voxcore::tts::OnlineTtsSeams seams;
    seams.host = args.endpoint;
    // The seam the tests use: the only way to move the endpoint.
    nuvela::voxcore::tts::SetOnlineTtsSeamsForTesting(seams);
  }
  if (!args.ca_file.empty()) {
    // The process-wide trusted-CA file, the setting the synthesis and
    // recognition objects' "setPrivateConfig" call changes.
    nuvela::SetConfigString(nuvela::kHttpCaFileKey, args.ca_file,
                            nuvela::kMemory, std::nullopt);
  }

  // Both files exist from here on, so that a place they cannot be written
  // fails the run before any synthesis.
  if ((!out_path.empty() && !demo::CreateOutputFile(out_path, &error)) ||
      (!play_path.empty() && !demo::CreateOutputFile(play_path, &error))) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  std::shared_ptr<NuvelaAudioUnitPlayout> played;
  if (!play_path.empty()) {
    played = demo::StartDevices(std::string(), play_path);
    nuvela::GetAudioIOService();
  }

  std::map<std::string, std::string> texts;
  for (size_t i = 0; i < lines.size(); ++i)
    texts["line-" + std::to_string(i + 1)] = lines[i];
  PrintingListener listener(out_path, texts);
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  tts->SetListener(&listener);
  const int32_t output_mode =
      play_path.empty() ? 1 : (out_path.empty() ? 0 : 2);
  const ZRRealtimeTTSStartParams params = {0,
                                           args.app_id.c_str(),
                                           args.user_id.c_str(),
                                           args.sig.c_str(),
                                           args.voice.c_str(),
                                           output_mode};
  int status = 0;
  const int32_t started = tts->Start(&params);
  if (started != 0) {
    fprintf(stderr, "Start answered %d\n", started);
    status = started == 2 ? 2 : 1;
  }
  for (size_t i = 0; status == 0 && i < lines.size(); ++i) {
    const std::string id = "line-" + std::to_string(i + 1);
    const int32_t appended =
        tts->AppendText(id.c_str(), lines[i].c_str(), i + 1 == lines.size());
    if (appended != 0) {
      fprintf(stderr, "AppendText %s answered %d\n", id.c_str(), appended);
      // The start may have ended already; its completion says why.
      break;
    }
  }
  if (status == 0) {
    const auto limit =
        kCompletionSlack +
        std::chrono::seconds(args.text.size() * kMsPerCharacterAtMost / 1000);
    if (!listener.WaitCompleted(
            std::chrono::duration_cast<std::chrono::seconds>(limit))) {
      fprintf(stderr, "no completion\n");
      status = 1;
    } else {
      status = ExitStatusOf(listener.code());
    }
  }
  ZRRealtimeTTSDestroy(tts);
  demo::LetReportsLeave();
  if (played)
    demo::StopDevices(played);  // finishes the played file
  // A file that did not get the frames is no output: with no frame at all
  // nothing stays of it; a short one fails the run.
  if (!out_path.empty() && !listener.any_frame()) {
    unlink(out_path.c_str());
    if (status == 0) {
      fprintf(stderr, "%s: not written, no frame arrived\n", out_path.c_str());
      status = 1;
    }
  } else if (!out_path.empty() &&
             !demo::CheckWrittenWav(out_path, listener.written(), &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    status = status ? status : 1;
  }
  if (played && !demo::CheckWrittenWav(play_path, std::nullopt, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    status = status ? status : 1;
  }
  return status;
}

}  // namespace tts_demo

int RunTtsDemo(int argc, char** argv) {
  // A text "--offline" after "--" is spoken, not a choice of engine.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
    if (!strcmp(argv[i], "--offline"))
      return RunOfflineTtsDemo(argc, argv);
  tts_demo::Arguments args;
  switch (tts_demo::Parse(argc, argv, &args)) {
    case tts_demo::ParseResult::kHelp:
      fputs(tts_demo::kUsage, stdout);
      return 0;
    case tts_demo::ParseResult::kBad:
      fputs(tts_demo::kUsage, stderr);
      return 2;
    case tts_demo::ParseResult::kRun:
      break;
  }
  return tts_demo::Run(std::move(args));
}
