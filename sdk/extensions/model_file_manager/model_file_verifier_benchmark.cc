// Verify of a signed 64 MiB model directory (eight 8 MiB files, in the page
// cache), against OpenSSL's MD5 of the same files read in 1 MiB blocks (the
// baseline the verifier's reads are held to) and of the same 64 MiB already
// in memory (the digest alone). Compare the bytes_per_second.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include <string>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

// In bytes this is 8388608, so the eight files hold 67108864 bytes, the amount one iteration
// hashes in each benchmark here.
constexpr size_t kFileSize = 8 << 20;
constexpr int kFileCount = 8;

std::string FileContents(int index) {
  std::string bytes(kFileSize, '\0');
  // Adding 1 keeps index 0 from seeding with zero. Index 0 starts at 0x9e3779b9 and index 1 at
  // 0x3c6ef372, the product wrapped to 32 bits, so the files differ.
  uint32_t state = 0x9e3779b9u * static_cast<uint32_t>(index + 1);
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low byte of such a generator repeats after at most 256 steps.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes the kFileCount files "part<i>.bin", signed by |key| as version
// "1.0", into "model" of |sandbox|, and returns that directory.
base::FilePath WriteModelDirectory(const test::ScopedModelFileSandbox& sandbox,
                                   const test::ScopedModelSigningKey& key) {
  const base::FilePath dir = sandbox.temp_dir().Append("model");
  test::ModelFileContents files;
  for (int i = 0; i < kFileCount; ++i)
    files.emplace_back("part" + std::to_string(i) + ".bin", FileContents(i));
  test::WriteSignedModelDirectory(dir, files, "1.0", key.private_key_pem());
  return dir;
}

void BM_VerifyDirectory(benchmark::State& state) {
  test::ScopedModelFileSandbox sandbox;
  test::ScopedModelSigningKey key;
  const base::FilePath dir = WriteModelDirectory(sandbox, key);
  ModelFileVerifier verifier;
  // Writing and signing the directory happens before this loop, so it is not timed.
  for (auto _ : state) {
    if (!verifier.Verify(dir, "1.0"))
      state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize *
                          kFileCount);
}
// Real time makes the rate include time spent waiting on reads, not just CPU time.
BENCHMARK(BM_VerifyDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5Over1MiBReads(benchmark::State& state) {
  test::ScopedModelFileSandbox sandbox;
  test::ScopedModelSigningKey key;
  const base::FilePath dir = WriteModelDirectory(sandbox, key);
  // Allocated once outside the timed loop. An 8 MiB file fills it eight times, and a further read
  // returning 0 ends the file.
  std::vector<char> block(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < kFileCount; ++i) {
      const std::string path =
          dir.Append("part" + std::to_string(i) + ".bin").value();
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        state.SkipWithError("open failed");
        return;
      }
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(context, EVP_md5(), nullptr);
      ssize_t got;
      // Ends on 0 at end of file or -1 on error; |got| outlives the loop so the two can be told
      // apart below.
      while ((got = read(fd, block.data(), block.size())) > 0)
        EVP_DigestUpdate(context, block.data(), static_cast<size_t>(got));
      close(fd);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context, digest, &length);
      EVP_MD_CTX_free(context);
      benchmark::DoNotOptimize(digest);
      // Tested after the descriptor is closed and the context freed, so this early return leaks
      // neither.
      if (got < 0) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize *
                          kFileCount);
}
BENCHMARK(BM_Md5Over1MiBReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5InMemory(benchmark::State& state) {
  std::string bytes;
  // Joining the files beforehand leaves no file access in the loop.
  for (int i = 0; i < kFileCount; ++i)
    bytes += FileContents(i);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // Computes one digest over all 64 MiB, where the file benchmarks compute eight.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Md5InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nuvela
