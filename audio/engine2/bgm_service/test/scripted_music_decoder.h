// A music decoder that follows a script, for the tests and the fuzzer of
// the background-music providers.
//
//   test::Script script;
//   script.duration_ms = 3000;
//   script.errors_at = {{3, 5}};      // the third Decode reports error 5
//   auto decoder = std::make_unique<test::ScriptedDecoder>(&script);
//
// It produces 48 kHz stereo whose sample frame n (from the file's start)
// holds n mod 2^15 on the left and its negation on the right, so a sample
// tells where in the file it came from. |script| must outlive the decoder.
//
// Threading: the decoder and the script's counters belong to the thread
// that decodes; now_ms may be called from there.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_TEST_SCRIPTED_MUSIC_DECODER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_TEST_SCRIPTED_MUSIC_DECODER_H_

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace nuvela {
namespace test {

// What the scripted decoder does, and what was asked of it.
struct Script {
  int32_t factory_code = 0;  // non-zero: the factory makes no decoder
  int64_t duration_ms = 3000;
  // A stream without a length: GetDuration says unknown, and the audio
  // ends after |duration_ms| all the same.
  bool stream = false;
  int64_t chunk_ms = 100;
  // From this decode call on, chunks are |late_chunk_ms| long (0: never).
  int late_from = 0;
  int64_t late_chunk_ms = 0;
  bool seek_ok = true;
  // Decode calls (1-based) that report an error instead of data.
  std::map<int, int64_t> errors_at;
  // From this decode call on, every call fails (0: never).
  int failing_from = 0;
  // A failing call reports its error only this long after the last Open,
  // and delivers nothing before (a stream read again up to where it broke).
  int64_t fail_after_open_ms = 0;
  int64_t error_code = 5;

  int decode_calls = 0;
  std::vector<int64_t> seeks;
  std::vector<int64_t> open_times_ms;
  std::function<int64_t()> now_ms;
};

class ScriptedDecoder : public MusicResourceDecoder {
 public:
  explicit ScriptedDecoder(Script* script) : script_(script) {}
  int32_t Open(const std::string&) override {
    opened_ms_ = script_->now_ms();
    script_->open_times_ms.push_back(opened_ms_);
    return 0;
  }
  void Close() override {}
  bool Seek(int64_t position_ms) override {
    script_->seeks.push_back(position_ms);
    if (!script_->seek_ok)
      return false;
    position_ms_ = position_ms;
    return true;
  }
  void SetOutputFormat(int32_t, int32_t) override {}
  void SetOpenLimit(int64_t) override {}
  void SetCallback(MusicResourceDecodeCallback* callback) override {
    callback_ = callback;
  }
  bool SetMusicTrack(int32_t) override { return false; }
  void Decode() override {
    const int call = ++script_->decode_calls;
    if (!callback_)
      return;
    if (script_->errors_at.count(call) ||
        (script_->failing_from > 0 && call >= script_->failing_from)) {
      if (script_->now_ms() - opened_ms_ < script_->fail_after_open_ms)
        return;
      callback_->OnDecodeError(script_->error_code, "stream broke");
      return;
    }
    if (position_ms_ >= script_->duration_ms) {
      callback_->OnDecodeEnd();
      return;
    }
    const int64_t chunk_ms = (script_->late_from > 0 && call >= script_->late_from)
                                 ? script_->late_chunk_ms
                                 : script_->chunk_ms;
    const int64_t ms = std::min(chunk_ms, script_->duration_ms - position_ms_);
    std::vector<int16_t> pcm(ms * 96);
    const int64_t first = position_ms_ * 48;
    for (int64_t i = 0; i < ms * 48; ++i) {
      pcm[2 * i] = static_cast<int16_t>((first + i) & 0x7fff);
      pcm[2 * i + 1] = static_cast<int16_t>(-((first + i) & 0x7fff));
    }
    auto frame = MakeSharedAudioFrame();
    frame->set_sample_rate(48000);
    frame->set_channels(2);
    frame->SetData(pcm.data(), pcm.size() * 2);
    position_ms_ += ms;
    callback_->OnDecodedData(frame);
  }
  int64_t GetDuration() override {
    return script_->stream ? kMusicDurationUnknown : script_->duration_ms;
  }
  int32_t GetMusicTrackCount() override { return 1; }
  std::pair<int64_t, int64_t> GetTransferCounters() override {
    return {script_->decode_calls, 0};
  }

 private:
  Script* script_;
  MusicResourceDecodeCallback* callback_ = nullptr;
  int64_t position_ms_ = 0;
  int64_t opened_ms_ = 0;
};

// The sample the scripted decoders put on the left of sample frame |n|.
inline int16_t ScriptedSample(int64_t n) {
  return static_cast<int16_t>(n & 0x7fff);
}

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_TEST_SCRIPTED_MUSIC_DECODER_H_
