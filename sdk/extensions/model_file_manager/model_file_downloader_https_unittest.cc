// The downloader and the manager against a real HTTPS server through the
// libcurl client, with the runner driven by the test: transfers run on the
// client's thread in real time, waits between attempts on the test clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/http/http_client.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_file_downloader.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/test/model_packages.h"
#include "sdk/extensions/model_file_manager/test/package_server.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

constexpr int32_t kId = kModelAiNsPercepnet;
// The leading slash is the form the test server's own calls take. SetUp drops it with substr(1),
// because base_url() already ends in one.
constexpr char kPath[] = "/models/9/1.0/package.zip";
// Kept as a literal and not read from kModelFileRetryPolicy, so a change of the policy's delay
// shows up as a failing test. It is measured on the test queue's clock; no test sleeps for it.
constexpr int64_t kRetryDelayUs = 3000000;

// One recorded result. The code starts at -1, which no ModelFileError uses, so an outcome that was
// never filled in cannot pass for success.
struct Outcome {
  int32_t code = -1;
  bool is_local_cached = false;
  base::FilePath path;
  int64_t at_us = 0;
};

// Keeps outcomes in order of arrival, stamped with the queue's clock, so a test can work out how
// many retry waits came before the result. It needs no lock: the downloader reports on its runner,
// and here that is the queue the test thread pumps.
class OutcomeDelegate : public ModelFileDownloaderDelegate {
 public:
  explicit OutcomeDelegate(test::ManualDispatchQueue* queue) : queue_(queue) {}
  void NotifyCompleted(int32_t,
                       int32_t err_code,
                       bool is_local_cached,
                       const base::FilePath& path,
                       const std::string&) override {
    outcomes.push_back({err_code, is_local_cached, path, queue_->now_us()});
  }
  std::vector<Outcome> outcomes;

 private:
  test::ManualDispatchQueue* const queue_;
};

class ModelFileHttpsTest : public testing::Test {
 protected:
  // The order matters. The server puts its files in the sandbox's directory, and its address is
  // known only after Start, so the registry gets its URL last.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(
        kId, server_.base_url() + std::string(kPath).substr(1)));
    // The zip path is taken from the registry and not spelled out, so the tests look where the
    // downloader writes. Its parent is the version's directory, and the parent of that holds all
    // versions of the id.
    zip_path_ = ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0).zip_path;
    dir_ = zip_path_.DirName();
  }

  // Runs the test runner's tasks, waits included, until |done| holds; false
  // after 20 s of real time.
  bool PumpUntil(const std::function<bool()>& done) {
    // The limit is in real time, since a transfer on the client's thread does not move the queue's
    // clock. It is looked at only when the queue has nothing to run.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      // RunNext also takes a task that is still waiting and moves the test clock to it, so a 3 s
      // retry delay costs no real time.
      if (queue_->RunNext())
        continue;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      // An empty queue does not mean the work is over: the client's thread may still be receiving
      // and will post its next event here.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The sandbox is declared first because server_ is built from its temp_dir(). It is also
  // destroyed last, after the server and the queue are gone.
  test::ScopedModelFileSandbox sandbox_;
  test::ModelPackages packages_;
  test::PackageServer server_{sandbox_.temp_dir()};
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  base::FilePath zip_path_;
  base::FilePath dir_;
};

// Runs one downloader per case against real replies and checks the code, the number of GETs and
// the test time used. Scripted replies are used up first, then the server falls back to the file
// added under kPath, which is how two errors can be followed by a success.
TEST_F(ModelFileHttpsTest, ScriptedServerOutcomes) {
  const std::string zip = packages_.Make("1.0", 200000);
  server_.AddFile(kPath, zip);
  struct Case {
    const char* name;
    // A function and not a ready vector, so the replies are built when the case runs.
    std::function<std::vector<test::TestReply>()> script;
    int32_t code;
    size_t requests;
  };
  const Case cases[] = {
      {"plain file", [] { return std::vector<test::TestReply>(); },
       kModelFileErrNone, 1},
      {"slow chunks",
       [&] {
         return std::vector<test::TestReply>{test::SlowChunks(zip, 8192, 2)};
       },
       kModelFileErrNone, 1},
      {"two server errors, then the file",
       [] {
         return std::vector<test::TestReply>{
             test::ServerError("<html>busy</html>"),
             test::ServerError("<html>still busy</html>")};
       },
       kModelFileErrNone, 3},
      {"resets mid-body thrice",
       [&] {
         // The three replies break off at different points, all short of the full body. The third
         // failure finds both retries spent, so the request ends with the transfer code after 1 +
         // 2 = 3 GETs.
         return std::vector<test::TestReply>{test::ResetAfter(zip, 50000),
                                             test::ResetAfter(zip, 100),
                                             test::ResetAfter(zip, 150000)};
       },
       kModelFileErrDownload, 3},
      {"server error, reset, server error",
       [&] {
         return std::vector<test::TestReply>{test::ServerError("e1"),
                                             test::ResetAfter(zip, 7),
                                             test::ServerError("e2")};
       },
       kModelFileErrDownload, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the id's whole directory. A model left by an earlier successful case would verify,
    // and the request would end as cached with no GET at all.
    ASSERT_TRUE(base::DeleteFile(dir_.DirName(), true));
    // The server's count runs on over all cases, so each case compares against the count at its
    // start.
    const size_t before = server_.RequestCount(kPath);
    server_.Script(kPath, c.script());
    OutcomeDelegate delegate(queue_.get());
    auto downloader = ModelFileDownloader::Create(&delegate, queue_);
    const int64_t start_us = queue_->now_us();
    downloader->Download(kId, 0);
    ASSERT_TRUE(PumpUntil([&] { return !delegate.outcomes.empty(); }));
    EXPECT_EQ(c.code, delegate.outcomes[0].code);
    EXPECT_FALSE(delegate.outcomes[0].is_local_cached);
    EXPECT_EQ(c.requests, server_.RequestCount(kPath) - before);
    // One wait lies between two attempts: 3 requests give 2 * 3000000 = 6000000 us, and a single
    // request gives 0. The real time of the transfer does not count, as the queue's clock moves
    // only for waits.
    EXPECT_EQ(static_cast<int64_t>(c.requests - 1) * kRetryDelayUs,
              delegate.outcomes[0].at_us - start_us);
    if (c.code == kModelFileErrNone) {
      std::string written;
      ASSERT_TRUE(base::ReadFileToString(zip_path_, &written));
      EXPECT_EQ(zip, written);
    } else {
      // No error page was ever written as if it were the zip.
      EXPECT_FALSE(base::PathExists(dir_.Append("sign.dat")));
    }
  }
}

// A 64 KiB package over HTTPS that would inflate to 64 MiB: each attempt
// stops at its limit, and the model in use before stays.
TEST_F(ModelFileHttpsTest, ZipBombFailsEveryAttemptAndKeepsThePreviousModel) {
  const std::string bomb =
      packages_.MakeBroken("1.0", test::PackageFault::kZipBomb);
  // Makes sure the package is small as a download, so what stops the attempt is the limit on
  // unpacking and not the size of the transfer.
  ASSERT_LT(bomb.size(), size_t{256} << 10);
  server_.AddFile(kPath, bomb);
  const base::FilePath previous = dir_.DirName().Append("0.9");
  ASSERT_TRUE(packages_.WriteDirectory(previous, "0.9"));

  OutcomeDelegate delegate(queue_.get());
  auto downloader = ModelFileDownloader::Create(&delegate, queue_);
  downloader->Download(kId, 0);
  ASSERT_TRUE(PumpUntil([&] { return !delegate.outcomes.empty(); }));
  EXPECT_EQ(kModelFileErrUnzip, delegate.outcomes[0].code);
  // The first attempt and both retries each fetched the zip again; an unpacking failure uses the
  // same retry budget as a failed transfer.
  EXPECT_EQ(3u, server_.RequestCount(kPath));
  EXPECT_TRUE(ModelFileVerifier().Verify(previous, "0.9"));
  // Only the downloaded zip is left of the new version.
  std::vector<std::string> files;
  // The walk starts at the id's directory, one level above the version, so files left over from
  // unpacking beside the model directory would be found too.
  base::FileEnumerator walk(dir_.DirName(), true, base::FileEnumerator::kFiles);
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    if (!previous.IsParent(path))
      files.push_back(path.value());
  }
  EXPECT_EQ(std::vector<std::string>{zip_path_.value()}, files);
}

// No file is added for kPath, so the server answers 404. Unlike a server error, that must not lead
// to a second GET.
TEST_F(ModelFileHttpsTest, NotFoundIsAskedOnce) {
  OutcomeDelegate delegate(queue_.get());
  auto downloader = ModelFileDownloader::Create(&delegate, queue_);
  downloader->Download(kId, 0);
  ASSERT_TRUE(PumpUntil([&] { return !delegate.outcomes.empty(); }));
  EXPECT_EQ(kModelFileErrNotFound, delegate.outcomes[0].code);
  // The error page's events that follow are dropped and nothing is retried.
  while (queue_->RunNext()) {
  }
  EXPECT_EQ(1u, delegate.outcomes.size());
  EXPECT_EQ(1u, server_.RequestCount(kPath));
  EXPECT_FALSE(base::PathExists(zip_path_));
}

TEST_F(ModelFileHttpsTest, UntrustedCertificateIsATransferFailure) {
  // The file is there to be served, so the failure can come from the certificate alone and not
  // from a 404.
  server_.AddFile(kPath, packages_.Make("1.0"));
  // Without the CA file setting the client has no reason to accept the test server's certificate.
  // The downloader sees an ordinary transfer failure and goes through its retries before it
  // reports.
  ResetConfig(kHttpCaFileKey, kMemory);
  OutcomeDelegate delegate(queue_.get());
  auto downloader = ModelFileDownloader::Create(&delegate, queue_);
  downloader->Download(kId, 0);
  ASSERT_TRUE(PumpUntil([&] { return !delegate.outcomes.empty(); }));
  EXPECT_EQ(kModelFileErrDownload, delegate.outcomes[0].code);
  // The handshake fails before any request reaches the handler.
  EXPECT_EQ(0u, server_.RequestCount(kPath));
  EXPECT_FALSE(base::PathExists(dir_));
}

class CountingObserver : public ModelFileObserver {
 public:
  void OnModelFileCompleted(int32_t,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& path,
                            const std::string&) override {
    // Squeezes the observer's yes or no into an Outcome: 0 for success, -1 for failure. The time
    // is not recorded and stays 0.
    results.push_back({success ? 0 : -1, is_local_cached, path, 0});
  }
  std::vector<Outcome> results;
};

// Two observers ask for the same id while its transfer is slow. Both must hear the result of a
// single GET, and it must go to the bound URL and not to the one in the registry.
TEST_F(ModelFileHttpsTest, ManagerServesTwoObserversFromOneBoundUrl) {
  const std::string zip = packages_.Make("1.0", 300000);
  server_.AddFile("/bound/ns.zip", zip);
  server_.Script("/bound/ns.zip", {test::SlowChunks(zip, 16384, 5)});
  ModelFileManager::Settings settings;
  settings.runner = queue_;
  ModelFileManager manager(std::move(settings));
  manager.BindExternalModelFile(static_cast<ModelFileID>(kId),
                                server_.base_url() + "bound/ns.zip");
  auto a = std::make_shared<CountingObserver>();
  auto b = std::make_shared<CountingObserver>();
  manager.RequestModelFile(static_cast<ModelFileID>(kId), a, 0, false);
  manager.RequestModelFile(static_cast<ModelFileID>(kId), b, 0, false);
  // Waits for the second observer; the loop below then demands that the first one has its single
  // result as well.
  ASSERT_TRUE(PumpUntil([&] { return !b->results.empty(); }));
  for (CountingObserver* observer : {a.get(), b.get()}) {
    ASSERT_EQ(1u, observer->results.size());
    EXPECT_EQ(0, observer->results[0].code);
    EXPECT_FALSE(observer->results[0].is_local_cached);
    EXPECT_EQ(dir_, observer->results[0].path);
  }
  EXPECT_EQ(1u, server_.RequestCount("/bound/ns.zip"));
  EXPECT_EQ(0u, server_.RequestCount(kPath));
  // Runs what is left in the queue while the manager and the observers still exist.
  while (queue_->RunNext()) {
  }
}

// Called on the common runner; read by the test thread.
class WaitableObserver : public ModelFileObserver {
 public:
  void OnModelFileCompleted(int32_t,
                            bool success,
                            bool,
                            const base::FilePath&,
                            const std::string&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++calls_;
    successes_ += success;
    changed_.notify_all();
  }
  bool WaitForCall() {
    // The predicate covers a result that came before the wait began as well as a spurious wake-up.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20),
                             [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  int successes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return successes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int successes_ = 0;
};

// Requests and cancellations from several threads while transfers run on
// the client's thread and results arrive on the real common runner.
TEST_F(ModelFileHttpsTest, ConcurrentRequestsAndCancellations) {
  const std::string zip = packages_.Make("1.0", 100000);
  server_.AddFile(kPath, zip);
  for (int i = 0; i < 4; ++i)
    server_.Script(kPath, {test::SlowChunks(zip, 16384, 3)});
  // No runner is given, so results come on the real common runner and not on the test queue. Hence
  // the observers that lock and wait, and no PumpUntil here.
  ModelFileManager manager{ModelFileManager::Settings()};
  const auto id = static_cast<ModelFileID>(kId);

  constexpr int kThreads = 6;
  std::vector<std::shared_ptr<WaitableObserver>> kept(kThreads);
  std::vector<std::shared_ptr<WaitableObserver>> cancelled(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    kept[t] = std::make_shared<WaitableObserver>();
    cancelled[t] = std::make_shared<WaitableObserver>();
    // |t| is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before any of it goes away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Six threads of 20 rounds make 120 requests, each withdrawn right away. Nothing is
        // asserted about these observers, as a result may slip in between the two calls.
        manager.RequestModelFile(id, cancelled[t], 0, false);
        manager.CancelModelFile(id, cancelled[t]);
      }
      // A thread's lasting request comes after its own cancellations, but other threads may still
      // be cancelling theirs for the same id. That must not take this observer's result away.
      manager.RequestModelFile(id, kept[t], 0, false);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(kept[t]->WaitForCall());
    EXPECT_EQ(1, kept[t]->successes());
  }
  // Whatever came late has arrived once the runner ran a task posted now;
  // a kept observer still heard exactly one result.
  test::RunAndWait(GetDispatchQueue(kCommonThreadType, -1, {}).get(),
                   base::BindOnce([] {}));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(1, kept[t]->calls());
  // The verified result is cached: a new request makes no transfer.
  const size_t transfers = server_.RequestCount(kPath);
  auto late = std::make_shared<WaitableObserver>();
  manager.RequestModelFile(id, late, 0, false);
  ASSERT_TRUE(late->WaitForCall());
  EXPECT_EQ(1, late->successes());
  EXPECT_EQ(transfers, server_.RequestCount(kPath));
}

}  // namespace
}  // namespace nuvela
