// Reads arbitrary bytes as the online engine reads what the service sends:
// as an event's data (JSON, then the base64 Ogg Opus of an audio event fed
// to the reader) and as the body of an answer that is not an event stream.
// No crash, no hang, no read or write out of bounds.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/base64.h"
#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"
#include "sdk/voxcore/tts/online/online_tts_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::voxcore::OggOpusReader;
  using namespace nuvela::voxcore::tts;
  // The parsers log every refusal; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  static OggOpusReader* reader = new OggOpusReader();
  const std::string text(reinterpret_cast<const char*>(data), size);

  ParseNonEventStreamResponse(200, text);
  const TtsEvent event = ParseTtsEvent(text);
  if (event.type == TtsEvent::kError)
    ComposeServiceError(event.error_code, event.error_message);
  if (event.type == TtsEvent::kAudio && !event.audio.empty()) {
    std::string bytes;
    if (base::Base64Decode(event.audio, &bytes) && !bytes.empty()) {
      reader->Reset();
      OggOpusReader::FrameList frames;
      if (reader->Feed(reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size(), &frames) &&
          event.is_end) {
        reader->Flush(&frames);
      }
    }
  }
  return 0;
}
