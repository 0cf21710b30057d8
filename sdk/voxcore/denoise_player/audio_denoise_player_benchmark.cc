// Two costs of the denoise player's playback, each beside its baseline in the
// same run:
// - start to first frame: a 3-minute MP3 started through the service until
//   its playout track holds the first frame, against the music decoder's
//   own open plus first decoded chunk of the same file;
// - one 20 ms pull of the denoise player's denoised track (frame
//   processor, raw track, source, PCM ring), against a memcpy of the same
//   3840 bytes.
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_service_impl.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

namespace nuvela {
namespace {

void OnMain(std::function<void()> task) {
  test::RunAndWait(GetMainDispatchQueue().get(),
                   base::BindOnce([](std::function<void()> task) { task(); },
                                  std::move(task)));
}

// The generated file lives until the program exits.
class TempMp3 {
 public:
  TempMp3() {
    char name[] = "/tmp/bgm_source_benchmark_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    unlink(name);
    path_ = std::string(name) + ".mp3";
    test::WriteMusic(path_, test::kMp3, 44100, 2,
                     test::Tone(44100, 2, 180000, 1000));
  }
  ~TempMp3() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Mp3Path() {
  static const TempMp3 file;
  return file.path();
}

class FirstChunk : public MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame>) override { got = true; }
  void OnDecodeError(int64_t, const std::string&) override { got = true; }
  void OnDecodeEnd() override { got = true; }
  bool got = false;
};

// Baseline: the decoder opens the file and hands out its first chunk.
void BM_DecoderOpenAndFirstChunk(benchmark::State& state) {
  const std::string& path = Mp3Path();
  for (auto _ : state) {
    int32_t code = 0;
    auto decoder = CreateMusicResourceDecoder(path, &code, 10000000);
    if (!decoder) {
      state.SkipWithError("cannot open");
      return;
    }
    FirstChunk chunk;
    decoder->SetOutputFormat(48000, 2);
    decoder->SetCallback(&chunk);
    while (!chunk.got)
      decoder->Decode();
    state.PauseTiming();
    decoder->SetCallback(nullptr);
    decoder->Close();
    decoder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DecoderOpenAndFirstChunk)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Start through the service until the playout track gives the first frame,
// read as the mixer would (20 ms at a time; the wait between reads is
// 200 us here, finer than a mixer's pace).
void BM_ServiceStartToFirstFrame(benchmark::State& state) {
  const std::string& path = Mp3Path();
  AudioBgmServiceImpl::Settings settings;
  settings.equalize_enabled = [] { return false; };
  auto service = AudioBgmServiceImpl::Create(settings);
  OnMain([&] {
    service->Init();
    service->SetAllVolume(100);
  });
  int64_t id = 1;
  for (auto _ : state) {
    auto track = CreateAudioTrack(kBgmSourcePlayout, "bench");
    AudioBgmParams params;
    params.path = path;
    const int64_t this_id = ++id;
    OnMain([&] {
      service->SetPlayoutTrack(this_id, track->GetWriter());
      service->Start(this_id, params);
    });
    while (!track->GetReader()->ReadFrame(20))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    OnMain([&] { service->Destroy(this_id); });
    state.ResumeTiming();
  }
  OnMain([&] { service.reset(); });
}
BENCHMARK(BM_ServiceStartToFirstFrame)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline of a pull: copying its bytes.
void BM_Memcpy3840(benchmark::State& state) {
  std::vector<uint8_t> from(3840, 1), to(3840);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy3840);

// One 20 ms read of the denoised track, which pulls through the frame
// processor (denoiser type 0 and 1) from the raw track and its source,
// playing a cached 60 s file from memory.
void BM_DenoisedTrackPull(benchmark::State& state) {
  const int32_t denoiser_type = static_cast<int32_t>(state.range(0));
  constexpr int64_t kMs = 60000;
  SharedByteBuffer pcm = SharedByteBuffer::WithSize(kMs * kBgmBytesPerMs);
  auto* samples = reinterpret_cast<int16_t*>(pcm.MutableData());
  for (int64_t i = 0; i < kMs * 96; ++i)
    samples[i] = static_cast<int16_t>((i * 37) & 0x3fff);
  AudioBgmServiceImpl::Settings settings;
  settings.equalize_enabled = [] { return false; };
  auto service = AudioBgmServiceImpl::Create(settings);
  auto raw = CreateAudioTrack(kBgmSourcePlayout, "bench_raw");
  auto denoised = CreateAudioTrack(kBgmSourcePlayout, "bench_denoised");
  auto processor = std::make_shared<voxcore::player::DenoiseFrameProcessor>();
  processor->SetDenoiserType(denoiser_type);
  processor->SetSource(raw->GetReader());
  processor->SetSink(denoised->GetWriter());
  AudioBgmParams params;
  params.path = "/bench/cached.mp3";
  OnMain([&] {
    service->Init();
    service->SetAllVolume(100);
    service->pcm_cache()->Put(params.path, pcm);
    service->SetPlayoutTrack(1, raw->GetWriter());
    service->Start(1, params);
  });
  OnMain([] {});  // the cached open completed
  auto reader = denoised->GetReader();
  for (auto _ : state) {
    if (!reader->ReadFrame(20)) {
      state.PauseTiming();
      OnMain([&] { service->Start(1, params); });
      OnMain([] {});
      state.ResumeTiming();
    }
  }
  OnMain([&] {
    service->Destroy(1);
    service.reset();
  });
}
BENCHMARK(BM_DenoisedTrackPull)->Arg(0)->Arg(1);

}  // namespace
}  // namespace nuvela

BENCHMARK_MAIN();
