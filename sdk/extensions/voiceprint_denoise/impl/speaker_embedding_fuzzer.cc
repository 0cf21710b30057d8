// Feeds arbitrary bytes as a voiceprint WAV file to the embedding of a file,
// with a tiny speaker network loaded: 192 values or none, never a crash.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sdk/common/qvex_inference/test/inference_graphs.h"
#include "sdk/extensions/voiceprint_denoise/impl/speaker_embedding_extractor.h"

namespace {

struct Fixture {
  Fixture() {
    char dir_template[] = "/tmp/speaker_embedding_fuzzer.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir)
      abort();
    directory = dir;
    const nuvela::test::InferenceGraphFiles files =
        nuvela::test::WriteSpeakerGraph(directory, 192);
    if (!extractor.Initialize(files.param, files.weights))
      abort();
    wav = directory + "/input.wav";
  }
  std::string directory;
  std::string wav;
  nuvela::SpeakerEmbeddingExtractor extractor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  FILE* f = fopen(fixture->wav.c_str(), "wb");
  if (!f)
    abort();
  if (size && fwrite(data, 1, size, f) != size)
    abort();
  fclose(f);
  const size_t n =
      fixture->extractor.ExtractSpeakerEmbeddingFromFile(fixture->wav).size();
  if (n != 0 && n != 192)
    abort();
  return 0;
}
