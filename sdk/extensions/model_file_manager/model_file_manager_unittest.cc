/*
 * Drives a ModelFileManager through requests, cancels, external bindings and local loading, and
 * checks the callbacks, the GETs sent, the files on disk, the log lines and the status counts. The
 * fixture builds the manager around a hand-run task queue and a scripted HTTP client, with its
 * files in a temporary sandbox. A test requests a model, runs the queue, answers the open GET with
 * a generated package and runs the queue again, and only then reads the call list its observers
 * share. Log checks need the priming done in SetUp, and status checks need the counts that priming
 * left behind to be taken first.
 */
#include "sdk/extensions/model_file_manager/model_file_manager.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/statistics/status_center.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/model_package_installer.h"
#include "sdk/extensions/model_file_manager/test/model_packages.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/test/scripted_http_client.h"

namespace nuvela {
namespace {

// The literals further down belong to this id: log lines show it as "id: 9" and its stable URL
// ends in "9/1.0/" and the package name.
constexpr ModelFileID kId = kModelAiNsPercepnet;  // version "1.0"

// One callback, copied by value, so a test can check it after the observer has gone.
struct Call {
  std::string observer;
  int32_t id = 0;
  bool success = false;
  bool is_local_cached = false;
  base::FilePath path;
  std::string version;
};

// Several observers may append to one list, so the list also shows the order of callbacks between
// observers.
class RecordingObserver : public ModelFileObserver {
 public:
  // The list is borrowed and has to outlive the observer; the fixture passes its own calls_.
  RecordingObserver(std::string name, std::vector<Call>* calls)
      : name_(std::move(name)), calls_(calls) {}

  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& path,
                            const std::string& version) override {
    // The call is recorded before the hook runs, so a hook that looks at the list's size already
    // counts the current call.
    calls_->push_back({name_, id, success, is_local_cached, path, version});
    if (on_call)
      on_call();
  }

  // Optional hook, empty by default. It runs inside the callback, which lets a test call back into
  // the manager from there.
  std::function<void()> on_call;

 private:
  const std::string name_;
  std::vector<Call>* const calls_;
};

// A loader that ships one package, or claims to and fails.
class FakeLocalFileLoader : public LocalFileLoader {
 public:
  // kValid writes a signed directory, kUnsigned writes a lone model.bin and still reports success,
  // and kMissing writes nothing and reports failure.
  enum class Mode { kValid, kUnsigned, kMissing };
  FakeLocalFileLoader(Mode mode, test::ModelPackages* packages)
      : mode_(mode), packages_(packages) {}

  // Claims each name it is asked about, so whether LoadLocalFile runs is up to the manager alone.
  bool HasLocalFile(const std::string&) override { return true; }
  bool LoadLocalFile(const std::string& name,
                     const base::FilePath& dir) override {
    // Noted before the mode is looked at, so that loads which then fail are counted too.
    loaded.push_back(name);
    switch (mode_) {
      case Mode::kValid:  // the model directory ends in the version
        return packages_->WriteDirectory(dir, dir.BaseName().value());
      case Mode::kUnsigned:
        // True is returned although no "sign.dat" exists; the rejection must then come from the
        // manager's own verification.
        return base::CreateDirectoryWithParents(dir) &&
               base::WriteFile(dir.Append("model.bin"), "x", 1) == 1;
      case Mode::kMissing:
        return false;
    }
    // The cases above all return; this serves a value outside the enum.
    return false;
  }

  // Names in the order asked. Tests clear it after a priming load so that only the load under test
  // is left.
  std::vector<std::string> loaded;

 private:
  const Mode mode_;
  test::ModelPackages* const packages_;
};

// Tests rely on collection emptying the counts: each call shows just what was counted since the
// one before.
std::map<uint64_t, int32_t> TakeStatusCounts() {
  return StatusCenter::GetInstance()->CollectStatus(-1).counts;
}

class ModelFileManagerTest : public testing::Test {
 protected:
  // A failed assertion here also keeps the test body from running. The download base is set before
  // the registry is first asked for a URL or path.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    // The built-in base names nobody; the scripted client answers any host.
    SetModelFileDownloadBaseForTesting("https://models.test/");
    MakeManager(nullptr);
    const ModelFileInfo info =
        ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0);
    // The zip lies inside the version directory, so its parent is the directory handed to
    // observers, ending in "1.0". Sibling versions such as "0.9" and "1.5" are reached through the
    // parent of dir_.
    dir_ = info.zip_path.DirName();
    // Priming goes before the final TakeStatusCounts, so anything it adds to the counts is dropped
    // before the test starts.
    PrimeLogSites();
    TakeStatusCounts();
  }

  // The logging pipeline drops a line whose numbers repeat its call site's
  // previous line. A line of a spare id at each site the tests look at
  // lets their lines through in any order.
  void PrimeLogSites() {
    test::LogCapture quiet;
    const ModelFileID spare = kModelAiMusicDetect;
    const std::string version =
        ModelFileRegistry::GetInstance()->GetModelFileInfo(spare, 0).version;
    const base::FilePath app = sandbox_.temp_dir().Append("primer");
    // Only "dir" is created. "missing" and "bad.zip" do not exist, so the three passes reach the
    // success line, the failure line for a directory and the failure line for a zip.
    ASSERT_TRUE(packages_.WriteDirectory(app.Append("dir"), version));
    auto observer = Observer("primer");
    for (const base::FilePath& bound :
         {app.Append("dir"), app.Append("missing"), app.Append("bad.zip")}) {
      // Each pass binds the next path over the last one for the same spare id.
      manager_->BindExternalModelFile(spare, bound.value());
      manager_->RequestModelFile(spare, observer, 0, false);
      RunAll();
    }
    // Cancelled before the queue gets to run, this request is there to prime the cancel line as
    // well.
    manager_->RequestModelFile(spare, observer, 0, false);
    manager_->CancelModelFile(spare, observer);
    RunAll();
    // Drops the primer's callbacks, so a test finds its own first call at index 0.
    calls_.clear();
  }

  // Tasks still queued run while the manager exists; only then is it destroyed.
  void TearDown() override {
    SetModelFileDownloadBaseForTesting(std::string());
    RunAll();
    manager_.reset();
    // The version monitor's observations leave on "nuvela_main".
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  }

  // Replaces the manager after running what is queued for the old one. The new one gets the same
  // queue and HTTP script. A null loader is allowed: SetUp passes one, and a request that permits
  // local files then still ends in a download.
  void MakeManager(std::unique_ptr<LocalFileLoader> loader) {
    RunAll();
    manager_.reset();
    ModelFileManager::Settings settings;
    settings.runner = queue_;
    settings.http_client_factory = http_.Factory();
    // Ownership passes on to the manager here. A raw pointer a test kept to the loader is good
    // only until the next MakeManager or TearDown.
    settings.local_file_loader = std::move(loader);
    manager_ = std::make_unique<ModelFileManager>(std::move(settings));
  }

  // The caller has to keep the returned pointer: a request does not keep its observer alive, and a
  // dead observer is skipped.
  std::shared_ptr<RecordingObserver> Observer(const std::string& name) {
    return std::make_shared<RecordingObserver>(name, &calls_);
  }

  // Runs until the queue is empty, including tasks that other tasks post. A GET waiting for its
  // answer holds no task here, so the loop ends and the test can serve it.
  void RunAll() {
    while (queue_->RunNext()) {
    }
  }

  // Expects |call| to hand over the verified "1.0" directory of kId.
  void ExpectModelDirectory(const Call& call, bool is_local_cached) {
    EXPECT_TRUE(call.success);
    EXPECT_EQ(is_local_cached, call.is_local_cached);
    EXPECT_EQ(dir_, call.path);
    EXPECT_EQ("1.0", call.version);
  }

  // Requests kId for |observer|, serves the one GET that follows with a
  // package signed for |version| and returns that GET's URL; empty when no
  // GET went out.
  std::string RequestAndServe(const std::shared_ptr<RecordingObserver>& observer,
                              const std::string& version) {
    // Taken before the request, because earlier requests in the same test leave their GETs in the
    // list.
    const size_t sent = http_.sent().size();
    manager_->RequestModelFile(kId, observer, 0, false);
    RunAll();
    // Anything but exactly one new GET ends here with nothing served, so two GETs give the empty
    // string as well.
    if (http_.sent().size() != sent + 1)
      return std::string();
    http_.Serve(http_.last().id, packages_.Make(version));
    RunAll();
    return http_.last().url;
  }

  // Declared first, so it is destroyed after the members that work with paths inside it.
  test::ScopedModelFileSandbox sandbox_;
  test::ModelPackages packages_;
  // Shared with each manager the fixture builds, and run only by RunAll.
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  test::ScriptedHttp http_;
  std::unique_ptr<ModelFileManager> manager_;
  // Filled through the raw pointer the observers hold. Tests that loop over cases clear it for
  // each case.
  std::vector<Call> calls_;
  // Computed once in SetUp for the stable "1.0" version; it does not follow a beta version
  // configured later.
  base::FilePath dir_;
};

// An id the registry does not list gets no callback, no GET and no log line, be it 0, a small one
// like 12, a large one like 1000 or a negative one like -3.
TEST_F(ModelFileManagerTest, IdsWithoutARowAreIgnoredSilently) {
  auto observer = Observer("a");
  test::LogCapture log;
  for (int32_t id : {0, 12, 47, 1000, -3}) {
    SCOPED_TRACE(id);
    manager_->RequestModelFile(static_cast<ModelFileID>(id), observer, 0,
                               false);
    manager_->CancelModelFile(static_cast<ModelFileID>(id), observer);
  }
  RunAll();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(http_.sent().empty());
  // Both the request line and the cancel line contain "model file", so one count of zero rules out
  // the two of them.
  EXPECT_EQ(0, log.Count("model file"));
}

// The second request comes before the queue has run and must add no second entry, GET or callback.
TEST_F(ModelFileManagerTest, SameObserverTwiceIsCalledOnce) {
  // An id of its own in this file: the logging pipeline drops a line whose
  // numbers repeat its site's previous line.
  const ModelFileID id = kModelAiSpeakerVerification;  // version "1.0"
  auto observer = Observer("a");
  test::LogCapture log;
  manager_->RequestModelFile(id, observer, 0, false);
  manager_->RequestModelFile(id, observer, 0, false);
  // A second entry would show up as "total requests: 2". A repeat with the total still at 1 has
  // the same numbers as the line before it, so at most one line is seen.
  EXPECT_EQ(1, log.Count("request model file, id: 42, total requests: 1"));
  EXPECT_EQ(0, log.Count("total requests: 2"));
  RunAll();
  ASSERT_EQ(1u, http_.sent().size());
  http_.Serve(http_.last().id, packages_.Make("1.0"));
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ(id, calls_[0].id);
  EXPECT_TRUE(calls_[0].success);
}

// The second observer joins a transfer already under way, and callbacks follow the order of the
// requests.
TEST_F(ModelFileManagerTest, TwoObserversShareOneTransferInOrder) {
  auto a = Observer("a");
  auto b = Observer("b");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  manager_->RequestModelFile(kId, b, 0, false);  // while it downloads
  RunAll();
  ASSERT_EQ(1u, http_.sent().size());
  http_.Serve(http_.last().id, packages_.Make("1.0"));
  RunAll();

  ASSERT_EQ(2u, calls_.size());
  EXPECT_EQ("a", calls_[0].observer);
  EXPECT_EQ("b", calls_[1].observer);
  for (const Call& call : calls_) {
    SCOPED_TRACE(call.observer);
    EXPECT_EQ(kId, call.id);
    EXPECT_TRUE(call.success);
    EXPECT_FALSE(call.is_local_cached);
    EXPECT_EQ(dir_, call.path);
    EXPECT_EQ("1.0", call.version);
  }
  // Statuses 37008 and 37009 go by transfer and not by observer: two observers, one transfer, one
  // of each.
  const std::map<uint64_t, int32_t> counts = TakeStatusCounts();
  // The map is const and at() throws on an absent key, so the key is looked up first and absence
  // reads as 0.
  EXPECT_EQ(1, counts.count(37008) ? counts.at(37008) : 0);
  EXPECT_EQ(1, counts.count(37009) ? counts.at(37009) : 0);

  // Requested again: the verified cache, no transfer, no status.
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  ASSERT_EQ(3u, calls_.size());
  EXPECT_TRUE(calls_[2].success);
  EXPECT_TRUE(calls_[2].is_local_cached);
  EXPECT_EQ(1u, http_.sent().size());
  // The earlier take emptied the counts, so any entry here would come from the request answered by
  // the cache.
  EXPECT_TRUE(TakeStatusCounts().empty());
}

// The response has already begun when the cancel comes; the transfer must stop all the same and
// leave no trace for the observer.
TEST_F(ModelFileManagerTest, CancelByTheOnlyObserverStopsTheTransfer) {
  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  // Kept because the same transfer is served again after the cancel.
  const int64_t id = http_.last().id;
  http_.Head(id, 200);
  test::LogCapture log;
  manager_->CancelModelFile(kId, a);
  // Checked before the queue runs: the line has to be written within the cancel call itself.
  EXPECT_EQ(1, log.Count("cancel model file download, id: 9, remain requests: 0"));
  // A body that arrives after the cancel must reach nobody.
  http_.Serve(id, packages_.Make("1.0"));
  RunAll();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(http_.sent()[0].cancelled);
  // A transfer that fails still counts 37008, but a cancelled one counts nothing.
  EXPECT_TRUE(TakeStatusCounts().empty());
}

// The transfer goes on as long as one request is left, and only the remaining live observer hears
// of it.
TEST_F(ModelFileManagerTest, CancelByOneOfTwoLeavesTheTransferToTheOther) {
  auto a = Observer("a");
  auto b = Observer("b");
  auto gone = Observer("gone");
  manager_->RequestModelFile(kId, a, 0, false);
  manager_->RequestModelFile(kId, gone, 0, false);
  manager_->RequestModelFile(kId, b, 0, false);
  RunAll();
  manager_->CancelModelFile(kId, a);
  gone.reset();  // an observer that died meanwhile is skipped
  test::LogCapture log;
  http_.Serve(http_.last().id, packages_.Make("1.0"));
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ("b", calls_[0].observer);
  EXPECT_TRUE(calls_[0].success);
  // Three requests less the one cancelled give a total of 2. The dead observer is still in that
  // total but cannot be called, which leaves 1 actual callback.
  EXPECT_EQ(1, log.Count("request model file completed, id: 9, "
                         "total requests: 2, actual callbacks: 1"));
}

TEST_F(ModelFileManagerTest, ObserverMayRequestAgainFromItsCallback) {
  auto a = Observer("a");
  // The hook captures by reference. A copy of the shared pointer stored inside the observer it
  // points to would keep that observer alive forever.
  a->on_call = [&] {
    // The hook fires for the second callback too, when the size is 2; without this test each
    // callback would request again without end.
    if (calls_.size() == 1)
      manager_->RequestModelFile(kId, a, 0, false);
  };
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  http_.Serve(http_.last().id, packages_.Make("1.0"));
  RunAll();
  ASSERT_EQ(2u, calls_.size());
  // The package is installed before observers are called, so the nested request is answered from
  // the cache without another GET.
  EXPECT_FALSE(calls_[0].is_local_cached);
  EXPECT_TRUE(calls_[1].success);
  EXPECT_TRUE(calls_[1].is_local_cached);
}

// The callback has no parameter for the HTTP status: a 404 arrives as plain failure with an empty
// path and version.
TEST_F(ModelFileManagerTest, TransferFailuresReachObserversWithoutCode) {
  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  // The 404 head is enough to end the transfer; no body is served.
  http_.Head(http_.last().id, 404);
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  EXPECT_FALSE(calls_[0].success);
  EXPECT_FALSE(calls_[0].is_local_cached);
  EXPECT_TRUE(calls_[0].path.empty());
  EXPECT_TRUE(calls_[0].version.empty());
  // A transfer that failed counts 37008 alone; 37009 is added only in the successful case.
  const std::map<uint64_t, int32_t> counts = TakeStatusCounts();
  EXPECT_EQ(1, counts.count(37008) ? counts.at(37008) : 0);
  EXPECT_EQ(0u, counts.count(37009));
}

TEST_F(ModelFileManagerTest, BoundDirectoryIsVerifiedInPlace) {
  const base::FilePath signed_dir = sandbox_.temp_dir().Append("app/signed");
  // Properly signed, but for "2.0", so it passes the signature and MD5 checks and fails at the
  // version comparison.
  const base::FilePath other_version =
      sandbox_.temp_dir().Append("app/other");
  const base::FilePath tampered = sandbox_.temp_dir().Append("app/tampered");
  ASSERT_TRUE(packages_.WriteDirectory(signed_dir, "1.0"));
  ASSERT_TRUE(packages_.WriteDirectory(other_version, "2.0"));
  ASSERT_TRUE(packages_.WriteDirectory(tampered, "1.0"));
  // Cuts the model file to one byte after signing. "sign.dat" is untouched, so the signature still
  // holds and the file's MD5 no longer matches.
  ASSERT_EQ(1, base::WriteFile(tampered.Append(test::ModelPackages::kModelFile),
                               "!", 1));
  // One id per case, all of version "1.0", so that each case's log line
  // is its own.
  struct Case {
    const char* name;
    ModelFileID id;
    base::FilePath bound;
    bool success;
  };
  const Case cases[] = {
      {"signed for the row's version", kModelAiEchoCancellationLargeKTV,
       signed_dir, true},
      {"signed for another version", kModelAiEchoCancellationIccrnSpeech32K,
       other_version, false},
      {"a listed file altered", kModelAiAudioDred, tampered, false},
      {"neither a directory nor a zip", kModelAiNsDf2Meeting32K,
       signed_dir.Append(test::ModelPackages::kModelFile), false},
      {"missing", kModelAiKwsPemba, sandbox_.temp_dir().Append("app/missing"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    test::LogCapture log;
    manager_->BindExternalModelFile(c.id, c.bound.value());
    auto a = Observer("a");
    manager_->RequestModelFile(c.id, a, 0, false);
    RunAll();
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.id, calls_[0].id);
    EXPECT_EQ(c.success, calls_[0].success);
    // True in the failing cases too: the flag tells that the answer came from a local source, not
    // that the model is usable.
    EXPECT_TRUE(calls_[0].is_local_cached);
    EXPECT_EQ(c.success ? c.bound : base::FilePath(), calls_[0].path);
    EXPECT_EQ(c.success ? "1.0" : "", calls_[0].version);
    // The version in the line is the one the row asks for, not the one found: the directory signed
    // for "2.0" also logs "version: 1.0".
    EXPECT_EQ(1, log.Count((c.success ? "load external model success, id: "
                                      : "load external model failed, id: ") +
                           std::to_string(c.id) + ", path: " +
                           c.bound.value() + ", version: 1.0"));
  }
  // A bound path that fails does not fall back to a download.
  EXPECT_TRUE(http_.sent().empty());
  // Nothing of the bound ids was written among the model files.
  for (const Case& c : cases)
    EXPECT_FALSE(base::PathExists(GetModelFileDirectory(c.id)));
  EXPECT_TRUE(TakeStatusCounts().empty());
}

TEST_F(ModelFileManagerTest, BoundZipIsUnpackedOnceIntoTheModelDirectory) {
  // The upper-case ending checks that a zip is recognised whatever the case of its extension.
  const base::FilePath zip = sandbox_.temp_dir().Append("app/model.ZIP");
  ASSERT_TRUE(base::CreateDirectoryWithParents(zip.DirName()));
  const std::string bytes = packages_.Make("1.0");
  ASSERT_EQ(static_cast<int>(bytes.size()),
            base::WriteFile(zip, bytes.data(), static_cast<int>(bytes.size())));
  manager_->BindExternalModelFile(kId, zip.value());

  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  // Unpacking a bound zip counts as local, so the flag is true even though the directory was only
  // now written.
  ExpectModelDirectory(calls_[0], true);

  // The target verifies: the zip is not unpacked again, so an unlisted file
  // put there survives, and a zip that no longer unpacks does not matter.
  const base::FilePath marker = dir_.Append("unlisted.txt");
  ASSERT_EQ(1, base::WriteFile(marker, "m", 1));
  ASSERT_EQ(3, base::WriteFile(zip, "bad", 3));
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  ASSERT_EQ(2u, calls_.size());
  EXPECT_TRUE(calls_[1].success);
  EXPECT_EQ(dir_, calls_[1].path);
  EXPECT_TRUE(base::PathExists(marker));
  EXPECT_TRUE(http_.sent().empty());
  EXPECT_TRUE(TakeStatusCounts().empty());
}

// Both cases bind the same id, so the second also shows that a new binding replaces the old one.
TEST_F(ModelFileManagerTest, BoundZipFailures) {
  const base::FilePath not_a_zip = sandbox_.temp_dir().Append("app/bad.zip");
  const base::FilePath other = sandbox_.temp_dir().Append("app/other.zip");
  ASSERT_TRUE(base::CreateDirectoryWithParents(not_a_zip.DirName()));
  ASSERT_EQ(3, base::WriteFile(not_a_zip, "bad", 3));
  const std::string bytes = packages_.Make("2.0");
  ASSERT_EQ(static_cast<int>(bytes.size()),
            base::WriteFile(other, bytes.data(), static_cast<int>(bytes.size())));
  struct Case {
    const char* name;
    base::FilePath zip;
    const char* line;
  };
  // The two failures end at different steps: a zip that does not unpack never gets as far as
  // verification, which logs its own line.
  const Case cases[] = {
      {"does not unpack", not_a_zip, "unzip model file failed, id: 9"},
      {"signed for another version", other,
       "load external model failed, id: 9, path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    manager_->BindExternalModelFile(kId, c.zip.value());
    test::LogCapture log;
    auto a = Observer("a");
    manager_->RequestModelFile(kId, a, 0, false);
    RunAll();
    ASSERT_EQ(1u, calls_.size());
    EXPECT_FALSE(calls_[0].success);
    EXPECT_TRUE(calls_[0].is_local_cached);
    EXPECT_TRUE(calls_[0].path.empty());
    EXPECT_EQ(1, log.Count(c.line));
  }
  EXPECT_TRUE(TakeStatusCounts().empty());
}

// A bound zip goes through the same installation as a download: nothing
// unverified reaches the model files, and a failure keeps the version in
// place before it.
TEST_F(ModelFileManagerTest, BoundZipInstallsOnlyVerifiedFiles) {
  // Plays the version installed before, in a directory beside dir_.
  const base::FilePath previous = dir_.DirName().Append("0.9");
  const base::FilePath zip = sandbox_.temp_dir().Append("app/model.zip");
  ASSERT_TRUE(base::CreateDirectoryWithParents(zip.DirName()));
  struct Case {
    const char* name;
    std::string bytes;
    bool success;
    const char* line;
  } cases[] = {
      {"a listed file altered", packages_.MakeTampered("1.0"), false,
       "load external model failed, id: 9, path: "},
      {"zip bomb", packages_.MakeBroken("1.0", test::PackageFault::kZipBomb),
       false, "unzip model file failed, id: 9, path: "},
      {"a file sign.dat does not list",
       packages_.MakeBroken("1.0", test::PackageFault::kUnlistedEntry), true,
       "load external model success, id: 9, path: "},
  };
  ModelFileVerifier verifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // Removes every version of this id, so that each case starts with "0.9" alone.
    ASSERT_TRUE(base::DeleteFile(dir_.DirName(), true));
    ASSERT_TRUE(packages_.WriteDirectory(previous, "0.9"));
    ASSERT_EQ(static_cast<int>(c.bytes.size()),
              base::WriteFile(zip, c.bytes.data(),
                              static_cast<int>(c.bytes.size())));
    manager_->BindExternalModelFile(kId, zip.value());
    test::LogCapture log;
    auto a = Observer("a");
    manager_->RequestModelFile(kId, a, 0, false);
    RunAll();
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.success, calls_[0].success);
    EXPECT_EQ(1, log.Count(c.line + zip.value()));
    std::set<std::string> files;
    // Walks subdirectories and lists files only. When dir_ does not exist it yields nothing, which
    // is what the failing cases expect.
    base::FileEnumerator walk(dir_, true, base::FileEnumerator::kFiles);
    // The extra 1 drops the separator: dir_ followed by "/conf/params.json" becomes
    // "conf/params.json".
    for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next())
      files.insert(path.value().substr(dir_.value().size() + 1));
    if (c.success) {
      ExpectModelDirectory(calls_[0], true);
      // The package had one more entry than "sign.dat" lists. That entry is left out and the rest
      // is installed, so the package does not fail for it.
      EXPECT_EQ((std::set<std::string>{"conf/params.json", "model.bin",
                                       "sign.dat"}),
                files);
      // The new version took the place of the old.
      EXPECT_FALSE(base::PathExists(previous));
    } else {
      EXPECT_EQ(std::set<std::string>(), files);
      // Verified again and not just looked for, since a failed install must leave the old files
      // unchanged.
      EXPECT_TRUE(verifier.Verify(previous, "0.9"));
    }
    // The scratch directory has to be gone after failure as well as success.
    EXPECT_FALSE(base::PathExists(ModelPackageScratchDirectory(dir_)));
  }
}

TEST_F(ModelFileManagerTest, BoundUrlChangesOnlyWhereTheZipComesFrom) {
  // The upper-case scheme checks that a URL is recognised in any case, and the comparison below
  // that it is sent unchanged.
  const std::string url = "HTTPS://models.example.test/ns/package.zip";
  manager_->BindExternalModelFile(kId, url);
  auto a = Observer("a");
  EXPECT_EQ(url, RequestAndServe(a, "1.0"));
  ASSERT_EQ(1u, http_.sent().size());
  ASSERT_EQ(1u, calls_.size());
  EXPECT_TRUE(calls_[0].success);
  // A bound URL is still a download: the flag is false and the package goes to the usual
  // directory.
  EXPECT_FALSE(calls_[0].is_local_cached);
  EXPECT_EQ(dir_, calls_[0].path);
}

// An id without a row and an empty path are refused with the same line, and the refused path
// leaves the id unbound.
TEST_F(ModelFileManagerTest, InvalidBindingsAreRefused) {
  test::LogCapture log;
  manager_->BindExternalModelFile(static_cast<ModelFileID>(12), "/some/dir");
  manager_->BindExternalModelFile(kId, "");
  EXPECT_EQ(1, log.Count("invalid model file id: 12, path: /some/dir"));
  EXPECT_EQ(1, log.Count("invalid model file id: 9, path: "));
  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  EXPECT_EQ(1u, http_.sent().size());  // still the download
}

TEST_F(ModelFileManagerTest, LocalLoaderIsAskedOnlyWhenAllowed) {
  struct Case {
    const char* name;
    FakeLocalFileLoader::Mode mode;
    bool success;
    const char* line;
  };
  const Case cases[] = {
      {"valid package", FakeLocalFileLoader::Mode::kValid, true,
       "load model from local resource success, id: 9"},
      {"package that does not verify", FakeLocalFileLoader::Mode::kUnsigned,
       false, "verify local model failed, id: 9"},
      {"no package after all", FakeLocalFileLoader::Mode::kMissing, false,
       "load model from local resource failed, id: 9, filename: "
       "e57bd02215cc69d626bb47130ba657cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ids lose their directories, because a verified one left by an earlier case would answer
    // before the loader is asked.
    ASSERT_TRUE(base::DeleteFile(dir_.DirName(), true));
    ASSERT_TRUE(
        base::DeleteFile(GetModelFileDirectory(kModelAiMusicDetect), true));
    auto loader =
        std::make_unique<FakeLocalFileLoader>(c.mode, &packages_);
    // Taken before the move, as the manager owns the loader afterwards.
    FakeLocalFileLoader* fake = loader.get();
    MakeManager(std::move(loader));
    auto a = Observer("a");
    {
      // The same path for a spare id first: see PrimeLogSites.
      test::LogCapture quiet;
      manager_->RequestModelFile(kModelAiMusicDetect, a, 0, true);
      RunAll();
    }
    // Forgets the load made for the spare id, so the comparison below sees just the one for kId.
    fake->loaded.clear();
    calls_.clear();
    test::LogCapture log;
    manager_->RequestModelFile(kId, a, 0, true);
    RunAll();
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.success, calls_[0].success);
    EXPECT_TRUE(calls_[0].is_local_cached);
    EXPECT_EQ(c.success ? dir_ : base::FilePath(), calls_[0].path);
    EXPECT_EQ(1, log.Count(c.line));
    // The loader is asked once, by the package name as it stands in the stable URL without ".zip".
    EXPECT_EQ(std::vector<std::string>{"e57bd02215cc69d626bb47130ba657cd"},
              fake->loaded);
    // A loader that claims the file and then fails ends the request; it is not turned into a
    // download.
    EXPECT_TRUE(http_.sent().empty());
  }
  // Not allowed: the loader is not asked and the model is downloaded.
  ASSERT_TRUE(base::DeleteFile(dir_.DirName(), true));
  auto loader = std::make_unique<FakeLocalFileLoader>(
      FakeLocalFileLoader::Mode::kValid, &packages_);
  FakeLocalFileLoader* fake = loader.get();
  MakeManager(std::move(loader));
  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  EXPECT_TRUE(fake->loaded.empty());
  EXPECT_EQ(1u, http_.sent().size());
  // The GET just sent is never answered, and a transfer that has not ended has counted nothing
  // yet.
  EXPECT_TRUE(TakeStatusCounts().empty());
}

TEST_F(ModelFileManagerTest, VerifiedCacheIsTakenBeforeTheLocalLoader) {
  auto loader = std::make_unique<FakeLocalFileLoader>(
      FakeLocalFileLoader::Mode::kValid, &packages_);
  FakeLocalFileLoader* fake = loader.get();
  MakeManager(std::move(loader));
  const ModelFileID spare = kModelAiMusicDetect;
  const ModelFileInfo spare_info =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(spare, 0);
  // The spare id needs a verified directory of its own, or its request would not reach the log
  // line to be primed.
  ASSERT_TRUE(packages_.WriteDirectory(spare_info.zip_path.DirName(),
                                       spare_info.version));
  ASSERT_TRUE(packages_.WriteDirectory(dir_, "1.0"));
  auto a = Observer("a");
  {
    // The same path for a spare id first: see PrimeLogSites.
    test::LogCapture quiet;
    manager_->RequestModelFile(spare, a, 0, true);
    RunAll();
  }
  calls_.clear();
  test::LogCapture log;
  manager_->RequestModelFile(kId, a, 0, true);
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  ExpectModelDirectory(calls_[0], true);
  EXPECT_EQ(1, log.Count("local model cache valid, id: 9, path: " +
                         dir_.value()));
  // This loader would have delivered a valid package, so the empty list shows that the cache was
  // tried first.
  EXPECT_TRUE(fake->loaded.empty());
  EXPECT_TRUE(http_.sent().empty());
  EXPECT_TRUE(TakeStatusCounts().empty());
}

// The manager's own version monitor: a configured beta version moves the
// next request to the beta package and 0 moves it back, while a transfer
// already under way keeps the version it started with.
TEST_F(ModelFileManagerTest, BetaKeyMovesTheNextRequestOnly) {
  const std::string key = GetConfigKeys().ai_ns_beta_version;
  // The signed value is widened through int64_t, so a negative one would keep its sign bits in the
  // 64-bit setting; this test uses just 105 and 0.
  auto set_key = [&key](int32_t value) {
    SetConfigValue(key, static_cast<uint64_t>(static_cast<int64_t>(value)),
                   kMemory, std::nullopt);
    // The config centre tells the monitor on "nuvela_main".
    test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  };
  // Undoes the setting on each way out of the test, including the early return of a failed
  // assertion, because the configuration outlives the fixture. It holds a reference, so the key
  // string must be declared before it.
  struct ResetKey {
    ~ResetKey() {
      ResetConfig(key, kMemory);
      test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
    }
    const std::string& key;
  } reset_key{key};
  const std::string stable_url =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0).url;
  // Cuts the known tail off the stable URL, which leaves the prefix that the beta URL is expected
  // to share.
  const std::string base = stable_url.substr(
      0, stable_url.size() -
             std::string("9/1.0/e57bd02215cc69d626bb47130ba657cd.zip").size());
  const base::FilePath beta_dir = dir_.DirName().Append("1.5");
  auto a = Observer("a");

  manager_->RequestModelFile(kId, a, 0, false);
  RunAll();
  ASSERT_EQ(1u, http_.sent().size());
  EXPECT_EQ(stable_url, http_.last().url);
  // The key changes while the GET is open. 105 stands for version "1.5" and file "105.zip", but
  // the running transfer must still end in the "1.0" directory.
  set_key(105);
  http_.Serve(http_.last().id, packages_.Make("1.0"));
  RunAll();
  ASSERT_EQ(1u, calls_.size());
  ExpectModelDirectory(calls_[0], false);

  // The verified 1.0 directory is not the 1.5 the row now names.
  EXPECT_EQ(base + "beta/9/1.5/105.zip", RequestAndServe(a, "1.5"));
  ASSERT_EQ(2u, calls_.size());
  EXPECT_TRUE(calls_[1].success);
  EXPECT_FALSE(calls_[1].is_local_cached);
  EXPECT_EQ(beta_dir, calls_[1].path);
  EXPECT_EQ("1.5", calls_[1].version);
  // The downloaded zip stays in the version directory under the file name from its URL.
  EXPECT_TRUE(base::PathExists(beta_dir.Append("105.zip")));

  set_key(0);
  // Installing "1.5" took the place of "1.0", so going back needs a new GET.
  EXPECT_EQ(stable_url, RequestAndServe(a, "1.0"));
  ASSERT_EQ(3u, calls_.size());
  ExpectModelDirectory(calls_[2], false);
}

// Unlike the fake, which claims a file and then fails, the loader used here offers none, so the
// request goes on to the network.
TEST_F(ModelFileManagerTest, PlatformLoaderHasNothingSoTheModelIsDownloaded) {
  auto a = Observer("a");
  manager_->RequestModelFile(kId, a, 0, true);
  RunAll();
  EXPECT_EQ(1u, http_.sent().size());
}

}  // namespace
}  // namespace nuvela
