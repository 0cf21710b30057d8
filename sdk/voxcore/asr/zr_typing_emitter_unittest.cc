#include "sdk/voxcore/asr/zr_typing_emitter.h"

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace voxcore {
namespace {

struct Emission {
  std::string segment_id;
  std::string text;
  bool completed;
  int64_t at_ms;
};

ASRMessage Msg(const std::string& segment,
               const std::string& text,
               bool completed = false) {
  ASRMessage m;
  m.segment_id = segment;
  m.source_text = text;
  m.is_completed = completed;
  return m;
}

// The emitter on a virtual-time queue; deliveries are recorded with the
// virtual time they happened at.
class TypingEmitterTest : public ::testing::Test {
 protected:
  TypingEmitterTest()
      : queue_(std::make_shared<test::ManualDispatchQueue>()),
        emitter_(std::make_shared<TypingEmitter>(
            queue_,
            [this](const std::shared_ptr<const TypingEmitter::Entry>& e,
                   size_t length, bool done) {
              emissions_.push_back({e->message.segment_id,
                                    e->message.source_text.substr(0, length),
                                    done, NowMs()});
            },
            [this] { return NowMs(); })) {}

  int64_t NowMs() const { return queue_->now_us() / 1000; }

  // Runs every task due up to |ms| of virtual time from now, one by one so
  // that the clock shows each one's due time.
  void AdvanceMs(int64_t ms) {
    test::ManualDispatchQueue* q = queue_.get();
    int64_t until = q->now_us() + ms * 1000;
    auto marker = std::make_shared<bool>(false);
    q->PostDelayedTask(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<bool> m) { *m = true; }, marker),
        base::TimeDelta::FromMicroseconds(until - q->now_us()));
    while (!*marker && q->RunNext()) {
    }
    // Tasks due at the marker's time but posted after it.
    q->RunUntilIdle();
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Emission& e : emissions_)
      texts.push_back(e.text);
    return texts;
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_;
  std::vector<Emission> emissions_;
  std::shared_ptr<TypingEmitter> emitter_;
};

TEST(TypingEmitterSplitTest, ChunkBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<size_t> boundaries;
  };
  const Case cases[] = {
      {"ideographs, fullwidth comma, word and mark",
       "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8Cworld!",
       true,
       {3, 9, 15}},
      {"empty", "", true, {}},
      {"one word", "abc", true, {3}},
      {"space joins the word before", "hello world", true, {6, 11}},
      {"leading joiners join the first chunk", ", a b", true, {4, 5}},
      {"apostrophe inside a word", "don't go", true, {6, 8}},
      {"emoji is a joiner",
       "a\xF0\x9F\x98\x80"
       "b",
       true,
       {5, 6}},
      {"ideograph after a word", "a\xE4\xB8\xAD", true, {1, 4}},
      {"latin-1 letters", "caf\xC3\xA9 ok", true, {6, 8}},
      {"kana", "\xE3\x81\x82", false, {}},
      {"cyrillic", "\xD0\x96", false, {}},
      {"control character", "a\x01", false, {}},
      {"invalid byte", "ab\xFF", false, {}},
      {"overlong two bytes", "\xC0\x80", false, {}},
      {"overlong three bytes", "\xE0\x80\x80", false, {}},
      {"surrogate", "\xED\xA0\x80", false, {}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, {}},
      {"truncated", "\xE4\xB8", false, {}},
      {"lone continuation", "\x80", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> boundaries = {99};
    EXPECT_EQ(c.ok, TypingEmitter::SplitChunks(c.text, &boundaries));
    EXPECT_EQ(c.boundaries, boundaries);
  }
}

TEST_F(TypingEmitterTest, TypesOneChunkPerStepWithoutStatistics) {
  emitter_->SetStepInterval(150);
  emitter_->OnMessage(
      Msg("0", "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8Cworld!", true));
  EXPECT_TRUE(emissions_.empty());
  AdvanceMs(1000);
  ASSERT_EQ(3u, emissions_.size());
  EXPECT_EQ((std::vector<std::string>{
                "\xE4\xB8\xAD", "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C",
                "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8Cworld!"}),
            Texts());
  EXPECT_EQ(150, emissions_[0].at_ms);
  EXPECT_EQ(300, emissions_[1].at_ms);
  EXPECT_EQ(450, emissions_[2].at_ms);
  // The completed flag comes only with the last piece.
  EXPECT_FALSE(emissions_[0].completed);
  EXPECT_FALSE(emissions_[1].completed);
  EXPECT_TRUE(emissions_[2].completed);
  // Nothing more once typed out.
  AdvanceMs(1000);
  EXPECT_EQ(3u, emissions_.size());
}

TEST_F(TypingEmitterTest, WholeTextCases) {
  struct Case {
    const char* name;
    int32_t step_ms;
    std::string text;
  };
  const Case cases[] = {
      {"step 0", 0, "one two three"},
      {"invalid UTF-8", 150, "one \xFF two"},
      {"kana", 150, "\xE3\x81\x82\xE3\x81\x84 abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emissions_.clear();
    emitter_->Reset();
    emitter_->SetStepInterval(c.step_ms);
    emitter_->OnMessage(Msg("0", c.text));
    ASSERT_EQ(1u, emissions_.size());
    EXPECT_EQ(c.text, emissions_[0].text);
    EXPECT_FALSE(emissions_[0].completed);
    AdvanceMs(1000);
    EXPECT_EQ(1u, emissions_.size());
  }
}

TEST_F(TypingEmitterTest, FinalReplacesTheSegmentBeingTyped) {
  emitter_->SetStepInterval(100);
  emitter_->OnMessage(Msg("0", "aa bb cc"));
  AdvanceMs(100);
  ASSERT_EQ((std::vector<std::string>{"aa "}), Texts());
  // Arrives 100 ms after the first: with one interval of 100 ms the rest
  // is due by the next expected arrival, so steps may grow; the text only
  // grows and ends completed.
  emitter_->OnMessage(Msg("0", "aa bb cc dd", true));
  AdvanceMs(1000);
  ASSERT_GE(emissions_.size(), 2u);
  for (size_t i = 1; i < emissions_.size(); ++i) {
    EXPECT_EQ(0u, emissions_[i].text.rfind(emissions_[i - 1].text, 0));
    EXPECT_EQ(i + 1 == emissions_.size(), emissions_[i].completed);
  }
  EXPECT_EQ("aa bb cc dd", emissions_.back().text);
}

TEST_F(TypingEmitterTest, ShorterRevisionIsDeliveredWholeAtOnce) {
  emitter_->SetStepInterval(100);
  emitter_->OnMessage(Msg("0", "aa bb cc"));
  AdvanceMs(200);
  ASSERT_EQ((std::vector<std::string>{"aa ", "aa bb "}), Texts());
  emitter_->OnMessage(Msg("0", "aa", true));
  ASSERT_EQ(3u, emissions_.size());
  EXPECT_EQ("aa", emissions_[2].text);
  EXPECT_TRUE(emissions_[2].completed);
}

TEST_F(TypingEmitterTest, NewSegmentWaitsUntilTheCurrentIsOut) {
  emitter_->SetStepInterval(100);
  emitter_->OnMessage(Msg("0", "a b c", true));
  // A second message for segment 1, then a newer one for the same segment:
  // it replaces the queued one.
  emitter_->OnMessage(Msg("1", "x"));
  emitter_->OnMessage(Msg("1", "x y"));
  AdvanceMs(2000);
  // The queued message makes the rest of "a b c" late: out whole at the
  // first step, before anything of segment 1.
  std::vector<std::string> texts = Texts();
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ("a b c", texts[texts.size() - 3]);
  EXPECT_TRUE(emissions_[texts.size() - 3].completed);
  EXPECT_EQ("x ", texts[texts.size() - 2]);
  EXPECT_EQ("x y", texts.back());
  for (const Emission& e : emissions_) {
    EXPECT_NE("x", e.text);  // the replaced message is never shown
  }
}

TEST_F(TypingEmitterTest, StepsGrowToMeetTheNextExpectedArrival) {
  emitter_->SetStepInterval(150);
  // Partials every 200 ms build the statistics (intervals of 200 ms).
  emitter_->OnMessage(Msg("0", "a"));
  AdvanceMs(200);
  emitter_->OnMessage(Msg("0", "a b"));
  AdvanceMs(200);
  emissions_.clear();
  // Eight chunks pending, next arrival expected 200 ms after this one: the
  // first tick (at 150 ms, 50 ms left) emits ceil(8 / max(1, 50/150)) = 8.
  emitter_->OnMessage(Msg("1", "a b c d e f g h"));
  AdvanceMs(150);
  ASSERT_EQ(1u, emissions_.size());
  EXPECT_EQ("a b c d e f g h", emissions_[0].text);
}

TEST_F(TypingEmitterTest, OutOfRangeGapsDoNotCount) {
  struct Case {
    const char* name;
    int64_t gap_ms;
    size_t expected_first_tick_chunks_text_length;
  };
  // With a counted gap of 200 ms, the tick at 150 ms must hurry (see above)
  // and emits all 8 chunks; with an uncounted gap each tick emits one.
  const Case cases[] = {
      {"1 ms is too short", 1, 2},
      {"3001 ms is too long", 3001, 2},
      {"200 ms counts", 200, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_->Reset();
    emitter_->SetStepInterval(150);
    emitter_->OnMessage(Msg("0", ""));
    AdvanceMs(c.gap_ms);
    emissions_.clear();
    emitter_->OnMessage(Msg("1", "a b c d e f g h"));
    AdvanceMs(150);
    ASSERT_FALSE(emissions_.empty());
    EXPECT_EQ(c.expected_first_tick_chunks_text_length,
              emissions_[0].text.size());
    emitter_->Flush();
    emitter_->Reset();
  }
}

TEST_F(TypingEmitterTest, FlushDeliversEverythingAndThenPassesThrough) {
  emitter_->SetStepInterval(150);
  emitter_->OnMessage(Msg("0", "one two three", true));
  AdvanceMs(150);
  ASSERT_EQ((std::vector<std::string>{"one "}), Texts());
  emitter_->OnMessage(Msg("1", "four five"));
  emitter_->Flush();
  ASSERT_EQ((std::vector<std::string>{"one ", "one two three", "four five"}),
            Texts());
  EXPECT_TRUE(emissions_[1].completed);
  EXPECT_FALSE(emissions_[2].completed);
  emitter_->OnMessage(Msg("2", "six seven", true));
  ASSERT_EQ(4u, emissions_.size());
  EXPECT_EQ("six seven", emissions_[3].text);
  EXPECT_TRUE(emissions_[3].completed);
  AdvanceMs(1000);
  EXPECT_EQ(4u, emissions_.size());
}

TEST_F(TypingEmitterTest, StepIntervalBelowOneFlushesWhileTyping) {
  emitter_->SetStepInterval(150);
  emitter_->OnMessage(Msg("0", "one two three"));
  AdvanceMs(150);
  emitter_->SetStepInterval(0);
  EXPECT_EQ((std::vector<std::string>{"one ", "one two three"}), Texts());
}

// Messages queued behind the one being typed are late: the next step hands
// over the rest of the current text and every queued message but the newest
// whole, in order and completed as they came; the newest is typed from that
// same step on. A queue of finals drains in one step, not one step each.
TEST_F(TypingEmitterTest, LateMessagesGoOutWholeAtTheNextStep) {
  struct Case {
    const char* name;
    int queued;
  };
  const Case cases[] = {{"one behind", 1}, {"three behind", 3},
                        {"five thousand behind", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_->Reset();
    emissions_.clear();
    const int64_t start = NowMs();
    emitter_->SetStepInterval(40);
    emitter_->OnMessage(Msg("0", "a b c d e f", true));
    AdvanceMs(100);
    ASSERT_EQ((std::vector<std::string>{"a ", "a b "}), Texts());
    for (int i = 1; i <= c.queued; ++i) {
      emitter_->OnMessage(Msg(std::to_string(i),
                              "x" + std::to_string(i) + " y z", i < c.queued));
    }
    // Nothing goes out between steps.
    EXPECT_EQ(2u, emissions_.size());
    AdvanceMs(20);
    const size_t queued = static_cast<size_t>(c.queued);
    ASSERT_EQ(2 + 1 + queued, emissions_.size());
    EXPECT_EQ("a b c d e f", emissions_[2].text);
    EXPECT_TRUE(emissions_[2].completed);
    for (size_t i = 1; i < queued; ++i) {
      const Emission& e = emissions_[2 + i];
      ASSERT_EQ(std::to_string(i), e.segment_id);
      ASSERT_EQ("x" + std::to_string(i) + " y z", e.text);
      ASSERT_TRUE(e.completed);
      ASSERT_EQ(start + 120, e.at_ms);
    }
    // The newest is typed from the same step on, its steps sized for the
    // next arrival, expected 100 ms after the last (80 ms left: 2 steps).
    const std::string newest = "x" + std::to_string(c.queued);
    EXPECT_EQ(std::to_string(c.queued), emissions_.back().segment_id);
    EXPECT_EQ(newest + " y ", emissions_.back().text);
    EXPECT_EQ(start + 120, emissions_.back().at_ms);
    AdvanceMs(40);
    ASSERT_EQ(2 + 2 + queued, emissions_.size());
    EXPECT_EQ(newest + " y z", emissions_.back().text);
    EXPECT_EQ(start + 160, emissions_.back().at_ms);
    EXPECT_FALSE(emissions_.back().completed);
  }
}

// A later message of a queued segment replaces it in its place, wherever
// it stands in a long queue.
TEST_F(TypingEmitterTest, ARevisionReplacesItsQueuedMessageInPlace) {
  emitter_->SetStepInterval(100);
  emitter_->OnMessage(Msg("0", "a b"));
  for (int i = 1; i <= 100; ++i)
    emitter_->OnMessage(Msg(std::to_string(i), "v1"));
  emitter_->OnMessage(Msg("50", "v2", true));
  emitter_->OnMessage(Msg("1", "v2"));
  emitter_->Flush();
  ASSERT_EQ(101u, emissions_.size());
  EXPECT_EQ("a b", emissions_[0].text);
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i), emissions_[static_cast<size_t>(i)].segment_id);
    const bool revised = i == 1 || i == 50;
    EXPECT_EQ(revised ? "v2" : "v1", emissions_[static_cast<size_t>(i)].text);
    EXPECT_EQ(i == 50, emissions_[static_cast<size_t>(i)].completed);
  }
}

// What a message carries stays alive while the emitter or a holder of one
// of its emissions needs it, and no longer: when the last emission is let
// go, when a revision replaces it, when Reset drops it.
TEST(TypingEmitterAttachmentTest, AttachmentsLiveUntilTheirLastEmissionGoes) {
  auto queue = std::make_shared<test::ManualDispatchQueue>();
  std::vector<std::shared_ptr<const TypingEmitter::Entry>> kept;
  // The queue's virtual clock: on the wall clock a step delayed by a busy
  // machine would type more of the revision than the test expects.
  test::ManualDispatchQueue* clock = queue.get();
  auto emitter = std::make_shared<TypingEmitter>(
      queue,
      [&](const std::shared_ptr<const TypingEmitter::Entry>& e, size_t,
          bool) { kept.push_back(e); },
      [clock] { return clock->now_us() / 1000; });
  emitter->SetStepInterval(100);
  auto typed = std::make_shared<int>(0);
  auto replaced = std::make_shared<int>(1);
  auto revision = std::make_shared<int>(2);
  auto dropped = std::make_shared<int>(3);
  std::weak_ptr<int> typed_weak = typed, replaced_weak = replaced,
                     revision_weak = revision, dropped_weak = dropped;
  emitter->OnMessage(Msg("0", "a b", true), std::move(typed));
  emitter->OnMessage(Msg("1", "c d"), std::move(replaced));
  emitter->OnMessage(Msg("1", "c d e"), std::move(revision));
  EXPECT_TRUE(replaced_weak.expired());
  EXPECT_FALSE(revision_weak.expired());
  // The first step hands "a b" over whole (late) and types "c ".
  while (kept.size() < 2 && queue->RunNext()) {
  }
  ASSERT_EQ(2u, kept.size());
  kept.clear();
  EXPECT_TRUE(typed_weak.expired());
  // Still being typed: the emitter holds it.
  EXPECT_FALSE(revision_weak.expired());
  emitter->OnMessage(Msg("2", "f"), std::move(dropped));
  emitter->Reset();
  EXPECT_TRUE(revision_weak.expired());
  EXPECT_TRUE(dropped_weak.expired());
}

TEST_F(TypingEmitterTest, ResetDropsPendingText) {
  emitter_->SetStepInterval(150);
  emitter_->OnMessage(Msg("0", "one two three"));
  emitter_->OnMessage(Msg("1", "four"));
  emitter_->Reset();
  AdvanceMs(2000);
  EXPECT_TRUE(emissions_.empty());
  // Usable again, from a clean state.
  emitter_->OnMessage(Msg("0", "ab"));
  AdvanceMs(150);
  EXPECT_EQ((std::vector<std::string>{"ab"}), Texts());
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
