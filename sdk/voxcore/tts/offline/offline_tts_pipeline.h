// OfflineTTS: the on-device synthesis service behind the offline mode of
// the realtime synthesis pipeline. It obtains its two model files (the
// common resources, id 38, and the voice, id 39 or 40) through the model
// file manager, checks the voice directory, creates the engine
// (tts_engine.h), cuts each request into sentence slices and synthesizes
// them one per task on a thread of its own ("nuvela_voxcore_offline_tts",
// type 111), handing each slice's 16-bit PCM and then the request's
// completion to a listener on the main dispatch queue.
//
//   OfflineTtsHandle tts = OfflineTTS::Create(weak_listener);
//   tts->Initialize({"/res/common", "/res/voice", "aurela"});
//   // listener: OnOfflinePipelineInitializeCompleted(0, 16000, 1)
//   tts->Synthesize({"1#a", "你好。今天好。", 1.0f, 1.0f});
//   // listener: OnAudioChunk(slice 1, progress 0.5), OnAudioChunk(slice 2,
//   // 1.0), OnSynthesizeCompleted("1#a", 0, totals)
//   tts->CancelAll();          // nothing more of the requests so far
//   tts.reset();               // shuts down; destroyed on its own thread
//
// Statuses (OfflineTtsStatus): 0 ok, 1 wrong state, 2 bad request or start
// record, 3 a resource missing or a model file failed, 4 engine failure.
// A completion carries the real status, and a non-zero one is logged as a
// warning ("synthesis failed, status passed to client"): the caller
// decides what a failed request means. A text with nothing to say, empty,
// white space only or punctuation only, is no failure: it completes with
// 0 and no samples (punctuation-only slices still send their chunks, each
// without samples, for the progress).
//
// Room: the next slice waits while the last slice's chunk has not reached
// the listener yet, and while the listener's WantsMoreAudio says no, until
// ResumeSynthesis; a long text then holds one slice ahead of the listener.
//
// Threading: Create, Initialize, Synthesize, CancelAll, ResumeSynthesis,
// GetRtfSummary and Shutdown may be called on any thread and return at once (the summary
// reads a snapshot under the statistics' own lock). Everything else runs on
// the service's thread. Cancellation is a generation counter: work and
// deliveries of an older generation are dropped; a slice already in the
// engine runs to its end and its chunk is dropped at delivery.
#ifndef SDK_VOXCORE_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
#define SDK_VOXCORE_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "sdk/voxcore/tts/offline/rtf_statistics.h"

namespace nuvela {
class CallbackExecutor;
class DispatchQueue;
class ModelFileObserver;
}  // namespace nuvela

namespace voxcore {
namespace offline {

class MixedVitsSynthesizer;
class TtsEngineHolder;

struct OfflineTTSInitParams {
  // Local directories, zips or HTTP(S) URLs of the two model files.
  std::string common_resource_path;
  std::string voice_resource_path;
  // "aurela" or "tovaleon", exactly.
  std::string voice_name;
};

struct OfflineTtsRequest {
  // Handed back unchanged.
  std::string text_id;
  std::string text;
  // Finite, >= 0 (0 counts as 1).
  float speed = 1.0f;
  // Finite, >= 0.
  float volume = 1.0f;
};

struct OfflineTtsAudioChunk {
  std::string text_id;
  std::string text_slice;
  // Code points done over all code points of the request; 1.0 at the end.
  double progress = 0.0;
  std::vector<int16_t> pcm;
  int32_t sample_rate = 0;
  int32_t channels = 1;
};

enum OfflineTtsStatus : int32_t {
  kOk = 0,
  kInvalidState = 1,
  kInvalidArgument = 2,
  kResourceUnavailable = 3,
  kEngineFailure = 4,
};

// Called on the main dispatch queue, one call at a time, in posting order.
class IOfflineTTSListener {
 public:
  virtual ~IOfflineTTSListener() = default;
  // (0, the engine's sample rate, 1) once ready; (status, 0, 0) otherwise.
  // Not delivered after Shutdown.
  virtual void OnOfflinePipelineInitializeCompleted(int32_t status,
                                                    int32_t sample_rate,
                                                    int32_t ready) = 0;
  // One per synthesized slice, unless the request was cancelled since.
  virtual void OnAudioChunk(OfflineTtsAudioChunk chunk) = 0;
  // Once per accepted or refused request, unless cancelled; |totals| sum
  // the slices synthesized.
  virtual void OnSynthesizeCompleted(std::string text_id,
                                     int32_t status,
                                     OfflineTtsTimings totals) = 0;
  // Asked on the service's thread before each slice: false holds the
  // synthesis until ResumeSynthesis.
  virtual bool WantsMoreAudio() { return true; }
};

// Where the service gets its model files; the model file manager by
// default. Results may arrive on any thread.
class OfflineTtsModelSource {
 public:
  virtual ~OfflineTtsModelSource() = default;
  virtual void Bind(int32_t id, const std::string& path_or_url) = 0;
  virtual void Request(int32_t id,
                       std::weak_ptr<nuvela::ModelFileObserver> observer) = 0;
  virtual void Cancel(int32_t id,
                      std::weak_ptr<nuvela::ModelFileObserver> observer) = 0;
};

struct OfflineTtsSettings {
  // Null: the process-wide model file manager.
  std::shared_ptr<OfflineTtsModelSource> model_source;
  // Null: the engine's own synthesizer. Tests script the duration
  // preflight (and with it failures) through it.
  std::function<std::unique_ptr<MixedVitsSynthesizer>()> synthesizer_factory;
};

class OfflineTTS;
struct OfflineTtsJob;
class OfflineTtsModelObserver;
// Releasing the last reference shuts the service down; it is destroyed on
// its own thread after the tasks already posted.
using OfflineTtsHandle = std::shared_ptr<OfflineTTS>;

class OfflineTTS {
 public:
  static OfflineTtsHandle Create(std::weak_ptr<IOfflineTTSListener> listener,
                                 OfflineTtsSettings settings = OfflineTtsSettings());

  OfflineTTS(const OfflineTTS&) = delete;
  OfflineTTS& operator=(const OfflineTTS&) = delete;

  void Initialize(const OfflineTTSInitParams& params);
  void Synthesize(const OfflineTtsRequest& request);
  // Drops every request made so far, at once for deliveries.
  void CancelAll();
  // The listener has room again; harmless when nothing waits.
  void ResumeSynthesis();
  RtfSummary GetRtfSummary() const;
  void Shutdown();

 private:
    
  friend struct std::default_delete<OfflineTTS>;
  friend class OfflineTtsModelObserver;

  OfflineTTS(std::weak_ptr<IOfflineTTSListener> listener,
             OfflineTtsSettings settings);
  ~OfflineTTS();

  void DoInitialize(OfflineTTSInitParams params);
  void OnModelFileReady(int32_t id, bool success, std::string path);
  void InitializeEngine(OfflineTTSInitParams params);
  bool CheckResources(const OfflineTTSInitParams& params, int32_t rate);
  void DoSynthesize(OfflineTtsRequest request, int64_t generation);
  // The request's job, or no job (status 0) for a text with nothing to
  // say; a non-zero status refuses it.
  int32_t PrepareJob(const OfflineTtsRequest& request,
                     int64_t generation,
                     std::unique_ptr<OfflineTtsJob>* job);
  void ScheduleNext();
  void RunNext();
  void SynthesizeSlice();
  void DoCancelAll();
  void DoShutdown();
  // A chunk reached the listener, or the listener has room: a slice that
  // waited goes on.
  void OnRoom();
  // Nothing of the last slice is on its way and the listener wants more.
  bool HasRoom();
  void RecordSlice(const OfflineTtsTimings& timings,
                   int32_t sample_rate,
                   int32_t channels);
  void CollectDeviceInfo();
  void LogLifetime();

  void NotifyInitializeCompleted(int32_t status,
                                 int32_t sample_rate,
                                 int32_t ready);
  void NotifyAudioChunk(OfflineTtsAudioChunk chunk, int64_t generation);
  void NotifySynthesizeCompleted(const std::string& text_id,
                                 int32_t status,
                                 const OfflineTtsTimings& totals,
                                 int64_t generation);

  // Immutable after construction.
  const std::weak_ptr<IOfflineTTSListener> listener_;
  const OfflineTtsSettings settings_;
  std::shared_ptr<OfflineTtsModelSource> model_source_;
  std::shared_ptr<nuvela::DispatchQueue> queue_;
  base::RefPtr<nuvela::CallbackExecutor> executor_;

  // Shared with the deliveries, which may outlive the service.
  const std::shared_ptr<std::atomic<int64_t>> generation_;
  const std::shared_ptr<std::atomic<bool>> listener_enabled_;
  // Chunks posted to the listener and not delivered (or dropped) yet.
  const std::shared_ptr<std::atomic<int32_t>> chunks_in_flight_;
  RtfStatistics statistics_;

  // The service's thread only.
  int32_t state_ = 0;
  std::set<int32_t> pending_ids_;
  OfflineTTSInitParams stored_params_;
  std::shared_ptr<OfflineTtsModelObserver> model_observer_;
  bool model_failed_ = false;
  std::unique_ptr<TtsEngineHolder> engine_;
  std::deque<std::unique_ptr<OfflineTtsJob>> queue_jobs_;
  std::unique_ptr<OfflineTtsJob> current_job_;
  bool run_scheduled_ = false;
  // The next slice waits for HasRoom.
  bool waits_for_room_ = false;
  uint64_t next_serial_ = 1;
  base::TimeTicks last_slow_log_;
  bool device_info_collected_ = false;
  std::string platform_, device_, os_;
  std::string voice_name_;

  base::WeakPtrFactory<OfflineTTS> weak_factory_;
  const base::WeakPtr<OfflineTTS> weak_this_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_OFFLINE_TTS_PIPELINE_H_
