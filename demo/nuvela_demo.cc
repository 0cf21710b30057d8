// nuvela_demo: walks a directory tree and prints, for every file that matches
// a pattern, its MD5 digest, size and modification time, logging through the
// SDK's base logging.
//
//   nuvela_demo [--pattern=GLOB] [--v=N] [--] [DIR]
//
// DIR defaults to the current directory, GLOB to "*". GLOB matches file
// names in every subdirectory. Only regular files are read; the exit status
// is 1 when one of them could not be read, 2 on an unknown flag or more
// than one DIR.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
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
    "usage: nuvela_demo [--pattern=GLOB] [--v=N] [--] [DIR]\n"
    "Prints the MD5 digest, size and modification time of every regular\n"
    "file under DIR (default .) whose name matches GLOB (default *), in\n"
    "every subdirectory. Exits with 1 when a file could not be read.\n"
    "       nuvela_demo asr ...       real-time recognition of a WAV file\n"
    "       nuvela_demo tts ...       speech synthesis of text\n"
    "       nuvela_demo audio-io ...  the audio I/O service on a virtual\n"
    "                                 device\n"
    "       nuvela_demo denoise-player ...  a music file through the\n"
    "                                 denoise player\n"
    "       nuvela_demo apm ...       echo, noise and gain processing of a\n"
    "                                 microphone WAV file\n"
    "       nuvela_demo audio-session ...  the audio session layer driven\n"
    "                                 by a session script\n"
    "       nuvela_demo loopback ...  system audio from a broadcast\n"
    "                                 extension, into a WAV file\n"
    "       nuvela_demo broadcast-ext ...  plays the broadcast extension,\n"
    "                                 sending a WAV file\n"
    "(-h after asr, tts, audio-io, denoise-player, apm, audio-session,\n"
    "loopback or broadcast-ext explains its flags)\n";

enum class ReadResult { kRead, kNotRegular, kFailed };

// MD5 of a whole regular file, read through a memory mapping.
ReadResult Md5OfFile(const base::FilePath& path, std::string* md5) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  base::File file(path, base::File::kOpenExisting | base::File::kRead |
                            base::File::kNonBlockingNoCtty);
  if (!file.IsValid()) {
    LOG(WARNING) << path.value() << ": "
                 << base::File::ErrorToString(file.error_details());
    return ReadResult::kFailed;
  }
  // Checked on the open file: the entry may have changed since the walk.
  struct stat info;
  if (fstat(file.GetPlatformFile(), &info) != 0) {
    PLOG(WARNING) << path.value() << ": fstat";
    return ReadResult::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    VLOG(1) << "skipping " << path.value() << ": not a regular file";
    return ReadResult::kNotRegular;
  }
  uint8_t digest[base::kMd5DigestLength];
  if (file.GetLength() == 0) {
    base::Md5Digest("", 0, digest);
    *md5 = base::Md5DigestToHex(digest);
    return ReadResult::kRead;
  }
  base::MemoryMappedFile map;
  if (!map.Initialize(std::move(file), base::MemoryMappedFile::kWholeFile,
                      base::MemoryMappedFile::kReadOnly)) {
    LOG(WARNING) << path.value() << ": cannot map";
    return ReadResult::kFailed;
  }
  base::Md5Digest(map.data(), map.length(), digest);
  *md5 = base::Md5DigestToHex(digest);
  return ReadResult::kRead;
}

}  // namespace

int RunAudioIoDemo(int argc, char** argv);
int RunDenoisePlayerDemo(int argc, char** argv);
int RunAsrDemo(int argc, char** argv);
int RunTtsDemo(int argc, char** argv);
int RunApmDemo(int argc, char** argv);
int RunAudioSessionDemo(int argc, char** argv);
int RunLoopbackDemo(int argc, char** argv);
int RunBroadcastExtensionDemo(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "audio-io"))
    return RunAudioIoDemo(argc - 1, argv + 1);
#if defined(NUVELA_DEMO_DENOISE_PLAYER)
  if (argc > 1 && !strcmp(argv[1], "denoise-player"))
    return RunDenoisePlayerDemo(argc - 1, argv + 1);
#endif
  if (argc > 1 && !strcmp(argv[1], "asr"))
    return RunAsrDemo(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "tts"))
    return RunTtsDemo(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "apm"))
    return RunApmDemo(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "audio-session"))
    return RunAudioSessionDemo(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "loopback"))
    return RunLoopbackDemo(argc - 1, argv + 1);
  if (argc > 1 && !strcmp(argv[1], "broadcast-ext"))
    return RunBroadcastExtensionDemo(argc - 1, argv + 1);
  base::CommandLine::Init(argc, argv);
  const base::CommandLine& command_line =
      *base::CommandLine::ForCurrentProcess();
  if (command_line.HasSwitch("h") || command_line.HasSwitch("help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  // A mistyped flag or a subcommand this build lacks must not walk the
  // current directory.
  for (const auto& [name, value] : command_line.GetSwitches()) {
    if (name != "pattern" && name != "v") {
      fprintf(stderr, "nuvela_demo: unknown flag --%s\n", name.c_str());
      fputs(kUsage, stderr);
      return 2;
    }
  }
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_TO_SYSTEM_LOG;
  base::InitBaseLogging(settings);

  // "--" ends the options, as for every verb; the command line keeps it as
  // an argument (the first "--" among them: none can come before it).
  auto args = command_line.GetArgs();
  const auto terminator = std::find(args.begin(), args.end(), "--");
  if (terminator != args.end())
    args.erase(terminator);
  if (args.size() > 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  const base::FilePath root(args.empty() ? "." : args[0]);
  std::string pattern = command_line.GetSwitchValueNative("pattern");
  if (pattern.empty())
    pattern = "*";
  struct stat root_info;
  if (stat(root.value().c_str(), &root_info) != 0) {
    const int error = errno;  // the log line may change errno
    LOG(ERROR) << root.value() << ": " << strerror(error);
    return 1;
  }
  if (!S_ISDIR(root_info.st_mode)) {
    LOG(ERROR) << root.value() << " is not a directory";
    return 1;
  }

  const base::TimeTicks start = base::TimeTicks::Now();
  // kRecurseAll: the pattern picks files, not the directories walked.
  base::FileEnumerator walk(root, /*recursive=*/true,
                            base::FileEnumerator::kFiles, pattern,
                            base::FileEnumerator::kRecurseAll);
  int files = 0;
  int failures = 0;
  int64_t bytes = 0;
  for (base::FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    const base::FileEnumerator::Entry& entry = walk.GetInfo();
    VLOG(1) << "reading " << path.value();
    std::string md5;
    const ReadResult result = Md5OfFile(path, &md5);
    if (result == ReadResult::kFailed)
      ++failures;
    if (result != ReadResult::kRead)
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
  if (failures) {
    LOG(ERROR) << failures << " files could not be read";
    return 1;
  }
  return 0;
}
