// Unzip throughput against a plain minizip loop over the same archive that
// writes nothing: the ratio is the price of the safety checks, the
// delegates and the files. The unzip also reports its heap allocations per
// entry at two entry sizes: equal counts show that memory does not grow
// with the entries. Run with --benchmark_counters_tabular=true.
#include <minizip/unzip.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/logging.h"
#include "base/test/allocation_counter.h"
#include "zip/test/zip_archive_builder.h"
#include "zip/zip.h"
#include "zip/zip_reader.h"

namespace zip {
namespace {

constexpr int kEntries = 16;
constexpr size_t kEntrySize = 1 << 20;

// A temporary directory holding an archive of kEntries deflated entries of
// |entry_size| bytes each.
struct Fixture {
  explicit Fixture(size_t entry_size) : entry_size(entry_size) {
    CHECK(temp_dir.CreateUniqueTempDir());
    test::ZipArchiveBuilder builder;
    for (int i = 0; i < kEntries; ++i) {
      builder.AddFile("models/m" + std::to_string(i) + ".bin",
                      test::MakeContents(entry_size, i));
    }
    archive = temp_dir.GetPath().Append("models.zip");
    test::WriteArchive(&builder, archive);
  }
  const size_t entry_size;
  base::ScopedTempDir temp_dir;
  base::FilePath archive;
};

Fixture& GetFixture(size_t entry_size = kEntrySize) {
  static Fixture* small = new Fixture(kEntrySize);
  static Fixture* large = new Fixture(kEntrySize * 8);
  return entry_size == kEntrySize ? *small : *large;
}

void SetCounters(benchmark::State& state, const Fixture& fixture) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kEntries *
                          fixture.entry_size);
}

// Baseline: minizip inflating every entry into a stack buffer.
void BM_MinizipInflateOnly(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  char buffer[8192];
  for (auto _ : state) {
    unzFile archive = unzOpen64(fixture.archive.value().c_str());
    CHECK(archive);
    for (int result = unzGoToFirstFile(archive); result == UNZ_OK;
         result = unzGoToNextFile(archive)) {
      CHECK_EQ(UNZ_OK, unzOpenCurrentFile(archive));
      while (unzReadCurrentFile(archive, buffer, sizeof(buffer)) > 0) {
      }
      CHECK_EQ(UNZ_OK, unzCloseCurrentFile(archive));
    }
    unzClose(archive);
  }
  SetCounters(state, fixture);
}
BENCHMARK(BM_MinizipInflateOnly)->Unit(benchmark::kMillisecond);

// The reader alone, through a delegate that drops the bytes.
class DiscardingDelegate : public WriterDelegate {
 public:
  bool PrepareOutput() override { return true; }
  bool WriteBytes(const char*, int) override { return true; }
  void SetTimeModified(const base::Time&) override {}
  void SetPosixFilePermissions(int) override {}
};

void BM_ZipReaderDiscard(benchmark::State& state) {
  Fixture& fixture = GetFixture();
  for (auto _ : state) {
    base::File file(fixture.archive,
                    base::File::kOpenExisting | base::File::kRead);
    ZipReader reader;
    CHECK(reader.OpenFromPlatformFile(file.GetPlatformFile()));
    while (reader.Next()) {
      DiscardingDelegate delegate;
      CHECK(reader.ExtractCurrentEntry(&delegate));
    }
    CHECK(reader.ok());
  }
  SetCounters(state, fixture);
}
BENCHMARK(BM_ZipReaderDiscard)->Unit(benchmark::kMillisecond);

// Whole unzips into fresh directories. Memory stays bounded: one 8 KiB
// block per entry in flight, whatever the entry size.
void BM_Unzip(benchmark::State& state) {
  Fixture& fixture = GetFixture(static_cast<size_t>(state.range(0)));
  const base::FilePath dest = fixture.temp_dir.GetPath().Append("out");
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = base::test::AllocationCount();
    CHECK(Unzip(fixture.archive, dest, ZipUnzipOptions(), 0));
    allocations += base::test::AllocationCount() - before;
    state.PauseTiming();
    CHECK(base::DeleteRecursively(dest));
    state.ResumeTiming();
  }
  SetCounters(state, fixture);
  state.counters["allocs_per_entry"] =
      static_cast<double>(allocations) / state.iterations() / kEntries;
}
BENCHMARK(BM_Unzip)
    ->Arg(kEntrySize)
    ->Arg(kEntrySize * 8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zip
