// What writing a downloaded package costs: the downloader opens, appends,
// fsyncs and closes the zip for every chunk it receives. A 20 MiB package
// in 16 KiB chunks (1280 of them), against writing the same bytes with one
// write and one fsync. The sandbox lies in the system's temporary directory;
// the figures mean something only where that is a disk, not tmpfs.
#include <algorithm>
#include <memory>
#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/model_file_downloader.h"
#include "sdk/extensions/model_file_manager/test/model_packages.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/test/scripted_http_client.h"

namespace nuvela {
namespace {

constexpr size_t kPackageBytes = 20 << 20;
constexpr size_t kChunkBytes = 16 << 10;
constexpr int32_t kId = kModelAiNsPercepnet;

class NullDelegate : public ModelFileDownloaderDelegate {
 public:
  void NotifyCompleted(int32_t,
                       int32_t,
                       bool,
                       const base::FilePath&,
                       const std::string&) override {}
};

struct Fixture {
  Fixture() {
    package = packages.Make("1.0", kPackageBytes);
    zip_path = ModelFileRegistry::GetInstance()->GetModelFileInfo(kId, 0).zip_path;
  }
  test::ScopedModelFileSandbox sandbox;
  test::ModelPackages packages;
  std::string package;
  base::FilePath zip_path;
};

// Counts the bytes, once the last iteration left the whole package on disk.
void SetBytes(benchmark::State& state, const Fixture& fixture) {
  int64_t written = -1;
  if (!base::GetFileSize(fixture.zip_path, &written) ||
      written != static_cast<int64_t>(fixture.package.size())) {
    state.SkipWithError("the zip on disk is not the package");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fixture.package.size()));
}

// Baseline: the whole package in one write, then one fsync.
void BM_OneWriteOneFsync(benchmark::State& state) {
  Fixture fixture;
  const base::FilePath dir = fixture.zip_path.DirName();
  for (auto _ : state) {
    state.PauseTiming();
    base::DeleteFile(dir, true);
    state.ResumeTiming();
    base::CreateDirectoryWithParents(dir);
    base::File file(fixture.zip_path,
                    base::File::kCreateOrTruncate | base::File::kWrite);
    file.WriteAtCurrentPos(fixture.package.data(),
                           static_cast<int>(fixture.package.size()));
    file.Flush();
  }
  SetBytes(state, fixture);
}
BENCHMARK(BM_OneWriteOneFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// What each chunk costs by itself: open, append, fsync, close.
void BM_PerChunkOpenWriteFsyncClose(benchmark::State& state) {
  Fixture fixture;
  const base::FilePath dir = fixture.zip_path.DirName();
  for (auto _ : state) {
    state.PauseTiming();
    base::DeleteFile(dir, true);
    state.ResumeTiming();
    base::CreateDirectoryWithParents(dir);
    // The package is not a whole number of chunks: the last one is short.
    const size_t size = fixture.package.size();
    for (size_t at = 0; at < size; at += kChunkBytes) {
      base::File file(fixture.zip_path,
                      base::File::kOpenOrCreate | base::File::kAppend);
      file.WriteAtCurrentPos(fixture.package.data() + at,
                             static_cast<int>(std::min(kChunkBytes, size - at)));
      file.Flush();
    }
  }
  SetBytes(state, fixture);
}
BENCHMARK(BM_PerChunkOpenWriteFsyncClose)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The downloader itself: the GET's head and 1280 chunk events through the
// runner into the zip (not the unzip and verification that follow).
void BM_DownloaderChunkEvents(benchmark::State& state) {
  Fixture fixture;
  auto queue = std::make_shared<test::ManualDispatchQueue>();
  NullDelegate delegate;
  // The built-in bases name reserved hosts, which the downloader refuses;
  // the scripted transport answers this one.
  SetModelFileDownloadBaseForTesting("https://models.test/");
  for (auto _ : state) {
    state.PauseTiming();
    test::ScriptedHttp http;
    auto downloader = ModelFileDownloader::Create(&delegate, queue,
                                                  http.Factory());
    downloader->Download(kId, 0);
    queue->RunUntilIdle();  // the cache check fails; the GET goes out
    const int64_t id = http.last().id;
    state.ResumeTiming();
    http.Head(id, 200);
    for (size_t at = 0; at < fixture.package.size(); at += kChunkBytes)
      http.Chunk(id, fixture.package.substr(at, kChunkBytes));
    queue->RunUntilIdle();
    state.PauseTiming();
    downloader->RemoveRequest(kId);
    state.ResumeTiming();
  }
  SetModelFileDownloadBaseForTesting(std::string());
  SetBytes(state, fixture);
}
BENCHMARK(BM_DownloaderChunkEvents)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nuvela
