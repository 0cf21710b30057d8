// Drives the decoding provider with scripted decoders (chunk sizes, errors,
// durations), reads and seeks, and checks every frame against a plain model
// of positions: a frame read at position p holds the file's audio from p.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"
#include "audio/engine2/bgm_service/test/scripted_music_decoder.h"
#include "base/bind.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

// The provider links the platform decoder: the Objective-C runtime's class
// tables, filled while libraries load, live until the process ends where
// the leak checker cannot see them. Nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\n";
}

namespace {

// Turns the fuzz bytes into bounded numbers. Once they run out every draw is 0, so a short input
// still gives a complete script.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Takes up to two bytes, high byte first: 0x01 0x2C is 300, and Next(200) gives 100. Two bytes
  // reach 65535, enough for the largest limit used here, 50000.
  uint32_t Next(uint32_t limit) {
    uint32_t value = 0;
    for (int i = 0; i < 2 && pos_ < size_; ++i)
      value = (value << 8) | data_[pos_++];
    return limit == 0 ? 0 : value % limit;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Aborts in every build type, unlike assert, so the fuzzer sees a broken rule as a crash.
void Check(bool ok) {
  if (!ok)
    abort();
}

// A stereo 16-bit sample frame takes 4 bytes and a millisecond has 48 of them, so audio from 1000
// ms starts at sample 48000. The right channel must be the left one negated.
bool HoldsAudioFrom(const nuvela::AudioFrame& frame, int64_t first_ms) {
  const int64_t count = static_cast<int64_t>(frame.size()) / 4;
  for (int64_t i = 0; i < count; ++i) {
    const int16_t want = nuvela::test::ScriptedSample(first_ms * 48 + i);
    if (frame.data()[2 * i] != want || frame.data()[2 * i + 1] != -want)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::AudioBgmDataProviderByDecode;
  Input input(data, size);
  auto queue = std::make_shared<nuvela::test::ManualDispatchQueue>();
  nuvela::test::Script script;
  script.duration_ms = 1 + input.Next(40000);
  script.chunk_ms = 1 + input.Next(400);
  script.now_ms = [queue] { return queue->now_us() / 1000; };
  // Draws may repeat a key, leaving fewer than four errors.
  for (int i = 0; i < 4; ++i)
    script.errors_at[1 + input.Next(200)] = 5;
  const bool precise = input.Next(2) == 1;
  // A precise ring holds the whole range: keep it small enough to be quick.
  if (precise)
    script.duration_ms = 1 + script.duration_ms % 8000;
  // The range may be reversed or start past the end. The open then fails, and the operations below
  // run on a provider with nothing opened.
  const int64_t start_ms = input.Next(45000);
  const int64_t end_ms = input.Next(45000);

  AudioBgmDataProviderByDecode::Settings settings;
  settings.make_runner = [queue](int64_t) { return queue; };
  settings.create_decoder = [&script](const std::string&, int32_t* code) {
    *code = 0;
    return std::unique_ptr<nuvela::MusicResourceDecoder>(
        std::make_unique<nuvela::test::ScriptedDecoder>(&script));
  };
  settings.now_ms = script.now_ms;
  // One second makes a small ring, so the reads and seeks below soon meet its limits.
  settings.memory_cache_seconds = [] { return 1; };
  auto provider = AudioBgmDataProviderByDecode::Create(1, settings);
  nuvela::AudioBgmParams params;
  params.path = "/fuzz.mp3";
  provider->Open(params, start_ms, end_ms, precise,
                 base::BindOnce([](const std::string&, int32_t,
                                   const std::string&) {}));
  provider->Start(1 + input.Next(20));
  queue->RunUntilIdle();

  for (int op = 0; op < 400 && !input.empty(); ++op) {
    switch (input.Next(5)) {
      case 0:
      case 1:
        queue->RunNext();
        break;
      case 2: {
        // Nothing runs on the queue between here and the checks, so only the read itself can move
        // the position.
        const int64_t before = provider->GetPositionMs();
        const int64_t ms = 1 + input.Next(60);
        if (auto frame = provider->ReadFrame(ms)) {
          Check(frame->size() == static_cast<uint64_t>(ms) * 192);
          Check(HoldsAudioFrom(*frame, before));
          Check(provider->GetPositionMs() == before + ms);
        } else {
          Check(provider->GetPositionMs() == before);
        }
        break;
      }
      case 3: {
        const int64_t before = provider->GetPositionMs();
        const int64_t ms = 1 + input.Next(60);
        if (auto frame = provider->ReadFrameBackward(ms)) {
          // The frame is in file order, not reversed: 20 ms back from 1000 holds 980 to 1000 and
          // leaves the position at 980.
          Check(HoldsAudioFrom(*frame, before - ms));
          Check(provider->GetPositionMs() == before - ms);
        } else {
          Check(provider->GetPositionMs() == before);
        }
        break;
      }
      case 4: {
        // Targets run from -1000 to 48999, covering both sides of the range. The cast comes first
        // because an unsigned subtraction would wrap.
        const int64_t target = static_cast<int64_t>(input.Next(50000)) - 1000;
        // Request time 0 means no latency is skipped, so the position must land exactly on the
        // clamped target.
        provider->Seek(target, 0);
        queue->RunUntilIdle();
        const int64_t start = provider->GetStartMs();
        const int64_t end = provider->GetEndMs();
        // std::clamp needs ordered bounds, and an empty range has no position to check.
        if (end > start)
          Check(provider->GetPositionMs() == std::clamp(target, start, end));
        break;
      }
    }
  }
  provider->Destroy();
  queue->RunUntilIdle();
  provider.reset();
  // Runs the delayed tasks that RunUntilIdle leaves waiting, while the script the decoders point
  // to still exists.
  while (queue->RunNext()) {
  }
  return 0;
}
