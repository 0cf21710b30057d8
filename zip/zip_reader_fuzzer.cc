// Feeds arbitrary bytes to ZipReader::OpenFromString and extracts every
// entry, bounded. Whatever the bytes, entry paths must stay relative and
// never climb, extraction must respect its limit, a successful one must give
// exactly the declared size, and nothing may crash or read out of bounds.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/logging.h"
#include "zip/zip_reader.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

constexpr uint64_t kMaxEntryBytes = 1 << 20;
// More entries than any resource pack holds; a fuzzed directory may claim
// millions.
constexpr int kMaxEntries = 1024;

class CountingDelegate : public zip::WriterDelegate {
 public:
  bool PrepareOutput() override { return true; }
  bool WriteBytes(const char*, int num_bytes) override {
    Require(num_bytes > 0 && num_bytes <= 8192);
    written += static_cast<uint64_t>(num_bytes);
    return true;
  }
  void SetTimeModified(const base::Time&) override {}
  void SetPosixFilePermissions(int mode) override {
    Require(mode >= 0 && mode <= 0777);
  }
  uint64_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;

  // A copy of exactly |size| bytes, so that a read past the end is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zip::ZipReader reader;
  if (!reader.OpenFromString(bytes))
    return 0;
  int entries = 0;
  while (const zip::ZipReader::Entry* entry = reader.Next()) {
    Require(!entry->path.empty());
    Require(!entry->path.IsAbsolute());
    for (const std::string& component : entry->path.GetComponents())
      Require(component != ".." && component != ".");
    // An extraction that succeeds gave exactly the bytes the header
    // declares, whatever the data and the header say.
    const int64_t declared = entry->uncompressed_size;
    const bool is_directory = entry->is_directory;
    if (entries % 2 == 0) {
      std::string contents;
      if (reader.ExtractCurrentEntryToString(kMaxEntryBytes, &contents)) {
        Require(contents.size() <= kMaxEntryBytes);
        Require(is_directory ||
                static_cast<int64_t>(contents.size()) == declared);
      }
      Require(contents.capacity() <= (size_t{8} << 20) + kMaxEntryBytes);
    } else {
      CountingDelegate delegate;
      if (reader.ExtractCurrentEntry(&delegate, 4096))
        Require(static_cast<int64_t>(delegate.written) == declared);
      Require(delegate.written <= 4096);
    }
    if (++entries == kMaxEntries)
      break;
  }
  return 0;
}
