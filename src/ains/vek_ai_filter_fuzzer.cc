// Feeds every AI filter arbitrary spectra, frames and network outputs: the
// bytes choose the filter, its settings, the blob each extract yields
// (any length, any float including NaN and infinities) and the frames.
// Checks that no filter writes past the gains or samples it was given.
// PercepNet runs without a model or on a small one of its own.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kivora/test/model_writer.h"
#include "src/aiec/aiec_filter.h"
#include "src/ains/ains_filter.h"
#include "src/common/test/fake_inference_net.h"
#include "src/common/vek_log.h"

namespace {

// Written past the end of each output buffer; a changed value there means a filter overran it.
constexpr float kGuard = -1234.5f;
constexpr int16_t kGuardSample = 0x2bad;

// Hands out the input byte by byte without copying it, so the data must outlive the reader. Past
// the end it yields zeros, so parsing cannot fail and the loops end on done().
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  float Float() {
    // An odd first byte gives a moderate value from -8 to 7.9375 in steps of 1/16, such as 1.5 for
    // 24. An even one takes four raw bytes as the bits, which is how NaN and infinities arise.
    if (Byte() & 1)
      return static_cast<float>(static_cast<int8_t>(Byte())) / 16.0f;
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(Byte()) << (8 * i);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void Quiet(void*, int32_t, const char*) {}

const AiecFilterCreator kEcho[] = {
    &CreateAiecFilter105mMdf, &CreateAiecFilter95mAmdf, &CreateAiecFilter95mMdf,
    &CreateAiecFilter80mMdf,  &CreateAiecFilter80mSmdf, &CreateAiecFilter140mMdf};
const AinsFilterCreator kNoise[] = {&CreateAinsFilterDf2AsrFriendly,
                                     &CreateAinsFilterDf2Meeting,
                                     &CreateAinsFilterPercepnet};

// The PercepNet filter runs its own small model: two sigmoid layers over its
// features, written once per process.
const std::string& PercepnetModel() {
  // The string is never deleted, so its path is still valid when the exit handler reads it to
  // remove the file.
  static const std::string* path = [] {
    namespace kt = kivora::test;
    kt::KivoraModelSpec spec;
    for (unsigned k = 0; k < 2; ++k)
      spec.layers.push_back(kt::DenseLayerSpec(
          {-1}, 70, 34, kt::RandomValues(70 * 34, k + 1, 0.01f),
          kt::RandomValues(34, k + 3), {1}));
    spec.outputs = {0, 1};
    auto* p = new std::string(kt::WriteTempFile(kt::WriteKivoraModel(spec)));
    atexit([] { unlink(PercepnetModel().c_str()); });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VekLog_SetDelegate(&Quiet, nullptr);
  Reader r(data, size);
  auto script = std::make_shared<FakeNetScript>();
  // Blobs come from the input: a length, then a fill pattern.
  std::vector<float> pattern;
  for (int i = 0; i < 8; ++i) pattern.push_back(r.Float());
  const size_t lengths[] = {0, 1, 24, 128, 256, 512, 514, 1024, 4096};
  const size_t length = lengths[r.Byte() % 9];
  // Captures copies, so the callback does not depend on this function's locals. Adding index
  // rotates the pattern: output 3 starts at pattern[3].
  script->output = [pattern, length](int32_t index, const FakeNetScript::Inputs&) {
    std::vector<float> blob(length);
    for (size_t i = 0; i < length; ++i) blob[i] = pattern[(i + index) % pattern.size()];
    return blob;
  };
  // Exhausted input reads as 0, so very short inputs take the failing load and a failing extract
  // of 0.
  script->load_result = (r.Byte() & 7) == 0 ? -1 : 0;
  script->failing_extract = (r.Byte() & 7) == 0 ? r.Byte() : -1;
  FakeNetFactoryScope scope(script);

  const uint8_t which = r.Byte();
  // The low bit picks the filter family and the remaining bits the creator: 5 gives kEcho[2], 4
  // gives kNoise[2].
  if (which & 1) {
    std::unique_ptr<AiecFilter> f(kEcho[(which >> 1) % 6](&FakeNetFactory));
    if (!f) return 0;
    f->SetModelFilePath("w", "s");
    f->SetEnable(r.Byte() & 1);
    f->SetVariantFlag(r.Byte() & 1);
    while (!r.done()) {
      // Gives 513 bins or 257 to 512, as a byte adds at most 255.
      const int bins = r.Byte() % 2 ? 513 : 257 + r.Byte() % 300;
      std::vector<float> spectra[8];
      for (auto& s : spectra) {
        s.resize(bins);
        for (float& v : s) v = r.Float();
      }
      const VekComplexBuffer d = {spectra[0].data(), spectra[1].data(), bins, 0};
      const VekComplexBuffer x = {spectra[2].data(), spectra[3].data(), bins, 0};
      const VekComplexBuffer e = {spectra[4].data(), spectra[5].data(), bins, 0};
      const VekComplexBuffer y = {spectra[6].data(), spectra[7].data(), bins, 0};
      std::vector<float> gains(bins + 4, kGuard);
      float echo = 0.0f;
      f->Process(d, x, e, y, bins, gains.data(), &echo);
      // The comparison is exact, so a NaN written into the guard is caught too.
      for (int i = bins; i < bins + 4; ++i)
        if (gains[i] != kGuard) abort();
      if (r.Byte() % 16 == 0) f->Reset();
    }
  } else {
    const int kind = (which >> 1) % 3;
    std::unique_ptr<AinsFilter> f(kNoise[kind](&FakeNetFactory));
    if (!f) return 0;
    // Kind 2 is the PercepNet entry of kNoise, so the order of that array matters here.
    const bool percepnet_model = kind == 2 && (r.Byte() & 1);
    f->SetModelFilePath(percepnet_model ? PercepnetModel().c_str() : "w", "s");
    f->SetEnable(r.Byte() & 1);
    while (!r.done()) {
      // 320, 640 or 960 samples. This read consumes input on every pass, so the loop terminates.
      const int length = (r.Byte() % 3 + 1) * 320;
      std::vector<int16_t> frame(length + 8, kGuardSample);
      for (int i = 0; i < length; ++i)
        frame[i] = static_cast<int16_t>(r.Byte() | r.Byte() << 8);
      // The last argument is 320 or any byte value, so it often disagrees with length.
      if (r.Byte() & 1)
        f->lowband_process(frame.data(), length, r.Byte() % 2 ? 320 : r.Byte());
      else
        f->Process32khz(frame.data(), length);
      for (int i = length; i < length + 8; ++i)
        if (frame[i] != kGuardSample) abort();
      // Resets after about one frame in sixteen, and also once the input has run out, since the
      // byte is then 0.
      if (r.Byte() % 16 == 0) f->Reset();
    }
  }
  VekLog_SetDelegate(nullptr, nullptr);
  return 0;
}
