// nuvela_demo: walks a directory tree and prints, for every file that matches
// a pattern, its MD5 digest, size and modification time, logging through the
// SDK's base logging.
//
//   nuvela_demo [--pattern=GLOB] [--v=N] [DIR]
//
// DIR defaults to the current directory, GLOB to "*".

#include <stdio.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "base/time/time.h"

namespace {

constexpr char kUsage[] =
    "usage: nuvela_demo [--pattern=GLOB] [--v=N] [DIR]\n"
    "Prints the MD5 digest, size and modification time of every file under\n"
    "DIR (default .) whose name matches GLOB (default *).\n";

// MD5 of a whole file, read through a memory mapping; empty on failure.
std::string Md5OfFile(const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    LOG(WARNING) << path.value() << ": "
                 << base::File::ErrorToString(file.error_details());
    return std::string();
  }
  uint8_t digest[base::kMd5DigestLength];
  if (file.GetLength() == 0) {
    base::Md5Digest("", 0, digest);
    return base::Md5DigestToHex(digest);
  }
  base::MemoryMappedFile map;
  if (!map.Initialize(std::move(file), base::MemoryMappedFile::kWholeFile,
                      base::MemoryMappedFile::kReadOnly)) {
    LOG(WARNING) << path.value() << ": cannot map";
    return std::string();
  }
  base::Md5Digest(map.data(), map.length(), digest);
  return base::Md5DigestToHex(digest);
}

}  // namespace

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  if (command_line.HasSwitch("h") || command_line.HasSwitch("help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_TO_SYSTEM_LOG;
  base::InitBaseLogging(settings);

  const auto& args = command_line.GetArgs();
  if (args.size() > 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  const base::FilePath root(args.empty() ? "." : args[0]);
  std::string pattern = command_line.GetSwitchValueNative("pattern");
  if (pattern.empty())
    pattern = "*";
  if (!base::DirectoryExists(root)) {
    LOG(ERROR) << root.value() << " is not a directory";
    return 1;
  }

  const base::TimeTicks start = base::TimeTicks::Now();
  base::FileEnumerator walk(root, /*recursive=*/true,
                            base::FileEnumerator::kFiles, pattern);
  int files = 0;
  int64_t bytes = 0;
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    const base::FileEnumerator::Entry& entry = walk.GetInfo();
    VLOG(1) << "reading " << path.value();
    const std::string md5 = Md5OfFile(path);
    if (md5.empty())
      continue;
    printf("%s %12lld %s %s\n", md5.c_str(),
           static_cast<long long>(entry.GetSize()),
           entry.GetLastModifiedTime().ToDateTimeString().c_str(),
           path.value().c_str());
    ++files;
    bytes += entry.GetSize();
  }
  LOG(INFO) << files << " files, " << bytes << " bytes in "
            << (base::TimeTicks::Now() - start).InMilliseconds() << " ms";
  return 0;
}
