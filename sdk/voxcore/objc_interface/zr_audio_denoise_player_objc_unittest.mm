#import "sdk/voxcore/include/zr_audio_denoise_player_objc.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/engine2/audio_device2/test/unit_devices.h"
#include "audio/engine2/bgm_service/music_resource_decoder/test/music_fixture.h"
#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "nuvela_base/core/service_registry.h"
#include "platform/dispatch/dispatch.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

@interface RecordingPlayerListener : NSObject <ZRAudioDenoisePlayerListener> {
 @public
  int _started;
  int _progress;
  int _offMain;
  std::vector<int>* _codes;
}
@end

@implementation RecordingPlayerListener
- (instancetype)init {
  if ((self = [super init]))
    _codes = new std::vector<int>();
  return self;
}
- (void)dealloc {
  delete _codes;
  [super dealloc];
}
- (void)onStarted {
  _offMain += !pthread_main_np();
  ++_started;
}
- (void)onProgress:(NSInteger)progress duration:(NSInteger)duration {
  (void)progress;
  (void)duration;
  _offMain += !pthread_main_np();
  ++_progress;
}
- (void)onCompleted:(int)code message:(NSString*)message {
  [[[NSObject alloc] init] autorelease];  // needs the delivery's pool
  _offMain += !pthread_main_np() || message == nil;
  _codes->push_back(code);
}
@end

namespace nuvela {
namespace {

using test::ServeMainQueueUntil;

constexpr int32_t kRate = 48000;

// Frame n: left n mod 30000 + 1, right its negation; never 0.
std::vector<int16_t> NumberedSignal(int32_t frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int32_t n = 0; n < frames; ++n) {
    pcm[2 * n] = static_cast<int16_t>(n % 30000 + 1);
    pcm[2 * n + 1] = static_cast<int16_t>(-(n % 30000 + 1));
  }
  return pcm;
}

class ZRAudioDenoisePlayerObjcTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = [[NSAutoreleasePool alloc] init];
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    // Noise suppression asks for the PercepNet model; a missing local
    // binding answers on the machine (classic suppression) instead of the
    // CDN.
    ModelFileManager::GetInstance()->BindExternalModelFile(
        kModelAiNsPercepnet, dir_.GetPath().Append("no_model").value());
    InstallDevice();
  }
  void TearDown() override {
    RemoveDevice();
    [pool_ release];
  }

  // A device that plays in real time, 48 kHz stereo, into a file of its own.
  void InstallDevice() {
    ServiceRegistry::GetInstance()->ResetForTesting();
    device_wav_ = dir_.GetPath()
                      .Append("device" + std::to_string(++devices_made_) +
                              ".wav")
                      .value();
    test::UnitDevices::Options options;
    options.stepped = false;
    options.playout_wav = device_wav_;
    devices_ = std::make_unique<test::UnitDevices>(options);
  }
  void RemoveDevice() {
    EXPECT_TRUE(devices_->Shutdown());
    devices_.reset();
    ServiceRegistry::GetInstance()->ResetForTesting();
  }

  // The non-zero samples the device played into its file.
  std::vector<int16_t> PlayedMusic() {
    EXPECT_TRUE(devices_->Shutdown());
    WavReader reader(device_wav_);
    std::vector<int16_t> played(reader.num_samples());
    played.resize(reader.ReadSamples(played.size(), played.data()));
    std::vector<int16_t> music;
    for (int16_t sample : played) {
      if (sample != 0)
        music.push_back(sample);
    }
    return music;
  }

  NSAutoreleasePool* pool_ = nil;
  base::ScopedTempDir dir_;
  std::string device_wav_;
  std::unique_ptr<test::UnitDevices> devices_;
  int devices_made_ = 0;
};

TEST_F(ZRAudioDenoisePlayerObjcTest, DefaultsNilParametersAndExperimentalAPI) {
  ZRAudioDenoisePlayerParams* params =
      [[[ZRAudioDenoisePlayerParams alloc] init] autorelease];
  EXPECT_EQ(nil, params.source);
  EXPECT_EQ(1, params.denoiserType);

  ZRAudioDenoisePlayer* player = [[ZRAudioDenoisePlayer alloc] init];
  RecordingPlayerListener* listener = [[RecordingPlayerListener alloc] init];
  [player setListener:listener];
  EXPECT_EQ(-1, [player getDuration]);
  NSString* const jsons[] = {nil, @"", @"{", @"{\"api\":\"x\"}"};
  for (NSString* json : jsons) {
    NSString* answer = [player callExperimentalAPI:json];
    ASSERT_NE(nil, answer);
    EXPECT_EQ(0u, [answer length]);
  }
  // nil parameters: the empty source, which is missing.
  [player start:nil];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return !listener->_codes->empty(); }));
  EXPECT_EQ(std::vector<int>{4}, *listener->_codes);
  EXPECT_EQ(0, listener->_offMain);
  [player release];
  [listener release];
}

// Only type 0 plays the source unchanged: 2^32 is not 0 once narrowed
// correctly, so it suppresses noise (and changes the samples).
TEST_F(ZRAudioDenoisePlayerObjcTest, OnlyTypeZeroPlaysTheSourceUnchanged) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate);
  const std::string wav = dir_.GetPath().Append("numbered.wav").value();
  ASSERT_TRUE(test::WriteMusic(wav, test::kWav, kRate, 2, pcm));
  const struct {
    NSInteger type;
    bool unchanged;
  } cases[] = {{0, true}, {4294967296LL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ZRAudioDenoisePlayer* player = [[ZRAudioDenoisePlayer alloc] init];
    RecordingPlayerListener* listener = [[RecordingPlayerListener alloc] init];
    [player setListener:listener];
    ZRAudioDenoisePlayerParams* params =
        [[[ZRAudioDenoisePlayerParams alloc] init] autorelease];
    params.source = [NSString stringWithUTF8String:wav.c_str()];
    params.denoiserType = c.type;
    [player start:params];
    ASSERT_TRUE(ServeMainQueueUntil([&] { return !listener->_codes->empty(); }));
    EXPECT_EQ(std::vector<int>{0}, *listener->_codes);
    EXPECT_EQ(1, listener->_started);
    EXPECT_GT(listener->_progress, 0);
    EXPECT_NEAR(1000, [player getDuration], 60);
    EXPECT_EQ(0, listener->_offMain);
    [player release];
    [listener release];
    const std::vector<int16_t> music = PlayedMusic();
    EXPECT_EQ(c.unchanged, music == pcm);
    RemoveDevice();
    InstallDevice();
  }
}

// Releasing a playing player stops the device's output; no completion.
TEST_F(ZRAudioDenoisePlayerObjcTest, ReleasingWhilePlayingStopsPlayback) {
  const std::vector<int16_t> pcm = NumberedSignal(kRate * 3);
  const std::string wav = dir_.GetPath().Append("long.wav").value();
  ASSERT_TRUE(test::WriteMusic(wav, test::kWav, kRate, 2, pcm));
  ZRAudioDenoisePlayer* player = [[ZRAudioDenoisePlayer alloc] init];
  RecordingPlayerListener* listener = [[RecordingPlayerListener alloc] init];
  [player setListener:listener];
  ZRAudioDenoisePlayerParams* params =
      [[[ZRAudioDenoisePlayerParams alloc] init] autorelease];
  params.source = [NSString stringWithUTF8String:wav.c_str()];
  params.denoiserType = 0;
  [player start:params];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return listener->_progress >= 2; }));
  [player release];
  // Whatever was on its way out drains; then the device plays silence for
  // as long as the rest of the file would have taken.
  devices_->TakePlayedSamples();
  const auto released = std::chrono::steady_clock::now();
  size_t music_after = 0;
  ASSERT_TRUE(ServeMainQueueUntil([&] {
    for (int16_t sample : devices_->TakePlayedSamples())
      music_after += sample != 0;
    return std::chrono::steady_clock::now() - released >
           std::chrono::milliseconds(1500);
  }));
  EXPECT_LT(music_after, 2u * 4800);  // at most 100 ms already buffered
  EXPECT_TRUE(listener->_codes->empty());
  EXPECT_LT(PlayedMusic().size(), pcm.size() / 2);
  [listener release];
}

}  // namespace
}  // namespace nuvela
