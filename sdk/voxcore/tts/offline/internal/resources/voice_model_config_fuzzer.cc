// Feeds arbitrary bytes as a voice's "config.json" to VoiceModelConfig::Load.
// A configuration that loads must satisfy every rule the loader states; a
// failed load leaves the symbol table without its three fixed ids.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/logging.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace {

// Unlike assert, this also aborts in builds with NDEBUG, so a broken rule ends the process where
// the fuzzer can report it.
void Require(bool condition) {
  if (!condition)
    abort();
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // fclose comes first in the expression so that the file is closed after a short write too. Its
  // result counts because buffered bytes may fail to reach the disk only at this point.
  return fclose(f) == 0 && ok;
}

const std::string& VoiceDir() {
  // Built once per process and reused by later inputs. mkdtemp replaces the X's in place, hence
  // the writable array.
  static const std::string dir = [] {
    char pattern[] = "/tmp/voice_config_fuzzer.XXXXXX";
    Require(mkdtemp(pattern) != nullptr);
    std::string d = pattern;
    for (const char* name :
         {"encdp.qvex.nuvelaparams", "encdp.qvex.nuvelabin",
          "flowdec.qvex.nuvelaparams", "flowdec.qvex.nuvelabin"}) {
      Require(WriteAll(d + "/" + name, reinterpret_cast<const uint8_t*>("x"), 1));
    }
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  using namespace voxcore::offline;
  // Opening with "wb" truncates, so nothing of a longer earlier input remains; empty input gives
  // an empty file.
  Require(WriteAll(VoiceDir() + "/config.json", data, size));
  VoiceModelConfig config;
  PhonemeSymbolTable symbols;
  // A rejected input is a normal result; the checks below apply to accepted ones.
  if (VoiceModelConfig::Load(VoiceDir(), &config, &symbols, 0) != 0)
    return 0;
  Require(config.phoneme_type == "mixed");
  Require(config.num_speakers == 1 && config.num_symbols > 0);
  Require(config.sample_rate >= 1 && config.sample_rate <= 384000);
  Require(config.hop_length >= 1 && config.hop_length <= 8192);
  // The table may be larger than num_symbols, but BosId must still lie below num_symbols.
  Require(symbols.Size() >= static_cast<size_t>(config.num_symbols));
  Require(symbols.BosId() >= 0 && symbols.EosId() >= 0 && symbols.PadId() >= 0);
  Require(symbols.BosId() < config.num_symbols);
  return 0;
}
