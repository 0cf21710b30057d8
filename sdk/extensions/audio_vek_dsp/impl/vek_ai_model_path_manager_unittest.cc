/*
 * Drives the model path manager without a network, on real directories below a temporary one. The
 * fixture records each download request instead of serving it, and the test then plays the
 * downloader: Complete() reports a result and drains the hand-run queue given to the manager. A
 * test therefore calls Download(), then Complete(), and checks readiness, paths, recorded requests
 * and log lines.
 */
#include "sdk/extensions/audio_vek_dsp/impl/vek_ai_model_path_manager.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"

namespace nuvela {
namespace {

using Paths = VekAiModelPathManager::Paths;

class VekAiModelPathManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests count log lines, so what the filter remembers of log sites from an earlier test is
    // dropped before each one.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    VekAiModelPathManager::Settings settings;
    // The lock is needed because ConcurrentDownloadsStartOne calls Download() from eight threads.
    // Only a weak pointer is recorded, so the recorder never keeps the manager alive.
    settings.request = [this](int32_t id, std::weak_ptr<ModelFileObserver> o) {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_.push_back(id);
      observers_.push_back(o);
    };
    settings.runner = runner_;
    manager_ = VekAiModelPathManager::Create(settings);
  }

  // A signed model directory holding |files| (the table's names).
  std::string SignedDirectory(const std::string& name,
                              const std::vector<std::string>& files) {
    const base::FilePath dir = temp_.GetPath().Append(name);
    test::ModelFileContents contents;
    // Each file's content is derived from its name, so no two files of a directory are alike.
    for (const std::string& f : files)
      contents.emplace_back(f, "model bytes of " + f);
    test::WriteSignedModelDirectory(dir, contents, "1.0", key_.private_key_pem());
    return dir.value();
  }

  // Draining the queue straight after the report lets the caller check the outcome in its next
  // line. The stray-completion test skips this helper where it must act between the two steps.
  void Complete(int32_t id, bool success, const std::string& dir) {
    manager_->OnModelFileCompleted(id, success, false, base::FilePath(dir),
                                   success ? "1.0" : "");
    runner_->RunUntilIdle();
  }

  // Returns a copy taken under the lock, so a caller can index it freely.
  std::vector<int32_t> Requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

  test::ScopedModelSigningKey key_;
  base::ScopedTempDir temp_;
  std::shared_ptr<test::ManualDispatchQueue> runner_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::shared_ptr<VekAiModelPathManager> manager_;
  std::mutex mutex_;
  std::vector<int32_t> requested_;
  std::vector<std::weak_ptr<ModelFileObserver>> observers_;
};

TEST_F(VekAiModelPathManagerTest, OneDownloadAtATimeWithAQueue) {
  test::LogCapture log;
  manager_->Download(29);
  EXPECT_EQ(log.Count("[vek-dsp]downloading model:kModelAiNsDf2Meeting32K = 29"),
            1);
  manager_->Download(23);
  EXPECT_EQ(log.Count("[vek-dsp]push model:kModelAiNsAsrFriendly = 23 in "
                      "pending download list"),
            1);
  manager_->Download(29);  // under way
  manager_->Download(23);  // queued
  // Neither repeated call had an effect: 29 was requested once and 23 has not been requested yet.
  EXPECT_EQ(Requested(), std::vector<int32_t>{29});
  EXPECT_EQ(log.Count("push model:"), 1);
  // The observer handed over is this manager.
  ASSERT_EQ(observers_.size(), 1u);
  EXPECT_EQ(observers_[0].lock().get(), manager_.get());

  const std::string names29[] = {
      "df2_super_ns_0521v1_ft1_ep60_v2.qvex.nuvelaparams",
      "df2_super_ns_0521v1_ft1_ep60_v2.qvex.nuvelabin"};
  const std::string dir = SignedDirectory("29", {names29[0], names29[1]});
  EXPECT_FALSE(manager_->IsModelReady(29));
  Complete(29, true, dir);
  // Finishing 29 starts the waiting 23 without another Download() call.
  EXPECT_EQ(Requested(), (std::vector<int32_t>{29, 23}));
  ASSERT_TRUE(manager_->IsModelReady(29));
  EXPECT_EQ(manager_->GetModelPath(29),
            Paths(dir + "/" + names29[0], dir + "/" + names29[1]));
  EXPECT_EQ(log.Count("[vek-dsp]download success model: kModelAiNsDf2Meeting32K "
                      "= 29, proto path: " +
                      dir + "/" + names29[0] + ", model path: " + dir + "/" +
                      names29[1]),
            1);
  // 23 is requested but not completed, so it is not ready and its paths are an empty pair.
  EXPECT_FALSE(manager_->IsModelReady(23));
  EXPECT_EQ(manager_->GetModelPath(23), Paths());
}

// Id 9 has a single file, so the first path of the pair is the directory itself with a trailing
// slash.
TEST_F(VekAiModelPathManagerTest, SingleFileModelHasTheDirectoryAsParamPath) {
  const std::string dir =
      SignedDirectory("9", {"vek_audio_enhance_model.kivora"});
  manager_->Download(9);
  Complete(9, true, dir);
  EXPECT_EQ(manager_->GetModelPath(9),
            Paths(dir + "/", dir + "/vek_audio_enhance_model.kivora"));
}

TEST_F(VekAiModelPathManagerTest, BackslashesBecomeSlashes) {
  const std::string dir = SignedDirectory(
      "23", {"df2_asr_0817v1_model24.qvex.nuvelaparams",
             "df2_asr_0817v1_model24.qvex.nuvelabin"});
  // The last separator written the other way round.
  std::string reported = dir;
  // Only the separator before the last component "23" changes; the expected path below has forward
  // slashes throughout.
  reported[reported.rfind('/')] = '\\';
  manager_->Download(23);
  Complete(23, true, reported);
  EXPECT_EQ(manager_->GetModelPath(23).second,
            dir + "/df2_asr_0817v1_model24.qvex.nuvelabin");
}

TEST_F(VekAiModelPathManagerTest, MissingFilesAndFailuresRecordEmptyPaths) {
  struct Case {
    const char* what;
    int32_t id;
    bool success;
    std::vector<std::string> files;  // empty: no directory reported
  };
  const Case cases[] = {
      {"weights missing", 23, true, {"df2_asr_0817v1_model24.qvex.nuvelaparams"}},
      {"param missing", 29, true, {"df2_super_ns_0521v1_ft1_ep60_v2.qvex.nuvelabin"}},
      {"failed download", 4, false, {}},
      {"success without a path", 5, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case expects exactly one message from the same log site, so the filter is reset per
    // case and not just per test.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    const std::string dir = c.files.empty()
                                ? std::string()
                                : SignedDirectory(std::to_string(c.id), c.files);
    manager_->Download(c.id);
    Complete(c.id, c.success, dir);
    // Ready means that the download has been settled, not that it succeeded: a failure also gives
    // true, with empty paths.
    EXPECT_TRUE(manager_->IsModelReady(c.id));
    EXPECT_EQ(manager_->GetModelPath(c.id), Paths());
    EXPECT_EQ(log.Count("[vek-dsp]model file not exist, id: " +
                        ModelFileIDToString(c.id)),
              1);
  }
  // An empty entry stays for the manager's life, even after a success.
  const std::string dir = SignedDirectory(
      "23b", {"df2_asr_0817v1_model24.qvex.nuvelaparams",
              "df2_asr_0817v1_model24.qvex.nuvelabin"});
  // The first case already recorded an empty entry for 23, so this complete directory must not
  // replace it.
  manager_->Download(23);
  Complete(23, true, dir);
  EXPECT_EQ(manager_->GetModelPath(23), Paths());
}

TEST_F(VekAiModelPathManagerTest, IdsOutsideTheTableAndStrayCompletions) {
  // A success for an id without file names records nothing.
  const std::string dir = SignedDirectory("42", {"campplus.qvex.nuvelabin"});
  manager_->Download(42);
  Complete(42, true, dir);
  EXPECT_FALSE(manager_->IsModelReady(42));
  // Nothing is downloading now: a completion is ignored.
  Complete(23, false, "");
  EXPECT_FALSE(manager_->IsModelReady(23));
  // A completion after the manager is gone is dropped.
  manager_->Download(29);
  // Called directly instead of through Complete(), so that the manager can be destroyed before the
  // queue runs.
  manager_->OnModelFileCompleted(29, false, false, base::FilePath(), "");
  // This drops the fixture's strong reference; observers_ holds weak ones, so it does not prolong
  // the manager's life.
  manager_.reset();
  runner_->RunUntilIdle();
  EXPECT_EQ(runner_->pending(), 0u);
}

// Four threads ask for 29 (even i) and four for 23 (odd i). One id must start, the other must be
// queued once, and the six repeats must leave no trace.
TEST_F(VekAiModelPathManagerTest, ConcurrentDownloadsStartOne) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { manager_->Download(i % 2 ? 23 : 29); });
  for (std::thread& t : threads)
    t.join();
  ASSERT_EQ(Requested().size(), 1u);
  // Which id wins depends on thread scheduling, so the test reads it back instead of assuming one.
  const int32_t first = Requested()[0];
  Complete(first, false, "");
  ASSERT_EQ(Requested().size(), 2u);
  EXPECT_NE(Requested()[1], first);
  Complete(Requested()[1], false, "");
  // A duplicate left in the queue would show up here as a third request.
  EXPECT_EQ(Requested().size(), 2u);
}

}  // namespace
}  // namespace nuvela
