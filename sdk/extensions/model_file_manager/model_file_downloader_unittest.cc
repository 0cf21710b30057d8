/*
 * Drives ModelFileDownloader through whole requests on a queue the test runs by hand and an HTTP
 * client whose events the test scripts, so the order of chunks, waits and cancellations is fixed
 * and no network is used. A test calls Download, runs the queue until the GET is out, feeds events
 * under that GET's id and runs the queue again to have them handled. It then checks the recorded
 * outcomes, the requests the client saw and the files left in the sandbox. RunUntilIdle stops
 * short of a waiting retry, while RunNext moves the clock on to it, so the retry tests use the two
 * in turn.
 */
#include "sdk/extensions/model_file_manager/model_file_downloader.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_package_installer.h"
#include "sdk/extensions/model_file_manager/test/model_packages.h"
#include "sdk/extensions/model_file_manager/test/scoped_custom_environment.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/test/scripted_http_client.h"

namespace nuvela {
namespace {

constexpr int32_t kId = kModelAiNsPercepnet;  // built-in version "1.0"
// A literal of its own, so that a changed delay in kModelFileRetryPolicy makes the timing checks
// fail instead of following along.
constexpr int64_t kRetryDelayUs = 3000000;

// The arguments of one NotifyCompleted call and the queue's time when it came. The code starts at
// -1, a value outside ModelFileError.
struct Outcome {
  int32_t id = 0;
  int32_t code = -1;
  bool is_local_cached = false;
  base::FilePath path;
  std::string version;
  int64_t at_us = 0;
};

// Records outcomes in order and can run a hook after each one. The hook runs inside
// NotifyCompleted, so it can test what the downloader allows during its own callback.
class RecordingDelegate : public ModelFileDownloaderDelegate {
 public:
  explicit RecordingDelegate(test::ManualDispatchQueue* queue)
      : queue_(queue) {}

  void NotifyCompleted(int32_t id,
                       int32_t err_code,
                       bool is_local_cached,
                       const base::FilePath& path,
                       const std::string& version) override {
    // The outcome is stored before the hook runs, so the hook already sees it counted in
    // |outcomes|.
    outcomes.push_back(
        {id, err_code, is_local_cached, path, version, queue_->now_us()});
    if (on_completed)
      on_completed();
  }

  std::vector<Outcome> outcomes;
  std::function<void()> on_completed;

 private:
  test::ManualDispatchQueue* const queue_;
};

class ModelFileDownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    // The built-in base names nobody; the scripted client answers any host.
    ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(
        kId, "https://models.test/9/1.0/e57bd02215cc69d626bb47130ba657cd.zip"));
    const ModelFileInfo info =
        ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0);
    // The test packages are signed for "1.0". If the built-in version moved on, this stops the
    // test here and not later with a puzzling verification failure.
    ASSERT_EQ("1.0", info.version);
    zip_path_ = info.zip_path;
    dir_ = zip_path_.DirName();
    // Holds one directory per version. Tests put an older "0.9" beside dir_ to see what happens to
    // it.
    id_dir_ = dir_.DirName();
    downloader_ =
        ModelFileDownloader::Create(&delegate_, queue_, http_.Factory());
  }

  // Lets go of the downloader while the queue, the delegate and the scripted client it works with
  // still exist.
  void TearDown() override { downloader_.reset(); }

  // Starts the download of kId and runs it up to its first GET.
  int64_t StartAndSend() {
    downloader_->Download(kId, 0);
    queue_->RunUntilIdle();
    return http_.last().id;
  }

  // Runs every task, waits included, until the queue is empty.
  void RunAll() {
    while (queue_->RunNext()) {
    }
  }

  // Every regular file below |dir_|, relative to it.
  std::set<std::string> FilesInModelDirectory() {
    std::set<std::string> names;
    // Links are not followed, so a symbolic link that came out of an archive cannot lead the walk
    // out of the directory.
    base::FileEnumerator files(dir_, true,
                               base::FileEnumerator::kFiles |
                                   base::FileEnumerator::kNoFollowLinks);
    for (base::FilePath file = files.Next(); !file.empty();
         file = files.Next()) {
      // Cuts the directory and the slash after it: with dir_ "/t/9/1.0", the file
      // "/t/9/1.0/conf/params.json" becomes "conf/params.json".
      names.insert(file.value().substr(dir_.value().size() + 1));
    }
    return names;
  }

  // Every regular file below the sandbox that is not inside |dir_|.
  std::vector<std::string> FilesOutsideModelDirectory() {
    std::vector<std::string> outside;
    base::FileEnumerator files(sandbox_.temp_dir(), true,
                               base::FileEnumerator::kFiles |
                                   base::FileEnumerator::kNoFollowLinks);
    for (base::FilePath file = files.Next(); !file.empty();
         file = files.Next()) {
      // IsParent holds for files at any depth below dir_. Scratch files beside the model directory
      // are therefore listed as outside.
      if (!dir_.IsParent(file))
        outside.push_back(file.value());
    }
    return outside;
  }

  test::ScopedModelFileSandbox sandbox_;
  test::ModelPackages packages_;
  // Must stand before delegate_, whose initializer takes the queue's raw pointer.
  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  RecordingDelegate delegate_{queue_.get()};
  test::ScriptedHttp http_;
  std::shared_ptr<ModelFileDownloader> downloader_;
  base::FilePath zip_path_;
  base::FilePath dir_;
  base::FilePath id_dir_;
};

TEST_F(ModelFileDownloaderTest, VerifiedDirectoryCompletesAsCachedWithoutRequest) {
  // Writes a signed, unpacked package where the downloader looks first, so the cache check passes
  // and no client event is needed.
  ASSERT_TRUE(packages_.WriteDirectory(dir_, "1.0"));

  downloader_->Download(kId, 0);
  RunAll();

  ASSERT_EQ(1u, delegate_.outcomes.size());
  const Outcome& outcome = delegate_.outcomes[0];
  EXPECT_EQ(kId, outcome.id);
  EXPECT_EQ(kModelFileErrNone, outcome.code);
  EXPECT_TRUE(outcome.is_local_cached);
  EXPECT_EQ(dir_, outcome.path);
  EXPECT_EQ("1.0", outcome.version);
  EXPECT_TRUE(http_.sent().empty());
}

TEST_F(ModelFileDownloaderTest, TransferUnpacksVerifiesAndKeepsTheZip) {
  const int64_t id = StartAndSend();
  // 0 marks a request that has sent nothing yet, so a real GET must have another id.
  ASSERT_NE(0, id);
  const std::vector<test::ScriptedHttp::Sent> sent = http_.sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("GET", sent[0].method);
  EXPECT_EQ(ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0).url,
            sent[0].url);

  const std::string zip = packages_.Make("1.0");
  // Sent in pieces of 1000 bytes. The zip is written chunk by chunk, and the comparison below
  // holds only if the pieces were appended in order with none lost or doubled.
  http_.Serve(id, zip, 1000);
  RunAll();

  ASSERT_EQ(1u, delegate_.outcomes.size());
  const Outcome& outcome = delegate_.outcomes[0];
  EXPECT_EQ(kModelFileErrNone, outcome.code);
  EXPECT_FALSE(outcome.is_local_cached);
  EXPECT_EQ(dir_, outcome.path);
  EXPECT_EQ("1.0", outcome.version);
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(zip_path_, &written));
  EXPECT_EQ(zip, written);
  // The zip lies in the same directory as the unpacked files, so moving the package in must not
  // remove it.
  EXPECT_TRUE(base::PathExists(dir_.Append("sign.dat")));
}

TEST_F(ModelFileDownloaderTest, NotFoundEndsAfterOneAttempt) {
  // Another version of the id stays: a failure never costs the model that
  // may be in use.
  ASSERT_TRUE(base::CreateDirectoryWithParents(id_dir_.Append("0.9")));
  const int64_t id = StartAndSend();
  http_.Head(id, 404);
  // The page and the end of the reply still arrive after the 404 head has settled the request.
  // They must be neither written nor counted as a second result.
  http_.Chunk(id, "<html>not found</html>");
  http_.Complete(id);
  RunAll();

  ASSERT_EQ(1u, delegate_.outcomes.size());
  EXPECT_EQ(kModelFileErrNotFound, delegate_.outcomes[0].code);
  EXPECT_FALSE(delegate_.outcomes[0].is_local_cached);
  EXPECT_TRUE(delegate_.outcomes[0].path.empty());
  EXPECT_TRUE(delegate_.outcomes[0].version.empty());
  EXPECT_EQ(1u, http_.sent().size());
  // The queue's clock starts at 0 and moves only for waits, so 0 shows that no retry delay was
  // run.
  EXPECT_EQ(0, delegate_.outcomes[0].at_us);
  // The model directory is made when there is something to write. A 404 brings nothing to write,
  // so not even an empty directory appears.
  EXPECT_FALSE(base::PathExists(dir_));
  EXPECT_TRUE(base::DirectoryExists(id_dir_.Append("0.9")));
}

// How one attempt ends.
enum class Attempt {
  kSuccess,
  kTransportFailure,  // event 1
  kServerError,       // a 500 head with an error page
  kNotAZip,           // a complete transfer of bytes that do not unpack
};

// One request told as a list of attempts: how each ends, in order, and the code reported at the
// end.
struct RetryCase {
  const char* name;
  std::vector<Attempt> attempts;
  int32_t code;
};

// Plays each list of attempts against a downloader of its own. Between two attempts there must be
// no outcome and exactly one waiting task; after the last, one outcome and an empty queue.
TEST_F(ModelFileDownloaderTest, FailedAttemptsAreRetriedTwiceThreeSecondsApart) {
  const RetryCase cases[] = {
      {"two transport failures, then success",
       {Attempt::kTransportFailure, Attempt::kTransportFailure,
        Attempt::kSuccess},
       kModelFileErrNone},
      {"three transport failures",
       {Attempt::kTransportFailure, Attempt::kTransportFailure,
        Attempt::kTransportFailure},
       kModelFileErrDownload},
      {"three server errors",
       {Attempt::kServerError, Attempt::kServerError, Attempt::kServerError},
       kModelFileErrDownload},
      {"server error, then success",
       {Attempt::kServerError, Attempt::kSuccess},
       kModelFileErrNone},
      {"three zips that do not unpack",
       {Attempt::kNotAZip, Attempt::kNotAZip, Attempt::kNotAZip},
       kModelFileErrUnzip},
      {"one counter for both kinds: the last failure names the code",
       {Attempt::kNotAZip, Attempt::kNotAZip, Attempt::kTransportFailure},
       kModelFileErrDownload},
      {"unzip failure, then success",
       {Attempt::kNotAZip, Attempt::kSuccess},
       kModelFileErrNone},
  };
  const std::string zip = packages_.Make("1.0");
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the model the previous one may have left.
    ASSERT_TRUE(base::DeleteFile(id_dir_, true));
    // A client for each case, so the count of sent requests starts at 0 and can be compared with
    // the attempt's index.
    test::ScriptedHttp http;
    RecordingDelegate delegate(queue_.get());
    auto downloader =
        ModelFileDownloader::Create(&delegate, queue_, http.Factory());
    const int64_t start_us = queue_->now_us();
    downloader->Download(kId, 0);
    queue_->RunUntilIdle();
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      SCOPED_TRACE(i);
      // The retry task sends its GET itself, so at the top of round i there are i + 1 requests
      // without running the queue once more.
      ASSERT_EQ(i + 1, http.sent().size());
      const int64_t id = http.last().id;
      switch (c.attempts[i]) {
        case Attempt::kSuccess:
          http.Serve(id, zip, 4096);
          break;
        case Attempt::kTransportFailure:
          http.Head(id, 200);
          // Part of a real zip reaches the disk before the failure. A later success shows that the
          // next attempt did not append to these 100 bytes.
          http.Chunk(id, zip.substr(0, 100));
          http.Fail(id);
          break;
        case Attempt::kServerError:
          http.Head(id, 1999);
          http.Chunk(id, "<html>internal error</html>");
          http.Complete(id);
          break;
        case Attempt::kNotAZip:
          // 28 bytes in four chunks of 7. The transfer itself succeeds, so the failure comes from
          // unpacking and brings the unzip code.
          http.Serve(id, "definitely not a zip archive", 7);
          break;
      }
      // Handles the events of this attempt and stops before the retry, which is still waiting for
      // its time.
      queue_->RunUntilIdle();
      // The error page never reaches the disk.
      if (c.attempts[i] == Attempt::kServerError) {
        EXPECT_FALSE(base::PathExists(zip_path_));
      }
      if (i + 1 < c.attempts.size()) {
        EXPECT_TRUE(delegate.outcomes.empty());
        ASSERT_EQ(1u, queue_->pending());
        ASSERT_TRUE(queue_->RunNext());  // the retry, after its wait
      }
    }
    EXPECT_EQ(0u, queue_->pending());
    ASSERT_EQ(1u, delegate.outcomes.size());
    EXPECT_EQ(c.code, delegate.outcomes[0].code);
    EXPECT_FALSE(delegate.outcomes[0].is_local_cached);
    // There is one wait fewer than attempts: three attempts end at 2 * 3000000 = 6000000 us, two
    // at 3000000.
    EXPECT_EQ(static_cast<int64_t>(c.attempts.size() - 1) * kRetryDelayUs,
              delegate.outcomes[0].at_us - start_us);
    EXPECT_EQ(c.code == kModelFileErrNone ? dir_ : base::FilePath(),
              delegate.outcomes[0].path);
  }
}

// Packages that unpack without error but do not verify. Fetching the same bytes again would not
// help, so no retry may be waiting afterwards.
TEST_F(ModelFileDownloaderTest, VerificationFailureEndsAtOnce) {
  struct Case {
    const char* name;
    std::string zip;
  };
  const Case cases[] = {
      {"signed for another version", packages_.Make("2.0")},
      {"a listed file altered after signing", packages_.MakeTampered("1.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the model the previous one may have left.
    ASSERT_TRUE(base::DeleteFile(id_dir_, true));
    test::ScriptedHttp http;
    RecordingDelegate delegate(queue_.get());
    auto downloader =
        ModelFileDownloader::Create(&delegate, queue_, http.Factory());
    downloader->Download(kId, 0);
    queue_->RunUntilIdle();
    http.Serve(http.last().id, c.zip);
    queue_->RunUntilIdle();
    // Checked before the outcome: a retry waiting here would mean a verification failure was
    // handled like a damaged zip.
    EXPECT_EQ(0u, queue_->pending());
    EXPECT_EQ(1u, http.sent().size());
    ASSERT_EQ(1u, delegate.outcomes.size());
    EXPECT_EQ(kModelFileErrVerify, delegate.outcomes[0].code);
    EXPECT_FALSE(delegate.outcomes[0].is_local_cached);
    EXPECT_TRUE(delegate.outcomes[0].path.empty());
  }
}

// The first attempt breaks off halfway and the second succeeds. Because chunks are appended, the
// second needs the first one's file gone before its GET is sent.
TEST_F(ModelFileDownloaderTest, EachAttemptStartsFromAnEmptyDirectory) {
  std::vector<bool> directory_at_send;
  // Looks at the disk at the very moment a GET goes out, before any chunk of that attempt can be
  // written.
  http_.set_on_send([&](const HttpRequest&) {
    directory_at_send.push_back(base::PathExists(dir_));
  });
  // Debris of an earlier version in the id's directory, which goes once
  // the new version is in place.
  ASSERT_TRUE(base::CreateDirectoryWithParents(id_dir_.Append("0.9")));
  const std::string zip = packages_.Make("1.0");

  int64_t id = StartAndSend();
  http_.Head(id, 200);
  http_.Chunk(id, zip.substr(0, zip.size() / 2));
  http_.Fail(id);
  queue_->RunUntilIdle();
  int64_t size = 0;
  ASSERT_TRUE(base::GetFileSize(zip_path_, &size));
  // The half zip is still there after the failure. It is the retry that clears it, not the
  // handling of the error.
  EXPECT_EQ(static_cast<int64_t>(zip.size() / 2), size);

  ASSERT_TRUE(queue_->RunNext());
  id = http_.last().id;
  http_.Serve(id, zip, 999);
  queue_->RunUntilIdle();

  // One entry per GET: at first nothing had been written, and before the second the half zip's
  // directory had been removed.
  EXPECT_EQ((std::vector<bool>{false, false}), directory_at_send);
  ASSERT_EQ(1u, delegate_.outcomes.size());
  EXPECT_EQ(kModelFileErrNone, delegate_.outcomes[0].code);
  // The old version goes only with a success; the tests of failed requests check that it stays.
  EXPECT_FALSE(base::PathExists(id_dir_.Append("0.9")));
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(zip_path_, &written));
  // Had the first half stayed, the file would now be one and a half times the size of the zip.
  EXPECT_EQ(zip, written);
}

// A directory that cannot be made is no transfer failure: the chunks are logged and dropped and
// the transfer runs to its end. The missing zip is noticed when it is to be unpacked.
TEST_F(ModelFileDownloaderTest, ChunksWithoutADirectoryAreDroppedAndRetried) {
  // A file where the id's directory belongs, put back after every clean-up.
  http_.set_on_send([&](const HttpRequest&) {
    ASSERT_EQ(1, base::WriteFile(id_dir_, "x", 1));
  });
  const std::string zip = packages_.Make("1.0");
  test::LogCapture log;
  http_.Serve(StartAndSend(), zip, 5000);
  queue_->RunUntilIdle();
  for (int retry = 0; retry < 2; ++retry) {
    ASSERT_TRUE(queue_->RunNext());
    http_.Serve(http_.last().id, zip, 5000);
    queue_->RunUntilIdle();
  }
  ASSERT_EQ(1u, delegate_.outcomes.size());
  // All three transfers completed, so the code is that of the unpacking step and not
  // kModelFileErrDownload.
  EXPECT_EQ(kModelFileErrUnzip, delegate_.outcomes[0].code);
  EXPECT_EQ(3u, http_.sent().size());
  // Rounds up, as the last chunk may be short: a zip of 12000 bytes makes (12000 + 4999) / 5000 =
  // 3 chunks. Each chunk tries to make the directory again, so three attempts would log 9 lines.
  const int chunks = static_cast<int>((zip.size() + 4999) / 5000);
  EXPECT_EQ(3 * chunks,
            log.Count("create directory failed:" + dir_.value()));
}

TEST_F(ModelFileDownloaderTest, SecondDownloadWhileRunningJoinsTheFirst) {
  const int64_t id = StartAndSend();
  // The first GET is out and unanswered, so the id still has its request and this call adds
  // nothing to it.
  downloader_->Download(kId, 0);
  queue_->RunUntilIdle();
  EXPECT_EQ(1u, http_.sent().size());
  http_.Serve(id, packages_.Make("1.0"));
  RunAll();
  EXPECT_EQ(1u, delegate_.outcomes.size());
}

TEST_F(ModelFileDownloaderTest, CancelDuringTransferReportsNothing) {
  const std::string zip = packages_.Make("1.0");
  const int64_t id = StartAndSend();
  // Events already on their way when the request goes.
  http_.Head(id, 200);
  http_.Chunk(id, zip.substr(0, 500));
  // The head and the first chunk are posted but not yet handled, as the queue has not run since.
  // The events fed after this line arrive for a request that is already gone.
  downloader_->RemoveRequest(kId);
  http_.Chunk(id, zip.substr(500));
  http_.Complete(id);
  RunAll();

  EXPECT_TRUE(delegate_.outcomes.empty());
  ASSERT_EQ(1u, http_.sent().size());
  EXPECT_TRUE(http_.sent()[0].cancelled);
  // Even the 500 bytes sent before the cancellation are not written, because an event looks up its
  // request when it is handled and not when it arrives.
  EXPECT_FALSE(base::PathExists(zip_path_));
}

// A URL that is not https with a host never reaches the HTTP client: the
// request ends at once as not found, with no retry, the directory of an
// earlier version left alone, and an error line naming the URL.
TEST_F(ModelFileDownloaderTest, UrlThatIsNotHttpsWithAHostIsRefused) {
  // In order: no scheme at all, http instead of https, https with an empty host, and a scheme that
  // names a local file.
  const char* const kUrls[] = {
      "29/1.0/e57bd02215cc69d626bb47130ba657cd.zip",
      "http://127.0.0.1:9/9/1.0/x.zip",
      "https:///9/1.0/x.zip",
      "file:///etc/passwd",
  };
  const base::FilePath older = id_dir_.Append("0.9");
  ASSERT_TRUE(packages_.WriteDirectory(older, "0.9"));
  for (const char* url : kUrls) {
    SCOPED_TRACE(url);
    // Set before Download, which takes the URL from the registry when it creates the request.
    ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(kId, url));
    RecordingDelegate delegate(queue_.get());
    test::ScriptedHttp http;
    auto downloader =
        ModelFileDownloader::Create(&delegate, queue_, http.Factory());
    test::LogCapture log;
    const int64_t start_us = queue_->now_us();
    downloader->Download(kId, 0);
    RunAll();

    EXPECT_TRUE(http.sent().empty());
    ASSERT_EQ(1u, delegate.outcomes.size());
    const Outcome& outcome = delegate.outcomes[0];
    EXPECT_EQ(kModelFileErrNotFound, outcome.code);
    EXPECT_TRUE(outcome.is_local_cached);
    EXPECT_TRUE(outcome.path.empty());
    // The clock has not moved, although RunAll would have run a retry had one been waiting.
    EXPECT_EQ(start_us, outcome.at_us);
    EXPECT_EQ(1, log.Count(std::string("model file url refused (not https "
                                       "with a host), id: 9, url: ") +
                           url));
    EXPECT_TRUE(base::PathExists(older.Append("sign.dat")));
  }
}

// A verified directory needs no URL.
TEST_F(ModelFileDownloaderTest, VerifiedDirectoryIsTakenWithoutUrl) {
  // The same kind of URL the previous test sees refused. It does no harm here because the
  // directory is checked before the URL is looked at.
  ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(kId, "29/1.0/x.zip"));
  ASSERT_TRUE(packages_.WriteDirectory(dir_, "1.0"));
  downloader_->Download(kId, 0);
  RunAll();
  ASSERT_EQ(1u, delegate_.outcomes.size());
  EXPECT_EQ(kModelFileErrNone, delegate_.outcomes[0].code);
  EXPECT_EQ(dir_, delegate_.outcomes[0].path);
  EXPECT_TRUE(http_.sent().empty());
}

// An environment without a model-files base (a custom one) downloads
// nothing and says so once, however many ids are asked for.
TEST_F(ModelFileDownloaderTest, EnvironmentWithoutBaseDownloadsNothing) {
  test::ScopedCustomEnvironment custom;
  ASSERT_TRUE(custom.IsValid());
  ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(kId, ""));
  test::LogCapture log;
  // Two different ids and then the first one again, so that neither a new id nor a repeated one
  // brings a second log line.
  for (int32_t id : {kId, static_cast<int32_t>(kModelAiNsDf2Meeting32K), kId}) {
    SCOPED_TRACE(id);
    delegate_.outcomes.clear();
    downloader_->Download(id, 0);
    RunAll();
    ASSERT_EQ(1u, delegate_.outcomes.size());
    EXPECT_EQ(kModelFileErrNotFound, delegate_.outcomes[0].code);
    EXPECT_TRUE(delegate_.outcomes[0].is_local_cached);
  }
  EXPECT_TRUE(http_.sent().empty());
  // Three requests, one line: the downloader keeps a flag for it, and all three go through the
  // same downloader.
  EXPECT_EQ(1, log.Count("no model download base in this environment: model "
                         "files are not downloaded"));
  // The refusal line is for a URL that is present but may not be fetched. Having no URL is a
  // configured state and must not look like an error.
  EXPECT_EQ(0, log.Count("refused"));
}

// The built-in model-files base names a reserved host: nothing is asked of
// the HTTP client, once said in the log at info.
TEST_F(ModelFileDownloaderTest, BuiltInBaseDownloadsNothing) {
  const std::string url = GetModelFileDownloadUrl(kId, "1.0", "abc", 0, false);
  // Makes sure the URL would pass the scheme check, so it is the reserved host that stops the
  // download.
  ASSERT_EQ(0u, url.find("https://")) << url;
  ASSERT_TRUE(ModelFileRegistry::GetInstance()->SetUrl(kId, url));
  test::LogCapture log;
  // Twice through one downloader, since the flag that keeps the log line to one belongs to the
  // downloader.
  for (int i = 0; i < 2; ++i) {
    delegate_.outcomes.clear();
    downloader_->Download(kId, 0);
    RunAll();
    ASSERT_EQ(1u, delegate_.outcomes.size());
    EXPECT_EQ(kModelFileErrNotFound, delegate_.outcomes[0].code);
  }
  EXPECT_TRUE(http_.sent().empty());
  EXPECT_EQ(1, log.Count("model files are not downloaded: no service "
                         "endpoint configured, id: 9"));
  EXPECT_EQ(0, log.Count("refused"));
}

TEST_F(ModelFileDownloaderTest, CancelBeforeTheCacheCheckReportsNothing) {
  // With a verified directory in place the check would succeed at once, so silence can come only
  // from the withdrawal.
  ASSERT_TRUE(packages_.WriteDirectory(dir_, "1.0"));
  downloader_->Download(kId, 0);
  // The cache check is posted but has not run. It has to notice by itself that its request is no
  // longer the current one.
  downloader_->RemoveRequest(kId);
  RunAll();
  EXPECT_TRUE(delegate_.outcomes.empty());
  EXPECT_TRUE(http_.sent().empty());
}

TEST_F(ModelFileDownloaderTest, RetryOfAWithdrawnRequestTouchesNothing) {
  const int64_t id = StartAndSend();
  http_.Fail(id);
  queue_->RunUntilIdle();
  ASSERT_EQ(1u, queue_->pending());  // the retry, waiting

  // Forgets the request but leaves the posted retry in the queue. The task still runs later and
  // has to find out that it has nothing to do.
  downloader_->RemoveRequest(kId);
  // A new request of the same id has meanwhile filled the directory.
  ASSERT_TRUE(packages_.WriteDirectory(dir_, "1.0"));
  // A retry begins by clearing the previous attempt's files. Done here, that would delete a model
  // which belongs to someone else.
  ASSERT_TRUE(queue_->RunNext());

  EXPECT_EQ(1u, http_.sent().size());
  EXPECT_TRUE(base::PathExists(dir_.Append("sign.dat")));
  EXPECT_TRUE(delegate_.outcomes.empty());
}

// The old retry and the new request share the model id, so looking up the id alone would find a
// request and take it for the old one. The retry has to compare the request itself.
TEST_F(ModelFileDownloaderTest, RetryOfAWithdrawnRequestLeavesTheNewOneAlone) {
  const std::string zip = packages_.Make("1.0");
  const int64_t first = StartAndSend();
  http_.Fail(first);
  queue_->RunUntilIdle();
  downloader_->RemoveRequest(kId);

  // RunUntilIdle inside does not run waiting tasks, so the old retry stays in the queue while the
  // second GET goes out.
  const int64_t second = StartAndSend();
  ASSERT_NE(first, second);
  http_.Head(second, 200);
  http_.Chunk(second, zip.substr(0, 1000));
  queue_->RunUntilIdle();
  // The old retry comes due in the middle of the new transfer.
  ASSERT_TRUE(queue_->RunNext());
  // The old retry sent no GET of its own. Had it cleared the directory, the first 1000 bytes would
  // be gone and the rest would not unpack.
  EXPECT_EQ(2u, http_.sent().size());
  http_.Chunk(second, zip.substr(1000));
  http_.Complete(second);
  RunAll();

  ASSERT_EQ(1u, delegate_.outcomes.size());
  EXPECT_EQ(kModelFileErrNone, delegate_.outcomes[0].code);
  EXPECT_FALSE(delegate_.outcomes[0].is_local_cached);
}

// The hook asks for the same id while its outcome is still being delivered. This works because the
// finished request was removed first; otherwise the call would join a request that never reports
// again.
TEST_F(ModelFileDownloaderTest, DelegateMayDownloadAgainFromItsCallback) {
  delegate_.on_completed = [this] {
    // Without this condition each outcome would start the next request and RunAll would not end.
    if (delegate_.outcomes.size() == 1)
      downloader_->Download(kId, 0);
  };
  http_.Serve(StartAndSend(), packages_.Make("1.0"));
  RunAll();

  // The second request is a new one, served from the cache just made.
  ASSERT_EQ(2u, delegate_.outcomes.size());
  EXPECT_FALSE(delegate_.outcomes[0].is_local_cached);
  EXPECT_EQ(kModelFileErrNone, delegate_.outcomes[1].code);
  EXPECT_TRUE(delegate_.outcomes[1].is_local_cached);
  EXPECT_EQ(1u, http_.sent().size());
}

// Each archive is faulty in its own way, and each must use up all three attempts. After every
// attempt the zip itself is the one file left, inside or outside the model directory.
TEST_F(ModelFileDownloaderTest, UnsafeOrDamagedArchivesFailToUnpackAndStayInside) {
  const struct {
    const char* name;
    test::PackageFault fault;
  } cases[] = {
      {"parent reference", test::PackageFault::kParentEntry},
      {"absolute path", test::PackageFault::kAbsoluteEntry},
      {"symbolic link", test::PackageFault::kSymbolicLink},
      {"encrypted entry", test::PackageFault::kEncryptedEntry},
      {"bad CRC", test::PackageFault::kBadCrc},
      {"truncated", test::PackageFault::kTruncated},
      {"zip bomb", test::PackageFault::kZipBomb},
      {"declared size above the data", test::PackageFault::kSizeLie},
  };
  const std::set<std::string> only_the_zip = {zip_path_.BaseName().value()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = packages_.MakeBroken("1.0", c.fault);
    // Each case starts without the model the previous one may have left.
    ASSERT_TRUE(base::DeleteFile(id_dir_, true));
    test::ScriptedHttp http;
    RecordingDelegate delegate(queue_.get());
    auto downloader =
        ModelFileDownloader::Create(&delegate, queue_, http.Factory());
    downloader->Download(kId, 0);
    queue_->RunUntilIdle();
    for (int attempt = 0; attempt < 3; ++attempt) {
      http.Serve(http.last().id, zip);
      queue_->RunUntilIdle();
      // Checked after each attempt and not just at the end, so files from unpacking that a later
      // retry would clear away are noticed as well.
      EXPECT_EQ(std::vector<std::string>(), FilesOutsideModelDirectory());
      EXPECT_EQ(only_the_zip, FilesInModelDirectory());
      // Two waits separate three attempts; after the third there is no retry to run.
      if (attempt < 2) {
        ASSERT_TRUE(queue_->RunNext());
      }
    }
    ASSERT_EQ(1u, delegate.outcomes.size());
    EXPECT_EQ(kModelFileErrUnzip, delegate.outcomes[0].code);
    EXPECT_EQ(3u, http.sent().size());
    // An absolute entry would land outside the sandbox, where the walk above does not look, so its
    // target is checked by name.
    EXPECT_FALSE(base::PathExists(base::FilePath("/escape.bin")));
  }
}

// A package that fails leaves no unverified file among the model files,
// and the version there before stays usable.
TEST_F(ModelFileDownloaderTest, FailedPackageLeavesThePreviousVersion) {
  struct Case {
    const char* name;
    std::string zip;
    int32_t code;
    // Verification failures end after 1 attempt, unpacking failures after the first and two
    // retries, that is 3.
    size_t attempts;
  } cases[] = {
      {"signed for another version", packages_.Make("2.0"),
       kModelFileErrVerify, 1},
      {"a listed file altered", packages_.MakeTampered("1.0"),
       kModelFileErrVerify, 1},
      {"zip bomb", packages_.MakeBroken("1.0", test::PackageFault::kZipBomb),
       kModelFileErrUnzip, 3},
  };
  const base::FilePath previous = id_dir_.Append("0.9");
  ModelFileVerifier verifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeleteFile(id_dir_, true));
    // Written again for each case, after the id's directory was emptied, so damage done in one
    // case cannot carry over into the next.
    ASSERT_TRUE(packages_.WriteDirectory(previous, "0.9"));
    test::ScriptedHttp http;
    RecordingDelegate delegate(queue_.get());
    auto downloader =
        ModelFileDownloader::Create(&delegate, queue_, http.Factory());
    downloader->Download(kId, 0);
    queue_->RunUntilIdle();
    for (size_t attempt = 0; attempt < c.attempts; ++attempt) {
      if (attempt > 0) {
        ASSERT_TRUE(queue_->RunNext());
      }
      http.Serve(http.last().id, c.zip);
      queue_->RunUntilIdle();
      EXPECT_EQ((std::set<std::string>{zip_path_.BaseName().value()}),
                FilesInModelDirectory());
      // Verifies the old version and does not merely look for it, so a missing or altered file
      // would show as well.
      EXPECT_TRUE(verifier.Verify(previous, "0.9"));
    }
    ASSERT_EQ(1u, delegate.outcomes.size());
    EXPECT_EQ(c.code, delegate.outcomes[0].code);
    EXPECT_EQ(c.attempts, http.sent().size());
    // The scratch directory lies beside dir_, where FilesInModelDirectory does not look, and a
    // walk over files would miss it if it were empty.
    EXPECT_FALSE(base::PathExists(ModelPackageScratchDirectory(dir_)));
  }
}

TEST_F(ModelFileDownloaderTest, UnlistedFilesNeverReachTheModelDirectory) {
  const int64_t id = StartAndSend();
  // The package carries an entry that its signed list does not name. That is no failure: the
  // listed files are installed and the extra one is left behind.
  http_.Serve(id, packages_.MakeBroken("1.0", test::PackageFault::kUnlistedEntry));
  RunAll();
  ASSERT_EQ(1u, delegate_.outcomes.size());
  EXPECT_EQ(kModelFileErrNone, delegate_.outcomes[0].code);
  // The complete content expected: the zip, the two model files and the signature file. An exact
  // set makes any additional file fail the test.
  EXPECT_EQ((std::set<std::string>{zip_path_.BaseName().value(),
                                   "conf/params.json", "model.bin",
                                   "sign.dat"}),
            FilesInModelDirectory());
  EXPECT_EQ(std::vector<std::string>(), FilesOutsideModelDirectory());
}

}  // namespace
}  // namespace nuvela
