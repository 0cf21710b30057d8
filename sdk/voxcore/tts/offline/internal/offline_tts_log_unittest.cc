/*
 * Logs through OfflineTtsLog or its macro while a capture object is in scope, then inspects the
 * captured lines. The cases cover the line's parts, repeated messages, percent signs and
 * concurrent callers.
 */
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/test/offline_log_capture.h"

namespace voxcore {
namespace offline {
namespace {

using test::CapturedLine;
using test::OfflineLogCapture;

TEST(OfflineTtsLogTest, TagFileLineAndSeverity) {
  struct Case {
    int32_t severity;
    // Level the captured line must report; it is the severity plus one, so an error (2) is
    // expected as 3.
    int level;
  } cases[] = {{kOfflineTtsInfo, 1}, {kOfflineTtsWarning, 2},
               {kOfflineTtsError, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    OfflineLogCapture log;
    OfflineTtsLog(c.severity, "sdk/x/caller_file.cc", 4321, "value %d of %s",
                  c.severity, "slice");
    std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(1u, lines.size()) << log.Text();
    const std::string& text = lines[0].text;
    EXPECT_NE(std::string::npos, text.find("[OfflineTTS]")) << text;
    EXPECT_NE(std::string::npos, text.find("caller_file.cc")) << text;
    EXPECT_NE(std::string::npos, text.find("4321")) << text;
    EXPECT_NE(std::string::npos,
              text.find("value " + std::to_string(c.severity) + " of slice"))
        << text;
    EXPECT_EQ(c.level, lines[0].level);
  }
}

TEST(OfflineTtsLogTest, RepeatedMessagesFromOneSiteAllPrint) {
  OfflineLogCapture log;
  // The loop keeps file, line and text the same on each pass, which is the input a repeat filter
  // would act on.
  for (int i = 0; i < 3; ++i)
    OFFLINE_TTS_LOG(kOfflineTtsError, "same message %d", 7);
  EXPECT_EQ(3, log.Count("same message 7")) << log.Text();
}

TEST(OfflineTtsLogTest, PercentSignsInTheMessageAreNotReformatted) {
  OfflineLogCapture log;
  // The logged text itself holds %s and %d; a second formatting pass would look for arguments that
  // do not exist.
  OFFLINE_TTS_LOG(kOfflineTtsInfo, "%s", "100%s %d done");
  EXPECT_TRUE(log.Contains("100%s %d done")) << log.Text();
}

TEST(OfflineTtsLogTest, ManyThreads) {
  OfflineLogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        OFFLINE_TTS_LOG(kOfflineTtsInfo, "thread %d line %d", t, i);
    });
  }
  for (std::thread& t : threads)
    t.join();
  // Four threads with 50 lines each give 200. The tag and the start of the message are searched as
  // one string, so a line torn between the two would not be counted.
  EXPECT_EQ(200, log.Count("[OfflineTTS]thread ")) << log.Text().substr(0, 400);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
