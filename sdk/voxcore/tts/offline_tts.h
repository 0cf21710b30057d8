// OfflineTTS: the on-device synthesis engine as the realtime synthesis
// pipeline sees it. Created without a script it is the on-device service
// (offline/offline_tts_pipeline.h): model files through the model file
// manager, a signed voice named "aurela" or "tovaleon", real statuses. A
// script (tests, demos) instead says what the engine answers, which chunks
// each request yields, after which delays, and which real-time-factor
// statistics it reports.
//
//   auto engine = OfflineTTS::Create(listener);     // weak listener
//   engine->Initialize({"/res/common", "/res/voice", "aurela"});
//   // listener, on the main dispatch queue:
//   //   OnOfflinePipelineInitializeCompleted(0)    // or the failure status
//
//   OfflineTTSScript script;
//   script.init_status = 0;
//   script.synthesize = [](const OfflineSynthesisRequest& r) {
//     OfflineTTSScript::Synthesis s;
//     s.chunks.push_back({r.text, 1.0, std::vector<int16_t>(160), 16000, 1});
//     return s;                                     // status 0
//   };
//   engine = OfflineTTS::Create(listener, script);
//   engine->Initialize(params);       // OnOfflinePipelineInitializeCompleted(0)
//   engine->Synthesize({"7#t1", "Hello.", 1.0f, 1.0f});
//   // OnAudioChunk({"7#t1", "Hello.", 1.0, 160 samples, 16000, 1}),
//   // OnSynthesizeCompleted("7#t1", 0)
//
// Requests run one at a time, in order. Statuses: 0 success; 1 not
// initialised (also every request before a successful Initialize); the
// service's other values are 2 a missing start field or an unsupported
// voice, 3 a model file or resource missing or failed, 4 an engine failure;
// a script answers what it says.
//
// Threading: every method may be called on any thread. Listener calls come
// one at a time, in order, never after the last handle is released: on the
// main dispatch queue from the service, on the engine's own thread (type
// 111) from a script. CancelAll drops the queued requests and stops the
// running one before its next chunk; abandoned requests get no completion.
//
// Room: before each further chunk the engine asks WantsMoreAudio (on its
// own thread); false makes it wait, the request unfinished, until
// ResumeSynthesis. The service also synthesizes no slice while the chunk
// of the last one is still on its way to the listener, so what it holds
// ahead of the listener is one slice however long the text.
#ifndef SDK_VOXCORE_TTS_OFFLINE_TTS_H_
#define SDK_VOXCORE_TTS_OFFLINE_TTS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nuvela {

class DispatchQueue;

namespace voxcore {

struct OfflineTTSInitParams {
  std::string common_resource_path;
  std::string voice_resource_path;
  std::string voice_name;

  bool operator==(const OfflineTTSInitParams& other) const {
    return common_resource_path == other.common_resource_path &&
           voice_resource_path == other.voice_resource_path &&
           voice_name == other.voice_name;
  }
  bool operator!=(const OfflineTTSInitParams& other) const {
    return !(*this == other);
  }
};

struct OfflineSynthesisRequest {
  std::string text_id;
  std::string text;  // UTF-8
  float speed = 1.0f;   // 0.5 .. 3.0
  float volume = 1.0f;
};

struct OfflineAudioChunk {
  std::string text_id;     // the request's
  std::string text_slice;  // the part of the text this audio speaks
  double progress = 0;
  std::vector<int16_t> pcm;  // interleaved
  int32_t sample_rate = 0;   // Hz
  int32_t channels = 0;
};

// Real-time factors of the syntheses so far (synthesis time over audio
// time) and the engine's speed level.
struct OfflineRtfStats {
  double average_rtf = 0;
  double p99_rtf = 0;
  int32_t level = 0;
};

// Called as the threading note above says.
class IOfflineTTSListener {
 public:
  virtual ~IOfflineTTSListener() = default;
  virtual void OnOfflinePipelineInitializeCompleted(int status) = 0;
  virtual void OnAudioChunk(OfflineAudioChunk chunk) = 0;
  virtual void OnSynthesizeCompleted(std::string text_id, int status) = 0;
  // Asked on the engine's thread before each further chunk: false holds
  // the engine until ResumeSynthesis.
  virtual bool WantsMoreAudio() { return true; }
};

// What the engine answers.
struct OfflineTTSScript {
  struct Chunk {
    std::string text_slice;
    double progress = 0;
    std::vector<int16_t> pcm;
    int32_t sample_rate = 16000;
    int32_t channels = 1;
    int32_t delay_ms = 0;  // before the chunk
  };
  struct Synthesis {
    std::vector<Chunk> chunks;
    int32_t status = 0;
    int32_t delay_ms = 0;  // before the completion
  };

  // The answer to every Initialize; 1: as an engine without a voice.
  int32_t init_status = 1;
  // Each request's answer; null: status 1 without audio.
  std::function<Synthesis(const OfflineSynthesisRequest&)> synthesize;
  OfflineRtfStats rtf;
};

class OfflineTTS {
 public:
  // The on-device service.
  static std::shared_ptr<OfflineTTS> Create(
      std::weak_ptr<IOfflineTTSListener> listener);
  // A scripted engine with its own thread.
  static std::shared_ptr<OfflineTTS> Create(
      std::weak_ptr<IOfflineTTSListener> listener,
      OfflineTTSScript script);
  OfflineTTS(const OfflineTTS&) = delete;
  OfflineTTS& operator=(const OfflineTTS&) = delete;
  // Shutdown.
  ~OfflineTTS();

  // Answered by OnOfflinePipelineInitializeCompleted.
  void Initialize(const OfflineTTSInitParams& params);
  void Synthesize(const OfflineSynthesisRequest& request);
  void CancelAll();
  // The listener has room again: a request held by WantsMoreAudio goes on.
  // Harmless when none is held.
  void ResumeSynthesis();
  OfflineRtfStats GetRtfStats() const;
  // No listener call follows; the thread ends once its current step has.
  void Shutdown();

 private:
  struct Core;
  class Device;

  OfflineTTS(std::shared_ptr<Core> core, std::shared_ptr<DispatchQueue> queue);
  explicit OfflineTTS(std::unique_ptr<Device> device);

  // Exactly one of the scripted engine (core_, queue_) and the service.
  const std::shared_ptr<Core> core_;
  std::shared_ptr<DispatchQueue> queue_;
  const std::unique_ptr<Device> device_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_OFFLINE_TTS_H_
