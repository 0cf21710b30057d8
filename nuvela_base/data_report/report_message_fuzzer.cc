// Feeds arbitrary bytes to the report message reader and walks its lazily
// decoded sub-messages a few levels deep.
#include <stddef.h>
#include <stdint.h>

#include "nuvela_base/data_report/report_message.h"

namespace {

void Walk(nuvela::ReportMessage* message, int depth) {
  // Bounded so that one input costs little however deeply it nests.
  if (depth > 3)
    return;
  for (int32_t number = 1; number < 5; ++number) {
    message->GetString(number);
    const int32_t count = message->GetMessageCount(number);
    for (int32_t i = 0; i < count && i < 2; ++i)
      Walk(message->GetMessageAt(number, i).get(), depth + 1);
    Walk(message->GetMessage(number).get(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::RefPtr<nuvela::ReportMessage> reader =
      nuvela::MakeReportMessageReader();
  reader->Parse(data, size);
  Walk(reader.get(), 0);
  return 0;
}
