// DumpWriter: the process-wide debug-dump writer. Producers hand it bytes
// under a dump point name; while a valid signed "DEBUG" switch file in the
// dump root enables that point, the bytes go to time-stamped files in
// "nuvela_debug" beside it, written on the low-priority thread (type 700).
//
//   DumpWriter::GetInstance()->WriteDump("asr_send", "voice_16000-1.pcm",
//                                        bytes, length, "1234");
//   DumpWriter::GetInstance()->CloseDump("asr_send", "1234");
//
// Threading: WriteDump, CloseDump and IsEnabled may be called on any thread,
// including a real-time audio thread. A disabled point costs a monotonic
// clock read (and, at most every 30 s, one posted refresh of the switch); an
// enabled point costs a shared lock held for one set look-up, one copy of
// the bytes and one post. Producers never wait for file work: every open,
// write, close and delete runs on the writer's queue, outside any lock a
// producer takes. At most DumpWriterSettings::max_queued_bytes wait for the
// queue; writes beyond are dropped and counted.
//
// The switch stays in force for valid_time_s after it was first seen, and
// only while its modification time is that recent; it is read again at
// most every 30 s, and only while producers call.
#ifndef NUVELA_BASE_DUMP_DUMP_WRITER_H_
#define NUVELA_BASE_DUMP_DUMP_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace nuvela {

class DispatchQueue;
class DumpFileSystem;
class KeyValueStorage;

// The switch file's name inside the dump root, and the dump files' folder.
inline constexpr char kDumpSwitchFileName[] = "DEBUG";
inline constexpr char kDumpFilesDirectory[] = "nuvela_debug";
// Largest switch file read.
inline constexpr int64_t kMaxDumpSwitchFileSize = 1048576;
// The global-storage keys the writer reads and writes.
inline constexpr char kForbidLocalDumpingKey[] =
    "Nuvela.Base.forbid.local.dumping";
inline constexpr char kFirstSeenDumpConfigKey[] =
    "first_find_dump_config_timestamp";

// The public half (PEM) of the key that signs switch files: RSA-3072,
// compiled in.
const char* BuiltInDumpSwitchPublicKey();

// The switch file at |path| decrypted with |public_key_pem|; empty when the
// file is missing, larger than kMaxDumpSwitchFileSize (refused before
// decryption) or does not decrypt (each with an error line).
std::string ReadDumpSwitchFile(const std::string& path,
                               const std::string& public_key_pem);
std::string ReadDumpSwitchFile(const std::string& path);

// What a writer is built over; empty members take the production default.
struct DumpWriterSettings {
  // The folder of the switch file; default: the path service's dump
  // directory (key 26).
  std::string root_directory;
  // Default: BuiltInDumpSwitchPublicKey().
  std::string public_key_pem;
  // Where file work runs; default: the low-priority queue.
  std::shared_ptr<DispatchQueue> queue;
  // The global key/value storage; default: GetKeyValueStorage().
  std::shared_ptr<KeyValueStorage> storage;
  // Wall-clock seconds since 1970; default: time().
  std::function<int64_t()> now_unix_s;
  // Monotonic milliseconds; default: base::TimeTicks.
  std::function<int64_t()> monotonic_ms;
  // The dump files' open, write, close and delete calls; default: the C
  // library's.
  std::shared_ptr<DumpFileSystem> file_system;
  // Bytes that may wait for the queue before writes are dropped.
  size_t max_queued_bytes = 64 * 1024 * 1024;
};

class DumpWriter {
 public:
  // Made on first use over the default settings, never destroyed.
  static DumpWriter* GetInstance();

  // Reads the forbid flag, then loads the switch once on the calling thread.
  explicit DumpWriter(DumpWriterSettings settings);
  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;
  // Work still waiting for the queue is dropped; open files are finished
  // with what they hold.
  ~DumpWriter();

  // Appends a copy of |length| bytes to the file of |point| and |dump_id|
  // named after |file_name|; a new |file_name| for the pair starts a new
  // file. Dropped at once when the point is off.
  void WriteDump(const std::string& point,
                 const std::string& file_name,
                 const void* bytes,
                 size_t length,
                 const std::string& dump_id);
  // Finishes the file of |point| and |dump_id| (every file of |point| when
  // |dump_id| is empty); the next write starts a new file.
  void CloseDump(const std::string& point, const std::string& dump_id);
  // Whether |point| is on; asks for a refresh when the last is 30 s old.
  bool IsEnabled(const std::string& point);

  // Writes dropped because too many bytes were waiting.
  uint64_t dropped_writes() const;

  class Core;

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_DUMP_WRITER_H_
