// A 3-minute 44.1 kHz stereo MP3 decoded to 48 kHz stereo 16-bit: through
// MusicResourceDecoder (open to the end) against libavformat, libavcodec
// and libswresample called directly on the same file. And 10 s of each
// container decoded at its own format, in seconds of audio per second (for
// instruction counts, run one iteration under callgrind, collecting inside
// nuvela::av_standin::MediaDecodeSession::Next). And a chained Ogg file
// against its links decoded one by one, in the same iteration.
#include <stdio.h>
#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "benchmark/benchmark.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

const std::string& Mp3Path() {
  static const std::string path = [] {
    char name[] = "/tmp/music_benchmark_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    unlink(name);
    const std::string file = std::string(name) + ".mp3";
    nuvela::test::WriteMusic(file, nuvela::test::kMp3, 44100, 2,
                             nuvela::test::Tone(44100, 2, 180000, 1000));
    return file;
  }();
  return path;
}

class Counter : public nuvela::MusicResourceDecodeCallback {
 public:
  void OnDecodedData(std::shared_ptr<nuvela::AudioFrame> frame) override {
    bytes += frame->size();
  }
  void OnDecodeError(int64_t, const std::string&) override { done = true; }
  void OnDecodeEnd() override { done = true; }
  uint64_t bytes = 0;
  bool done = false;
};

void BM_MusicResourceDecoder(benchmark::State& state) {
  const std::string& path = Mp3Path();
  for (auto _ : state) {
    int32_t code = 0;
    auto decoder = nuvela::CreateMusicResourceDecoder(path, &code, 10000000);
    if (!decoder) {
      state.SkipWithError("cannot open");
      return;
    }
    Counter counter;
    decoder->SetOutputFormat(48000, 2);
    decoder->SetCallback(&counter);
    while (!counter.done)
      decoder->Decode();
    decoder->SetCallback(nullptr);
    benchmark::DoNotOptimize(counter.bytes);
  }
}
BENCHMARK(BM_MusicResourceDecoder)->Unit(benchmark::kMillisecond);

void BM_LibavDirect(benchmark::State& state) {
  const std::string& path = Mp3Path();
  for (auto _ : state) {
    AVFormatContext* format = nullptr;
    avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    avformat_find_stream_info(format, nullptr);
    const int index =
        av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    avcodec_open2(context, codec, nullptr);
    SwrContext* swr = nullptr;
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 48000,
                        &context->ch_layout, context->sample_fmt,
                        context->sample_rate, 0, nullptr);
    swr_init(swr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> out;
    uint64_t bytes = 0;
    auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        const int room = swr_get_out_samples(swr, frame->nb_samples);
        out.resize(static_cast<size_t>(room) * 4);
        uint8_t* target = out.data();
        const int n = swr_convert(swr, &target, room,
                                  const_cast<const uint8_t**>(frame->extended_data),
                                  frame->nb_samples);
        bytes += static_cast<uint64_t>(n) * 4;
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index)
        avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    benchmark::DoNotOptimize(bytes);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&context);
    avformat_close_input(&format);
  }
}
BENCHMARK(BM_LibavDirect)->Unit(benchmark::kMillisecond);

struct ContainerFile {
  const char* extension;
  nuvela::test::MusicContainer kind;
  int32_t rate;
};
const ContainerFile kContainers[] = {
    {"wav", nuvela::test::kWav, 44100},
    {"flac", nuvela::test::kFlac, 44100},
    {"mp3", nuvela::test::kMp3, 44100},
    {"m4a", nuvela::test::kM4a, 44100},
    {"ogg", nuvela::test::kOggVorbis, 44100},
    {"opus", nuvela::test::kOggOpus, 48000},
    {"mkv", nuvela::test::kMkv, 44100},
};
constexpr int32_t kContainerSeconds = 10;

const std::string& ContainerPath(size_t index) {
  static std::vector<std::string> paths(std::size(kContainers));
  std::string& path = paths[index];
  if (path.empty()) {
    char name[] = "/tmp/music_container_benchmark_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    unlink(name);
    path = std::string(name) + "." + kContainers[index].extension;
    const int32_t rate = kContainers[index].rate;
    nuvela::test::WriteMusic(
        path, kContainers[index].kind, rate, 2,
        nuvela::test::Tone(rate, 2, kContainerSeconds * 1000, 1000));
  }
  return path;
}

void BM_DecodeContainer(benchmark::State& state) {
  const size_t index = static_cast<size_t>(state.range(0));
  const std::string& path = ContainerPath(index);
  state.SetLabel(kContainers[index].extension);
  for (auto _ : state) {
    int32_t code = 0;
    auto decoder = nuvela::CreateMusicResourceDecoder(path, &code, 10000000);
    if (!decoder) {
      state.SkipWithError("cannot open");
      return;
    }
    Counter counter;
    decoder->SetOutputFormat(kContainers[index].rate, 2);
    decoder->SetCallback(&counter);
    while (!counter.done)
      decoder->Decode();
    decoder->SetCallback(nullptr);
    benchmark::DoNotOptimize(counter.bytes);
  }
  state.SetItemsProcessed(state.iterations() * kContainerSeconds);
}
BENCHMARK(BM_DecodeContainer)
    ->DenseRange(0, static_cast<int>(std::size(kContainers)) - 1)
    ->Unit(benchmark::kMillisecond);

// 10 s cut into |links| Ogg links of one kind (Vorbis at 44.1 kHz, or Opus
// at 48 kHz), each its own encoder run at another pitch, so that every
// link brings its own headers: the files of the links, and the chain.
struct ChainFiles {
  std::vector<std::string> links;
  std::string chain;
};

const ChainFiles& ChainOf(bool opus, int links) {
  static std::vector<std::pair<std::pair<bool, int>, ChainFiles>> made;
  for (const auto& entry : made) {
    if (entry.first == std::make_pair(opus, links))
      return entry.second;
  }
  char name[] = "/tmp/music_chain_benchmark_XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  unlink(name);
  const int32_t rate = opus ? 48000 : 44100;
  ChainFiles files;
  std::vector<uint8_t> chain;
  for (int i = 0; i < links; ++i) {
    const std::string path =
        std::string(name) + "_" + std::to_string(i) + (opus ? ".opus" : ".ogg");
    const std::vector<int16_t> pcm = nuvela::test::Tone(
        rate, 2, kContainerSeconds * 1000 / links, 440 + 110 * i);
    if (opus)
      nuvela::test::WriteOggOpusFor(path, rate, 2, pcm, "audio");
    else
      nuvela::test::WriteOggVorbisAtQuality(path, rate, 2, pcm, 4 + i % 5);
    const std::vector<uint8_t> bytes = nuvela::test::ReadBytes(path);
    chain.insert(chain.end(), bytes.begin(), bytes.end());
    files.links.push_back(path);
  }
  files.chain = std::string(name) + (opus ? ".opus" : ".ogg");
  nuvela::test::WriteBytes(files.chain, chain);
  made.push_back({{opus, links}, files});
  return made.back().second;
}

// Decodes |path| to its end at |rate| stereo; false when it cannot.
bool DecodeToEnd(const std::string& path, int32_t rate, uint64_t* bytes) {
  int32_t code = 0;
  auto decoder = nuvela::CreateMusicResourceDecoder(path, &code, 10000000);
  if (!decoder)
    return false;
  Counter counter;
  decoder->SetOutputFormat(rate, 2);
  decoder->SetCallback(&counter);
  while (!counter.done)
    decoder->Decode();
  decoder->SetCallback(nullptr);
  *bytes += counter.bytes;
  return true;
}

// range(0): 0 Vorbis, 1 Opus; range(1): links. "chain/links" is the
// chain's decoding time over its links' decoded one by one (each opened
// as a file of its own) in the same iterations: what playing them as one
// chain costs over playing them apart.
void BM_ChainAgainstItsLinks(benchmark::State& state) {
  const bool opus = state.range(0) == 1;
  const int links = static_cast<int>(state.range(1));
  const ChainFiles& files = ChainOf(opus, links);
  const int32_t rate = opus ? 48000 : 44100;
  state.SetLabel(opus ? "opus" : "vorbis");
  std::chrono::duration<double> chain_time{0};
  std::chrono::duration<double> links_time{0};
  for (auto _ : state) {
    uint64_t chain_bytes = 0;
    uint64_t link_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!DecodeToEnd(files.chain, rate, &chain_bytes)) {
      state.SkipWithError("cannot open the chain");
      return;
    }
    const auto middle = std::chrono::steady_clock::now();
    for (const std::string& link : files.links) {
      if (!DecodeToEnd(link, rate, &link_bytes)) {
        state.SkipWithError("cannot open a link");
        return;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    if (chain_bytes != link_bytes) {
      state.SkipWithError("the chain decoded to another length");
      return;
    }
    chain_time += middle - start;
    links_time += end - middle;
    benchmark::DoNotOptimize(chain_bytes);
  }
  state.counters["chain/links"] = chain_time.count() / links_time.count();
  state.SetItemsProcessed(state.iterations() * kContainerSeconds * 2);
}
BENCHMARK(BM_ChainAgainstItsLinks)
    ->ArgsProduct({{0, 1}, {2, 10}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
