// Feeds arbitrary keys and producer file names to the dump-file namer: the
// result is always one path component of at most 255 bytes.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "nuvela_base/dump/dump_file_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = size ? data[0] % (size + 1) : 0;
  const std::string key = input.substr(0, split);
  const std::string file_name = input.substr(split);
  struct tm when = {};
  when.tm_year = 125;
  when.tm_mday = 7;
  const std::string name =
      nuvela::MakeDumpFileName(key, when, static_cast<int>(size % 3), file_name);
  if (name.empty() || name.size() > nuvela::kMaxDumpFileNameLength ||
      name == "." || name == "..") {
    __builtin_trap();
  }
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u > 126)
      __builtin_trap();
  }
  nuvela::IsDumpStorageFileName(name);
  nuvela::IsDumpStorageFileName(input);
  return 0;
}
