/*
 * Checks which listeners an AudioInterceptorFilter calls, in what order and format, and what
 * becomes of the stream frame. The dispatch tests build a filter for one position, register
 * Recorder listeners with a Config, and pass sine frames to InterceptFrame. They then compare the
 * recorder's fields, the return value and the samples left in the frame. Time comes from a fake
 * clock, so slow listeners are simulated by moving it inside the callback. Position names and the
 * timing rules are tested by direct calls, without frames.
 */
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "audio/common/test/fake_audio_clock.h"
#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"

namespace nuvela {
namespace {

using test::Samples;
using test::SineFrame;

// Records each call and runs an optional action on the frame.
class Recorder : public AudioInterceptorListener {
 public:
  // The order list belongs to the test and must outlive the recorder. A null list switches off
  // order recording, for tests that look at a single listener.
  explicit Recorder(std::vector<std::string>* order = nullptr,
                    std::string name = "")
      : order_(order), name_(std::move(name)) {}
  // The frame's properties are stored before the action runs, so they describe the frame as
  // delivered and not as the action leaves it. Without an action the modified flag is not written
  // at all.
  void OnInterceptedAudioFrame(int32_t id,
                               const std::string& stream_id,
                               bool read_only,
                               AudioFrame* frame,
                               bool* modified) override {
    ++calls;
    last_id = id;
    last_stream_id = stream_id;
    last_read_only = read_only;
    last_rate = frame->sample_rate();
    last_channels = frame->channels();
    last_size = frame->size();
    if (order_)
      order_->push_back(name_);
    if (action)
      *modified = action(frame);
  }
  int calls = 0;
  int32_t last_id = -1;
  std::string last_stream_id;
  bool last_read_only = false;
  // Zero in the rate, channel and size fields means that no frame has been delivered yet.
  int32_t last_rate = 0;
  int32_t last_channels = 0;
  uint64_t last_size = 0;
  // The return value becomes the modified flag, so an action decides both what is written and what
  // is reported. An empty function leaves the frame alone.
  std::function<bool(AudioFrame*)> action;

 private:
  std::vector<std::string>* order_;
  std::string name_;
};

// The frame size is in bytes, so half of it is the number of 16-bit samples over all channels:
// 1920 bytes are 960 samples. Returning true lets a listener's action pass the result straight on
// as its modified flag.
bool FillWith(AudioFrame* frame, int16_t value) {
  int16_t* samples = frame->MutableData();
  for (uint64_t i = 0; i < frame->size() / 2; ++i)
    samples[i] = value;
  return true;
}

// Filters read a clock that stands still unless a test moves it: under load
// a real call can take over 10 ms, and its rate-limited warning would hide
// the one SlowListenersAreReported expects.
const base::TickClock* StoppedClock() {
  // The clock is created on first use and never deleted, so it outlives the filters that keep
  // reading it. Tests that move time use a clock of their own, because this one is shared.
  static test::FakeAudioClock* clock = new test::FakeAudioClock;
  return clock;
}

// Format values are sample rate, channels and samples per channel in one call; {0, 0, 0} asks for
// the stream's own format. The id stays at kInterceptor_After3A even in some tests whose filter
// has another position, and their listeners are still expected to be served.
AudioInterceptorConfig Config(AudioCallbackFormat format, bool read_only,
                              int32_t id = kInterceptor_After3A) {
  AudioInterceptorConfig config;
  config.format = format;
  config.id = id;
  config.read_only = read_only;
  return config;
}

TEST(InterceptorTest, PositionNames) {
  EXPECT_EQ("kInterceptor_RawCapture", InterceptorIdToString(0));
  EXPECT_EQ("kInterceptor_RemoteSingleStreamBeforeVolumeAdjust",
            InterceptorIdToString(4));
  EXPECT_EQ("kInterceptor_EarMonitoring", InterceptorIdToString(8));
  // Numbers without a name, above or below the known range, are printed inside the text, so a log
  // line still shows which value came in.
  EXPECT_EQ("InterceptorId::UN_DEF(12)", InterceptorIdToString(12));
  EXPECT_EQ("InterceptorId::UN_DEF(-1)", InterceptorIdToString(-1));
}

TEST(InterceptorTest, SameFormatSharesAProcessingInRegistrationOrder) {
  AudioInterceptorFilter filter(kInterceptor_After3A, StoppedClock());
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>(&order, "a");
  auto b = std::make_shared<Recorder>(&order, "b");
  auto c = std::make_shared<Recorder>(&order, "c");
  // Both listeners ask for 16 kHz mono with 160 samples per call, which lets one conversion serve
  // the two of them. The writable listener is added last on purpose, so that being served first
  // cannot come from registration order.
  filter.AddInterceptor(FROM_HERE, Config({16000, 1, 160}, true), a);
  filter.AddInterceptor(FROM_HERE, Config({16000, 1, 160}, true), b);
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, false), c);
  AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000);
  // The result is false although a writable listener was called, because it has no action and so
  // never reports a change.
  EXPECT_FALSE(filter.InterceptFrame(&frame, "s1"));
  // The writable map is served first; a and b in the order they came.
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), order);
  EXPECT_EQ(16000, a->last_rate);
  EXPECT_EQ(1, a->last_channels);
  // 160 mono samples of 2 bytes make 320 bytes.
  EXPECT_EQ(320u, a->last_size);
  EXPECT_EQ("s1", a->last_stream_id);
  EXPECT_TRUE(a->last_read_only);
  EXPECT_FALSE(c->last_read_only);
  EXPECT_EQ(kInterceptor_After3A, c->last_id);
  // The read-only registrations are left out of this list, and the remaining format keeps its
  // registered rate of 0 instead of the stream's 48000.
  auto formats = filter.GetWritableFormats();
  ASSERT_EQ(1u, formats.size());
  EXPECT_EQ(0, formats[0].sample_rate);
  EXPECT_FALSE(formats[0].read_only);
}

TEST(InterceptorTest, RegisteringAgainReplacesTheFirstRegistration) {
  AudioInterceptorFilter filter(kInterceptor_After3A, StoppedClock());
  auto listener = std::make_shared<Recorder>();
  filter.AddInterceptor(FROM_HERE, Config({16000, 1, 160}, true), listener);
  // The second registration differs in format, so a filter that kept both would call the listener
  // twice or still deliver 16 kHz. One call at 48000 Hz shows that only the newer one is left.
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, true), listener);
  AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000);
  filter.InterceptFrame(&frame, "");
  EXPECT_EQ(1, listener->calls);
  EXPECT_EQ(48000, listener->last_rate);
  filter.RemoveInterceptor(listener);
  filter.InterceptFrame(&frame, "");
  EXPECT_EQ(1, listener->calls);
  // Nothing registered: nothing served.
  EXPECT_FALSE(filter.InterceptFrame(&frame, ""));
}

TEST(InterceptorTest, ReadOnlyCopiesAndWritableInPlace) {
  AudioInterceptorFilter filter(kInterceptor_PlayoutMixAll, StoppedClock());
  auto reader = std::make_shared<Recorder>();
  // The reader overwrites its samples and claims a modification. The stream frame must still equal
  // the saved samples and the result must be false, which shows that the reader works on a copy
  // and that its flag is not passed on.
  reader->action = [](AudioFrame* f) { return FillWith(f, 77); };
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, true), reader);
  AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000);
  frame.SetSideData("sd", 2);
  frame.set_timestamp(1234);
  const std::vector<int16_t> before = Samples(frame);
  EXPECT_FALSE(filter.InterceptFrame(&frame, ""));
  EXPECT_EQ(before, Samples(frame));

  auto writer = std::make_shared<Recorder>();
  writer->action = [](AudioFrame* f) { return FillWith(f, -5); };
  // The rate and channels equal those of the stream, so no conversion is needed and the writer
  // gets the stream frame itself.
  filter.AddInterceptor(FROM_HERE, Config({48000, 2, 0}, false), writer);
  EXPECT_TRUE(filter.InterceptFrame(&frame, ""));
  // In place, at once, and the reader (served after) sees the change.
  EXPECT_EQ(std::vector<int16_t>(960, -5), Samples(frame));
  EXPECT_EQ(2, reader->calls);
}

TEST(InterceptorTest, WritableConversionRoundTripStartsWithSilence) {
  AudioInterceptorFilter filter(kInterceptor_After3A, StoppedClock());
  auto writer = std::make_shared<Recorder>();
  writer->action = [](AudioFrame* f) { return FillWith(f, 1000); };
  // 20 ms calls on a stream of 10 ms frames: the first stream frame
  // completes no call.
  filter.AddInterceptor(FROM_HERE, Config({16000, 1, 320}, false), writer);
  std::vector<std::vector<int16_t>> stream;
  for (int k = 0; k < 20; ++k) {
    // The offset of 480 samples per frame continues the sine where the last frame ended, so the
    // resampler sees no jump at frame borders.
    AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000, k * 480);
    filter.InterceptFrame(&frame, "");
    stream.push_back(Samples(frame));
  }
  EXPECT_EQ(16000, writer->last_rate);
  EXPECT_EQ(1, writer->last_channels);
  // Silence until the backward re-framer holds a whole stream frame.
  EXPECT_EQ(0, test::Peak(stream[0]));
  EXPECT_EQ(10, writer->calls);  // one per two stream frames
  EXPECT_EQ(640u, writer->last_size);
  // Then the listener's constant, converted back (past the resampler's
  // start-up).
  const std::vector<int16_t>& late = stream.back();
  ASSERT_EQ(960u, late.size());
  // The listener wrote mono at 16 kHz and the stream is 48 kHz stereo, so both channels must carry
  // the constant after the way back. The margin of 30 leaves room for resampling error.
  for (size_t i = 0; i < late.size(); ++i)
    ASSERT_NEAR(1000, late[i], 30) << i;
}

// The listeners ask for 16 kHz mono, but at these two positions the requested format is not
// applied. They receive the stream's 48 kHz stereo frame of 480 x 2 samples x 2 bytes = 1920
// bytes. The reader is registered before the writer, so the writer's earlier turn does not depend
// on registration order.
TEST(InterceptorTest, PositionsFourAndSixCallDirectly) {
  for (int32_t id : {kInterceptor_RemoteSingleStreamBeforeVolumeAdjust,
                     kInterceptor_SingleBgmPlayout}) {
    SCOPED_TRACE(id);
    AudioInterceptorFilter filter(id, StoppedClock());
    auto writer = std::make_shared<Recorder>();
    writer->action = [](AudioFrame* f) { return FillWith(f, 9); };
    auto reader = std::make_shared<Recorder>();
    filter.AddInterceptor(FROM_HERE, Config({16000, 1, 160}, true, id), reader);
    filter.AddInterceptor(FROM_HERE, Config({16000, 1, 160}, false, id), writer);
    AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000);
    EXPECT_TRUE(filter.InterceptFrame(&frame, "remote"));
    // The frame itself, unconverted, to both; the writer first.
    EXPECT_EQ(48000, reader->last_rate);
    EXPECT_EQ(1920u, reader->last_size);
    EXPECT_EQ(std::vector<int16_t>(960, 9), Samples(frame));
    EXPECT_EQ("remote", reader->last_stream_id);
    EXPECT_TRUE(reader->last_read_only);
  }
}

TEST(InterceptorTest, InvalidFormatsRegisterNothing) {
  // The first four entries break one value at a time: the rate, the channel count, and the samples
  // per call at the low and the high end. 39 lies just below the 40 accepted at the end of this
  // test.
  AudioCallbackFormat bad[] = {{22050, 1, 160}, {16000, 3, 160},
                               {16000, 1, 39},  {16000, 1, 8193},
                               {-1, 0, 0}};
  for (const AudioCallbackFormat& format : bad) {
    SCOPED_TRACE(format.ToString());
    // A new capture per format means that the count of 1 belongs to this format alone, and that
    // the message is expected for each rejected format.
    test::LogCapture log;
    AudioInterceptorFilter filter(kInterceptor_RawCapture, StoppedClock());
    auto listener = std::make_shared<Recorder>();
    filter.AddInterceptor(FROM_HERE, Config(format, false), listener);
    EXPECT_EQ(1, log.Count("Invalid data callback format: " +
                           format.ToString()));
    AudioFrame frame = SineFrame(48000, 2, 10, 440, 5000);
    EXPECT_FALSE(filter.InterceptFrame(&frame, ""));
    EXPECT_EQ(0, listener->calls);
    EXPECT_TRUE(filter.GetWritableFormats().empty());
  }
  // Bounds that are valid.
  AudioInterceptorFilter filter(kInterceptor_RawCapture, StoppedClock());
  auto listener = std::make_shared<Recorder>();
  filter.AddInterceptor(FROM_HERE, Config({8000, 2, 40}, false), listener);
  EXPECT_EQ(1u, filter.GetWritableFormats().size());
}

TEST(InterceptorTest, ExpiredListenersAreSkipped) {
  AudioInterceptorFilter filter(kInterceptor_After3A, StoppedClock());
  auto gone = std::make_shared<Recorder>();
  auto kept = std::make_shared<Recorder>();
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, true), gone);
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, true), kept);
  // The weak reference must be taken while the listener is alive, because it is the only handle
  // left for RemoveInterceptor after the reset.
  std::weak_ptr<AudioInterceptorListener> weak_gone = gone;
  // This drops the test's only strong reference. The filter must not keep the listener alive, and
  // must go on to the next listener after finding this one expired.
  gone.reset();
  AudioFrame frame = SineFrame(16000, 1, 10, 440, 5000);
  filter.InterceptFrame(&frame, "");
  EXPECT_EQ(1, kept->calls);
  // An expired listener can still be removed.
  filter.RemoveInterceptor(weak_gone);
  filter.RemoveInterceptor(kept);
  EXPECT_FALSE(filter.InterceptFrame(&frame, ""));
}

TEST(InterceptorTest, TimingRules) {
  // One row is one call: its duration, the warnings it must return, and the slow-call count
  // afterwards. The rows build on each other, so their order matters. Five calls of 7 ms raise the
  // count to 5 and bring the first warning, and the sixth warns again. The 600 ms call neither
  // counts nor resets, and 3 ms sets the count to 0. At the end, 5 ms still resets while 6 ms
  // counts, which places the limit above 5.
  struct Step {
    int64_t ms;
    int32_t warnings;
    int32_t count_after;
  } steps[] = {
      {7, 0, 1},   {7, 0, 2},   {7, 0, 3},   {7, 0, 4},
      {7, AudioInterceptorFilter::kFiveSlowCalls, 5},
      {7, AudioInterceptorFilter::kFiveSlowCalls, 6},
      {600, 0, 6},  // ignored
      {3, 0, 0},
      {11, AudioInterceptorFilter::kOverTenMs, 1},
      {5, 0, 0},
      {6, 0, 1},
  };
  // A single entry is used for all rows because the count under test is kept in it between calls.
  AudioInterceptorEntry entry;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i << ": " << steps[i].ms);
    EXPECT_EQ(steps[i].warnings,
              AudioInterceptorFilter::ApplyTimingRules(&entry, steps[i].ms));
    EXPECT_EQ(steps[i].count_after, entry.slow_calls);
  }
}

TEST(InterceptorTest, SlowListenersAreReported) {
  // The clock and the log capture are declared before the filter, so they are destroyed after it
  // and remain valid for as long as the filter may use them.
  test::FakeAudioClock clock;
  test::LogCapture log;
  AudioInterceptorFilter filter(kInterceptor_After3A, &clock);
  auto slow = std::make_shared<Recorder>();
  // The clock moves only inside the callback, so the filter measures exactly 7 ms for the call,
  // however loaded the machine is.
  slow->action = [&](AudioFrame*) {
    clock.AdvanceMs(7);
    return false;
  };
  filter.AddInterceptor(FROM_HERE, Config({0, 0, 0}, true), slow);
  // The repeat limit lets each warning site write once per 20 s of real
  // time: only the first run in a process sees the lines.
  static bool first_run = true;
  // When the test is repeated in one process, the lines may still be held back by the repeat
  // limit, so later runs expect a count of 0.
  const int expected = first_run ? 1 : 0;
  first_run = false;
  AudioFrame frame = SineFrame(16000, 1, 10, 440, 5000);
  // Four slow calls stay one short of the five in a row that the warning needs; the next call
  // completes them.
  for (int i = 0; i < 4; ++i)
    filter.InterceptFrame(&frame, "");
  EXPECT_EQ(0, log.Count("process frame takes more than 5ms 5 times"));
  filter.InterceptFrame(&frame, "");
  EXPECT_EQ(expected, log.Count("process frame takes more than 5ms 5 times"));

  slow->action = [&](AudioFrame*) {
    clock.AdvanceMs(12);
    return false;
  };
  filter.InterceptFrame(&frame, "");
  EXPECT_EQ(expected, log.Count("process frame takes: 12ms more than 10ms"));
}

// Registration on a control thread while the audio thread serves frames.
TEST(InterceptorTest, RegistrationDuringInterception) {
  AudioInterceptorFilter filter(kInterceptor_After3A, StoppedClock());
  auto listener = std::make_shared<Recorder>();
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; i < 300; ++i) {
      filter.AddInterceptor(
          FROM_HERE,
          Config({i % 2 ? 16000 : 0, 1, i % 2 ? 160 : 0}, i % 3 == 0),
          listener);
      filter.GetWritableFormats();
      if (i % 5 == 0)
        filter.RemoveInterceptor(listener);
    }
    done.store(true);
  });
  int frames = 0;
  // The minimum of 10 frames keeps the loop serving audio even if the control thread finishes
  // before it starts.
  while (!done.load() || frames < 10) {
    AudioFrame frame = SineFrame(48000, 1, 10, 440, 5000, frames * 480);
    filter.InterceptFrame(&frame, "");
    ++frames;
  }
  // After the join no registration can change any more, so the call count read next is a fixed
  // starting point.
  control.join();
  // The control thread's last registration (writable, 16 kHz, 10 ms per
  // call) holds: within three stream frames the re-framer serves it.
  const int before = listener->calls;
  for (int i = 0; i < 3; ++i) {
    AudioFrame frame = SineFrame(48000, 1, 10, 440, 5000, i * 480);
    filter.InterceptFrame(&frame, "");
  }
  EXPECT_GT(listener->calls, before);
  EXPECT_EQ(16000, listener->last_rate);
  EXPECT_FALSE(listener->last_read_only);
}

}  // namespace
}  // namespace nuvela
