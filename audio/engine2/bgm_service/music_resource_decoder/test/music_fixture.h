// Music files made at test time: 16-bit PCM signals, written as WAV by the
// SDK's writer or encoded with libavcodec (MP3 by LAME, AAC by the native
// encoder, Vorbis, Opus and FLAC) into MP3, ADTS, M4A, Matroska, Ogg and
// FLAC files;
// WAV of any sample format written here; and the reference decodes of a
// file by libavformat, libavcodec and libswresample, and by sox.
//
//   std::vector<int16_t> pcm = nuvela::test::Tone(44100, 2, 3000, 1000.0);
//   nuvela::test::WriteMusic("/tmp/a.mp3", nuvela::test::kMp3, 44100, 2, pcm);
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_MUSIC_FIXTURE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_MUSIC_FIXTURE_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {
namespace test {

// kMp3Bare: MP3 frames without an ID3 tag before them. kMp3Stream: MP3
// frames alone, as a radio sends them (no ID3 tag, no Xing header telling
// the length). kMkv holds AAC, kMkvOpus Opus.
enum MusicContainer {
  kWav,
  kMp3,
  kAdts,
  kM4a,
  kMkv,
  kOggVorbis,
  kOggOpus,
  kFlac,
  kMp3Bare,
  kMp3Stream,
  kMkvOpus
};

// |ms| of a sine at |frequency| Hz, amplitude 12000, in every channel.
std::vector<int16_t> Tone(int32_t rate, int32_t channels, int32_t ms,
                          double frequency);
// |ms| of a ramp from -20000 rising by 40000 per second (wrapping back to
// -20000 each second), the same in every channel: each value tells its
// position.
std::vector<int16_t> Ramp(int32_t rate, int32_t channels, int32_t ms);

// Writes |pcm| (interleaved) to |path|; false when it cannot.
bool WriteMusic(const std::string& path,
                MusicContainer container,
                int32_t rate,
                int32_t channels,
                const std::vector<int16_t>& pcm);

// |ms| of a sine at |frequency| Hz and |amplitude| (of 1) in every channel,
// interleaved, for WritePcmWav.
std::vector<double> SineSamples(int32_t rate, int32_t channels, int32_t ms,
                                double frequency, double amplitude);

// Interleaved stereo |pcm| from its first to its last sample frame that is
// not silent.
std::vector<int16_t> Audible(const std::vector<int16_t>& pcm);

// Writes |samples| (interleaved, -1 to 1) to |path| as WAV with |bits| per
// sample: 8 (unsigned), 16, 24 or 32 integer, or 32 or 64 float; the
// extensible header for more than two channels or more than 16 bits.
bool WritePcmWav(const std::string& path,
                 int32_t rate,
                 int32_t channels,
                 int32_t bits,
                 bool is_float,
                 const std::vector<double>& samples);

// The whole of |path| decoded by libavformat and libavcodec and converted
// by libswresample to interleaved 16-bit PCM at |rate| and |channels|;
// empty when it cannot be read. |demuxer_options| ("key=value,..."), when
// given, are the demuxer's.
std::vector<int16_t> DecodeWithLibav(const std::string& path,
                                     int32_t rate,
                                     int32_t channels,
                                     const char* demuxer_options = nullptr);

// Of an M4A: the demuxer's options under which libavformat trims the
// encoder's delay by the edit list but drops no packet past the edit's
// end, which it does where the edit (in whole milliseconds) ends before a
// packet that holds real samples.
constexpr char kEveryM4aPacket[] = "advanced_editlist=0";

// Writes |pcm| as Ogg Vorbis at libvorbis's |quality| (0..10), which sets
// the encoder's set-up (codebooks, modes) apart from another quality's.
bool WriteOggVorbisAtQuality(const std::string& path,
                             int32_t rate,
                             int32_t channels,
                             const std::vector<int16_t>& pcm,
                             int quality);

// Writes |pcm| as Ogg Opus by libopus for |application| ("audio", "voip"
// or "lowdelay"), whose look-ahead sets the stream's pre-skip (312 or
// 120 at 48 kHz).
bool WriteOggOpusFor(const std::string& path,
                     int32_t rate,
                     int32_t channels,
                     const std::vector<int16_t>& pcm,
                     const std::string& application);

// The sample frames of each link of the Ogg Vorbis file at |path| as
// libvorbisfile counts them (ov_pcm_total); empty when it cannot open it.
std::vector<int64_t> VorbisfileLinkFrames(const std::string& path);

// The whole of |path| as sox reads it, converted to interleaved 16-bit
// PCM at |rate| and |channels|; empty when it cannot be read. Of Ogg
// Vorbis, sox reads through libvorbisfile, which ends the stream at its
// last granule position; libavcodec's decode can end a packet either side.
std::vector<int16_t> DecodeWithSox(const std::string& path,
                                   int32_t rate,
                                   int32_t channels);

// Reads the whole file.
std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The frequency of a tone in the first channel of interleaved PCM, from its
// rising zero crossings (each after a trough below -3000).
double ZeroCrossingFrequency(const std::vector<int16_t>& pcm,
                             int32_t rate,
                             int32_t channels);

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_MUSIC_FIXTURE_H_
