// Reads arbitrary bytes as a plain report cache file, then appends to it:
// every outcome must be a clean read of whole records.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "nuvela_base/data_report/https/report_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::FilePath path =
      base::ProcessTempDir().Append("fuzz.cache");
  if (base::WriteFile(path, reinterpret_cast<const char*>(data),
                      static_cast<int>(size)) != static_cast<int>(size))
    return 0;
  nuvela::ReportCacheFile cache;
  if (!cache.Open(path))
    return 0;
  std::string record;
  uint64_t total = 0;
  while (cache.ReadRecord(&record))
    total += 8 + record.size();
  if (total > size)
    __builtin_trap();
  cache.AppendRecord("x", 1);
  return 0;
}
