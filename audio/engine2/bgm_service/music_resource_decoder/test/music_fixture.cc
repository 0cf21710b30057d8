#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"

#include <stdio.h>

#include <cmath>
#include <memory>

#include "common_audio/wav_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace nuvela {
namespace test {
namespace {

bool Encode(const std::string& path,
            const char* muxer,
            AVCodecID codec_id,
            int32_t rate,
            int32_t channels,
            const std::vector<int16_t>& pcm) {
  const AVCodec* codec = avcodec_find_encoder(codec_id);
  if (!codec)
    return false;
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, muxer, path.c_str()) < 0)
    return false;
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_rate = rate;
  av_channel_layout_default(&context->ch_layout, channels);
  context->sample_fmt = codec->sample_fmts[0];
  context->bit_rate = 128000;
  context->time_base = AVRational{1, rate};
  if (format->oformat->flags & AVFMT_GLOBALHEADER)
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  bool ok = avcodec_open2(context, codec, nullptr) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, context) >= 0;
  stream->time_base = context->time_base;
  ok = ok && avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(format, nullptr) >= 0;
  SwrContext* swr = nullptr;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  ok = ok && swr_alloc_set_opts2(&swr, &layout, context->sample_fmt, rate,
                                 &layout, AV_SAMPLE_FMT_S16, rate, 0,
                                 nullptr) >= 0 &&
       swr_init(swr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  const int frame_size = context->frame_size > 0 ? context->frame_size : 1024;
  const int64_t total = static_cast<int64_t>(pcm.size()) / channels;
  auto drain = [&]() {
    while (avcodec_receive_packet(context, packet) == 0) {
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int64_t at = 0; ok && at < total; at += frame_size) {
    const int n = static_cast<int>(std::min<int64_t>(frame_size, total - at));
    frame->nb_samples = n;
    frame->format = context->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    ok = av_frame_get_buffer(frame, 0) >= 0;
    const uint8_t* in =
        reinterpret_cast<const uint8_t*>(pcm.data() + at * channels);
    ok = ok && swr_convert(swr, frame->data, n, &in, n) == n;
    frame->pts = at;
    ok = ok && avcodec_send_frame(context, frame) >= 0;
    av_frame_unref(frame);
    drain();
  }
  if (ok) {
    avcodec_send_frame(context, nullptr);
    drain();
    ok = av_write_trailer(format) >= 0;
  }
  av_channel_layout_uninit(&layout);
  swr_free(&swr);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  if (format->pb)
    avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

}  // namespace

std::vector<int16_t> Tone(int32_t rate, int32_t channels, int32_t ms,
                          double frequency) {
  const int64_t frames = static_cast<int64_t>(rate) * ms / 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    const double v = 12000.0 * std::sin(2.0 * M_PI * frequency * i / rate);
    for (int32_t c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i * channels + c)] =
          static_cast<int16_t>(std::lround(v));
  }
  return pcm;
}

std::vector<int16_t> Ramp(int32_t rate, int32_t channels, int32_t ms) {
  const int64_t frames = static_cast<int64_t>(rate) * ms / 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    const int64_t in_second = i % rate;
    const int16_t v =
        static_cast<int16_t>(-20000 + in_second * 40000 / rate);
    for (int32_t c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i * channels + c)] = v;
  }
  return pcm;
}

bool WriteMusic(const std::string& path,
                MusicContainer container,
                int32_t rate,
                int32_t channels,
                const std::vector<int16_t>& pcm) {
  switch (container) {
    case kWav: {
      WavWriter writer(path, rate, static_cast<size_t>(channels),
                               false);
      writer.WriteSamples(pcm.data(), pcm.size());
      return true;
    }
    case kMp3:
      return Encode(path, "mp3", AV_CODEC_ID_MP3, rate, channels, pcm);
    case kAdts:
      return Encode(path, "adts", AV_CODEC_ID_AAC, rate, channels, pcm);
    case kM4a:
      return Encode(path, "ipod", AV_CODEC_ID_AAC, rate, channels, pcm);
    case kMkv:
      return Encode(path, "matroska", AV_CODEC_ID_AAC, rate, channels, pcm);
  }
  return false;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(file);
  return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file)
    return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

double ZeroCrossingFrequency(const std::vector<int16_t>& pcm,
                             int32_t rate,
                             int32_t channels) {
  const size_t frames = pcm.size() / static_cast<size_t>(channels);
  int64_t first = -1;
  int64_t last = -1;
  int64_t crossings = 0;
  // Hysteresis: a crossing counts only after a real trough, so that the
  // near-silence of an encoder's priming adds none.
  bool low = false;
  for (size_t i = 0; i < frames; ++i) {
    const int16_t v = pcm[i * channels];
    if (v < -3000) {
      low = true;
    } else if (low && v >= 0) {
      low = false;
      if (first < 0)
        first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
      ++crossings;
    }
  }
  if (crossings < 2)
    return 0;
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

}  // namespace test
}  // namespace nuvela
