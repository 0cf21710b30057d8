/*
 * Makes test music, writes it to files and reads files back through independent tools. The
 * generators return interleaved samples; WriteMusic and the Ogg writers push 16-bit PCM through
 * one shared libavcodec and libavformat routine, while WritePcmWav lays out a WAV header by hand
 * for other sample widths. The decoding helpers return 16-bit PCM from libav or sox and report
 * failure as an empty vector. Frame counts are per channel, so a vector holds frames times
 * channels samples.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"

#include <stdio.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common_audio/wav_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <vorbis/vorbisfile.h>

namespace nuvela {
namespace test {
namespace {

// Encodes the PCM and muxes it into a file at |path|. Once the contexts exist, |ok| carries the
// first failure past the remaining steps, so that the one cleanup at the end runs in every case; a
// failed call may leave a partial file behind.
bool Encode(const std::string& path,
            const char* muxer,
            AVCodecID codec_id,
            int32_t rate,
            int32_t channels,
            const std::vector<int16_t>& pcm,
            const char* muxer_option = nullptr,
            int vorbis_quality = -1,
            const char* codec_option = nullptr) {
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
  // The encoder's first listed format is taken as it is, for example planar float for AAC, so the
  // interleaved 16-bit input has to pass through the converter set up below.
  context->sample_fmt = codec->sample_fmts[0];
  context->bit_rate = 128000;
  if (codec_id == AV_CODEC_ID_VORBIS && rate < 22050) {
    // libvorbis has no 128 kbit/s mode below 22.05 kHz: its default
    // quality there, as the ffmpeg tool chooses without a bit rate.
    context->bit_rate = 0;
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = 3 * FF_QP2LAMBDA;
  }
  if (vorbis_quality >= 0) {
    // An explicit quality replaces the bit rate and also overrides the low-rate default above.
    // FF_QP2LAMBDA is 118, so quality 5 is stored as 590.
    context->bit_rate = 0;
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = vorbis_quality * FF_QP2LAMBDA;
  }
  // Of the two Vorbis and Opus encoders, libavcodec's own are experimental.
  context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // One tick is one sample frame, so a frame's pts is simply the index of its first sample.
  context->time_base = AVRational{1, rate};
  // Containers such as MP4 and Matroska keep the codec's setup data in their header, not in the
  // packets. The flag has to be set before avcodec_open2, which is when the encoder prepares that
  // data.
  if (format->oformat->flags & AVFMT_GLOBALHEADER)
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* codec_options = nullptr;
  if (codec_option)
    av_dict_parse_string(&codec_options, codec_option, "=", ",", 0);
  bool ok = avcodec_open2(context, codec, &codec_options) >= 0 &&
            avcodec_parameters_from_context(stream->codecpar, context) >= 0;
  av_dict_free(&codec_options);
  stream->time_base = context->time_base;
  AVDictionary* options = nullptr;
  if (muxer_option)
    av_dict_parse_string(&options, muxer_option, "=", ",", 0);
  ok = ok && avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
       avformat_write_header(format, &options) >= 0;
  av_dict_free(&options);
  SwrContext* swr = nullptr;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  // Only the sample format changes here; rate and layout stay the same. That is why the loop below
  // can insist that n frames in give exactly n frames out.
  ok = ok && swr_alloc_set_opts2(&swr, &layout, context->sample_fmt, rate,
                                 &layout, AV_SAMPLE_FMT_S16, rate, 0,
                                 nullptr) >= 0 &&
       swr_init(swr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // An encoder without a fixed frame size reports 0; 1024 is then just a convenient block length.
  const int frame_size = context->frame_size > 0 ? context->frame_size : 1024;
  const int64_t total = static_cast<int64_t>(pcm.size()) / channels;
  // Takes packets until the encoder wants more input or has been fully drained.
  // av_interleaved_write_frame takes over the packet's reference, so nothing is released here.
  auto drain = [&]() {
    while (avcodec_receive_packet(context, packet) == 0) {
      // Writing the header may have changed the stream's time base, so the encoder's ticks cannot
      // be kept. With Matroska's millisecond ticks, pts 48000 at 48 kHz becomes 1000.
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(format, packet);
    }
  };
  for (int64_t at = 0; ok && at < total; at += frame_size) {
    // The last block may be short: 48000 frames in blocks of 1024 make 46 full ones and a last one
    // of 896.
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
    // Drops only this side's reference, as the encoder may still hold the samples. It also resets
    // the frame's format, rate and layout, which is why each round sets them again and asks for a
    // new buffer.
    av_frame_unref(frame);
    drain();
  }
  if (ok) {
    // A null frame tells the encoder that the input is over, so that it gives out the samples it
    // was holding back. The trailer has to follow those last packets, since muxers complete
    // lengths and indexes there.
    avcodec_send_frame(context, nullptr);
    drain();
    ok = av_write_trailer(format) >= 0;
  }
  av_channel_layout_uninit(&layout);
  swr_free(&swr);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  // avformat_free_context does not close the output file, so that is done first; |pb| is null when
  // the file was never opened.
  if (format->pb)
    avio_closep(&format->pb);
  avformat_free_context(format);
  return ok;
}

}  // namespace

// The same sine in each channel with a peak of 12000, deep enough for the -3000 trough that
// ZeroCrossingFrequency waits for. The frame count is rounded down: 15 ms at 44100 Hz give 661
// frames.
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

// A sawtooth that starts again each second, so a sample's value tells where in the second it
// belongs. At 48 kHz frame 0 is -20000, frame 24000 is 0 and frame 47999 is 19999; frame 48000 is
// -20000 again.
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
    // "ipod" is libavformat's name for its M4A muxer.
    case kM4a:
      return Encode(path, "ipod", AV_CODEC_ID_AAC, rate, channels, pcm);
    case kMkv:
      return Encode(path, "matroska", AV_CODEC_ID_AAC, rate, channels, pcm);
    case kOggVorbis:
      return Encode(path, "ogg", AV_CODEC_ID_VORBIS, rate, channels, pcm);
    case kOggOpus:
      return Encode(path, "ogg", AV_CODEC_ID_OPUS, rate, channels, pcm);
    case kFlac:
      return Encode(path, "flac", AV_CODEC_ID_FLAC, rate, channels, pcm);
    // Without the leading ID3v2 tag the file begins directly with an MPEG frame.
    case kMp3Bare:
      return Encode(path, "mp3", AV_CODEC_ID_MP3, rate, channels, pcm,
                    "id3v2_version=0");
    // Leaves out the Xing frame as well, so that nothing at the front states the file's length.
    case kMp3Stream:
      return Encode(path, "mp3", AV_CODEC_ID_MP3, rate, channels, pcm,
                    "id3v2_version=0,write_xing=0");
    case kMkvOpus:
      return Encode(path, "matroska", AV_CODEC_ID_OPUS, rate, channels, pcm);
  }
  return false;
}

// Unrounded samples for WritePcmWav, where full scale is 1.0; an amplitude above that is clipped
// there.
std::vector<double> SineSamples(int32_t rate, int32_t channels, int32_t ms,
                                double frequency, double amplitude) {
  const int64_t frames = static_cast<int64_t>(rate) * ms / 1000;
  std::vector<double> samples(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * frequency * i / rate);
    for (int32_t c = 0; c < channels; ++c)
      samples[static_cast<size_t>(i * channels + c)] = v;
  }
  return samples;
}

// Cuts silence from both ends of stereo PCM; the indices count pairs, so the input must have two
// channels. A pair goes only when both samples are exactly 0, and silence between audible pairs
// stays: {0,0, 0,5, 0,0, 7,0, 0,0} becomes {0,5, 0,0, 7,0}. Wholly silent input gives an empty
// vector.
std::vector<int16_t> Audible(const std::vector<int16_t>& pcm) {
  size_t first = 0;
  size_t last = pcm.size() / 2;
  while (first < last && pcm[2 * first] == 0 && pcm[2 * first + 1] == 0)
    ++first;
  while (last > first && pcm[2 * last - 2] == 0 && pcm[2 * last - 1] == 0)
    --last;
  return std::vector<int16_t>(pcm.begin() + 2 * first, pcm.begin() + 2 * last);
}

// Builds the whole file in memory, then writes it at once. |bits| must be a multiple of 8, and for
// float samples 32 or 64, because any float width other than 32 is stored as 8 bytes.
bool WritePcmWav(const std::string& path,
                 int32_t rate,
                 int32_t channels,
                 int32_t bits,
                 bool is_float,
                 const std::vector<double>& samples) {
  const int32_t bytes_per_sample = bits / 8;
  std::vector<uint8_t> data;
  data.reserve(samples.size() * static_cast<size_t>(bytes_per_sample));
  // Appends the low |n| bytes of |v|, lowest first, as RIFF requires: 0x1234 in two bytes becomes
  // 34 12.
  auto put = [&data](uint64_t v, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
      data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (double x : samples) {
    x = std::max(-1.0, std::min(1.0, x));
    if (is_float && bits == 32) {
      const float f = static_cast<float>(x);
      uint32_t u;
      memcpy(&u, &f, 4);
      put(u, 4);
    } else if (is_float) {
      uint64_t u;
      memcpy(&u, &x, 8);
      put(u, 8);
    } else if (bits == 8) {
      // WAV stores 8-bit samples unsigned with silence at 128, so -1.0 becomes 1 and 1.0 becomes
      // 255.
      put(static_cast<uint64_t>(std::lround(x * 127.0) + 128), 1);
    } else {
      // The scale is the same on both sides of zero: at 16 bits |most| is 32767, so -1.0 becomes
      // -32767 and -32768 does not occur. The unsigned cast keeps the two's complement bits, of
      // which the low bytes are stored.
      const double most = std::ldexp(1.0, bits - 1) - 1;
      put(static_cast<uint64_t>(std::llround(x * most)), bytes_per_sample);
    }
  }
  // The extensible form has a 40-byte fmt chunk: the 16 basic bytes, a 2-byte size field and the
  // 22 bytes which that field announces.
  const bool extensible = channels > 2 || bits > 16;
  std::vector<uint8_t> header;
  auto put_header = [&header](uint64_t v, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
      header.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&header](const char* four) {
    header.insert(header.end(), four, four + 4);
  };
  const uint32_t fmt_size = extensible ? 40 : 16;
  tag("RIFF");
  // The RIFF size covers all that follows its own field. A basic header with 100 bytes of data
  // gives 4 + 8 + 16 + 8 + 100 = 136, in a file of 144 bytes.
  put_header(4 + 8 + fmt_size + 8 + data.size(), 4);
  tag("WAVE");
  tag("fmt ");
  put_header(fmt_size, 4);
  put_header(extensible ? 0xFFFE : (is_float ? 3 : 1), 2);
  put_header(static_cast<uint64_t>(channels), 2);
  put_header(static_cast<uint64_t>(rate), 4);
  put_header(static_cast<uint64_t>(rate) * channels * bytes_per_sample, 4);
  put_header(static_cast<uint64_t>(channels * bytes_per_sample), 2);
  put_header(static_cast<uint64_t>(bits), 2);
  if (extensible) {
    put_header(22, 2);
    put_header(static_cast<uint64_t>(bits), 2);
    // One bit per channel from the lowest up, so 6 channels give 0x3F. From 32 channels on the
    // shift would be undefined, and 0 assigns no speakers.
    put_header(channels >= 32 ? 0 : (1u << channels) - 1, 4);  // mask
    // KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT.
    put_header(is_float ? 3 : 1, 2);
    const uint8_t guid_rest[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    header.insert(header.end(), guid_rest, guid_rest + sizeof(guid_rest));
  }
  tag("data");
  put_header(data.size(), 4);
  header.insert(header.end(), data.begin(), data.end());
  return WriteBytes(path, header);
}

bool WriteOggVorbisAtQuality(const std::string& path,
                             int32_t rate,
                             int32_t channels,
                             const std::vector<int16_t>& pcm,
                             int quality) {
  return Encode(path, "ogg", AV_CODEC_ID_VORBIS, rate, channels, pcm, nullptr,
                quality);
}

bool WriteOggOpusFor(const std::string& path,
                     int32_t rate,
                     int32_t channels,
                     const std::vector<int16_t>& pcm,
                     const std::string& application) {
  const std::string option = "application=" + application;
  return Encode(path, "ogg", AV_CODEC_ID_OPUS, rate, channels, pcm, nullptr,
                -1, option.c_str());
}

// One entry for each link of a chained Ogg file, in file order, as libvorbisfile counts its
// frames; empty when the file does not open.
std::vector<int64_t> VorbisfileLinkFrames(const std::string& path) {
  std::vector<int64_t> links;
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0)
    return links;
  for (long i = 0; i < ov_streams(&file); ++i)
    links.push_back(ov_pcm_total(&file, static_cast<int>(i)));
  ov_clear(&file);
  return links;
}

// Decodes the best audio stream to the rate and channel count asked for. A failure clears what was
// decoded so far, so a caller gets no partial result, but an empty vector may also mean that no
// audio came out.
std::vector<int16_t> DecodeWithLibav(const std::string& path,
                                     int32_t rate,
                                     int32_t channels,
                                     const char* demuxer_options) {
  std::vector<int16_t> pcm;
  AVFormatContext* format = nullptr;
  AVDictionary* options = nullptr;
  if (demuxer_options)
    av_dict_parse_string(&options, demuxer_options, "=", ",", 0);
  const int opened =
      avformat_open_input(&format, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0)
    return pcm;
  const AVCodec* codec = nullptr;
  // Stream and decoder are chosen together; a negative answer leaves |context| null, which turns
  // |ok| false below.
  const int stream = format && avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1,
                                               -1, &codec, 0)
                         : -1;
  AVCodecContext* context = stream >= 0 ? avcodec_alloc_context3(codec)
                                        : nullptr;
  bool ok = context &&
            avcodec_parameters_to_context(
                context, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(context, codec, nullptr) >= 0;
  SwrContext* swr = nullptr;
  int swr_rate = 0;
  int swr_channels = 0;
  int swr_format = -1;
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, channels);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Converts |count| samples of |in| (null: what the resampler still
  // holds) and appends them.
  auto convert = [&](const uint8_t** in, int count) {
    // swr_get_out_samples gives an upper bound, so |pcm| grows to that and is then cut back to
    // what came out. With room for 460 stereo frames and 441 delivered, it grows by 920 samples
    // and ends up 882 longer.
    const int room = swr_get_out_samples(swr, count);
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(std::max(room, 0)) * channels);
    uint8_t* out = reinterpret_cast<uint8_t*>(pcm.data() + at);
    const int n = room > 0 ? swr_convert(swr, &out, room, in, count) : 0;
    pcm.resize(at + static_cast<size_t>(std::max(n, 0)) * channels);
  };
  auto take = [&]() {
    while (ok && avcodec_receive_frame(context, frame) == 0) {
      // Concatenated streams change rate or layout between frames: each
      // frame is converted from its own, as the ffmpeg tool does.
      if (!swr || frame->sample_rate != swr_rate ||
          frame->ch_layout.nb_channels != swr_channels ||
          frame->format != swr_format) {
        // The old converter may still hold samples that belong before the new frame, so it is
        // emptied before it is freed.
        if (swr)
          convert(nullptr, 0);
        swr_free(&swr);
        // A frame may carry a channel count without saying which channels they are; the default
        // layout for that count stands in, so that the converter can map them.
        AVChannelLayout in_layout;
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
          av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
        else
          av_channel_layout_copy(&in_layout, &frame->ch_layout);
        ok = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, rate,
                                 &in_layout,
                                 static_cast<AVSampleFormat>(frame->format),
                                 frame->sample_rate, 0, nullptr) >= 0 &&
             swr_init(swr) >= 0;
        av_channel_layout_uninit(&in_layout);
        swr_rate = frame->sample_rate;
        swr_channels = frame->ch_layout.nb_channels;
        swr_format = frame->format;
      }
      if (ok) {
        convert(const_cast<const uint8_t**>(frame->extended_data),
                frame->nb_samples);
      }
      av_frame_unref(frame);
    }
  };
  while (ok && av_read_frame(format, packet) >= 0) {
    // A packet that is not audio (the tag of a stream joined after
    // another) is skipped, as the ffmpeg tool does.
    if (packet->stream_index == stream) {
      const int sent = avcodec_send_packet(context, packet);
      // Invalid data costs only that packet and reading goes on, while any other error ends the
      // loop and empties the result. The decoder has room for each packet because take() empties
      // it after the one before.
      ok = sent >= 0 || sent == AVERROR_INVALIDDATA;
    }
    av_packet_unref(packet);
    take();
  }
  if (ok) {
    // A null packet makes the decoder give out its delayed frames.
    avcodec_send_packet(context, nullptr);
    take();
  }
  // The converter's own tail comes last, after the decoder's; there is no converter if no frame
  // ever arrived.
  if (ok && swr)
    convert(nullptr, 0);
  if (!ok)
    pcm.clear();
  swr_free(&swr);
  av_channel_layout_uninit(&out_layout);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
  return pcm;
}

// The command goes through a shell with the path in single quotes, so a path that contains one is
// refused with an empty result.
std::vector<int16_t> DecodeWithSox(const std::string& path,
                                   int32_t rate,
                                   int32_t channels) {
  std::vector<int16_t> pcm;
  if (path.find('\'') != std::string::npos)
    return pcm;
  const std::string command = "/usr/bin/sox -V1 '" + path + "' -t s16 -r " +
                              std::to_string(rate) + " -c " +
                              std::to_string(channels) + " -";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return pcm;
  int16_t buffer[4096];
  size_t n;
  // sox writes raw samples in the machine's byte order, so they are read straight into int16_t;
  // fread counts whole samples here, not bytes.
  while ((n = fread(buffer, 2, 4096, pipe)) > 0)
    pcm.insert(pcm.end(), buffer, buffer + n);
  // The exit status is known only now, so a failure late in the file discards all that was read
  // before it.
  if (pclose(pipe) != 0)
    pcm.clear();
  return pcm;
}

// A file that cannot be opened and an empty file both give an empty vector.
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
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered bytes may fail to reach the disk only at this point.
  return fclose(file) == 0 && ok;
}

// Estimates the pitch of the first channel from its upward zero crossings. A signal that does not
// go below -3000 has none that count and gives 0.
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
  // N crossings span N - 1 periods. Crossings at frames 100, 148 and 196 at 48 kHz give 2 * 48000
  // / 96 = 1000 Hz. The check above also keeps |last| and |first| apart, so the divisor is not 0.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

}  // namespace test
}  // namespace nuvela
