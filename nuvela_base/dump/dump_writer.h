// DumpWriter: the debug-dump writer that writes named PCM files for dump
// points when dumping is switched on. This is the least stand-in: dumping
// is never switched on here, so every write and close is ignored; callers
// make the same calls they will make on the full writer.
//
//   DumpWriter::GetInstance()->WriteDump("asr_send", "voice_16000-1.pcm",
//                                        bytes, length, "1234");
//   DumpWriter::GetInstance()->CloseDump("asr_send", "1234");
//
// Threading: any thread.
#ifndef NUVELA_BASE_DUMP_DUMP_WRITER_H_
#define NUVELA_BASE_DUMP_DUMP_WRITER_H_

#include <stddef.h>

#include <string>

namespace nuvela {

class DumpWriter {
 public:
  // Made on first use, never destroyed.
  static DumpWriter* GetInstance();

  DumpWriter(const DumpWriter&) = delete;
  DumpWriter& operator=(const DumpWriter&) = delete;

  // Ignored while dumping is off (always, here).
  void WriteDump(const std::string& point,
                 const std::string& file_name,
                 const void* bytes,
                 size_t length,
                 const std::string& dump_id);
  void CloseDump(const std::string& point, const std::string& dump_id);

 private:
  DumpWriter() = default;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_DUMP_WRITER_H_
