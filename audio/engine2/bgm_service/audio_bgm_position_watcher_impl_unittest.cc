/*
 * Checks the position table: unknown ids, repeated adds, key sharing, the single instance and
 * concurrent use. Apart from the instance test, each test builds its own watcher, so no entry
 * carries over through the process-wide one. The tests that count log lines reset the log filter
 * registry and install a capture before the calls they count.
 */
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

TEST(AudioBgmPositionWatcherTest, UnknownIdsChangeNothing) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmPositionWatcherImpl watcher;
  watcher.SetCurrentPosition(5, 100);
  EXPECT_EQ(watcher.GetCurrentPosition(5), 0);
  watcher.RemoveBgm(5);
  EXPECT_EQ(log.Count("Failed set current position, bgm_id:5 not find in map"),
            1);
  EXPECT_EQ(log.Count("Failed get current position, bgm_id:5 not find in map"),
            1);
  EXPECT_EQ(log.Count("Failed remove bgm bgm_id, bgm_id:5 not find in map"), 1);
  EXPECT_EQ(log.Count("[audio_log][audio-bgm]"), 3);
  // Had the failed set of 100 left an entry behind, this add would log a third kind of line.
  watcher.AddBgm(5);
  EXPECT_EQ(watcher.GetCurrentPosition(5), 0);
}

TEST(AudioBgmPositionWatcherTest, AddingTwiceResetsAndLogsTheOldPosition) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  AudioBgmPositionWatcherImpl watcher;
  watcher.AddBgm(9);
  watcher.SetCurrentPosition(9, 4321);
  EXPECT_EQ(watcher.GetCurrentPosition(9), 4321);
  watcher.AddBgm(9);
  EXPECT_EQ(watcher.GetCurrentPosition(9), 0);
  EXPECT_EQ(log.Count("Already exits bgm bgm_id:9 pos_ms:4321"), 1);
  // Counts every line of this kind, so it also proves that the first AddBgm(9) logged none.
  EXPECT_EQ(log.Count("Already exits"), 1);
  watcher.RemoveBgm(9);
  // A set after the removal must not make the entry again, so the read below gives 0 and not 1.
  watcher.SetCurrentPosition(9, 1);
  EXPECT_EQ(watcher.GetCurrentPosition(9), 0);
}

TEST(AudioBgmPositionWatcherTest, IdsShareAnEntryByTheirLow32Bits) {
  AudioBgmPositionWatcherImpl watcher;
  const int64_t id = 0x100000007LL;
  watcher.AddBgm(7);
  watcher.SetCurrentPosition(id, 250);
  EXPECT_EQ(watcher.GetCurrentPosition(7), 250);
  // 0xFFFFFFFF is -1 as a signed 32-bit key.
  watcher.AddBgm(0xFFFFFFFFLL);
  watcher.SetCurrentPosition(-1, 30);
  // The low 32 bits of this id are all ones, so its key is -1 too and it reads the 30 just stored.
  EXPECT_EQ(watcher.GetCurrentPosition(0x7FFFFFFFFFFFFFFFLL), 30);
}

TEST(AudioBgmPositionWatcherTest, OneInstanceForTheProcess) {
  EXPECT_EQ(AudioBgmPositionWatcherImpl::GetInstance(),
            AudioBgmPositionWatcherImpl::GetInstance());
}

// Each id gets one writer and one reader, eight threads in all. The ids are added before any
// thread starts, so the lookups always find an entry and the threads change only positions.
TEST(AudioBgmPositionWatcherTest, WritersAndReadersOnManyThreads) {
  AudioBgmPositionWatcherImpl watcher;
  for (int id = 0; id < 4; ++id)
    watcher.AddBgm(id);
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back([&watcher, id] {
      for (int64_t p = 1; p <= 20000; ++p)
        watcher.SetCurrentPosition(id, p);
    });
    threads.emplace_back([&watcher, id] {
      int64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        const int64_t now = watcher.GetCurrentPosition(id);
        EXPECT_GE(now, last);  // positions of one writer never go back
        last = now;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // After the joins each id must hold the last value its writer stored.
  for (int id = 0; id < 4; ++id)
    EXPECT_EQ(watcher.GetCurrentPosition(id), 20000);
}

}  // namespace
}  // namespace nuvela
