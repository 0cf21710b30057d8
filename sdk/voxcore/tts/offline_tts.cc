/*
 * Offers one set of operations over two back ends: the on-device service, reached through Device,
 * and a scripted engine, Core, that plays prepared chunks on its own queue. Each public method
 * forwards to the device if there is one and otherwise works on the core, mostly by posting a
 * task. In the core a request goes from DoSynthesize through StartNext to Step, which delivers one
 * chunk or the completion and posts itself again. Callers' threads touch only the atomic
 * generation and shut_down and the constant script; the remaining mutable state belongs to the
 * queue's thread. Cancelling raises the generation at once, so older work is abandoned before the
 * posted clean-up runs.
 */
#include "sdk/voxcore/tts/offline_tts.h"

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "sdk/voxcore/tts/offline/offline_tts_pipeline.h"

namespace nuvela {
namespace voxcore {

namespace {
// The thread type of the engine ("nuvela_voxcore_offline_tts").
constexpr int32_t kOfflineTtsThreadType = 111;
}  // namespace

// The on-device service behind the engine's operations. The relay turns
// the service's listener calls into the engine's; it is what the service
// holds weakly, so it falls silent once the handle lets it go.
class OfflineTTS::Device {
 public:
  explicit Device(std::weak_ptr<IOfflineTTSListener> listener)
      : relay_(std::make_shared<Relay>(std::move(listener))),
        service_(::voxcore::offline::OfflineTTS::Create(relay_)) {}
  // An explicit Shutdown, the handle's destructor and this one can each reach the service, so its
  // Shutdown has to bear repeated calls.
  ~Device() { Shutdown(); }

  void Initialize(const OfflineTTSInitParams& params) {
    // The braces fill the service's struct by position, so the order must follow its fields:
    // common path, voice path, voice name.
    service_->Initialize({params.common_resource_path,
                          params.voice_resource_path, params.voice_name});
  }
  void Synthesize(const OfflineSynthesisRequest& request) {
    service_->Synthesize(
        {request.text_id, request.text, request.speed, request.volume});
  }
  void CancelAll() { service_->CancelAll(); }
  void ResumeSynthesis() { service_->ResumeSynthesis(); }
  OfflineRtfStats GetRtfStats() const {
    const ::voxcore::offline::RtfSummary summary = service_->GetRtfSummary();
    OfflineRtfStats stats;
    stats.average_rtf = summary.avg_rtf;
    stats.p99_rtf = summary.p99_rtf;
    stats.level = summary.p99_level;
    return stats;
  }
  void Shutdown() {
    // The flag goes up first, so that calls the service makes while it shuts down find no
    // listener.
    relay_->shut_down.store(true);
    service_->Shutdown();
  }

 private:
  // Inside the relay the plain name is the service's listener.
  using EngineListener = IOfflineTTSListener;

  // Statuses pass unchanged: the service's values are the engine statuses
  // the pipeline maps to its codes.
  struct Relay : ::voxcore::offline::IOfflineTTSListener {
    explicit Relay(std::weak_ptr<EngineListener> listener)
        : listener(std::move(listener)) {}

    // Returns a strong pointer, which keeps the listener alive for the length of one call, or null
    // after shutdown or once its owner has released it.
    std::shared_ptr<EngineListener> Listener() {
      return shut_down.load() ? nullptr : listener.lock();
    }
    void OnOfflinePipelineInitializeCompleted(int32_t status,
                                              int32_t /*sample_rate*/,
                                              int32_t /*ready*/) override {
      if (std::shared_ptr<EngineListener> l = Listener())
        l->OnOfflinePipelineInitializeCompleted(status);
    }
    void OnAudioChunk(::voxcore::offline::OfflineTtsAudioChunk chunk) override {
      std::shared_ptr<EngineListener> l = Listener();
      if (!l)
        return;
      OfflineAudioChunk out;
      out.text_id = std::move(chunk.text_id);
      out.text_slice = std::move(chunk.text_slice);
      out.progress = chunk.progress;
      out.pcm = std::move(chunk.pcm);
      out.sample_rate = chunk.sample_rate;
      out.channels = chunk.channels;
      l->OnAudioChunk(std::move(out));
    }
    bool WantsMoreAudio() override {
      std::shared_ptr<EngineListener> l = Listener();
      // A listener that is gone counts as having room. Answering false would make the service wait
      // for a ResumeSynthesis that nobody is left to send; the chunks are dropped in OnAudioChunk
      // instead.
      return !l || l->WantsMoreAudio();
    }
    void OnSynthesizeCompleted(
        std::string text_id,
        int32_t status,
        ::voxcore::offline::OfflineTtsTimings /*totals*/) override {
      if (std::shared_ptr<EngineListener> l = Listener())
        l->OnSynthesizeCompleted(std::move(text_id), status);
    }

    const std::weak_ptr<EngineListener> listener;
    std::atomic<bool> shut_down{false};
  };

  // Members are initialized in this order, and service_ is created from relay_, so relay_ must
  // stay first.
  const std::shared_ptr<Relay> relay_;
  const ::voxcore::offline::OfflineTtsHandle service_;
};

// The engine's state. Tasks on the engine's thread hold it; the handle
// holds the thread.
struct OfflineTTS::Core : std::enable_shared_from_this<Core> {
  Core(std::weak_ptr<IOfflineTTSListener> listener, OfflineTTSScript script)
      : listener(std::move(listener)), script(std::move(script)) {}

  std::shared_ptr<IOfflineTTSListener> Listener() {
    return shut_down.load() ? nullptr : listener.lock();
  }

  // Posts the next Step, bound to the present chain number. If a step is posted under chain 3 and
  // a cancel then makes it 4, the late task compares 3 with 4 and does nothing. Once the handle
  // has released the queue, the lock fails and the step is dropped.
  void PostStep(int32_t delay_ms) {
    std::shared_ptr<DispatchQueue> thread = queue.lock();
    if (!thread)
      return;
    base::OnceClosure step = base::BindOnce(
        [](std::shared_ptr<Core> core, uint64_t chain) {
          if (chain == core->chain)
            core->Step();
        },
        shared_from_this(), chain);
    if (delay_ms > 0) {
      thread->PostDelayedTask(FROM_HERE, std::move(step),
                              base::TimeDelta::FromMilliseconds(delay_ms));
    } else {
      thread->PostTask(FROM_HERE, std::move(step));
    }
  }

  void DoInitialize() {
    const int32_t status = script.init_status;
    // Only status 0 lets the script synthesize; after any other status, or before this runs,
    // requests complete with status 1.
    initialised = status == 0;
    if (std::shared_ptr<IOfflineTTSListener> l = Listener())
      l->OnOfflinePipelineInitializeCompleted(status);
  }

  void DoSynthesize(uint64_t request_generation,
                    OfflineSynthesisRequest request) {
    // A request cancelled while its task was still queued ends here, without a completion call.
    if (request_generation != generation.load())
      return;
    pending.emplace_back(request_generation, std::move(request));
    if (!running)
      StartNext();
  }

  void StartNext() {
    while (!pending.empty()) {
      auto [request_generation, request] = std::move(pending.front());
      pending.pop_front();
      // Skips requests that a cancel has outdated since they were queued.
      if (request_generation != generation.load())
        continue;
      running = true;
      ++chain;
      running_generation = request_generation;
      current = std::move(request);
      synthesis = OfflineTTSScript::Synthesis();
      // Stands when the engine is not initialised or the script has no synthesize function: with
      // no chunks, Step goes straight to a completion with status 1.
      synthesis.status = 1;
      if (initialised && script.synthesize)
        synthesis = script.synthesize(current);
      next_chunk = 0;
      waited = false;
      waits_for_room = false;
      Step();
      return;
    }
  }

  // Drops the queued requests and the running one without completion calls. Raising the chain
  // disarms any step already posted.
  void DoCancelAll() {
    pending.clear();
    // The running request's pending step (perhaps a long delay) is void.
    running = false;
    waits_for_room = false;
    ++chain;
  }

  // Acts only on a request parked for lack of room. Such a request has no step posted, so calling
  // Step here cannot deliver twice; a resume at any other time is ignored. waited is still true,
  // so the chunk's delay is not served again.
  void DoResume() {
    if (!waits_for_room)
      return;
    waits_for_room = false;
    Step();
  }

  // Delivers the running request's next chunk or its completion, each after
  // its delay.
  void Step() {
    if (!running || shut_down.load())
      return;
    // CancelAll raises the generation from the caller's thread, so a step can notice the cancel
    // before DoCancelAll gets its turn.
    if (running_generation != generation.load()) {
      DoCancelAll();
      return;
    }
    const bool chunk_next = next_chunk < synthesis.chunks.size();
    const int32_t delay_ms = chunk_next
                                 ? synthesis.chunks[next_chunk].delay_ms
                                 : synthesis.delay_ms;
    // A delayed item takes two passes. With 50 ms, the first pass sets waited and posts a step;
    // the second, 50 ms later, finds waited set and goes on to deliver.
    if (delay_ms > 0 && !waited) {
      waited = true;
      PostStep(delay_ms);
      return;
    }
    // Cleared so that the next item serves its own delay.
    waited = false;
    std::shared_ptr<IOfflineTTSListener> l = Listener();
    // Only chunks wait for room; a completion is delivered regardless. Without a listener nothing
    // is asked, and the chunk is consumed and dropped.
    if (chunk_next && l && !l->WantsMoreAudio()) {
      // The delay has passed; ResumeSynthesis delivers the chunk.
      waited = true;
      waits_for_room = true;
      return;
    }
    if (chunk_next) {
      OfflineTTSScript::Chunk& scripted = synthesis.chunks[next_chunk++];
      OfflineAudioChunk chunk;
      chunk.text_id = current.text_id;
      chunk.text_slice = scripted.text_slice;
      chunk.progress = scripted.progress;
      // Moving the samples out is fine because next_chunk has already advanced and this chunk is
      // not read again.
      chunk.pcm = std::move(scripted.pcm);
      chunk.sample_rate = scripted.sample_rate;
      chunk.channels = scripted.channels;
      if (l)
        l->OnAudioChunk(std::move(chunk));
      // Queued work (a cancel, a request) gets its turn between chunks.
      PostStep(0);
      return;
    }
    // The request is closed before the listener hears of it. A Synthesize call made inside that
    // callback is only posted, so it joins the queue behind the requests StartNext takes next.
    running = false;
    if (l)
      l->OnSynthesizeCompleted(current.text_id, synthesis.status);
    StartNext();
  }

  const std::weak_ptr<IOfflineTTSListener> listener;
  const OfflineTTSScript script;
  // Weak because queued tasks hold the core: a strong pointer here would let the core keep the
  // thread alive after the handle has gone.
  std::weak_ptr<DispatchQueue> queue;  // set once, before any task
  // Raised by CancelAll and Shutdown: older requests are abandoned.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> shut_down{false};

  // The engine's thread only.
  bool initialised = false;
  std::deque<std::pair<uint64_t, OfflineSynthesisRequest>> pending;
  bool running = false;
  uint64_t running_generation = 0;
  // Counts the requests started and the cancels: a posted step of an
  // earlier one does nothing.
  uint64_t chain = 0;
  OfflineSynthesisRequest current;
  OfflineTTSScript::Synthesis synthesis;
  size_t next_chunk = 0;
  // The running step's delay has passed.
  bool waited = false;
  // The listener had no room for the next chunk.
  bool waits_for_room = false;
};

std::shared_ptr<OfflineTTS> OfflineTTS::Create(
    std::weak_ptr<IOfflineTTSListener> listener) {
  auto device = std::make_unique<Device>(std::move(listener));
  return std::shared_ptr<OfflineTTS>(new OfflineTTS(std::move(device)));
}

std::shared_ptr<OfflineTTS> OfflineTTS::Create(
    std::weak_ptr<IOfflineTTSListener> listener,
    OfflineTTSScript script) {
  std::shared_ptr<DispatchQueue> queue =
      ThreadManager::GetInstance()->CreateDedicatedQueue(
          kOfflineTtsThreadType, "", std::nullopt);
  // Callers of this overload must expect null when no thread can be had.
  if (!queue)
    return nullptr;
  auto core = std::make_shared<Core>(std::move(listener), std::move(script));
  // Has to be set before the handle exists, since the handle's methods post the first tasks.
  core->queue = queue;
  return std::shared_ptr<OfflineTTS>(
      new OfflineTTS(std::move(core), std::move(queue)));
}

OfflineTTS::OfflineTTS(std::shared_ptr<Core> core,
                       std::shared_ptr<DispatchQueue> queue)
    : core_(std::move(core)), queue_(std::move(queue)) {}

// A handle has either device_ or the pair core_ and queue_. The methods test device_ alone to tell
// which, so the other constructor must leave it null.
OfflineTTS::OfflineTTS(std::unique_ptr<Device> device)
    : device_(std::move(device)) {}

OfflineTTS::~OfflineTTS() {
  // Tasks still queued hold the core themselves, so they find it alive, but after this they reach
  // no listener.
  Shutdown();
}

void OfflineTTS::Initialize(const OfflineTTSInitParams& params) {
  if (device_) {
    device_->Initialize(params);
    return;
  }
  queue_->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](std::shared_ptr<Core> core) { core->DoInitialize(); },
                       core_));
}

void OfflineTTS::Synthesize(const OfflineSynthesisRequest& request) {
  if (device_) {
    device_->Synthesize(request);
    return;
  }
  queue_->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](std::shared_ptr<Core> core, uint64_t generation,
                          OfflineSynthesisRequest request) {
                         core->DoSynthesize(generation, std::move(request));
                       },
                       core_, core_->generation.load(), request));
}

void OfflineTTS::CancelAll() {
  if (device_) {
    device_->CancelAll();
    return;
  }
  // Raised before posting, so a chain of chunks stops at its next step. The task then clears what
  // no step would reach, such as a request parked for room.
  core_->generation.fetch_add(1);
  queue_->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::shared_ptr<Core> core) {
                                    core->DoCancelAll();
                                  },
                                  core_));
}

void OfflineTTS::ResumeSynthesis() {
  if (device_) {
    device_->ResumeSynthesis();
    return;
  }
  queue_->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::shared_ptr<Core> core) {
                                    core->DoResume();
                                  },
                                  core_));
}

OfflineRtfStats OfflineTTS::GetRtfStats() const {
  if (device_)
    return device_->GetRtfStats();
  // Read directly without a task, which works because the script is constant after construction.
  return core_->script.rtf;
}

void OfflineTTS::Shutdown() {
  if (device_) {
    device_->Shutdown();
    return;
  }
  // Nothing is posted and nothing is waited for: later steps return at their first check, while a
  // callback already under way on the engine's thread may still finish.
  core_->shut_down.store(true);
  core_->generation.fetch_add(1);
}

}  // namespace voxcore
}  // namespace nuvela
