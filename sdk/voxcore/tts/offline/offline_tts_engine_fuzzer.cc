// Feeds any text to the synthesis engine over the tiny voice. A call either
// fails or hands back PCM whose length is its "samples" figure, at the
// voice's rate; the same text again gives the same samples.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"
#include "sdk/voxcore/tts/offline/tts_engine.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

// The fixture's directory, removed when the process exits.
std::string& FixtureDir() {
  static std::string dir;
  return dir;
}

void RemoveFixture() {
  if (!FixtureDir().empty())
    base::DeleteRecursively(base::FilePath(FixtureDir()));
}

voxcore::offline::TtsEngineHolder* Engine() {
  static voxcore::offline::TtsEngineHolder* engine = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    char pattern[] = "/tmp/offline_tts_engine_fuzzer.XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    FixtureDir() = pattern;
    atexit(&RemoveFixture);
    using namespace voxcore::offline;
    Require(test::WriteCommonResources(FixtureDir() + "/common"));
    Require(test::WriteEngineVoice(FixtureDir() + "/voice",
                                   test::EngineVoiceSpec(), 16000));
    auto* holder = new TtsEngineHolder();
    TtsEngineOptions options;
    options.model_dir = FixtureDir() + "/voice";
    options.voice_name = "aurela";
    options.frontend_resource_dir = FixtureDir() + "/common";
    options.model_sample_rate = 16000;
    Require(holder->Initialize(options) == 0);
    return holder;
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voxcore::offline;
  TtsEngineHolder* engine = Engine();
  const std::string text(reinterpret_cast<const char*>(data), size);
  TtsSynthesisResult first;
  if (engine->Synthesize(text, TtsSynthesisOptions(), &first) != 0) {
    Require(first.pcm.empty());
    return 0;
  }
  Require(first.timings.samples == static_cast<int64_t>(first.pcm.size()));
  Require(first.sample_rate == 16000 && first.channels == 1);
  Require(first.timings.groups >= 0);
  TtsSynthesisResult again;
  Require(engine->Synthesize(text, TtsSynthesisOptions(), &again) == 0);
  Require(again.pcm == first.pcm);
  return 0;
}
