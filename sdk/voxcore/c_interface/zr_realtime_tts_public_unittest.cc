// An application's view of synthesis: nothing of the SDK but its public
// header. The local service (started by the test environment) answers each
// request with a 440 Hz tone of 80 ms per character, as 20 ms Opus packets
// of which the first 312 samples are the encoder's pre-skip. The service's
// own stream decoded by libopus is the reference of what is spoken.
#include "sdk/voxcore/include/zr_realtime_tts.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/voxcore/tts/test/local_synthesis_service.h"

namespace {

// Samples per channel at 48 kHz that the service's answer to |characters|
// characters decodes to.
size_t ServiceSamples(size_t characters) {
  const size_t packets = characters * 80 / 20;
  return packets * 960 - 312;
}

class AppListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override { Add("started"); }
  void OnPlaybackProgress(const char* textId, const char* textSlice) override {
    Add(std::string("progress ") + textId + " " + textSlice);
  }
  void OnSynthesizedAudioFrame(
      const ZRSynthesizeAudioFrameInfo* frame) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (frame->pcm) {
      const size_t old = pcm_.size();
      pcm_.resize(old + frame->pcmSize / 2);
      memcpy(pcm_.data() + old, frame->pcm, frame->pcmSize / 2 * 2);
    }
    if (frame_ids_.empty() || frame_ids_.back() != frame->textId)
      frame_ids_.push_back(frame->textId);
    formats_ok_ = formats_ok_ && frame->pcm && frame->sampleRate == 48000 &&
                  frame->channelCount == 1 && frame->bitWidth == 16 &&
                  frame->pcmSize % 2 == 0;
    ++calls_after_mark_;
  }
  void OnCompleted(int32_t code, const char* message) override {
    Add("completed " + std::to_string(code) + " " + message);
  }

  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& c : calls_) {
        if (c == call)
          return true;
      }
      return false;
    });
  }
  bool WaitForFrames() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30),
                             [&] { return !pcm_.empty(); });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  std::vector<int16_t> pcm() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pcm_;
  }
  std::vector<std::string> frame_ids() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frame_ids_;
  }
  bool formats_ok() {
    std::lock_guard<std::mutex> hold(mutex_);
    return formats_ok_;
  }
  // Calls from now on are counted apart.
  void Mark() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_after_mark_ = 0;
  }
  int calls_after_mark() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_after_mark_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
    ++calls_after_mark_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<int16_t> pcm_;
  std::vector<std::string> frame_ids_;
  bool formats_ok_ = true;
  int calls_after_mark_ = 0;
};

ZRRealtimeTTSStartParams OnlineFrames() {
  return {0, "1400000001", "user-1", "sig-1", "voice-1", 1};
}

TEST(ZRRealtimeTTSPublicTest, SpeaksAppendedTextAsFramesThenCompletes) {
  AppListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  ASSERT_NE(nullptr, tts);
  EXPECT_EQ(0, tts->SetListener(&listener));
  const ZRRealtimeTTSStartParams params = OnlineFrames();
  ASSERT_EQ(0, tts->Start(&params));
  EXPECT_EQ(0, tts->AppendText("t1", "Hello. Wor", false));
  EXPECT_EQ(0, tts->AppendText("t2", "ld!", true));
  ASSERT_TRUE(listener.WaitFor("completed 0 "));
  ZRRealtimeTTSDestroy(tts);

  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 "}),
            listener.calls());
  EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), listener.frame_ids());
  EXPECT_TRUE(listener.formats_ok());
  // "Hello." and " World!" as the service spoke them.
  const std::vector<int16_t> pcm = listener.pcm();
  ASSERT_EQ(ServiceSamples(6) + ServiceSamples(7), pcm.size());
  // A 440 Hz tone crosses zero 880 times a second.
  size_t crossings = 0;
  for (size_t i = 1; i < pcm.size(); ++i)
    crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
  const double per_second = crossings * 48000.0 / pcm.size();
  EXPECT_NEAR(880, per_second, 40);
}

// setPrivateConfig through CallExperimentalAPI.
std::string PrivateConfigCall(const std::string& entry) {
  return R"({"api":"setPrivateConfig","params":{"configs":[)" + entry + "]}}";
}

// A program that only synthesises trusts its service's authority through
// the synthesis object's own setPrivateConfig: with the key removed the
// service's certificate is refused, with the key set the text is spoken as
// libopus decodes the service's stream.
TEST(ZRRealtimeTTSPublicTest, TheSynthesisObjectSetsTheTrustedCaFile) {
  const char* ca_file = getenv("NUVELA_TEST_SYNTHESIS_CA_FILE");
  ASSERT_NE(nullptr, ca_file);
  const std::string trust = PrivateConfigCall(
      std::string(R"({"key":"Nuvela.Network.websocket.ca.file","value":")") +
      ca_file + "\"}");
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  // The other tests of this program trust the service too.
  struct Trust {
    IZRRealtimeTTS* tts;
    const std::string& call;
    ~Trust() {
      tts->CallExperimentalAPI(call.c_str());
      ZRRealtimeTTSDestroy(tts);
    }
  } restore{tts, trust};
  EXPECT_STREQ(
      "", tts->CallExperimentalAPI(
              PrivateConfigCall(R"({"key":"Nuvela.Network.websocket.ca.file",)"
                                R"("action":"reset"})")
                  .c_str()));
  AppListener refused;
  tts->SetListener(&refused);
  const ZRRealtimeTTSStartParams params = OnlineFrames();
  ASSERT_EQ(0, tts->Start(&params));
  ASSERT_EQ(0, tts->AppendText("t1", "Hello.", true));
  ASSERT_TRUE(refused.WaitFor("completed 201 network tls error"));
  EXPECT_TRUE(refused.pcm().empty());

  EXPECT_STREQ("", tts->CallExperimentalAPI(trust.c_str()));
  AppListener trusted;
  tts->SetListener(&trusted);
  ASSERT_EQ(0, tts->Start(&params));
  ASSERT_EQ(0, tts->AppendText("t1", "Hello.", true));
  ASSERT_TRUE(trusted.WaitFor("completed 0 "));
  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 "}),
            trusted.calls());
  EXPECT_EQ(nuvela::test::LocalSynthesisService::ReferencePcm("Hello."),
            trusted.pcm());
}

TEST(ZRRealtimeTTSPublicTest, StartRecordsAreClampedAndNullsAreEmpty) {
  struct Case {
    const char* name;
    ZRRealtimeTTSStartParams params;
    int32_t result;
    const char* completion;  // null: none
  };
  const Case cases[] = {
      // Modes outside 0..2 are online: they need the credential.
      {"mode 5", {5, nullptr, nullptr, nullptr, "voice-1", 1}, 2, nullptr},
      {"mode -1", {-1, "1", "u", nullptr, "voice-1", 1}, 2, nullptr},
      {"no voice", {1, nullptr, nullptr, nullptr, nullptr, 1}, 2, nullptr},
      // Offline without resource paths: the on-device engine refuses.
      {"offline",
       {1, nullptr, nullptr, nullptr, "voice-1", 1},
       0,
       "completed 2 offline init failed"},
      // Output modes outside 0..2 play, and nothing here can play.
      {"output 7",
       {1, nullptr, nullptr, nullptr, "voice-1", 7},
       0,
       "completed 1 player init failed"},
      {"output -1",
       {5, "1400000001", "u", "s", "voice-1", -1},
       0,
       "completed 1 player init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppListener listener;
    IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
    tts->SetListener(&listener);
    EXPECT_EQ(c.result, tts->Start(&c.params));
    if (c.completion) {
      EXPECT_TRUE(listener.WaitFor(c.completion));
      EXPECT_EQ(std::vector<std::string>{c.completion}, listener.calls());
    }
    ZRRealtimeTTSDestroy(tts);
  }
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  EXPECT_EQ(2, tts->Start(nullptr));
  ZRRealtimeTTSDestroy(tts);
  ZRRealtimeTTSDestroy(nullptr);
}

TEST(ZRRealtimeTTSPublicTest, ResultCodesOfTheOtherOperations) {
  AppListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  tts->SetListener(&listener);
  // Idle.
  EXPECT_EQ(1, tts->AppendText("t", "Hi.", false));
  EXPECT_EQ(2, tts->AppendText(nullptr, nullptr, false));
  EXPECT_EQ(3, tts->Pause());
  EXPECT_EQ(3, tts->Resume());
  EXPECT_EQ(0, tts->SetSpeed(0.5f));
  EXPECT_EQ(0, tts->SetSpeed(3.0f));
  EXPECT_EQ(2, tts->SetSpeed(0.49f));
  EXPECT_EQ(0, tts->SetVolume(80));
  EXPECT_EQ(0, tts->Clear());
  EXPECT_EQ(0, tts->Stop());
  const char* result = tts->CallExperimentalAPI(nullptr);
  ASSERT_NE(nullptr, result);
  EXPECT_STREQ("", result);
  EXPECT_STREQ("", tts->CallExperimentalAPI("{\"api\":\"setExtraSentence"
                                            "Delimiters\",\"params\":{}}"));
  // Started: a second start is refused; the end mark closes appending.
  const ZRRealtimeTTSStartParams params = OnlineFrames();
  ASSERT_EQ(0, tts->Start(&params));
  EXPECT_EQ(1, tts->Start(&params));
  EXPECT_EQ(0, tts->AppendText(nullptr, "Hi.", true));
  ASSERT_TRUE(listener.WaitFor("completed 0 "));
  EXPECT_EQ(1, tts->AppendText("t", "Hi.", true));
  // Stop after the completion answers nothing.
  EXPECT_EQ(0, tts->Stop());
  ASSERT_EQ(0, tts->Start(&params));
  EXPECT_EQ(0, tts->Stop());
  ASSERT_TRUE(listener.WaitFor("completed 0 stopped"));
  ZRRealtimeTTSDestroy(tts);
  // The engine's answer to the second start was on the worker thread's
  // queue before the stop.
  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 ", "started",
                                      "completed 0 stopped"}),
            listener.calls());
}

// Once Destroy returns no listener call runs, even with synthesis under way.
TEST(ZRRealtimeTTSPublicTest, DestroyDetachesTheListener) {
  AppListener listener;
  IZRRealtimeTTS* tts = ZRRealtimeTTSCreate();
  tts->SetListener(&listener);
  const ZRRealtimeTTSStartParams params = OnlineFrames();
  ASSERT_EQ(0, tts->Start(&params));
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "Sentence number " + std::to_string(i) + ". ";
  ASSERT_EQ(0, tts->AppendText("long", text.c_str(), true));
  ASSERT_TRUE(listener.WaitForFrames());
  ZRRealtimeTTSDestroy(tts);
  listener.Mark();
  // Synthesis of the other sentences would take a while; a second object
  // run to its completion shows the main queue moved past this one's
  // posted calls.
  AppListener other;
  IZRRealtimeTTS* second = ZRRealtimeTTSCreate();
  second->SetListener(&other);
  ASSERT_EQ(0, second->Start(&params));
  ASSERT_EQ(0, second->AppendText("x", "Hi.", true));
  ASSERT_TRUE(other.WaitFor("completed 0 "));
  ZRRealtimeTTSDestroy(second);
  EXPECT_EQ(0, listener.calls_after_mark());
}

}  // namespace
