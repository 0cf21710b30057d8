#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {

DumpWriter* DumpWriter::GetInstance() {
  static DumpWriter* instance = new DumpWriter();
  return instance;
}

void DumpWriter::WriteDump(const std::string&,
                           const std::string&,
                           const void*,
                           size_t,
                           const std::string&) {}

void DumpWriter::CloseDump(const std::string&, const std::string&) {}

}  // namespace nuvela
