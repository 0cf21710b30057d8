// The holders between the library and the AI filter objects: ownership,
// enable rules and the level-12 lines of a missing or disabled filter.
#include <string>

#include "gtest/gtest.h"
#include "src/ai_detect/ai_kws_processor.h"
#include "src/ai_detect/ai_music_detect_processor.h"
#include "src/ai_detect/aivad_processor.h"
#include "src/aiec/aiec_filter.h"
#include "src/aiec/aiec_processor.h"
#include "src/ains/ains_filter.h"
#include "src/ains/ains_processor.h"
#include "src/ains/ains_processor_dccrn.h"
#include "src/common/test/log_capture.h"

namespace {

// What every fake records; deletions are counted where the test can see
// them after the object is gone.
struct Record {
  int deleted = 0;
  int resets = 0;
  int runs = 0;
  int32_t enable = 0;
  // Starts at a value that no test passes to SetEnable, so a match proves that the holder's call
  // reached the fake, and with which number.
  int32_t last_set_enable = -99;
  std::string model, proto;
  float float_value = 0.0f;
  int32_t int_value = 0;
};

// Reports through a Record it does not own. The Record must outlive the fake, because the
// destructor still counts into it; the tests declare their Records before they fill a holder and
// free the holder before the Records go out of scope.
class FakeAiec : public AiecFilter {
 public:
  explicit FakeAiec(Record* r) : r_(r) {}
  ~FakeAiec() override { ++r_->deleted; }
  void Reset() override { ++r_->resets; }
  int32_t Process(const VekComplexBuffer&, const VekComplexBuffer&,
                  const VekComplexBuffer&, const VekComplexBuffer&, int32_t bins,
                  float* gains, float* echo) override {
    ++r_->runs;
    // 0.25 and 0.5 differ from the 1 and -1 the test puts in beforehand, so the outputs alone show
    // whether Process ran.
    for (int i = 0; i < bins; ++i) gains[i] = 0.25f;
    *echo = 0.5f;
    return 0;
  }
  int32_t SetEnable(int32_t e) override { r_->enable = r_->last_set_enable = e; return 0; }
  int32_t GetEnable() override { return r_->enable; }
  int32_t SetModelFilePath(const char* m, const char* p) override {
    r_->model = m;
    r_->proto = p;
    return 0;
  }
  void SetVariantFlag(int32_t flag) override { r_->int_value = flag; }

 private:
  Record* r_;
};

// Neither processing method looks at the enable flag, so when a run is missing, the holder stopped
// it. They leave different marks in the first sample, 7 for the low band and 9 for the 32 kHz
// frame, which tells the test which of the two was called.
class FakeAins : public AinsFilter {
 public:
  explicit FakeAins(Record* r) : r_(r) {}
  ~FakeAins() override { ++r_->deleted; }
  void Reset() override { ++r_->resets; }
  void lowband_process(int16_t* s, int32_t, int32_t) override { ++r_->runs; s[0] = 7; }
  void Process32khz(int16_t* s, int32_t) override { ++r_->runs; s[0] = 9; }
  void SetEnable(int32_t e) override { r_->enable = r_->last_set_enable = e; }
  int32_t GetEnable() override { return r_->enable; }
  int32_t SetModelFilePath(const char* m, const char* p) override {
    r_->model = m;
    r_->proto = p;
    return 0;
  }
  void SetFarFieldThreshold(float t) override { r_->float_value = t; }
  void SetNoiseLevel(float db) override { r_->float_value = db; }
  int32_t SetAdaptiveMode(int32_t m) override { r_->int_value = m; return 0; }
  int32_t GetAdaptiveMode(int32_t* m) override { *m = r_->int_value; return 0; }
  int32_t GetBufferedFrameCount() override { return 3; }

 private:
  Record* r_;
};

// Keeps the far-field threshold and the weak-suppression flag in the Record and reads them back
// from there, so a value set through the holder can make the full round trip to GetInfo. The two
// levels are fixed and distinct, which would expose swapped getters.
class FakeDccrn : public AinsFilterDccrn {
 public:
  explicit FakeDccrn(Record* r) : r_(r) {}
  ~FakeDccrn() override { ++r_->deleted; }
  void Reset() override { ++r_->resets; }
  int32_t Process(const float*, float* gains, int32_t count) override {
    ++r_->runs;
    for (int i = 0; i < count; ++i) gains[i] = 0.5f;
    return 0;
  }
  void SetEnable(int32_t e) override { r_->enable = r_->last_set_enable = e; }
  int32_t GetEnable() override { return r_->enable; }
  int32_t SetModelFilePath(const char* m, const char* p) override {
    r_->model = m;
    r_->proto = p;
    return 0;
  }
  void SetFarFieldThreshold(float t) override { r_->float_value = t; }
  float GetFarFieldThreshold() override { return r_->float_value; }
  void SetWeakSuppress(int32_t on) override { r_->int_value = on; }
  int32_t GetWeakSuppress() override { return r_->int_value; }
  float GetNoiseLevel() override { return -40.0f; }
  float GetSpeechLevel() override { return -20.0f; }

 private:
  Record* r_;
};

// One template serves the voice, music and keyword detectors, since it needs the same methods from
// all three interfaces. The result is always 1.0f, which cannot be mistaken for the tests'
// starting values of -1 and 0.
template <typename Base>
class FakeDetect : public Base {
 public:
  explicit FakeDetect(Record* r) : r_(r) {}
  ~FakeDetect() override { ++r_->deleted; }
  void Reset() override { ++r_->resets; }
  void Process(const int16_t*, int32_t, int32_t, int32_t, float* result) override {
    ++r_->runs;
    *result = 1.0f;
  }
  void SetEnable(int32_t e) override { r_->enable = r_->last_set_enable = e; }
  int32_t GetEnable() override { return r_->enable; }
  int32_t SetModelFilePath(const char* m, const char* p) override {
    r_->model = m;
    r_->proto = p;
    return 0;
  }

 private:
  Record* r_;
};

// One holder kind behind a common face for the ownership table.
struct HolderOps {
  const char* name;
  void* (*create)();
  void (*free)(void*);
  void (*reset)(void*);
  // Hands the new fake to the holder and also returns its address through the last argument, so
  // that set_same can offer the very same object again.
  void (*set_filter)(void*, Record*, void** made);
  void (*set_same)(void*, void* made);
  void (*set_null)(void*);
};

// Builds one table row by pasting the prefix onto the function names. The lambdas capture nothing,
// which lets them convert to the plain function pointers of HolderOps. The fake becomes a Base
// pointer before it is stored as void*, because set_same casts back to Base, and a round trip
// through void* needs the same type at both ends. A fake with two template arguments would need an
// alias, as its comma would split the macro argument.
#define HOLDER_OPS(Prefix, Holder, Fake, Base)                                  \
  HolderOps {                                                                   \
    #Prefix, [] { return static_cast<void*>(Prefix##_Create()); },              \
        [](void* h) { Prefix##_Free(static_cast<Holder*>(h)); },                \
        [](void* h) { Prefix##_Reset(static_cast<Holder*>(h)); },               \
        [](void* h, Record* r, void** made) {                                   \
          Base* f = new Fake(r);                                                \
          *made = f;                                                            \
          Prefix##_SetFilter(static_cast<Holder*>(h), f);                       \
        },                                                                      \
        [](void* h, void* made) {                                               \
          Prefix##_SetFilter(static_cast<Holder*>(h), static_cast<Base*>(made)); \
        },                                                                      \
        [](void* h) { Prefix##_SetFilter(static_cast<Holder*>(h), nullptr); }   \
  }

const HolderOps kHolders[] = {
    HOLDER_OPS(VekAiecProcessor, VekAiecProcessor, FakeAiec, AiecFilter),
    HOLDER_OPS(VekAinsProcessor, VekAinsProcessor, FakeAins, AinsFilter),
    HOLDER_OPS(VekAinsProcessorDccrn, VekAinsProcessorDccrn, FakeDccrn, AinsFilterDccrn),
    HOLDER_OPS(VekAivadProcessor, VekAivadProcessor, FakeDetect<AivadFilter>, AivadFilter),
    HOLDER_OPS(VekAiMusicDetectProcessor, VekAiMusicDetectProcessor,
               FakeDetect<MusicDetectFilter>, MusicDetectFilter),
    HOLDER_OPS(VekAiKwsProcessor, VekAiKwsProcessor, FakeDetect<KwsFilter>, KwsFilter),
};

// Takes each holder kind through empty, filled, replaced and freed. Fresh Records in every turn
// keep the counts of one kind out of the next, and three of them tell which object was deleted at
// each step.
TEST(AiFilterHoldersTest, HoldersOwnTheirFilters) {
  for (const HolderOps& ops : kHolders) {
    SCOPED_TRACE(ops.name);
    Record first, second, third;
    void* holder = ops.create();
    ASSERT_NE(nullptr, holder);
    ops.reset(holder);  // empty: nothing to reset
    void* made = nullptr;
    ops.set_filter(holder, &first, &made);
    // Without the identity check in SetFilter this call would delete the object and keep a pointer
    // to it.
    ops.set_same(holder, made);
    EXPECT_EQ(0, first.deleted) << "the object already held stays alive";
    ops.set_null(holder);
    EXPECT_EQ(0, first.deleted) << "null changes nothing";
    ops.reset(holder);
    EXPECT_EQ(1, first.resets);
    ops.set_filter(holder, &second, &made);
    EXPECT_EQ(1, first.deleted) << "a replaced object is deleted at once";
    ops.set_filter(holder, &third, &made);
    EXPECT_EQ(1, second.deleted);
    ops.free(holder);
    EXPECT_EQ(1, first.deleted);
    EXPECT_EQ(1, second.deleted);
    EXPECT_EQ(1, third.deleted) << "Free deletes the last object";
    ops.free(nullptr);
  }
}

TEST(AiFilterHoldersTest, ProcessRunsOnlyAnEnabledFilterAndLogsOtherwise) {
  VekLogCapture log;
  Record r;
  VekAiecProcessor* aiec = VekAiecProcessor_Create();
  float re[4] = {}, im[4] = {};
  const VekComplexBuffer s = {re, im, 4, 0};
  float gains[4] = {1, 1, 1, 1}, echo = -1.0f;
  const char* kAiecLine = "aiec inference failed, check ai filter settings.";

  VekAiecProcessor_Process(aiec, &s, &s, &s, &s, 4, gains, &echo);
  EXPECT_EQ(1u, log.Count(kAiecLine));
  VekAiecProcessor_SetFilter(aiec, new FakeAiec(&r));
  // The order matters: with 1 last, the run count is still 0 and the outputs still hold 1 and -1
  // while modes 0 and 2 are checked. Mode 2 is nonzero yet must not run, which separates a check
  // for exactly 1 from a plain truth test.
  for (int32_t mode : {0, 2, 1}) {
    SCOPED_TRACE(mode);
    log.Clear();
    VekAiecProcessor_SetMode(aiec, mode);
    EXPECT_EQ(mode, r.enable);
    VekAiecProcessor_Process(aiec, &s, &s, &s, &s, 4, gains, &echo);
    EXPECT_EQ(mode == 1 ? 1 : 0, r.runs);
    EXPECT_EQ(mode == 1 ? 0u : 1u, log.Count(kAiecLine));
    if (mode != 1) {
      EXPECT_EQ(1.0f, gains[0]) << "outputs keep what the caller put there";
      EXPECT_EQ(-1.0f, echo);
    }
  }
  EXPECT_EQ(0.25f, gains[3]);
  EXPECT_EQ(0.5f, echo);
  // The parameter ends up in the filter's SetVariantFlag, the one method of this fake that writes
  // int_value.
  VekAiecProcessor_SetParams(aiec, 7);
  EXPECT_EQ(7, r.int_value);
  VekAiecProcessor_SetModelFilePath(aiec, "m", "p");
  EXPECT_EQ("m", r.model);
  EXPECT_EQ("p", r.proto);
  for (const VekLogLine& line : log.Lines())
    EXPECT_EQ(12, line.level);
  VekAiecProcessor_Free(aiec);
}

TEST(AiFilterHoldersTest, NoiseHoldersCheckEnableOnlyForTheLowBand) {
  VekLogCapture log;
  const char* kLine = "ains inference failed, check ai filter settings.";
  Record r;
  VekAinsProcessor* ains = VekAinsProcessor_Create();
  int16_t pcm[640] = {};
  EXPECT_EQ(0, VekAinsProcessor_GetBufferedFrameCount(ains));
  VekAinsProcessor_Process32khz(ains, pcm, 640);
  EXPECT_EQ(1u, log.Count(kLine)) << "an empty holder logs for the 32 kHz call";
  VekAinsProcessor_SetFilter(ains, new FakeAins(&r));
  log.Clear();
  // No mode has been set, so the fake still reports 0, and the frame reaches it all the same. The
  // low-band call further down meets the same state and is refused, which leaves the run count at
  // 1.
  VekAinsProcessor_Process32khz(ains, pcm, 640);
  EXPECT_EQ(0u, log.Count(kLine)) << "the filter checks its own enable flag";
  EXPECT_EQ(9, pcm[0]);
  VekAinsProcessor_Process(ains, pcm, 640, 320);
  EXPECT_EQ(1u, log.Count(kLine));
  EXPECT_EQ(1, r.runs);
  VekAinsProcessor_SetMode(ains, 1);
  VekAinsProcessor_Process(ains, pcm, 640, 320);
  EXPECT_EQ(7, pcm[0]);
  EXPECT_EQ(2, r.runs);
  EXPECT_EQ(3, VekAinsProcessor_GetBufferedFrameCount(ains));
  VekAinsProcessor_SetNoiseLevel(ains, -55.0f);
  EXPECT_EQ(-55.0f, r.float_value);
  // This setter and the next have other names on the filter's side: the music probability arrives
  // through SetFarFieldThreshold and weak suppression through SetAdaptiveMode.
  VekAinsProcessor_SetMusicProbability(ains, 0.75f);
  EXPECT_EQ(0.75f, r.float_value);
  VekAinsProcessor_SetWeakSuppress(ains, 1);
  EXPECT_EQ(1, r.int_value);
  VekAinsProcessor_Free(ains);

  const char* kDccrnLine = "ains dccrn inference failed, check ai filter settings.";
  Record d;
  VekAinsProcessorDccrn* dccrn = VekAinsProcessorDccrn_Create();
  EXPECT_EQ(0.0f, VekAinsProcessorDccrn_GetValue1(dccrn));
  EXPECT_EQ(0.0f, VekAinsProcessorDccrn_GetValue2(dccrn));
  float power[3] = {}, gains[3] = {1, 1, 1};
  log.Clear();
  VekAinsProcessorDccrn_Process(dccrn, power, gains, 3);
  EXPECT_EQ(1u, log.Count(kDccrnLine));
  VekAinsProcessorDccrn_SetFilter(dccrn, new FakeDccrn(&d));
  // The log is not cleared after the call on the empty holder, so the disabled filter's line
  // brings the count to 2.
  VekAinsProcessorDccrn_Process(dccrn, power, gains, 3);
  EXPECT_EQ(2u, log.Count(kDccrnLine));
  EXPECT_EQ(1.0f, gains[2]);
  VekAinsProcessorDccrn_SetMode(dccrn, 1);
  VekAinsProcessorDccrn_Process(dccrn, power, gains, 3);
  EXPECT_EQ(0.5f, gains[2]);
  EXPECT_EQ(-40.0f, VekAinsProcessorDccrn_GetValue1(dccrn));
  EXPECT_EQ(-20.0f, VekAinsProcessorDccrn_GetValue2(dccrn));
  VekAinsProcessorDccrn_SetFarFieldThreshold(dccrn, 0.3f);
  VekAinsProcessorDccrn_SetWeakSuppress(dccrn, 1);
  float threshold = 0.0f;
  int32_t weak = 0;
  VekAinsProcessorDccrn_GetInfo(dccrn, &threshold, &weak);
  EXPECT_EQ(0.3f, threshold);
  EXPECT_EQ(1, weak);
  VekAinsProcessorDccrn_Free(dccrn);
  for (const VekLogLine& line : log.Lines())
    EXPECT_EQ(12, line.level);
}

TEST(AiFilterHoldersTest, DetectorEnableRulesAndMessages) {
  VekLogCapture log;
  int16_t pcm[320] = {};
  Record vad, kws, music;
  VekAivadProcessor* v = VekAivadProcessor_Create();
  VekAiKwsProcessor* k = VekAiKwsProcessor_Create();
  VekAiMusicDetectProcessor* m = VekAiMusicDetectProcessor_Create();
  VekAivadProcessor_SetFilter(v, new FakeDetect<AivadFilter>(&vad));
  VekAiKwsProcessor_SetFilter(k, new FakeDetect<KwsFilter>(&kws));
  VekAiMusicDetectProcessor_SetFilter(m, new FakeDetect<MusicDetectFilter>(&music));

  float p = -1.0f;
  int32_t keyword = 0;
  // The three filters were never enabled, so each call should only log its own line. The voice and
  // music calls share one output, which stays at -1 only if neither writes it.
  VekAivadProcessor_Process(v, pcm, 16000, 1, 320, &p);
  VekAiKwsProcessor_Process(k, pcm, 16000, 1, 320, &keyword);
  VekAiMusicDetectProcessor_Process(m, pcm, 16000, 1, 320, &p);
  EXPECT_EQ(1u, log.Count("aivad inference failed, check ai filter settings."));
  EXPECT_EQ(1u, log.Count("kws inference failed, check kws filter settings."));
  EXPECT_EQ(1u, log.Count("music detect inference failed, check ai filter settings."));
  EXPECT_EQ(-1.0f, p);
  EXPECT_EQ(0, keyword);

  // 5 tells a holder that forwards the number from one that reduces it to on or off: the voice
  // detector's filter sees 5, the other two see 1.
  VekAivadProcessor_Enable(v, 5);
  VekAiKwsProcessor_Enable(k, 5);
  VekAiMusicDetectProcessor_Enable(m, 5);
  EXPECT_EQ(5, vad.last_set_enable) << "the voice detector takes the value as it is";
  EXPECT_EQ(1, kws.last_set_enable);
  EXPECT_EQ(1, music.last_set_enable);
  // The filter writes its result as a float and the holder delivers it as an integer: 1.0f arrives
  // as 1.
  VekAiKwsProcessor_Process(k, pcm, 16000, 1, 320, &keyword);
  EXPECT_EQ(1, keyword);
  VekAiMusicDetectProcessor_Process(m, pcm, 16000, 1, 320, &p);
  EXPECT_EQ(1.0f, p);
  VekAiKwsProcessor_Enable(k, 0);
  EXPECT_EQ(0, kws.last_set_enable);
  // This holder takes its two paths in the opposite order to the filter's method and has to swap
  // them; the echo holder above passes its pair on in the order given.
  VekAiKwsProcessor_SetModelFilePath(k, "kws.param", "kws.bin");
  EXPECT_EQ("kws.bin", kws.model);
  EXPECT_EQ("kws.param", kws.proto);

  VekAivadProcessor_Free(v);
  VekAiKwsProcessor_Free(k);
  VekAiMusicDetectProcessor_Free(m);
  EXPECT_EQ(1, vad.deleted);
  EXPECT_EQ(1, kws.deleted);
  EXPECT_EQ(1, music.deleted);
}

}  // namespace
