/*
 * Decodes a music file or live stream into a ring buffer that the audio thread reads from. Control
 * calls are posted to a runner, where a self-reposting step asks the decoder for audio; the
 * decoder answers through OnDecodedData, OnDecodeEnd and OnDecodeError, and results go on to the
 * main thread. Open must succeed before Start has an effect, and Stop returns to the opened state.
 * Ring positions are byte offsets in the whole stream, so seeking, resuming and end checks share
 * one scale. A generation counter voids steps that were posted before the loop was stopped or
 * restarted.
 */
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>

#include "audio/common/audio_config_keys.h"
#include "audio/common/audio_log_tags.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "base/bind.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogInfo = 0;
constexpr int64_t kOpenLimit = 10000000;
constexpr int32_t kProgressIntervalMs = 300;
constexpr int64_t kMaxPreciseBytes = 115392000;  // 601 s
constexpr int64_t kDefaultMemoryCacheBytes = 5952000;  // 31 s
constexpr int64_t kLongHistoryBytes = 960000;  // 5 s
// Errors of streams longer than this are retried.
constexpr int64_t kRetryMinDurationMs = 30000;
// A retry more than this after the last one starts the count afresh, when
// the last one brought audio: a stream that breaks at the same place each
// time is reported after the last retry, however long each takes.
constexpr int64_t kRetryWindowMs = 5000;
// Delay before each retry, by the retries made so far.
constexpr int64_t kRetryDelaysMs[] = {1000, 3000, 5000};
// Must not exceed the length of kRetryDelaysMs, which is indexed by counts below this.
constexpr int32_t kMaxRetries = 3;
constexpr int64_t kMaxLatencySkipMs = 60;
// A step that ran late decodes for at most this much of the time missed.
constexpr int64_t kMaxStepCatchUpMs = 500;
constexpr int64_t kStartLeadMs = 100;
constexpr int32_t kTrackSelectionFailed = -4010;

// A monotonic clock, so changes to the wall clock do not disturb step timing or retry windows. The
// request time given to Seek is compared with it and must come from the same clock.
int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The prefix is also put before this class's own failures: a file of zero length gives
// "ffmpeg_error_code:-1|File duration invalid."
std::string FailureMessage(int32_t code, const std::string& text) {
  return "ffmpeg_error_code:" + std::to_string(code) + "|" + text;
}

std::shared_ptr<AudioFrame> NewBgmFrame(int64_t bytes) {
  auto frame = std::make_shared<AudioFrame>(static_cast<uint64_t>(bytes),
                                            kBgmSampleRate, kBgmChannels);
  frame->SetSize(static_cast<uint64_t>(bytes));
  return frame;
}

// Bound without the provider, so the completion can run on the main thread after the provider has
// gone.
void RunOpenCallback(AudioBgmOpenCallback done,
                     const std::string& path,
                     int32_t code,
                     const std::string& message) {
  done.RunOnce(path, code, message);
}

// The weak pointer is locked at delivery, not at posting: a listener that died in between is
// skipped.
void DeliverProgress(const std::weak_ptr<AudioBgmDataProviderListener>& weak,
                     const std::string& path,
                     int64_t value,
                     int64_t start_ms,
                     int64_t end_ms) {
  if (auto listener = weak.lock())
    listener->OnDecodeProgress(path, value, start_ms, end_ms);
}

void DeliverError(const std::weak_ptr<AudioBgmDataProviderListener>& weak,
                  const std::string& path,
                  int32_t code,
                  const std::string& message) {
  if (auto listener = weak.lock())
    listener->OnProviderError(path, code, message);
}

}  // namespace

// Fills in each hook the caller left unset, which lets a caller replace the runner, decoder or
// clock. The object has to be owned by a shared_ptr from the start because posting uses
// shared_from_this.
std::shared_ptr<AudioBgmDataProviderByDecode>
AudioBgmDataProviderByDecode::Create(int64_t id, Settings settings) {
  if (!settings.make_runner) {
    settings.make_runner = [](int64_t key) {
      return GetDispatchQueue(103, key, {});
    };
  }
  if (!settings.create_decoder) {
    settings.create_decoder = [](const std::string& path, int32_t* code) {
      return CreateMusicResourceDecoder(path, code, kOpenLimit);
    };
  }
  if (!settings.now_ms)
    settings.now_ms = &SteadyNowMs;
  if (!settings.memory_cache_seconds) {
    settings.memory_cache_seconds = [] {
      return GetConfigInt(
          AudioConfigKeys::GetInstance().bgm_memory_cache_duration_in_seconds,
          31);
    };
  }
  return std::shared_ptr<AudioBgmDataProviderByDecode>(
      new AudioBgmDataProviderByDecode(id, std::move(settings)));
}

// runner_ is made by a hook in settings_, so settings_ has to be declared before runner_ in the
// class.
AudioBgmDataProviderByDecode::AudioBgmDataProviderByDecode(int64_t id,
                                                           Settings settings)
    : id_(id),
      settings_(std::move(settings)),
      runner_(settings_.make_runner(reinterpret_cast<intptr_t>(this))) {}

AudioBgmDataProviderByDecode::~AudioBgmDataProviderByDecode() {
  ++loop_generation_;
  CloseDecoder(std::move(decoder_));
}

// Takes ownership and accepts null. The callback is removed before Close so that closing cannot
// call back into this provider, which may be in its destructor.
void AudioBgmDataProviderByDecode::CloseDecoder(
    std::unique_ptr<MusicResourceDecoder> decoder) {
  if (!decoder)
    return;
  decoder->SetCallback(nullptr);
  decoder->Close();
}

// The task holds a strong reference: the provider stays alive until the task has run, even if its
// owner lets go right after the call. Meant for one-off requests.
void AudioBgmDataProviderByDecode::PostToRunner(
    base::OnceCallback<void(AudioBgmDataProviderByDecode*)> task,
    int64_t delay_ms) {
  PostClosure(base::BindOnce(
                  [](std::shared_ptr<AudioBgmDataProviderByDecode> self,
                     base::OnceCallback<void(AudioBgmDataProviderByDecode*)>
                         task) { task.RunOnce(self.get()); },
                  shared_from_this(), std::move(task)),
              delay_ms);
}

// The task holds a weak reference. Steps and retries post themselves again, and with a strong
// reference such a chain would keep the provider alive after its last owner had gone.
void AudioBgmDataProviderByDecode::PostToRunnerWhileAlive(
    base::OnceCallback<void(AudioBgmDataProviderByDecode*)> task,
    int64_t delay_ms) {
  PostClosure(base::BindOnce(
                  [](std::weak_ptr<AudioBgmDataProviderByDecode> weak,
                     base::OnceCallback<void(AudioBgmDataProviderByDecode*)>
                         task) {
                    if (auto self = weak.lock())
                      task.RunOnce(self.get());
                  },
                  weak_from_this(), std::move(task)),
              delay_ms);
}

// Without a runner the closure is dropped and does not run.
void AudioBgmDataProviderByDecode::PostClosure(base::OnceClosure closure,
                                               int64_t delay_ms) {
  if (!runner_)
    return;
  if (delay_ms > 0) {
    runner_->PostDelayedTask(FROM_HERE, std::move(closure),
                             base::TimeDelta::FromMilliseconds(delay_ms));
  } else {
    runner_->PostTask(FROM_HERE, std::move(closure));
  }
}

bool AudioBgmDataProviderByDecode::SetPcmBuffer(
    const SharedByteBuffer& /*buffer*/) {
  return true;
}

SharedByteBuffer AudioBgmDataProviderByDecode::GetPcmBuffer() {
  return ring_.GetBuffer();
}

void AudioBgmDataProviderByDecode::Open(const AudioBgmParams& params,
                                        int64_t start_ms,
                                        int64_t end_ms,
                                        bool precise,
                                        AudioBgmOpenCallback done) {
  // The parameters are copied into the task, since the caller's reference may be gone when it
  // runs.
  PostToRunner(base::BindOnce(
      [](AudioBgmParams params, int64_t start_ms, int64_t end_ms, bool precise,
         AudioBgmOpenCallback done, AudioBgmDataProviderByDecode* self) {
        self->DoOpen(params, start_ms, end_ms, precise, std::move(done));
      },
      params, start_ms, end_ms, precise, std::move(done)));
}

void AudioBgmDataProviderByDecode::DoOpen(const AudioBgmParams& params,
                                          int64_t start_ms,
                                          int64_t end_ms,
                                          bool precise,
                                          AudioBgmOpenCallback done) {
  int32_t code = 0;
  std::string message;
  // The same file in the same mode keeps its decoder and buffered audio; only the range and
  // position change. The mode has to match because the ring was sized for it.
  if (state_ == kOpened && path_ == params.path && precise_ == precise) {
    // The range is set before the seek because DoSeek clamps its target to the range.
    if (SetPlayRange(start_ms, end_ms)) {
      DoSeek(start_ms, 0);
    } else {
      code = -1;
      message = "Play range invalid";
    }
  } else if (state_ == kStarted) {
    code = -1;
    message = "AudioBgmDataProviderByDecode is started.";
  } else {
    // A different file or mode starts with no retry history. These fields are reset before
    // OpenFile runs, so they are cleared even when it fails.
    last_retry_ms_ = 0;
    last_retry_position_ = 0;
    retry_count_ = 0;
    track_count_ = -1;
    finished_ = false;
    std::string failure;
    code = OpenFile(params.path, start_ms, end_ms, &failure);
    if (code == 0) {
      // The ring's size depends on the mode being opened.
      precise_ = precise;
      SizeRing();
      state_ = kOpened;
    } else {
      message = FailureMessage(code, failure);
    }
  }
  PostToMain(FROM_HERE, base::BindOnce(&RunOpenCallback, std::move(done),
                                       params.path, code, message));
}

// Opens and checks the new decoder before touching the current one: on failure the new decoder is
// closed, while decoder_, path_ and the range stay as they were.
int32_t AudioBgmDataProviderByDecode::OpenFile(const std::string& path,
                                               int64_t start_ms,
                                               int64_t end_ms,
                                               std::string* message) {
  int32_t code = 0;
  std::unique_ptr<MusicResourceDecoder> decoder =
      settings_.create_decoder(path, &code);
  if (!decoder) {
    *message = "Path:" + path;
    return code;
  }
  decoder->SetCallback(this);
  decoder->SetOutputFormat(kBgmSampleRate, kBgmChannels);
  const int64_t duration = decoder->GetDuration();
  // A stream without a length plays whole, from its start: nothing before
  // its end tells where a position lies.
  const bool stream = duration == kMusicDurationUnknown;
  const int64_t start =
      stream ? 0
             : std::clamp<int64_t>(start_ms, 0, std::max<int64_t>(duration, 0));
  // An end of 0 or past the file becomes the file's end. An end before the start is raised to the
  // start, so start 5000 with end 3000 gives 5000..5000 and is refused below as an empty range.
  int64_t end = stream                              ? kBgmDurationUnknown
                : (end_ms > 0 && end_ms < duration) ? std::max(end_ms, start)
                                                    : duration;
  const char* failure = nullptr;
  if (stream) {
    // Nothing to check.
  } else if (duration < 1) {
    failure = "File duration invalid.";
  } else if (start >= end) {
    failure = "Play range invalid.";
  } else if (start > 0 && !decoder->Seek(start)) {
    failure = "Failed to seek to start position.";
  }
  if (failure != nullptr) {
    CloseDecoder(std::move(decoder));
    *message = failure;
    return -1;
  }
  CloseDecoder(std::move(decoder_));
  decoder_ = std::move(decoder);
  path_ = path;
  duration_ms_ = stream ? kBgmDurationUnknown : duration;
  start_ms_ = start;
  end_ms_ = end;
  track_count_ = decoder_->GetMusicTrackCount();
  return 0;
}

// Applies the range rules of OpenFile to the file already open. Returns false for an empty range
// and then leaves the old one in place. A stream accepts any request but keeps its whole length.
bool AudioBgmDataProviderByDecode::SetPlayRange(int64_t start_ms,
                                                int64_t end_ms) {
  const int64_t duration = duration_ms_.load();
  if (duration == kBgmDurationUnknown) {
    start_ms_ = 0;
    end_ms_ = kBgmDurationUnknown;
    return true;
  }
  const int64_t start = std::clamp<int64_t>(start_ms, 0, duration);
  int64_t end = (end_ms > 0 && end_ms < duration) ? std::max(end_ms, start)
                                                  : duration;
  if (start >= end)
    return false;
  start_ms_ = start;
  end_ms_ = end;
  return true;
}

void AudioBgmDataProviderByDecode::SizeRing() {
  const int64_t start = start_ms_.load();
  const int64_t end = end_ms_.load();
  const bool stream = duration_ms_.load() == kBgmDurationUnknown;
  // The range plus one second, in sample frames. For 10 s: (10000 x 48000 + 48000000) / 1000 =
  // 528000 frames, which at 4 bytes each is 2112000 bytes or 11 s. A precise range of up to 600 s
  // therefore fits under the 601 s cap.
  const int64_t frames = ((end - start) * 48000 + 48000000) / 1000;
  int64_t capacity;
  if (precise_ && !stream) {
    capacity = std::min(frames * 4, kMaxPreciseBytes);
  } else {
    const int32_t seconds = settings_.memory_cache_seconds();
    int64_t memory_bytes = kDefaultMemoryCacheBytes;
    // Accepts 1 to 31 seconds; other values are logged and the 31 s default stays. The product is
    // taken in 64 bits so a huge configured value cannot overflow.
    if (int64_t{seconds} * 1000 >= 1000 && int64_t{seconds} * 1000 <= 31000) {
      memory_bytes = int64_t{seconds} * 192000;
    } else {
      LogPrint(kLogInfo, __FILE__, __LINE__,
               "Invalid cloud config value, "
               "bgm_memory_cache_duration_in_seconds: %d",
               seconds);
    }
    // A stream, however long, keeps only what a file of the memory
    // cache's length would.
    capacity = stream ? memory_bytes : std::min(memory_bytes, frames * 4);
  }
  // The ring starts at the range's byte offset in the file, not at 0, which lets read and write
  // positions convert straight to file time.
  ring_.Reset(start * kBgmBytesPerMs);
  ring_.Reserve(capacity);
  // The limit is 0 for up to 5 s of capacity, a third of it up to about 15 s, and 5 s above that.
  // A capacity of 2112000 bytes gives 704000, and a third of 15 s is 5 s, so the last two cases
  // meet without a jump.
  if (capacity <= 960000) {
    ring_.SetHistoryLimit(0);
  } else if (capacity <= 2880002) {
    ring_.SetHistoryLimit(capacity / 3);
  } else {
    ring_.SetHistoryLimit(kLongHistoryBytes);
  }
}

void AudioBgmDataProviderByDecode::SetListener(
    std::weak_ptr<AudioBgmDataProviderListener> listener) {
  // Stored on the runner, where the progress and error reports read it, so the field needs no
  // lock.
  PostToRunner(base::BindOnce(
      [](std::weak_ptr<AudioBgmDataProviderListener> listener,
         AudioBgmDataProviderByDecode* self) {
        self->listener_ = std::move(listener);
      },
      std::move(listener)));
}

void AudioBgmDataProviderByDecode::Start(int32_t decode_interval_ms) {
  PostToRunner(base::BindOnce(
      [](int32_t interval, AudioBgmDataProviderByDecode* self) {
        self->DoStart(interval);
      },
      decode_interval_ms));
}

// Works from the opened state only: a second Start, or one after a failed first Open, is ignored.
void AudioBgmDataProviderByDecode::DoStart(int32_t decode_interval_ms) {
  if (state_ != kOpened)
    return;
  transfer_bytes_ = 0;
  transfer_time_ = 0;
  state_ = kStarted;
  // Everything is in the ring already, so no loop is started and the listener is told at once that
  // decoding has reached the end.
  if (IsFullyDecoded()) {
    ReportProgress(duration_ms_.load());
  } else {
    // At least 1 ms: PostClosure posts a delay of 0 immediately, so the step would repost itself
    // without a pause.
    decode_interval_ms_ = decode_interval_ms < 2 ? 1 : decode_interval_ms;
    // The limiter is owned by this object; a strong reference inside its callback would form a
    // cycle.
    std::weak_ptr<AudioBgmDataProviderByDecode> weak = weak_from_this();
    progress_ = std::make_unique<FrequencyLimitedCallback>(
        kProgressIntervalMs,
        base::BindRepeating(
            [](std::weak_ptr<AudioBgmDataProviderByDecode> weak,
               int64_t value) {
              if (auto self = weak.lock())
                self->ReportProgress(value);
            },
            weak),
        runner_, true);
    // The first chunk is what the listener waits for to hear anything:
    // it is decoded now, and only the steps after it keep the interval.
    StartLoop(/*first_step_now=*/true);
  }
}

void AudioBgmDataProviderByDecode::Stop() {
  PostToRunner(base::BindOnce(
      [](AudioBgmDataProviderByDecode* self) { self->DoStop(); }));
}

// Keeps the decoder and the buffered audio, so a later Start goes on from the same place. With
// nothing opened the state is left alone.
void AudioBgmDataProviderByDecode::DoStop() {
  if (state_ == kOpened || state_ == kStarted) {
    StopLoop();
    state_ = kOpened;
  }
  timed_seek_start_ms_ = 0;
  if (decoder_) {
    // Takes a last copy of the counters, because GetTransferStats reads the copies and does not
    // touch the decoder.
    const auto counters = decoder_->GetTransferCounters();
    transfer_bytes_ = counters.first;
    transfer_time_ = counters.second;
  }
}

void AudioBgmDataProviderByDecode::Seek(int64_t position_ms,
                                        int64_t request_time_ms) {
  // Set on the calling thread, before the task runs. Until DoSeek clears it, IsEnded answers false
  // and ReadFrame does not pad a short tail, so a seek made near the end is not mistaken for the
  // end.
  seek_pending_ = true;
  PostToRunner(base::BindOnce(
      [](int64_t position, int64_t request_time,
         AudioBgmDataProviderByDecode* self) {
        self->DoSeek(position, request_time);
      },
      position_ms, request_time_ms));
}

void AudioBgmDataProviderByDecode::DoSeek(int64_t position_ms,
                                          int64_t request_time_ms) {
  if (state_ == kClosed || duration_ms_.load() == kBgmDurationUnknown) {
    // A stream plays on from where it is: its positions are not known
    // ahead of its bytes, and what it sent before is gone.
    seek_pending_ = false;
    return;
  }
  const int64_t start = start_ms_.load();
  const int64_t end = end_ms_.load();
  // Into the range first: a position near the type's limit would overflow
  // with the skip added and land at the start.
  int64_t target = std::clamp(position_ms, start, end);
  // Moves the target ahead by the time since the request, up to 60 ms: a seek to 5000 asked 40 ms
  // ago lands on 5040, one asked 200 ms ago on 5060. The skipped amount is kept so that
  // SkipLatency can use the rest of the 60 ms.
  if (request_time_ms > 0) {
    const int64_t now = settings_.now_ms();
    timed_seek_start_ms_ = now;
    // The request time comes from the caller: a far one must not overflow.
    const int64_t age = request_time_ms < now ? now - request_time_ms : 0;
    timed_seek_skipped_ms_ =
        std::min<int64_t>(std::max<int64_t>(age, 0), kMaxLatencySkipMs);
    target = std::min(target + timed_seek_skipped_ms_, end);
  } else {
    timed_seek_start_ms_ = 0;
  }
  timed_seek_target_ms_ = target;
  // A result of 0 means the ring served the seek; a positive one is accepted in precise mode only.
  // Otherwise the decoder has to seek and the ring is emptied.
  const int64_t result = ring_.Seek(target * kBgmBytesPerMs);
  const bool served = result == 0 || (result > 0 && precise_);
  if (!served)
    RestartAt(target);
  // Cleared after the ring has moved, so IsEnded does not judge the old read position.
  seek_pending_ = false;
  AudioBgmPositionWatcherImpl::GetInstance()->SetCurrentPosition(
      id_, GetPositionMs());
}

// Drops what belongs to the old position: the waiting chunk, the posted steps and the ring's
// content. finished_ has to be cleared or Step would refuse to run. In the opened state the posted
// step returns without reposting, and DoStart begins a loop of its own later.
void AudioBgmDataProviderByDecode::RestartAt(int64_t position_ms) {
  finished_ = false;
  pending_chunk_.reset();
  StopLoop();
  if (decoder_)
    decoder_->Seek(position_ms);
  ring_.Reset(position_ms * kBgmBytesPerMs);
  // Audio written from here on is progress, even behind where the last
  // retry resumed.
  last_retry_position_ = ring_.write_position();
  StartLoop();
}

void AudioBgmDataProviderByDecode::SetTrackIndex(int32_t index) {
  PostToRunner(base::BindOnce(
      [](int32_t index, AudioBgmDataProviderByDecode* self) {
        self->DoSetTrackIndex(index);
      },
      index));
}

// Does nothing for the current track or without a decoder. A refused track stops decoding and is
// reported, and track_index_ keeps its old value.
void AudioBgmDataProviderByDecode::DoSetTrackIndex(int32_t index) {
  if (index == track_index_ || !decoder_)
    return;
  if (decoder_->SetMusicTrack(index)) {
    track_index_ = index;
    // Restarts at the read position, not the write position: audio of the old track that is
    // buffered ahead is thrown away and the new track is heard from where the listener is.
    RestartAt(GetPositionMs());
  } else {
    StopLoop();
    ReportError(kTrackSelectionFailed, "SetMusicTrack failed");
  }
}

void AudioBgmDataProviderByDecode::Destroy() {
  PostToRunner(base::BindOnce(
      [](AudioBgmDataProviderByDecode* self) { self->DoDestroy(); }));
}

// DoStop comes first because it copies the transfer counters from the decoder, which is closed at
// the end.
void AudioBgmDataProviderByDecode::DoDestroy() {
  DoStop();
  if (progress_) {
    progress_->Clear();
    progress_.reset();
  }
  CloseDecoder(std::move(decoder_));
}

// Step asks for twice the time since the last step, so dating that step back by half of
// kStartLeadMs makes an immediate first step want 2 x 50 = 100 ms. With |first_step_now| it runs
// inside this call; otherwise it waits one interval.
void AudioBgmDataProviderByDecode::StartLoop(bool first_step_now) {
  ++loop_generation_;
  decoding_ = true;
  // The first step of a loop (a start, a restart after a seek) decodes
  // kStartLeadMs, what the reader needs before the steps after it catch up.
  last_step_ms_ = settings_.now_ms() - kStartLeadMs / 2;
  const uint64_t generation = loop_generation_;
  if (first_step_now) {
    Step(generation);
    return;
  }
  PostToRunnerWhileAlive(
      base::BindOnce(
          [](uint64_t generation, AudioBgmDataProviderByDecode* self) {
            self->Step(generation);
          },
          generation),
      decode_interval_ms_);
}

// The new generation makes steps already posted return unrun, and it also ends the decode loop in
// Step when a decoder callback stops decoding from within.
void AudioBgmDataProviderByDecode::StopLoop() {
  decoding_ = false;
  ++loop_generation_;
}

void AudioBgmDataProviderByDecode::Step(uint64_t generation) {
  if (generation != loop_generation_ || finished_.load() || !decoding_ ||
      state_ != kStarted || !decoder_)
    return;
  // Posted before decoding, so the time spent decoding is not added to the interval. If this step
  // ends the loop, the generation check voids the posted one.
  PostToRunnerWhileAlive(
      base::BindOnce(
          [](uint64_t generation, AudioBgmDataProviderByDecode* self) {
            self->Step(generation);
          },
          generation),
      decode_interval_ms_);
  // The waiting chunk is older than anything the decoder will deliver next, so it goes first. If
  // it still does not fit, nothing is decoded and the next step tries again.
  if (pending_chunk_) {
    if (!WriteChunk(*pending_chunk_))
      return;
    pending_chunk_.reset();
    if (generation != loop_generation_)
      return;  // the chunk finished the range
  }
  // A decoder hands over chunks of any length (a 4096-byte packet is 5 ms
  // of 96 kHz 32-bit stereo): one call per step would play slower than
  // real time. A step decodes until it has twice the audio of the time
  // since the last step, so the ring fills ahead of playback; the ring's
  // room bounds it.
  const int64_t now = settings_.now_ms();
  const int64_t since_ms = std::clamp<int64_t>(
      now - last_step_ms_, decode_interval_ms_, kMaxStepCatchUpMs);
  last_step_ms_ = now;
  // 40 ms since the last step gives 2 x 40 x 192 = 15360 bytes, or 80 ms of audio. A gap of 2 s
  // counts as 500 ms and asks for 1 s.
  const int64_t wanted = 2 * since_ms * kBgmBytesPerMs;
  const int64_t before = ring_.write_position();
  // Checked again after each Decode, since its callbacks may stop the loop or leave a chunk
  // waiting. Asking for room for the largest chunk seen so far keeps such waiting rare.
  while (ring_.FreeSpace() >= largest_chunk_ && !pending_chunk_ &&
         generation == loop_generation_ && decoder_) {
    const int64_t written = ring_.write_position();
    decoder_->Decode();
    if (decoder_) {
      const auto counters = decoder_->GetTransferCounters();
      transfer_bytes_ = counters.first;
      transfer_time_ = counters.second;
    }
    // No audio (the end, an error, a skipped buffer) or enough of it:
    // the next step goes on.
    const int64_t now_written = ring_.write_position();
    if (now_written <= written || now_written - before >= wanted)
      break;
  }
}

void AudioBgmDataProviderByDecode::OnDecodedData(
    std::shared_ptr<AudioFrame> frame) {
  if (!frame || frame->size() == 0)
    return;
  largest_chunk_ =
      std::max(largest_chunk_, static_cast<int64_t>(frame->size()));
  // A chunk larger than any before may not fit: it waits for room rather
  // than being dropped, which would leave a gap in the music.
  if (!WriteChunk(*frame))
    pending_chunk_ = std::move(frame);
}

// Returns false when the ring has no room; nothing else has changed then, and the caller keeps the
// chunk.
bool AudioBgmDataProviderByDecode::WriteChunk(const AudioFrame& frame) {
  if (!ring_.Write(frame.data(), static_cast<int64_t>(frame.size())))
    return false;
  const int64_t written_ms = BgmBytesToMs(ring_.write_position());
  // Ends a range that stops before the file does: with an end of 5000 in a 10000 ms file, the
  // chunk that brings the ring to 5010 finishes it. At the file's own end, and for streams,
  // OnDecodeEnd does this instead.
  if (written_ms > end_ms_.load() && end_ms_.load() != duration_ms_.load()) {
    finished_ = true;
    StopLoop();
  }
  if (progress_)
    progress_->Run(written_ms);
  if (timed_seek_start_ms_ != 0)
    SkipLatency();
  return true;
}

// After a timed seek, moves the read position ahead by the time decoding took. Say the target was
// 5020 with 20 ms already skipped, and the first chunk of 50 ms arrives 30 ms later: the lag is
// 30, within both the buffered 50 and the remaining 40, so it skips 30 and is done. With less
// buffered it skips what there is and goes on at the next chunk.
void AudioBgmDataProviderByDecode::SkipLatency() {
  if (timed_seek_skipped_ms_ >= kMaxLatencySkipMs || precise_) {
    timed_seek_start_ms_ = 0;
    return;
  }
  const int64_t lag = (settings_.now_ms() - timed_seek_start_ms_) +
                      timed_seek_target_ms_ - GetPositionMs();
  if (lag <= 0) {
    timed_seek_start_ms_ = 0;
    return;
  }
  const int64_t buffered_ms = BgmBytesToMs(ring_.Available());
  const int64_t skip = std::min(
      {lag, buffered_ms, kMaxLatencySkipMs - timed_seek_skipped_ms_});
  if (skip > 0) {
    // Inside the buffered audio: only the read position moves.
    ring_.Seek(ring_.read_position() + skip * kBgmBytesPerMs);
    timed_seek_skipped_ms_ += skip;
  }
  if (std::llabs(lag - skip) < 5 ||
      timed_seek_skipped_ms_ >= kMaxLatencySkipMs)
    timed_seek_start_ms_ = 0;
}

void AudioBgmDataProviderByDecode::OnDecodeEnd() {
  finished_ = true;
  StopLoop();
  // Cleared before the final report, so that an earlier value the limiter may still hold does not
  // follow it.
  if (progress_)
    progress_->Clear();
  // A stream's length is where it ended.
  const int64_t duration = duration_ms_.load();
  ReportProgress(duration == kBgmDurationUnknown
                     ? BgmBytesToMs(ring_.write_position())
                     : duration);
}

void AudioBgmDataProviderByDecode::OnDecodeError(int64_t code,
                                                 const std::string& message) {
  // With more than 20 ms buffered the error is passed over: the loop keeps running and later steps
  // call the decoder again. An error is acted on when the ring is nearly empty.
  if (ring_.Available() > kBgmEndMarginBytes)
    return;
  // Precise mode, short files and streams, whose duration is -1, are not retried; their error is
  // reported at once.
  if (!precise_ && duration_ms_.load() > kRetryMinDurationMs) {
    const int64_t now = settings_.now_ms();
    if (now - last_retry_ms_ > kRetryWindowMs &&
        ring_.write_position() > last_retry_position_)
      retry_count_ = 0;
    const int32_t count = retry_count_.load();
    if (count >= 0 && count < kMaxRetries && !retry_pending_ && runner_) {
      StopLoop();
      // Stays set through a whole chain of retries, so another error cannot start a second chain
      // beside it.
      retry_pending_ = true;
      PostToRunnerWhileAlive(
          base::BindOnce(
              [](int64_t code, std::string message,
                 AudioBgmDataProviderByDecode* self) {
                self->Retry(code, message);
              },
              code, message),
          kRetryDelaysMs[count]);
      return;
    }
  }
  StopLoop();
  ReportError(code, message);
}

// Reopens the file and goes on where writing stopped. If reopening keeps failing from a count of
// 0, the attempts come after 1 s, 3 s more and 5 s more, and the third failure reports the
// original error. A Stop or Destroy in the meantime ends the chain silently.
void AudioBgmDataProviderByDecode::Retry(int64_t code,
                                         const std::string& message) {
  if (!decoder_ || state_ != kStarted) {
    retry_pending_ = false;
    return;
  }
  const int32_t count = ++retry_count_;
  LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                 "%sRetry decode count=%d", "", count);
  decoder_->Close();
  // Decoding resumes after the last byte written.
  pending_chunk_.reset();
  // The ring is not reset, so new audio joins on directly after what it holds. The chunk dropped
  // above was never written, and this seek decodes its audio again.
  const bool reopened = decoder_->Open(path_) == 0 &&
                        decoder_->Seek(BgmBytesToMs(ring_.write_position()));
  if (reopened) {
    last_retry_ms_ = settings_.now_ms();
    last_retry_position_ = ring_.write_position();
    StartLoop();
    retry_pending_ = false;
    return;
  }
  if (count < 0 || count >= kMaxRetries || !runner_) {
    retry_pending_ = false;
    ReportError(code, message);
    return;
  }
  PostToRunnerWhileAlive(
      base::BindOnce(
          [](int64_t code, std::string message,
             AudioBgmDataProviderByDecode* self) {
            self->Retry(code, message);
          },
          code, message),
      kRetryDelaysMs[count]);
}

// Listener, path and range are copied when posting, so the main thread does not read the
// provider's fields.
void AudioBgmDataProviderByDecode::ReportProgress(int64_t value) {
  PostToMain(FROM_HERE, base::BindOnce(&DeliverProgress, listener_, path_,
                                       value, start_ms_.load(),
                                       end_ms_.load()));
}

void AudioBgmDataProviderByDecode::ReportError(int64_t code,
                                               const std::string& message) {
  PostToMain(FROM_HERE,
             base::BindOnce(&DeliverError, listener_, path_,
                            static_cast<int32_t>(code), message));
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByDecode::ReadFrame(
    int64_t duration_ms) {
  if (duration_ms <= 0)
    return nullptr;
  const int64_t bytes = duration_ms * kBgmBytesPerMs;
  // Where the file is decoded to its end and the play runs there, its last
  // milliseconds, shorter than a frame, are played with silence after them
  // rather than dropped.
  const bool short_at_end = finished_.load() && !seek_pending_.load() &&
                            end_ms_.load() == duration_ms_.load();
  // At the file's end one byte is enough; elsewhere a whole frame is needed.
  if (ring_.Available() < (short_at_end ? 1 : bytes))
    return nullptr;
  // The read itself says how much it took: a seek or a write since the look
  // above may have changed what the ring holds.
  auto frame = NewBgmFrame(bytes);
  const int64_t take =
      short_at_end ? ring_.ReadUpTo(frame->MutableData(), bytes)
                   : (ring_.Read(frame->MutableData(), bytes) ? bytes : 0);
  if (take <= 0)
    return nullptr;
  // Zero is silence in 16-bit PCM. With 1000 bytes left, a 20 ms frame gets these and 2840 zero
  // bytes; a full read clears nothing.
  std::memset(reinterpret_cast<uint8_t*>(frame->MutableData()) + take, 0,
              static_cast<size_t>(bytes - take));
  return frame;
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByDecode::ReadFrameBackward(
    int64_t duration_ms) {
  if (duration_ms <= 0)
    return nullptr;
  const int64_t bytes = duration_ms * kBgmBytesPerMs;
  // Avoids allocating a frame when too little history is held. The result of ReadBackward is still
  // checked, as the ring may change in between.
  if (ring_.Behind() < bytes)
    return nullptr;
  auto frame = NewBgmFrame(bytes);
  if (!ring_.ReadBackward(frame->MutableData(), bytes))
    return nullptr;
  return frame;
}

// The file time of the next byte to be read: byte 960000 is 240000 sample frames, or 5000 ms.
int64_t AudioBgmDataProviderByDecode::GetPositionMs() {
  return BgmBytesToMs(ring_.read_position());
}

bool AudioBgmDataProviderByDecode::IsEnded() {
  if (!finished_.load() || seek_pending_.load())
    return false;
  const int64_t end = end_ms_.load();
  // Up to the file's end every byte is played (the last frame padded).
  if (end == duration_ms_.load())
    return ring_.Available() <= 0;
  // For a range that stops inside the file, less than one 20 ms frame before the end counts as
  // ended. With an end of 5000 ms (byte 960000) and a read position of 956800, 3200 bytes are left
  // and the range is over.
  return end * kBgmBytesPerMs - ring_.read_position() < kBgmEndMarginBytes;
}

std::string AudioBgmDataProviderByDecode::GetMusicInfo(int64_t /*what*/) {
  return std::string();
}

// The ring must still begin at byte 0, so audio that was opened at a later start does not qualify.
bool AudioBgmDataProviderByDecode::IsFullyDecoded() {
  // A stream is never replayed from memory: the next play of its URL
  // hears what it sends then.
  return finished_.load() && duration_ms_.load() != kBgmDurationUnknown &&
         ring_.begin() == 0 && ring_.write_position() > 0;
}

// Reads the copies that Step and DoStop keep, so the caller's thread stays away from the decoder.
std::pair<int64_t, int64_t> AudioBgmDataProviderByDecode::GetTransferStats() {
  return {transfer_bytes_.load(), transfer_time_.load()};
}

}  // namespace nuvela
