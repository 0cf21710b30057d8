// FakeAudioTrack: a playout input track whose reads a test scripts: each
// read gives a frame of the requested format filled with one sample value,
// while frames are available; reads may be slowed or held at a gate, and
// every read records its thread.
//
//   auto track = std::make_shared<nuvela::test::FakeAudioTrack>(
//       nuvela::kRemoteAudioJitterBuffer, "remote-1");
//   track->set_sample_value(1000);
//   mixer->AddTrack(track);
//   // each Mix adds 1000 to every sample of the chunk
//
// Any type may be faked, also RemoteAudioJitterBuffer, which
// CreateAudioTrack does not make. Writer-side operations are absent.
//
// Threading: every operation may be called from any thread.
#ifndef AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_TRACK_H_
#define AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_TRACK_H_

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/engine2/audio_track.h"
#include "base/threading/platform_thread.h"

namespace nuvela {
namespace test {

class FakeAudioTrack : public AudioTrackReader {
 public:
  FakeAudioTrack(int32_t type, std::string id);
  FakeAudioTrack(const FakeAudioTrack&) = delete;
  FakeAudioTrack& operator=(const FakeAudioTrack&) = delete;
  ~FakeAudioTrack() override;

  void set_sample_value(int16_t value);
  // Frames still to give; -1 (the default) never runs out.
  void set_frames_available(int32_t frames);
  // Frames given from now on are muted.
  void set_muted(bool muted);
  void set_cached_ms(int32_t ms);
  // Each read sleeps this long (real time) before returning.
  void set_read_delay_ms(int32_t ms);
  // Which calls a closed gate holds: every read, every cache query, or
  // only the first read to arrive (later reads pass while it is held).
  enum class Gate { kReads, kCacheQueries, kOneRead };
  // While closed, those calls wait until the gate opens.
  void CloseGate(Gate gate = Gate::kReads);
  void OpenGate();
  // Blocks until a read waits at the closed gate.
  void WaitForReadAtGate();

  int32_t reads();
  // Waits at the gate while it is closed; with the mutex held.
  void PassGateLocked(std::unique_lock<std::mutex>* lock);

  std::set<base::PlatformThreadId> read_threads();
  // The OS names of the threads that read.
  std::set<std::string> read_thread_names();

  // AudioTrack:
  int32_t GetType() const override { return type_; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedDurationMs() override;
  std::shared_ptr<AudioTrackReader> GetReader() override;
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }

  // AudioTrackReader:
  void SetDataListener(std::weak_ptr<AudioTrackDataListener>) override {}
  void SetVolume(int32_t volume) override;
  int32_t GetVolume() override;
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedFirstFrame() override { return true; }
  int32_t GetLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override;
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat& format,
                                        int32_t duration_ms) override;

 private:
  const int32_t type_;
  const std::string id_;
  std::mutex mutex_;
  std::condition_variable gate_changed_;
  bool gate_closed_ = false;
  Gate gate_ = Gate::kReads;
  bool waiting_at_gate_ = false;
  int16_t value_ = 0;
  int32_t available_ = -1;
  bool muted_ = false;
  int32_t cached_ms_ = 0;
  int32_t read_delay_ms_ = 0;
  int32_t volume_ = 100;
  int32_t reads_ = 0;
  std::set<base::PlatformThreadId> read_threads_;
  std::set<std::string> read_thread_names_;
};

// An output track that keeps the very frames written into it.
class RecordingTrackWriter : public AudioTrackWriter {
 public:
  explicit RecordingTrackWriter(std::string id) : id_(std::move(id)) {}

  std::vector<std::shared_ptr<AudioFrame>> frames();

  // AudioTrack:
  int32_t GetType() const override { return kVoicePublish; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedDurationMs() override { return 0; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }

  // AudioTrackWriter:
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider>) override {}
  void Clear() override;
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override;
  int32_t GetPendingEncodedFrames() override { return 0; }

 private:
  const std::string id_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<AudioFrame>> frames_;
};

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_TEST_FAKE_AUDIO_TRACK_H_
