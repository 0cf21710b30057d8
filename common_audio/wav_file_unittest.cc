/*
 * Checks that files made by WavWriter have the exact header bytes expected, that WavReader gives
 * back the right samples, and that headers it cannot take are refused. Input comes by three
 * routes: BuildWav and ExtensibleWav lay out bytes from a spec with some fields bent, WavWriter
 * makes its own files, and sox and ffmpeg are run through a shell. The bytes go into a temporary
 * directory and come back through WavReader, or pass from MemorySource straight into ReadWavHeader
 * where the wording of a refusal matters. Where sox is the judge, ReadWithSox converts the same
 * file to AU and decodes that, so the expected samples never pass through WavReader. Each test has
 * its own fixture and so its own directory, but within a test WriteFile reuses one file name.
 */
#include "common_audio/wav_file.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_header.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first, as RIFF stores numbers, whatever the byte order of the host: 32036 (0x7D24)
// becomes 24 7D 00 00.
void Put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four bytes, so |id| must have four readable ones; a three-letter literal gives
// its terminating zero as the fourth.
void PutId(Bytes* b, const char* id) {
  b->insert(b->end(), id, id + 4);
}
// There is no bounds check, so callers assert the file size first. Only the top byte is widened
// before its shift: as a promoted int, a value of 0x80 or more shifted by 24 would run into the
// sign bit, while the lower shifts fit.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// A file written field by field; each test bends one field.
struct WavSpec {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  // Sizes above 16 are filled with zero bytes, so 18 gives an extension size field of 0. A value
  // below 16 would change only the number written, not the bytes that follow.
  uint32_t fmt_size = 16;
  int32_t byte_rate = -1;    // -1: consistent
  int32_t block_align = -1;  // -1: consistent
  // Wider than the 32-bit field it fills, so that 0xFFFFFFFF can be asked for without being
  // mistaken for the -1 that means consistent.
  int64_t riff_size = -1;    // -1: consistent
  int64_t data_size = -1;    // -1: the payload's size
  bool list_before_fmt = false;
  bool list_before_data = false;
  bool fact = true;   // for float (tag 3)
  Bytes before_data;  // whole chunks, written just before "data"
  Bytes payload;
};

// Builds everything after the RIFF size first, because that size counts those bytes, "WAVE"
// included. With the defaults and four samples the body is 4 + 24 + 8 + 8 = 44 bytes and the file
// 52. Bent sizes change only the numbers written; the payload is still appended whole.
Bytes BuildWav(const WavSpec& s) {
  Bytes body;
  PutId(&body, "WAVE");
  // A 14-byte chunk: id, size 6, then "INFO" and two zero bytes. The size is even, so no pad byte
  // is due after it.
  auto list = [&] {
    PutId(&body, "LIST");
    Put32(&body, 6);
    PutId(&body, "INFO");
    Put16(&body, 0);
  };
  if (s.list_before_fmt)
    list();
  PutId(&body, "fmt ");
  Put32(&body, s.fmt_size);
  Put16(&body, s.tag);
  Put16(&body, s.channels);
  Put32(&body, s.rate);
  // Whole bytes only, so both 0 and 4 bits give 0, and with it a byte rate and block align of 0.
  uint32_t bps = s.bits / 8;
  Put32(&body, s.byte_rate >= 0 ? s.byte_rate : s.rate * s.channels * bps);
  Put16(&body, static_cast<uint16_t>(s.block_align >= 0 ? s.block_align
                                                        : s.channels * bps));
  Put16(&body, s.bits);
  for (uint32_t i = 16; i < s.fmt_size; ++i)
    body.push_back(0);
  if (s.list_before_data)
    list();
  if (s.tag == 3 && s.fact) {
    PutId(&body, "fact");
    Put32(&body, 4);
    // Counts the samples of all channels together, as the writer's own 'fact' does; ExtensibleWav
    // counts frames instead.
    Put32(&body, static_cast<uint32_t>(s.payload.size() / 4));
  }
  body.insert(body.end(), s.before_data.begin(), s.before_data.end());
  PutId(&body, "data");
  Put32(&body, static_cast<uint32_t>(s.data_size >= 0 ? s.data_size
                                                      : s.payload.size()));
  body.insert(body.end(), s.payload.begin(), s.payload.end());
  Bytes file;
  PutId(&file, "RIFF");
  Put32(&file, static_cast<uint32_t>(s.riff_size >= 0 ? s.riff_size
                                                      : body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The cast to unsigned keeps the two's complement bits, so -2 is stored as FE FF.
Bytes PcmPayload(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples)
    Put16(&b, static_cast<uint16_t>(s));
  return b;
}

// The bit pattern is copied with memcpy, since reading a float through an integer pointer would
// break the aliasing rules. Put32 then fixes the byte order, and NaN and out-of-range values go
// into the file unchanged.
Bytes FloatPayload(const std::vector<float>& samples) {
  Bytes b;
  for (float f : samples) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    Put32(&b, bits);
  }
  return b;
}

class WavFileTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  std::string Path(const char* name) {
    return dir_.GetPath().value() + "/" + name;
  }
  // Each call replaces in.wav, so a path returned earlier names the newest content. The stream is
  // closed on return, which puts all the bytes in the file before a reader opens it.
  std::string WriteFile(const Bytes& bytes) {
    std::string path = Path("in.wav");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // Yields an empty vector when the file cannot be opened, so callers check the size before they
  // index into the result.
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  base::ScopedTempDir dir_;
};

TEST_F(WavFileTest, PcmWriterHeader) {
  std::string path = Path("out.wav");
  // The ramp passes the 16-bit range and wraps, which brings in both signs: sample 2521 is 32773,
  // stored as -32763.
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i * 13);
  {
    WavWriter writer(path, 16000, 1, false);
    writer.WriteSamples(samples.data(), samples.size());
    EXPECT_EQ(16000u, writer.num_samples());
  }
  Bytes file = ReadFile(path);
  // 44 header bytes and 16000 x 2 of samples. The RIFF size leaves out the 8 bytes of its own id
  // and size, hence 32036.
  ASSERT_EQ(32044u, file.size());
  EXPECT_EQ(0, memcmp(file.data(), "RIFF", 4));
  EXPECT_EQ(32036u, Get32(file, 4));
  EXPECT_EQ(0, memcmp(file.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(16u, Get32(file, 16));
  // Tag and channel count are two neighbouring 16-bit fields, read here as one number: the tag is
  // the low half and the channels the high half.
  EXPECT_EQ(1u, Get32(file, 20) & 0xffff);       // tag
  EXPECT_EQ(1u, Get32(file, 20) >> 16);          // channels
  EXPECT_EQ(16000u, Get32(file, 24));
  EXPECT_EQ(32000u, Get32(file, 28));            // byte rate
  EXPECT_EQ(2u | 16u << 16, Get32(file, 32));    // align, bits
  EXPECT_EQ(0, memcmp(file.data() + 36, "data", 4));
  EXPECT_EQ(32000u, Get32(file, 40));

  WavReader reader(path);
  EXPECT_EQ(16000, reader.sample_rate());
  EXPECT_EQ(1u, reader.num_channels());
  ASSERT_EQ(16000u, reader.num_samples());
  std::vector<int16_t> back(16000);
  EXPECT_EQ(16000u, reader.ReadSamples(back.size(), back.data()));
  EXPECT_EQ(samples, back);
  // Once all the counted samples have been handed out, a further read returns 0.
  EXPECT_EQ(0u, reader.ReadSamples(1, back.data()));
}

TEST_F(WavFileTest, FloatWriterHeaderAndRoundTrip) {
  std::string path = Path("float.wav");
  std::vector<int16_t> samples(100);
  // Even samples fall from 32767 and odd ones rise from -32767, so both ends of the range are
  // covered. A 16-bit value divided by 32768 is exact in a 32-bit float, which is why the values
  // read back can be compared for equality.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i % 2 ? -32768 + i : 32767 - i);
  {
    WavWriter writer(path, 16000, 2, true);
    writer.WriteSamples(samples.data(), samples.size());
  }
  Bytes file = ReadFile(path);
  // The header takes 58 bytes: 12 for RIFF and "WAVE", 26 for a 'fmt ' chunk of 18, 12 for 'fact'
  // and 8 for the data chunk's id and size. The 100 samples add 400.
  ASSERT_EQ(458u, file.size());
  EXPECT_EQ(450u, Get32(file, 4));
  EXPECT_EQ(18u, Get32(file, 16));
  EXPECT_EQ(3u | 2u << 16, Get32(file, 20));
  EXPECT_EQ(16000u * 2 * 4, Get32(file, 28));
  EXPECT_EQ(8u | 32u << 16, Get32(file, 32));
  EXPECT_EQ(0, memcmp(file.data() + 38, "fact", 4));
  EXPECT_EQ(4u, Get32(file, 42));
  EXPECT_EQ(200u, Get32(file, 46));  // channels x samples, as written
  EXPECT_EQ(0, memcmp(file.data() + 50, "data", 4));
  EXPECT_EQ(400u, Get32(file, 54));

  WavReader reader(path);
  EXPECT_EQ(2u, reader.num_channels());
  // Counts samples over all channels: these 100 are 50 stereo frames.
  ASSERT_EQ(100u, reader.num_samples());
  std::vector<int16_t> back(100);
  EXPECT_EQ(100u, reader.ReadSamples(100, back.data()));
  EXPECT_EQ(samples, back);
}

TEST_F(WavFileTest, WriterReplacesLongerFile) {
  std::string path = Path("reuse.wav");
  std::vector<int16_t> samples(8000, 7);
  {
    WavWriter writer(path, 8000, 1, false);
    writer.WriteSamples(samples.data(), 8000);
  }
  {
    WavWriter writer(path, 8000, 1, false);
    writer.WriteSamples(samples.data(), 10);
  }
  Bytes file = ReadFile(path);
  // The first writer left 44 + 16000 bytes. Unless the second one emptied the file, it would still
  // be 16044 bytes long, with old samples behind the ten new ones.
  ASSERT_EQ(44u + 20u, file.size());
  EXPECT_EQ(file.size() - 8, Get32(file, 4));
  EXPECT_EQ(20u, Get32(file, 40));
}

// Files of this process may not grow past |bytes| while it lives, and
// the signal that would end the process is ignored: a write past the limit
// fails with EFBIG, as a full disk fails with ENOSPC.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // Ignored before the limit is set and restored only after it is lifted, so at no moment can a
    // write past the limit raise the signal with its default action, which ends the process.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise
    // the soft one again in the destructor.
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }
  // Must be checked before relying on the limit: if setrlimit failed, writes would go on
  // succeeding.
  bool set() const { return set_; }

 private:
  rlimit old_limit_;
  void (*old_handler_)(int);
  bool set_ = false;
};

// A write that fails says so, once, with the system's reason; nothing is
// written after it, and the finished file holds every sample written
// before it.
TEST_F(WavFileTest, AFailedWriteIsReportedAndTheFileKeepsWhatCameBefore) {
  for (const bool is_float : {false, true}) {
    SCOPED_TRACE(is_float ? "float" : "pcm");
    const std::string path = Path(is_float ? "full.f.wav" : "full.wav");
    std::vector<int16_t> written;
    std::string error;
    {
      // Declared before the writer and so destroyed after it: the header written on destruction is
      // also written under the limit. That works because it lies at the start of the file, within
      // the bytes allowed.
      ScopedFileSizeLimit limit(12 * 1024);
      ASSERT_TRUE(limit.set());
      WavWriter writer(path, 16000, 1, is_float);
      // 20 ms frames of a ramp, until a write fails (12 KiB hold less
      // than a second).
      std::vector<int16_t> frame(320);
      bool failed = false;
      // 12288 bytes hold the header and 19 PCM frames of 640 bytes (12204 in all), or 9 float
      // frames of 1280 (11578). The next frame crosses the limit, well before the bound of 50.
      for (int n = 0; n < 50 && !failed; ++n) {
        for (size_t i = 0; i < frame.size(); ++i)
          frame[i] = static_cast<int16_t>(n * 320 + i);
        // Only frames reported as written are kept as expected, so a frame that was cut off part
        // way must not show up in num_samples() or in the finished file.
        if (writer.WriteSamples(frame.data(), frame.size()))
          written.insert(written.end(), frame.begin(), frame.end());
        else
          failed = true;
      }
      ASSERT_TRUE(failed);
      EXPECT_EQ(written.size(), writer.num_samples());
      // Copied out because the writer and its string are gone by the time it is compared. The
      // comparison is left until the limit no longer holds.
      error = writer.error();
      // Later frames are refused without writing.
      EXPECT_FALSE(writer.WriteSamples(frame.data(), frame.size()));
      EXPECT_EQ(written.size(), writer.num_samples());
    }
    EXPECT_EQ(strerror(EFBIG), error);
    EXPECT_GT(written.size(), 0u);
    WavReader reader(path);
    ASSERT_EQ(written.size(), reader.num_samples());
    std::vector<int16_t> back(written.size());
    EXPECT_EQ(written.size(), reader.ReadSamples(back.size(), back.data()));
    EXPECT_EQ(written, back);
  }
  // A file that cannot be made: every write fails, with the reason.
  WavWriter nowhere(Path("missing/dir.wav"), 16000, 1, false);
  // The writer above names a directory that does not exist, so its file cannot be created; the
  // failure shows in the first write and in error(), not as a crash.
  const int16_t sample = 1;
  EXPECT_FALSE(nowhere.WriteSamples(&sample, 1));
  EXPECT_FALSE(nowhere.error().empty());
  WavWriter fine(Path("fine.wav"), 16000, 1, false);
  EXPECT_TRUE(fine.WriteSamples(&sample, 1));
  EXPECT_EQ("", fine.error());
}

TEST_F(WavFileTest, FloatSamplesAreScaledLimitedAndRounded) {
  WavSpec spec;
  spec.tag = 3;
  spec.bits = 32;
  spec.fmt_size = 18;
  spec.payload = FloatPayload({1.5f, -1.5f, 0.5f / 32768, -0.5f / 32768,
                               0.25f, NAN, 0.4f / 32768, 1.0f});
  WavReader reader(WriteFile(BuildWav(spec)));
  ASSERT_EQ(8u, reader.num_samples());
  int16_t out[8];
  ASSERT_EQ(8u, reader.ReadSamples(8, out));
  // 1.5 scales to 49152 and 1.0 to 32768, both limited to 32767. Half a step gives 1 or -1, where
  // rounding to even would give 0; 0.4 of a step gives 0, and so does NaN.
  const int16_t expected[8] = {32767, -32768, 1, -1, 8192, 0, 0, 32767};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(expected[i], out[i]) << i;
}

TEST_F(WavFileTest, ListChunksAreSkipped) {
  for (bool before_fmt : {true, false}) {
    SCOPED_TRACE(before_fmt);
    WavSpec spec;
    spec.list_before_fmt = before_fmt;
    spec.list_before_data = !before_fmt;
    spec.payload = PcmPayload({1, -2, 3});
    WavReader reader(WriteFile(BuildWav(spec)));
    ASSERT_EQ(3u, reader.num_samples());
    int16_t out[3];
    ASSERT_EQ(3u, reader.ReadSamples(3, out));
    // The middle sample shows that the data start was found exactly: two bytes too early or too
    // late would put 1 or 3 here.
    EXPECT_EQ(-2, out[1]);
  }
}

TEST_F(WavFileTest, MalformedHeadersAreRefused) {
  // Each case bends a spec that is otherwise valid, so the refusal comes from that change. The
  // lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*bend)(WavSpec*);
  } cases[] = {
      {"fmt size 20", [](WavSpec* s) { s->fmt_size = 20; }},
      {"A-law", [](WavSpec* s) { s->tag = 6; s->bits = 8; }},
      {"mu-law", [](WavSpec* s) { s->tag = 7; s->bits = 8; }},
      // Unsigned bytes: handed out as 16-bit samples they are noise.
      {"8-bit PCM", [](WavSpec* s) { s->bits = 8; }},
      {"float of 16 bits", [](WavSpec* s) { s->tag = 3; }},
      {"0 bits", [](WavSpec* s) { s->bits = 0; }},
      {"4 bits", [](WavSpec* s) { s->bits = 4; }},
      {"0 channels", [](WavSpec* s) { s->channels = 0; }},
      {"rate 0", [](WavSpec* s) { s->rate = 0; }},
      {"rate above int32", [](WavSpec* s) { s->rate = 0x80000000u; }},
      {"byte rate", [](WavSpec* s) { s->byte_rate = 1234; }},
      {"block align", [](WavSpec* s) { s->block_align = 3; }},
      {"riff too small", [](WavSpec* s) { s->riff_size = 20; }},
      {"odd sample count for stereo",
       [](WavSpec* s) { s->channels = 2; s->payload.resize(6); }},
      {"data size near 4 GiB",
       [](WavSpec* s) { s->data_size = 0x7ffffff0; s->riff_size = 0x7fffffff; }},
  };
  // The bends are applied after the four-sample payload is in place, so a bend may also resize it:
  // 6 bytes are three samples, one and a half stereo frames. In the last case the data and the 36
  // bytes before it come to 2147483668, more than the RIFF size of 2147483647.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavSpec spec;
    spec.payload = PcmPayload({1, 2, 3, 4});
    c.bend(&spec);
    WavReader reader(WriteFile(BuildWav(spec)));
    EXPECT_EQ(0u, reader.num_samples());
    int16_t out[4] = {};
    EXPECT_EQ(0u, reader.ReadSamples(4, out));
  }
}

// A header source over bytes in memory.
class MemorySource : public WavHeaderReader {
 public:
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
  // Returns fewer than |n| bytes at the end and 0 after it. position_ never passes the size of
  // bytes_, so the unsigned subtraction cannot wrap.
  size_t Read(void* buffer, size_t n) override {
    const size_t count = std::min(n, bytes_.size() - position_);
    memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  // All or nothing: a skip past the end fails and leaves the position where it was. A skip to
  // exactly the end succeeds.
  bool SeekForward(uint32_t n) override {
    if (n > bytes_.size() - position_)
      return false;
    position_ += n;
    return true;
  }
  int64_t GetPosition() override { return static_cast<int64_t>(position_); }

 private:
  // An own copy, so the source stays valid even if the vector it was built from goes away.
  const Bytes bytes_;
  size_t position_ = 0;
};

// The extensible layout (tag 0xFFFE) that sox and many tools write: a
// 'fmt ' chunk of 40 bytes or more whose sub-format GUID, a format tag and
// then 14 bytes every standard sub-format shares, names the real format.
struct ExtensibleSpec {
  uint16_t channels = 2;
  uint16_t bits = 16;
  uint16_t sub_tag = 1;
  int32_t valid_bits = -1;  // -1: |bits|
  // The bytes that follow this field: 2 for the valid bits, 4 for the speaker mask and 16 for the
  // GUID. It is |fmt_size| - 18 in a consistent chunk, so 44 goes with 26 and 1000 with 982; tests
  // set the two apart to break that.
  uint16_t extension_size = 22;
  uint32_t fmt_size = 40;
  bool standard_guid = true;
  uint32_t rate = 48000;
  Bytes payload;  // empty: four frames of zeros
};

// Lays out the full 40-byte 'fmt ' chunk, then cuts or pads it to |fmt_size|. The RIFF and data
// sizes always match the bytes written, so a refusal comes from the format fields.
Bytes ExtensibleWav(const ExtensibleSpec& s) {
  static const uint8_t kStandardTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10,
                                            0x00, 0x80, 0x00, 0x00, 0xAA,
                                            0x00, 0x38, 0x9B, 0x71};
  // Ambisonic B-format's: a GUID outside the standard set.
  static const uint8_t kOtherTail[14] = {0x00, 0x00, 0x21, 0x07, 0xD3,
                                         0x11, 0x86, 0x44, 0xC8, 0xC1,
                                         0xCA, 0x00, 0x00, 0x00};
  const uint32_t bytes = s.bits / 8;
  const Bytes payload =
      s.payload.empty() ? Bytes(size_t{s.channels} * bytes * 4, 0) : s.payload;
  Bytes fmt;
  Put16(&fmt, 0xFFFE);
  Put16(&fmt, s.channels);
  Put32(&fmt, s.rate);
  Put32(&fmt, s.rate * s.channels * bytes);
  Put16(&fmt, static_cast<uint16_t>(s.channels * bytes));
  Put16(&fmt, s.bits);
  Put16(&fmt, s.extension_size);
  Put16(&fmt, static_cast<uint16_t>(s.valid_bits >= 0 ? s.valid_bits : s.bits));
  // Mono is given bit 2 alone; otherwise the lowest |channels| bits are set, one per channel: 2
  // channels give 0x3 and 6 give 0x3F.
  Put32(&fmt, s.channels == 1 ? 0x4 : (1u << s.channels) - 1);  // speakers
  Put16(&fmt, s.sub_tag);
  const uint8_t* tail = s.standard_guid ? kStandardTail : kOtherTail;
  fmt.insert(fmt.end(), tail, tail + 14);
  // Shortens as well as lengthens: 30 drops the last 10 bytes, the greater part of the GUID, and
  // 44 adds four zeros.
  fmt.resize(s.fmt_size, 0);
  Bytes body;
  PutId(&body, "WAVE");
  PutId(&body, "fmt ");
  Put32(&body, s.fmt_size);
  body.insert(body.end(), fmt.begin(), fmt.end());
  // For sub-formats other than PCM only. The count is in frames: 12 stereo floats are 48 bytes,
  // and 48 / 4 / 2 = 6.
  if (s.sub_tag != 1) {
    PutId(&body, "fact");
    Put32(&body, 4);
    Put32(&body, static_cast<uint32_t>(payload.size() / bytes / s.channels));
  }
  PutId(&body, "data");
  Put32(&body, static_cast<uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes file;
  PutId(&file, "RIFF");
  Put32(&file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Runs sox with |arguments|; true when it exits 0.
bool RunSox(const std::string& arguments) {
  // The arguments go through the shell, so callers put paths in single quotes.
  const std::string command = "/usr/bin/sox " + arguments + " 2>&1";
  return system(command.c_str()) == 0;
}

// What sox reads from a file: its rate and channels, and its samples as
// 16-bit integers (sox's own 16-bit reading of a PCM file, or its float
// reading of a float file converted as the reader documents: x 32768,
// limited, rounded half away from zero).
struct SoxReading {
  // Still -1, with no samples, when sox failed or its output was not the expected kind; callers
  // test for empty samples.
  long rate = -1;
  long channels = -1;
  std::vector<int16_t> samples;
};

uint32_t GetBe32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
         uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// One run of sox per file, to a Sun AU file (a header of big-endian
// fields: offset, size, encoding, rate, channels).
SoxReading ReadWithSox(const std::string& path,
                       bool is_float,
                       const std::string& au_path) {
  SoxReading reading;
  const std::string encoding =
      is_float ? "-e floating-point -b 32" : "-e signed-integer -b 16";
  if (!RunSox("'" + path + "' -t au " + encoding + " '" + au_path + "'"))
    return reading;
  std::ifstream in(au_path, std::ios::binary);
  const Bytes au(std::istreambuf_iterator<char>(in), {});
  // The length is tested first because the fields read next lie in the first 24 bytes. Encoding 3
  // is 16-bit linear PCM and 6 is 32-bit float, so output in another encoding is rejected, not
  // decoded as noise.
  if (au.size() < 24 || memcmp(au.data(), ".snd", 4) != 0 ||
      GetBe32(au, 12) != (is_float ? 6u : 3u)) {
    return reading;
  }
  reading.rate = GetBe32(au, 16);
  reading.channels = GetBe32(au, 20);
  // Starts at the offset the header gives, since an AU header may carry a note after its 24 bytes.
  // A partial sample at the end is left out.
  for (size_t i = GetBe32(au, 4); i + (is_float ? 4 : 2) <= au.size();
       i += is_float ? 4 : 2) {
    if (!is_float) {
      reading.samples.push_back(static_cast<int16_t>(au[i] << 8 | au[i + 1]));
      continue;
    }
    const uint32_t bits = GetBe32(au, i);
    float v;
    memcpy(&v, &bits, 4);
    // The product is taken in double, where scaling a float by 32768 is exact, and limited before
    // rounding, so the cast to 16 bits cannot overflow. lround takes halves away from zero.
    const double x = std::min(32767.0, std::max(-32768.0, v * 32768.0));
    reading.samples.push_back(static_cast<int16_t>(std::lround(x)));
  }
  return reading;
}

TEST_F(WavFileTest, ExtensibleFilesReadAsSoxReadsThem) {
  ASSERT_EQ(0, access("/usr/bin/sox", X_OK))
      << "sox is needed (scripts/install-deps.sh)";
  // 240 samples are whole frames for 1, 2 and 6 channels, so one ramp serves them all. It starts
  // at -32768 and ends at 32479; the 32767 put in at index 1 adds the upper extreme.
  std::vector<int16_t> ramp;
  for (int i = 0; i < 240; ++i)
    ramp.push_back(static_cast<int16_t>(i * 273 - 32768));
  ramp[1] = 32767;
  const std::vector<float> floats = {0.5f, -0.25f, 1.0f / 3,     -0.999f,
                                     1.5f, -1.5f,  0.5f / 32768, -0.5f / 32768,
                                     0.0f, 0.75f,  -1.0f,        0.123f};
  auto pcm = [&](uint16_t channels) {
    ExtensibleSpec spec;
    spec.channels = channels;
    spec.payload = PcmPayload(ramp);
    return ExtensibleWav(spec);
  };
  auto flt = [&](uint16_t channels) {
    ExtensibleSpec spec;
    spec.channels = channels;
    spec.bits = 32;
    spec.sub_tag = 3;
    spec.payload = FloatPayload(floats);
    return ExtensibleWav(spec);
  };
  ExtensibleSpec longer;
  longer.fmt_size = 44;
  longer.extension_size = 26;
  longer.payload = PcmPayload(ramp);
  const struct {
    const char* name;
    Bytes file;           // empty: sox writes it
    const char* options;  // sox's, for the file it writes
    bool is_float;
  } kCases[] = {
      {"16-bit mono", pcm(1), nullptr, false},
      {"16-bit stereo", pcm(2), nullptr, false},
      {"16-bit, 6 channels", pcm(6), nullptr, false},
      {"float mono", flt(1), nullptr, true},
      {"float stereo", flt(2), nullptr, true},
      {"a longer extension", ExtensibleWav(longer), nullptr, false},
      // sox writes the layout for PCM of more than two channels or more
      // than 16 bits; float it writes in the plain layout.
      {"sox: 16-bit, 3 channels", {}, "-b 16 -c 3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // |options| also decides who makes the file: null means the bytes in |file| are used.
    const std::string file = c.options ? Path("sox.wav") : WriteFile(c.file);
    if (c.options) {
      ASSERT_TRUE(RunSox(std::string("-D -n ") + c.options + " -r 16000 '" +
                         file +
                         "' synth 0.05 sine 300 sine 500 sine 700 sine 900"));
    }
    const Bytes bytes = ReadFile(file);
    ASSERT_GT(bytes.size(), 22u);
    // Guards the test itself: were the file in the plain layout, the case would pass without
    // touching the extensible code. The tag is at byte 20 because 'fmt ' is the first chunk.
    ASSERT_EQ(0xFFFE, bytes[20] | bytes[21] << 8)
        << "not the extensible layout";

    const SoxReading sox = ReadWithSox(file, c.is_float, Path("out.au"));
    // Without this, a failed sox run would give an empty list that a reader refusing the file
    // could match.
    ASSERT_FALSE(sox.samples.empty()) << "sox did not read it";
    WavReader reader(file);
    EXPECT_EQ(sox.rate, reader.sample_rate());
    EXPECT_EQ(sox.channels, static_cast<long>(reader.num_channels()));
    ASSERT_EQ(sox.samples.size(), reader.num_samples());
    std::vector<int16_t> samples(reader.num_samples());
    ASSERT_EQ(samples.size(),
              reader.ReadSamples(samples.size(), samples.data()));
    EXPECT_EQ(sox.samples, samples);
  }
}

// Runs |command| with bash from the script file |script|; true when it
// and every stage of its pipelines exit 0.
bool RunBash(const std::string& command, const std::string& script) {
  {
    // The inner scope closes the stream, so the script is complete on disk before bash reads it.
    // Using a file also avoids a further layer of quoting, as some commands hold single quotes of
    // their own.
    std::ofstream out(script, std::ios::trunc);
    // Without pipefail a pipeline reports only its last stage, and a failed ffmpeg ahead of cat
    // would pass as success.
    out << "set -o pipefail\n" << command << "\n";
  }
  return system(("/bin/bash '" + script + "'").c_str()) == 0;
}

// Files as other tools write them: each is read with the samples sox reads
// from it, or, for the ones written here, the samples put in.
TEST_F(WavFileTest, ToolWrittenFilesReadAsSoxReadsThem) {
  ASSERT_EQ(0, access("/usr/bin/sox", X_OK))
      << "sox is needed (scripts/install-deps.sh)";
  ASSERT_EQ(0, access("/usr/bin/ffmpeg", X_OK))
      << "ffmpeg is needed (scripts/install-deps.sh)";
  // 0.3 s at 16 kHz: 4800 samples a channel, more than one 4096-sample
  // read and not a whole number of them.
  const std::string kSox = "/usr/bin/sox -D -n -r 16000 ";
  const std::string kTone = " synth 0.3 sine 300 ";
  const std::string kFfmpeg =
      "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi "
      "-i sine=f=440:d=0.3:sample_rate=16000 ";
  std::vector<int16_t> ramp;
  // 4801 samples are one read of 4096 and a rest of 705. The last value is 4800 x 13 - 30000 =
  // 32400, so this ramp does not wrap.
  for (int i = 0; i < 4801; ++i)
    ramp.push_back(static_cast<int16_t>(i * 13 - 30000));
  std::vector<float> floats;
  for (int i = 0; i < 4801; ++i)
    floats.push_back(static_cast<float>(std::sin(i * 0.05) * 0.9));
  std::vector<int16_t> floats_read;  // as the reader documents them
  for (float f : floats) {
    const double x = std::min(32767.0, std::max(-32768.0, f * 32768.0));
    floats_read.push_back(static_cast<int16_t>(std::lround(x)));
  }
  auto pcm = [&](void (*bend)(WavSpec*)) {
    WavSpec spec;
    spec.payload = PcmPayload(ramp);
    bend(&spec);
    return BuildWav(spec);
  };
  auto flt = [&](void (*bend)(WavSpec*)) {
    WavSpec spec;
    spec.tag = 3;
    spec.bits = 32;
    spec.fmt_size = 18;
    spec.payload = FloatPayload(floats);
    bend(&spec);
    return BuildWav(spec);
  };
  const struct {
    const char* name;
    std::string command;  // writes F; empty: |file| is the file
    Bytes file;
    bool is_float;
    // Points at |ramp| or |floats_read| above, which must outlive the table.
    const std::vector<int16_t>* expected;  // null: what sox reads
  } kCases[] = {
      {"sox: 16-bit", kSox + "-b 16 F" + kTone, {}, false, nullptr},
      {"sox: float, with its 'fact'",
       kSox + "-e floating-point -b 32 F" + kTone, {}, true, nullptr},
      // Data size 0x7FFFF000, sox's unknown length.
      {"sox to a pipe: 16-bit",
       kSox + "-b 16 -t raw -" + kTone +
           "| /usr/bin/sox -t raw -r 16000 -e signed -b 16 -c 1 - -t wav - "
           "2>/dev/null | cat >F",
       {}, false, nullptr},
      {"ffmpeg: float, extensible", kFfmpeg + "-c:a pcm_f32le F", {}, true,
       nullptr},
      // RIFF and data sizes 0xFFFFFFFF, a 'LIST' before the data.
      {"ffmpeg to a pipe: 16-bit",
       kFfmpeg + "-c:a pcm_s16le -f wav - | cat >F", {}, false, nullptr},
      {"ffmpeg to a pipe: float",
       kFfmpeg + "-c:a pcm_f32le -f wav - | cat >F", {}, true, nullptr},
      {"ffmpeg to a pipe: stereo",
       kFfmpeg + "-ac 2 -c:a pcm_s16le -f wav - | cat >F", {}, false,
       nullptr},
      // Channel masks other than FL+FR: two channels all the same.
      {"ffmpeg: stereo FL+FC",
       kFfmpeg + "-af 'pan=FL+FC|c0=c0|c1=0.5*c0' -c:a pcm_s16le F", {},
       false, nullptr},
      {"ffmpeg: stereo SL+SR",
       kFfmpeg + "-af 'pan=SL+SR|c0=0.5*c0|c1=c0' -c:a pcm_s16le F", {},
       false, nullptr},
      // A 'JUNK' chunk kept for an RF64 header.
      {"ffmpeg: room for RF64", kFfmpeg + "-c:a pcm_s16le -rf64 auto F", {},
       false, nullptr},
      {"ffmpeg: odd-sized metadata",
       kFfmpeg + "-c:a pcm_s16le -metadata title=abcd -metadata artist=x F",
       {}, false, nullptr},
      {"float, plain layout, no 'fact'", "",
       flt([](WavSpec* s) { s->fact = false; }), true, &floats_read},
      {"float, plain 'fmt ' of 16, no 'fact'", "",
       flt([](WavSpec* s) {
         s->fact = false;
         s->fmt_size = 16;
       }),
       true, &floats_read},
      {"an odd-sized chunk and its pad byte before 'data'", "",
       pcm([](WavSpec* s) {
         PutId(&s->before_data, "note");
         Put32(&s->before_data, 3);
         // PutId copies four bytes, so the zero that ends the literal serves as the pad. The chunk
         // size of 3 leaves it out, and a reader that skipped only 3 bytes would look for the next
         // chunk one byte early.
         PutId(&s->before_data, "abc");  // 3 bytes and the pad
       }),
       false, &ramp},
      {"sizes 0, as a writer to a pipe leaves them", "",
       pcm([](WavSpec* s) {
         // 0 is written as it stands, since only negative values mean consistent. The payload is
         // still there, so the samples must be found by reading to the end of the file.
         s->riff_size = 0;
         s->data_size = 0;
       }),
       false, &ramp},
      {"sizes 0xFFFFFFFF, float", "",
       flt([](WavSpec* s) {
         s->riff_size = 0xFFFFFFFF;
         s->data_size = 0xFFFFFFFF;
         s->fact = false;
       }),
       true, &floats_read},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file;
    if (c.command.empty()) {
      file = WriteFile(c.file);
    } else {
      file = Path("tool.wav");
      std::string command = c.command;
      // Puts the quoted path in place of a lone F, which must be followed by a space or the end of
      // the command; the F after a redirection is handled by the second loop. Each search resumes
      // one character past the last match, so it moves forward through the text just inserted.
      for (size_t at = command.find(" F"); at != std::string::npos;
           at = command.find(" F", at + 1)) {
        if (at + 2 == command.size() || command[at + 2] == ' ')
          command.replace(at + 1, 1, "'" + file + "'");
      }
      for (size_t at = command.find(">F"); at != std::string::npos;
           at = command.find(">F", at + 1)) {
        command.replace(at + 1, 1, "'" + file + "'");
      }
      ASSERT_TRUE(RunBash(command, Path("write.sh"))) << command;
    }
    std::vector<int16_t> expected;
    if (c.expected) {
      expected = *c.expected;
    } else {
      const SoxReading sox = ReadWithSox(file, c.is_float, Path("out.au"));
      // More than one 4096-sample read is demanded, so the step from one chunk to the next is
      // exercised as well as sox's success.
      ASSERT_GT(sox.samples.size(), 4096u) << "sox did not read it";
      expected = sox.samples;
    }
    WavReader reader(file);
    EXPECT_EQ(expected.size(), reader.num_samples());
    // Ten samples more than expected are asked for, so a reader that runs past the end returns too
    // large a count instead of being stopped by the request.
    std::vector<int16_t> samples(expected.size() + 10, 0x5555);
    EXPECT_EQ(expected.size(),
              reader.ReadSamples(samples.size(), samples.data()));
    samples.resize(expected.size());
    EXPECT_EQ(expected, samples);
  }
}

TEST_F(WavFileTest, RefusalsSayWhatTheFileHolds) {
  struct Case {
    const char* name;
    Bytes file;
    const char* reason;  // a part of it
  };
  auto bent = [](void (*bend)(WavSpec*)) {
    WavSpec spec;
    spec.payload = PcmPayload({1, 2, 3, 4});
    bend(&spec);
    return BuildWav(spec);
  };
  WavSpec plain;
  plain.payload = PcmPayload({1, 2, 3, 4});
  // Cuts of this file fall at known places: 8 bytes lack "WAVE", 30 leave 10 of the 16 bytes of
  // 'fmt ', and 38 end two letters into the id "data".
  const Bytes whole = BuildWav(plain);
  auto extensible = [](void (*bend)(ExtensibleSpec*)) {
    ExtensibleSpec spec;
    bend(&spec);
    return ExtensibleWav(spec);
  };
  // The content of 'fmt ' starts at byte 20, so a cut at 50 keeps 30 of its 40 bytes.
  const Bytes extensible_whole = ExtensibleWav(ExtensibleSpec());
  // A cut at 70 keeps 50 bytes of the chunk: the 40 standard ones are whole and the end falls in
  // the rest of the extension, which has to be skipped.
  const Bytes extensible_long = extensible([](ExtensibleSpec* s) {
    s->fmt_size = 1000;
    s->extension_size = 982;
  });
  const Case cases[] = {
      {"24-bit, extensible",
       extensible([](ExtensibleSpec* s) { s->bits = 24; }),
       "2 channels of 24-bit PCM samples at 48000 Hz, which the reader does "
       "not take"},
      {"16-bit float, extensible",
       extensible([](ExtensibleSpec* s) { s->sub_tag = 3; }),
       "2 channels of 16-bit float samples at 48000 Hz, which the reader"},
      {"A-law, extensible",
       extensible([](ExtensibleSpec* s) { s->sub_tag = 6; s->bits = 8; }),
       "2 channels of 8-bit A-law samples at 48000 Hz in the extensible "
       "layout, which the reader does not take"},
      {"a GUID outside the standard set",
       extensible([](ExtensibleSpec* s) { s->standard_guid = false; }),
       "16-bit extensible-layout samples at 48000 Hz of a sub-format the "
       "reader does not take"},
      {"extension of 0 bytes",
       extensible([](ExtensibleSpec* s) { s->extension_size = 0; }),
       "an extensible 'fmt ' chunk of 40 bytes whose extension claims 0 "
       "bytes"},
      {"extension longer than its chunk",
       extensible([](ExtensibleSpec* s) { s->extension_size = 23; }),
       "whose extension claims 23 bytes"},
      {"more valid bits than the samples hold",
       extensible([](ExtensibleSpec* s) { s->valid_bits = 24; }),
       "16-bit PCM samples at 48000 Hz of which 24 bits are said to be valid"},
      {"extensible 'fmt ' of 30 bytes",
       extensible([](ExtensibleSpec* s) { s->fmt_size = 30; }),
       "in a 'fmt ' chunk of 30 bytes, which the reader does not take"},
      {"cut in the extension",
       Bytes(extensible_whole.begin(), extensible_whole.begin() + 50),
       "cut short in its 'fmt ' chunk"},
      {"cut in a longer extension",
       Bytes(extensible_long.begin(), extensible_long.begin() + 70),
       "cut short in its 'fmt ' chunk"},
      {"24-bit", bent([](WavSpec* s) { s->bits = 24; }),
       "1 channel of 24-bit PCM samples at 16000 Hz, which the reader does "
       "not take"},
      {"A-law", bent([](WavSpec* s) { s->tag = 6; s->bits = 8; }),
       "8-bit A-law samples"},
      {"fmt size 20", bent([](WavSpec* s) { s->fmt_size = 20; }),
       "in a 'fmt ' chunk of 20 bytes"},
      {"cut in the RIFF header", Bytes(whole.begin(), whole.begin() + 8),
       "too short for a WAV file"},
      {"cut in fmt", Bytes(whole.begin(), whole.begin() + 30),
       "cut short in its 'fmt ' chunk"},
      {"cut before data", Bytes(whole.begin(), whole.begin() + 38),
       "no 'data' chunk"},
      {"not RIFF", Bytes(16, 'x'), "not a WAV file"},
      {"riff too small", bent([](WavSpec* s) { s->riff_size = 20; }),
       "RIFF size (20 bytes) cannot hold its data (8 bytes)"},
      {"byte rate", bent([](WavSpec* s) { s->byte_rate = 1234; }),
       "byte rate of 1234"},
      {"odd sample count for stereo",
       bent([](WavSpec* s) { s->channels = 2; s->payload.resize(6); }),
       "data of 6 bytes, not whole frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A source only moves forward, so the second call below needs a new one over the same bytes.
    MemorySource source(c.file);
    WavHeaderInfo info;
    std::string reason;
    EXPECT_FALSE(ReadWavHeader(&source, &info, &reason));
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
    // The logging form refuses the same files.
    MemorySource again(c.file);
    EXPECT_FALSE(ReadWavHeader(&again, &info));
  }
  MemorySource good(whole);
  WavHeaderInfo info;
  // Filled beforehand to show that success clears the reason and does not merely leave it alone.
  std::string reason = "stale";
  EXPECT_TRUE(ReadWavHeader(&good, &info, &reason));
  EXPECT_EQ("", reason);
  EXPECT_EQ(4u, info.samples);
  EXPECT_EQ(44, info.data_position);
}

TEST_F(WavFileTest, TruncatedFilesAreRefusedOrReadShort) {
  WavSpec spec;
  spec.payload = PcmPayload({1, 2, 3, 4});
  Bytes whole = BuildWav(spec);
  // Every cut inside the header is refused, never read past.
  for (size_t n = 0; n < 44; ++n) {
    SCOPED_TRACE(n);
    WavReader reader(WriteFile(Bytes(whole.begin(), whole.begin() + n)));
    EXPECT_EQ(0u, reader.num_samples());
  }
  WavReader missing(Path("does-not-exist.wav"));
  EXPECT_EQ(0u, missing.num_samples());
  int16_t out[1];
  EXPECT_EQ(0u, missing.ReadSamples(1, out));
}

TEST_F(WavFileTest, DataChunkClaimingMoreThanTheFileHolds) {
  std::vector<int16_t> samples(5000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i);
  WavSpec spec;
  spec.payload = PcmPayload(samples);
  spec.data_size = 20000 * 2;
  spec.riff_size = 36 + 20000 * 2;
  WavReader reader(WriteFile(BuildWav(spec)));
  // The count is the header's claim, not what the file holds; the shortfall shows only in what
  // ReadSamples returns.
  ASSERT_EQ(20000u, reader.num_samples());
  std::vector<int16_t> out(20000);
  // One whole chunk of 4096 is counted; the short rest is not.
  EXPECT_EQ(4096u, reader.ReadSamples(out.size(), out.data()));
  // 5000 samples are one chunk of 4096 and a rest of 904. The last counted one must hold its own
  // index.
  EXPECT_EQ(4095, out[4095]);
}

TEST_F(WavFileTest, HeaderChecks) {
  // The parameter check is wider than the reader: it accepts A-law at one byte a sample, which
  // ReadWavHeader refuses.
  struct Case {
    size_t channels;
    int32_t rate;
    int32_t format;
    size_t bytes;
    size_t samples;
    bool ok;
  } cases[] = {
      {1, 16000, 1, 2, 0, true},       {2, 48000, 3, 4, 200, true},
      {1, 8000, 6, 1, 5, true},        {0, 16000, 1, 2, 0, false},
      {1, 0, 1, 2, 0, false},          {1, 16000, 1, 0, 0, false},
      {65536, 16000, 1, 2, 0, false},  {1, 16000, 3, 2, 0, false},
      {1, 16000, 1, 4, 0, false},      {1, 16000, 6, 2, 0, false},
      {1, 16000, 2, 2, 0, false},      {2, 16000, 1, 2, 3, false},
      {1, 16000, 1, 2, 2147483629, true},
      {1, 16000, 1, 2, 2147483630, false},
      {65535, 2147483647, 3, 4, 0, false},
  };
  // The two large counts straddle the 32-bit RIFF size: 2147483629 x 2 + 36 is 4294967294, which
  // fits, and one sample more gives 4294967296, which does not. 65536 channels exceed a 16-bit
  // field, and in the last case the byte rate exceeds 32 bits though each value fits its own
  // field.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate
                                    << " Hz format " << c.format << " x"
                                    << c.bytes << " " << c.samples);
    EXPECT_EQ(c.ok, CheckWavParameters(c.channels, c.rate, c.format, c.bytes,
                                       c.samples));
  }
  uint8_t header[kWavFloatHeaderSize];
  // A marker value: it must survive both calls below, one with no channels and one with no buffer,
  // as proof that a refused header reports no size.
  size_t size = 99;
  WriteWavHeader(0, 16000, kWavFormatPcm, 0, header, &size);
  EXPECT_EQ(99u, size);
  WriteWavHeader(1, 16000, kWavFormatPcm, 0, nullptr, &size);
  EXPECT_EQ(99u, size);
}

}  // namespace
}  // namespace nuvela
