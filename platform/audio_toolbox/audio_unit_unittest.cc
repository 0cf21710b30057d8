/*
 * Exercises the AudioUnit C calls and the engine behind them on a clock the tests move by hand, so
 * callback counts and sample values are exact. A test configures the engine first, then makes a
 * unit, sets its properties, initializes and starts it, and advances the time. Each due I/O cycle
 * runs the two callbacks, which record what they saw in a shared trace that the test then
 * compares. Two tests skip the unit and call the playout and capture objects directly. Engine and
 * audio session are process-wide, so the fixture resets both around each test.
 */
#include "platform/audio_toolbox/audio_unit.h"

#include <math.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/av_audio_session.h"

namespace {

// Describes packed 16-bit interleaved PCM at 48 kHz. One packet is one frame, so both byte sizes
// are 2 * channels: 2 for mono, 4 for stereo.
AudioStreamBasicDescription Format(uint32_t channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = 48000;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 2 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 2 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 16;
  return f;
}

// What the callbacks saw, in order.
struct Trace {
  // OnInput pulls the captured audio from this unit, so it must be set before the unit starts;
  // Make does that.
  AudioUnit unit = nullptr;
  std::vector<std::string> calls;
  // Grows only on successful renders, so a failed cycle leaves no samples here.
  std::vector<int16_t> captured;
  // Frame counts from the input callback only; OnRender does not add to it.
  std::vector<uint32_t> frames;
  int16_t fill = 0;
  // Overwritten in each input cycle, so a test sees only the status of the latest one.
  OSStatus last_render = 0;
};

// Runs when captured audio is ready. It gets no samples with the call and has to fetch them itself
// with AudioUnitRender into its own buffer.
OSStatus OnInput(void* ref, AudioUnitRenderActionFlags* flags,
                 const AudioTimeStamp* ts, UInt32 bus, UInt32 frames,
                 AudioBufferList*) {
  Trace* t = static_cast<Trace*>(ref);
  t->calls.push_back("input " + std::to_string(bus));
  t->frames.push_back(frames);
  // One sample per frame is enough because SetUpDuplex asks for mono on bus 1; a stereo format
  // would need twice the room.
  std::vector<int16_t> data(frames);
  AudioBufferList list;
  list.mNumberBuffers = 1;
  // Channels, size in bytes, data: 480 mono frames make 960 bytes.
  list.mBuffers[0] = {1, frames * 2, data.data()};
  t->last_render = AudioUnitRender(t->unit, flags, ts, 1, frames, &list);
  if (t->last_render == noErr)
    t->captured.insert(t->captured.end(), data.begin(), data.end());
  // A failed render is reported through last_render, not through the return value.
  return noErr;
}

// Fills the whole playout buffer with one constant, so the test can recognise its samples in the
// playout tap.
OSStatus OnRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                  UInt32 bus, UInt32 frames, AudioBufferList* io) {
  Trace* t = static_cast<Trace*>(ref);
  t->calls.push_back("render " + std::to_string(bus));
  int16_t* out = static_cast<int16_t*>(io->mBuffers[0].mData);
  // Frames times channels, since the channels are interleaved in the single buffer.
  for (UInt32 i = 0; i < frames * io->mBuffers[0].mNumberChannels; ++i)
    out[i] = t->fill;
  return noErr;
}

// Holds one unit and its trace. The trace is passed to the callbacks by address, so the unit must
// be disposed before the fixture goes away.
class AudioUnitStandInTest : public ::testing::Test {
 protected:
  AudioUnitStandInTest() {
    NuvelaAudioUnitResetForTesting();
    AVAudioSession::sharedInstance()->ResetForTesting();
    NSError* error = nullptr;
    // Sets the cycle length that the tests count on: 0.01 s at 48 kHz is 480 frames.
    AVAudioSession::sharedInstance()->setPreferredIOBufferDuration_error(
        0.01, &error);
  }
  ~AudioUnitStandInTest() override {
    // A test that disposes the unit itself must null unit_, or it would be disposed a second time
    // here.
    if (unit_)
      AudioComponentInstanceDispose(unit_);
    NuvelaAudioUnitResetForTesting();
    AVAudioSession::sharedInstance()->ResetForTesting();
  }

  // Call NuvelaAudioUnitConfigure before this, because a unit keeps the configuration it was made
  // with. A failed ASSERT leaves only this helper, not the calling test.
  void Make(uint32_t subtype) {
    AudioComponentDescription d = {kAudioUnitType_Output, subtype,
                                   kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &d);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(noErr, AudioComponentInstanceNew(c, &unit_));
    trace_.unit = unit_;
  }
  OSStatus Set(AudioUnitPropertyID id, AudioUnitScope scope,
               AudioUnitElement element, const void* data, UInt32 size) {
    return AudioUnitSetProperty(unit_, id, scope, element, data, size);
  }
  // Sets up capture on bus 1 and playout on bus 0, both mono. It has to run before
  // AudioUnitInitialize, after which enabling a bus is refused.
  void SetUpDuplex() {
    const uint32_t one = 1;
    ASSERT_EQ(noErr, Set(kAudioOutputUnitProperty_EnableIO,
                         kAudioUnitScope_Input, 1, &one, 4));
    AURenderCallbackStruct render = {&OnRender, &trace_};
    ASSERT_EQ(noErr, Set(kAudioUnitProperty_SetRenderCallback,
                         kAudioUnitScope_Input, 0, &render, sizeof(render)));
    AURenderCallbackStruct input = {&OnInput, &trace_};
    ASSERT_EQ(noErr, Set(kAudioOutputUnitProperty_SetInputCallback,
                         kAudioUnitScope_Global, 1, &input, sizeof(input)));
    // The app's side of each bus is the output scope of bus 1, where capture leaves the unit, and
    // the input scope of bus 0, where playout enters it.
    const AudioStreamBasicDescription mono = Format(1);
    ASSERT_EQ(noErr, Set(kAudioUnitProperty_StreamFormat,
                         kAudioUnitScope_Output, 1, &mono, sizeof(mono)));
    ASSERT_EQ(noErr, Set(kAudioUnitProperty_StreamFormat,
                         kAudioUnitScope_Input, 0, &mono, sizeof(mono)));
  }

  AudioUnit unit_ = nullptr;
  Trace trace_;
};

TEST_F(AudioUnitStandInTest, FindsOnlyTheAppleIoUnits) {
  AudioComponentDescription d = {kAudioUnitType_Output,
                                 kAudioUnitSubType_VoiceProcessingIO,
                                 kAudioUnitManufacturer_Apple, 0, 0};
  EXPECT_NE(nullptr, AudioComponentFindNext(nullptr, &d));
  d.componentManufacturer = 0x41424344;
  EXPECT_EQ(nullptr, AudioComponentFindNext(nullptr, &d));
  d = {0x61756678 /* 'aufx' */, 0, 0, 0, 0};
  EXPECT_EQ(nullptr, AudioComponentFindNext(nullptr, &d));
  // Zero subtype and manufacturer match anything, and passing the previous result continues the
  // search, so this walks through exactly two units.
  d = {kAudioUnitType_Output, 0, 0, 0, 0};
  AudioComponent first = AudioComponentFindNext(nullptr, &d);
  AudioComponent second = AudioComponentFindNext(first, &d);
  EXPECT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(nullptr, AudioComponentFindNext(second, &d));
}

TEST_F(AudioUnitStandInTest, PropertiesAreCheckedAndLogged) {
  Make(kAudioUnitSubType_RemoteIO);
  const uint32_t one = 1;
  const uint32_t two = 2;
  const AudioStreamBasicDescription good = Format(2);
  AudioStreamBasicDescription bad_bits = good;
  // Contradicts the 4 bytes per stereo frame, which leave 16 bits per channel.
  bad_bits.mBitsPerChannel = 32;
  AURenderCallbackStruct cb = {&OnRender, &trace_};
  // One call and its expected status. Sizes are written as numbers: 40 is a stream description (an
  // 8-byte rate and eight 4-byte fields), 16 a callback struct of two 8-byte pointers.
  struct Case {
    const char* what;
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    const void* data;
    UInt32 size;
    OSStatus expected;
  } cases[] = {
      {"enable input", 2003, kAudioUnitScope_Input, 1, &one, 4, noErr},
      {"enable output", 2003, kAudioUnitScope_Output, 0, &one, 4, noErr},
      {"enable wrong element", 2003, kAudioUnitScope_Input, 0, &one, 4,
       kAudioUnitErr_InvalidElement},
      {"enable global", 2003, kAudioUnitScope_Global, 1, &one, 4,
       kAudioUnitErr_InvalidScope},
      {"enable short", 2003, kAudioUnitScope_Input, 1, &one, 2,
       kAudioUnitErr_InvalidPropertyValue},
      {"enable 2", 2003, kAudioUnitScope_Input, 1, &two, 4,
       kAudioUnitErr_InvalidPropertyValue},
      {"render callback", 23, kAudioUnitScope_Input, 0, &cb, 16, noErr},
      {"render callback bus 1", 23, kAudioUnitScope_Input, 1, &cb, 16,
       kAudioUnitErr_InvalidElement},
      {"input callback", 2005, kAudioUnitScope_Global, 1, &cb, 16, noErr},
      {"input callback size", 2005, kAudioUnitScope_Global, 1, &cb, 8,
       kAudioUnitErr_InvalidPropertyValue},
      {"format", 8, kAudioUnitScope_Output, 1, &good, 40, noErr},
      {"format 32 bits", 8, kAudioUnitScope_Input, 0, &bad_bits, 40,
       kAudioUnitErr_InvalidPropertyValue},
      {"format size", 8, kAudioUnitScope_Input, 0, &good, 36,
       kAudioUnitErr_InvalidPropertyValue},
      {"mute on RemoteIO", 2104, kAudioUnitScope_Input, 0, &one, 4,
       kAudioUnitErr_InvalidProperty},
      {"unknown", 14, kAudioUnitScope_Global, 0, &one, 4,
       kAudioUnitErr_InvalidProperty},
      {"null data", 2003, kAudioUnitScope_Input, 1, nullptr, 4,
       kAudio_ParamError},
  };
  // Drops what Make logged, so that journal line i belongs to case i.
  NuvelaAudioUnitTakeJournal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, Set(c.id, c.scope, c.element, c.data, c.size));
  }
  const std::vector<std::string> journal = NuvelaAudioUnitTakeJournal();
  // Refused calls are logged too, even the one with null data, so there is one line per case.
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), journal.size());
  // The numbers are property, scope, element and size.
  EXPECT_EQ("AudioUnitSetProperty 2003 1 1 4", journal[0]);
  EXPECT_EQ("AudioUnitSetProperty 8 2 1 40", journal[10]);

  // After Initialize the bus layout is fixed.
  ASSERT_EQ(noErr, AudioUnitInitialize(unit_));
  EXPECT_NE(noErr, Set(2003, kAudioUnitScope_Input, 1, &one, 4));
}

TEST_F(AudioUnitStandInTest, SteppedCyclesCallInputThenRenderPerIoBuffer) {
  NuvelaAudioUnitEngineConfig config;
  config.stepped = true;
  config.capture = std::make_shared<NuvelaAudioUnitCapture>(
      "", false, NuvelaSineGenerator(1000, 3000));
  // The test keeps its own reference to the shared playout, to read the tap after the unit has
  // written to it.
  config.playout = std::make_shared<NuvelaAudioUnitPlayout>();
  NuvelaAudioUnitConfigure(config);
  Make(kAudioUnitSubType_RemoteIO);
  SetUpDuplex();
  trace_.fill = 1234;
  // Starting is refused until the unit is initialized.
  EXPECT_EQ(kAudioUnitErr_Uninitialized, AudioOutputUnitStart(unit_));
  ASSERT_EQ(noErr, AudioUnitInitialize(unit_));
  ASSERT_EQ(noErr, AudioOutputUnitStart(unit_));
  // One millisecond short of the first 10 ms buffer, so no callback is due yet.
  NuvelaAudioUnitAdvanceMs(9);
  EXPECT_TRUE(trace_.calls.empty());
  NuvelaAudioUnitAdvanceMs(41);  // 50 ms: five 10 ms buffers
  // Five cycles with two callbacks each. AdvanceMs returns only after the due cycles ran, so no
  // waiting is needed before reading the trace.
  ASSERT_EQ(10u, trace_.calls.size());
  for (size_t i = 0; i < trace_.calls.size(); i += 2) {
    EXPECT_EQ("input 1", trace_.calls[i]);
    EXPECT_EQ("render 0", trace_.calls[i + 1]);
  }
  for (uint32_t f : trace_.frames)
    EXPECT_EQ(480u, f);
  EXPECT_EQ(noErr, trace_.last_render);
  // 5 buffers of 480 mono frames.
  ASSERT_EQ(2400u, trace_.captured.size());
  // A 1 kHz sine at 48 kHz: sample 12 is the first peak.
  EXPECT_EQ(3000, trace_.captured[12]);
  const std::vector<int16_t> played = config.playout->TakeTap();
  ASSERT_EQ(2400u, played.size());
  EXPECT_EQ(1234, played.front());
  EXPECT_EQ(noErr, AudioOutputUnitStop(unit_));
  // Time goes on after the stop, but a stopped unit must not call back.
  NuvelaAudioUnitAdvanceMs(100);
  EXPECT_EQ(10u, trace_.calls.size());
}

// Regression: the playout kept every sample it played in memory until a
// test took it, so a demo playing file after file grew by 192 KB a second
// of playout. Without the tap the file gets every sample and nothing stays.
TEST_F(AudioUnitStandInTest, APlayoutWithoutTapKeepsOnlyTheFile) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string wav = dir.GetPath().Append("played.wav").value();
  struct Case {
    bool tap;
    // With the tap, 500 blocks of 480 frames and 2 channels: 480000 samples.
    size_t kept;
  } cases[] = {{true, 480000}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tap);
    // Both cases write to the same path; the sample count below also shows that the second run
    // replaces the file instead of appending to it.
    NuvelaAudioUnitPlayout playout(wav, c.tap);
    std::vector<int16_t> block(960);
    for (int i = 0; i < 500; ++i) {  // 5 s of 10 ms stereo blocks
      // Each block carries its own number, so the first sample read back must be 1 and the last
      // 500.
      block.assign(960, static_cast<int16_t>(i + 1));
      playout.Write(block.data(), 480, 2, 48000);
    }
    EXPECT_EQ(c.kept, playout.TakeTap().size());
    // Completes the WAV file before the reader opens it.
    playout.Close();
    nuvela::WavReader reader(wav);
    // Counts samples over both channels, not frames.
    EXPECT_EQ(480000u, reader.num_samples());
    std::vector<int16_t> read(480000);
    ASSERT_EQ(480000u, reader.ReadSamples(read.size(), read.data()));
    EXPECT_EQ(1, read.front());
    EXPECT_EQ(500, read.back());
  }
}

TEST_F(AudioUnitStandInTest, StallRateAndRenderFaults) {
  NuvelaAudioUnitEngineConfig config;
  // Capture and playout stay null: silence comes in and playout is discarded, as only callback
  // counts and statuses matter here.
  config.stepped = true;
  NuvelaAudioUnitConfigure(config);
  Make(kAudioUnitSubType_VoiceProcessingIO);
  SetUpDuplex();
  ASSERT_EQ(noErr, AudioUnitInitialize(unit_));
  ASSERT_EQ(noErr, AudioOutputUnitStart(unit_));
  NuvelaAudioUnitAdvanceMs(100);
  EXPECT_EQ(20u, trace_.calls.size());
  NuvelaAudioUnitStall(200);
  // The stall spans this whole step, so the count stays at the 20 calls of the first ten cycles.
  NuvelaAudioUnitAdvanceMs(200);
  EXPECT_EQ(20u, trace_.calls.size());
  NuvelaAudioUnitSetRateFactor(0.5);
  NuvelaAudioUnitAdvanceMs(100);  // half the audio: 5 buffers
  EXPECT_EQ(30u, trace_.calls.size());
  NuvelaAudioUnitFaults()->render_failures = 1;
  NuvelaAudioUnitFaults()->render_status = -50;
  // At half rate 20 ms holds a single 10 ms buffer. A second cycle would render normally and
  // overwrite the failure in last_render.
  NuvelaAudioUnitAdvanceMs(20);
  EXPECT_EQ(-50, trace_.last_render);
}

TEST_F(AudioUnitStandInTest, ScriptedFailures) {
  NuvelaAudioUnitFaults()->new_instance_status = -66;
  AudioComponentDescription d = {kAudioUnitType_Output,
                                 kAudioUnitSubType_RemoteIO,
                                 kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  EXPECT_EQ(-66, AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d),
                                           &unit));
  EXPECT_EQ(nullptr, unit);
  // This status is not counted down: it fails every creation while non-zero, so it must be cleared
  // before Make.
  NuvelaAudioUnitFaults()->new_instance_status = 0;
  Make(kAudioUnitSubType_RemoteIO);
  // Counted down per failing call: two calls fail with the default initialize_status and the third
  // succeeds.
  NuvelaAudioUnitFaults()->initialize_failures = 2;
  EXPECT_EQ(-10875, AudioUnitInitialize(unit_));
  EXPECT_EQ(-10875, AudioUnitInitialize(unit_));
  EXPECT_EQ(noErr, AudioUnitInitialize(unit_));
  NuvelaAudioUnitFaults()->start_failures = 1;
  NuvelaAudioUnitFaults()->start_status = kAudioSessionCannotStartRecordingError;
  EXPECT_EQ(0x21726563, AudioOutputUnitStart(unit_));
  EXPECT_EQ(noErr, AudioOutputUnitStart(unit_));
  // The creation that failed above is not counted as a live unit.
  EXPECT_EQ(1, NuvelaAudioUnitLiveCount());
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(unit_));
  // The handle is no longer known after the first dispose, so a second one is refused.
  EXPECT_EQ(kAudio_ParamError, AudioComponentInstanceDispose(unit_));
  unit_ = nullptr;
  EXPECT_EQ(0, NuvelaAudioUnitLiveCount());
}

// A 16 kHz mono file reaches a 48 kHz stereo unit resampled: a 500 Hz tone
// keeps its period of 96 frames.
TEST_F(AudioUnitStandInTest, WavCaptureIsResampledToTheUnitRate) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const std::string path = dir.GetPath().Append("in.wav").value();
  {
    // The inner scope destroys the writer, which finishes the file before the capture opens it.
    nuvela::WavWriter writer(path, 16000, 1, false);
    // One second of tone with a period of 16000 / 500 = 32 samples, which becomes 96 at three
    // times the rate.
    std::vector<int16_t> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(lround(8000 * sin(2 * M_PI * 500 * i / 16000.0)));
    writer.WriteSamples(tone.data(), tone.size());
  }
  NuvelaAudioUnitCapture capture(path, false, nullptr);
  ASSERT_TRUE(capture.ok());
  // 100 ms at 48 kHz, two channels.
  std::vector<int16_t> out(4800 * 2);
  capture.Read(out.data(), 4800, 2, 48000);
  // Left equals right; after the filter's delay the signal repeats every
  // 96 frames.
  for (size_t i = 0; i < 4800; ++i)
    ASSERT_EQ(out[2 * i], out[2 * i + 1]);
  int max_diff = 0;
  // Skips the first 1000 frames, where the resampler is still settling. The furthest frame
  // compared is 3999 + 96 = 4095, inside the 4800 read.
  for (size_t i = 1000; i < 4000; ++i)
    max_diff = std::max(max_diff, std::abs(out[2 * i] - out[2 * (i + 96)]));
  EXPECT_LT(max_diff, 200);
  int peak = 0;
  for (size_t i = 1000; i < 4000; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(out[2 * i])));
  // Allows 5 % deviation in level, as resampling does not reproduce the peak exactly.
  EXPECT_NEAR(8000, peak, 400);
}

}  // namespace
