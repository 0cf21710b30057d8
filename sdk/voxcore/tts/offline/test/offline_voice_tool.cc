// offline_voice_tool: writes a tiny voice and a common resource pack that
// can speak any Chinese and English text, and signs both directories, for
// trying the offline synthesis service without a real voice. The readings
// are synthetic: every ideograph gets one of the test lexicon's readings,
// and every letter a to z a spelling. The voice speaks no words, but a
// listener can follow the text: each phoneme lasts 80 ms, a buzz (a 200 Hz
// tone with its harmonics) where the phoneme is voiced and a hiss where it
// is not; syllables and words are 10 to 30 ms apart, and punctuation
// pauses 200 ms (commas) or 350 ms (full stops).
//
//   offline_voice_tool res/common res/aurela key.pem
//   nuvela_demo tts --offline --common res/common --voice res/aurela \
//       --out hello.wav "你好，world."
//
// The build that loads them must trust the key's public point
// (model_package_tool point key.pem).
//
// The voice's two graphs: encdp looks up each token's latent (voiced and
// voiceless amplitude) and log duration in two embedding tables; flowdec
// turns each 10 ms latent frame into samples with a transposed 1-D
// convolution whose two kernels are one 10 ms period of the buzz and of
// the hiss.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "qvex/testing/model_writer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_model.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/voice_directory_writer.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"

namespace {

const char kUsage[] =
    "usage: offline_voice_tool COMMON_DIR VOICE_DIR KEY.pem\n"
    "Writes a tiny 16 kHz voice \"aurela\" (80 ms a phoneme: a buzz when\n"
    "voiced, a hiss when not) into VOICE_DIR and a common\n"
    "resource pack (a reading for every ideograph, spellings of a to z)\n"
    "into COMMON_DIR, making them as needed, and signs both with the\n"
    "P-256 private key KEY.pem.\n";

constexpr int32_t kVoiceRate = 16000;
// One latent frame: 10 ms.
constexpr int kHop = kVoiceRate / 100;
// Latent channels: the buzz's amplitude and the hiss's.
constexpr int kVoiced = 0;
constexpr int kVoiceless = 1;
constexpr int kChannels = 2;

// Frames per token; the graph stores log(frames - 0.5), whose exponent
// the synthesizer rounds up to exactly |frames|.
constexpr int kPhonemeFrames = 8;  // 80 ms
constexpr int kSyllableGapFrames = 1;
constexpr int kWordGapFrames = 3;
constexpr int kCommaFrames = 20;
constexpr int kStopFrames = 35;

struct TokenSound {
  int frames;
  float voiced;
  float voiceless;
};

// What a symbol of the front end sounds like.
TokenSound SoundOf(const std::string& symbol) {
  static const std::set<std::string> kCommas = {"，", "；", "、", "：",
                                                "EN:,", "EN:;", "EN::"};
  static const std::set<std::string> kStops = {"。", "！", "？",
                                               "EN:.", "EN:!", "EN:?"};
  // Pinyin initials and English consonants made without the voice.
  static const std::set<std::string> kVoiceless = {
      "b",  "p",  "f",  "d",  "t",  "g",  "k",  "h",  "j",
      "q",  "x",  "z",  "c",  "s",  "zh", "ch", "sh", "EN:P",
      "EN:T", "EN:K", "EN:F", "EN:TH", "EN:S", "EN:SH", "EN:CH", "EN:HH"};
  if (kCommas.count(symbol))
    return {kCommaFrames, 0.0f, 0.0f};
  if (kStops.count(symbol))
    return {kStopFrames, 0.0f, 0.0f};
  if (symbol == "EN: ")
    return {kWordGapFrames, 0.0f, 0.0f};
  // Padding, start and end marks, tones (one after each syllable), the
  // empty initial and the English model's own markers.
  if (symbol == "_" || symbol == "^" || symbol == "$" ||
      symbol == "\xc3\x98" || (symbol.size() == 1 && isdigit(symbol[0])) ||
      symbol.rfind("EN:<", 0) == 0)
    return {kSyllableGapFrames, 0.0f, 0.0f};
  if (kVoiceless.count(symbol))
    return {kPhonemeFrames, 0.0f, 1.0f};
  return {kPhonemeFrames, 1.0f, 0.0f};
}

// encdp: tokens -> (latent table, transposed to channel-major) mean;
// noise -> log scale (unused: the noise scale is 0); tokens -> duration
// table -> log durations. Outputs in blob order: mean, log scale, log
// durations.
std::string EncdpText(size_t symbols) {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in_tokens", {}, {"tokens"});
  p.AddLayer("Input", "in_noise", {}, {"noise"});
  p.AddLayer("Split", "split_tokens", {"tokens"}, {"tokens_a", "tokens_b"});
  const std::string n = std::to_string(symbols);
  p.AddLayer("Embed", "latent_table", {"tokens_a"}, {"latent"},
             "0=" + std::to_string(kChannels) + " 1=" + n + " 3=" +
                 std::to_string(kChannels * symbols));
  p.AddLayer("Permute", "channel_major", {"latent"}, {"mean"}, "0=1");
  p.AddLayer("Split", "split_noise", {"noise"}, {"log_scale"});
  p.AddLayer("Embed", "duration_table", {"tokens_b"}, {"log_durations"},
             "0=1 1=" + n + " 3=" + n);
  return p.Text();
}

std::string FlowdecText() {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in_latent", {}, {"latent"});
  p.AddLayer("Deconvolution1D", "to_pcm", {"latent"}, {"pcm"},
             "0=1 1=" + std::to_string(kHop) + " 3=" + std::to_string(kHop) +
                 " 6=" + std::to_string(kChannels * kHop));
  return p.Text();
}

// One 10 ms period of each sound, back to back: the buzz's harmonics of
// 200 Hz fall off above a 700 Hz peak, like an open vowel's; the hiss is
// seeded white noise, differenced to tilt it upwards, like "s".
std::vector<float> Kernels() {
  std::vector<float> kernels(kChannels * kHop, 0.0f);
  for (int n = 0; n < kHop; ++n) {
    double buzz = 0.0;
    for (int h = 1; h <= 12; ++h) {
      const double f = 200.0 * h;
      const double gain = 1.0 / (1.0 + pow((f - 700.0) / 600.0, 2.0));
      buzz += gain * sin(2.0 * M_PI * f * n / kVoiceRate);
    }
    kernels[kVoiced * kHop + n] = static_cast<float>(0.12 * buzz);
  }
  std::mt19937 random(20261214);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  float last = uniform(random);
  for (int n = 0; n < kHop; ++n) {
    const float next = uniform(random);
    kernels[kVoiceless * kHop + n] = 0.15f * (next - last);
    last = next;
  }
  return kernels;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// The configuration and the four enciphered graph files.
bool WriteVoice(const std::string& dir) {
  voxcore::offline::test::EngineVoiceSpec spec;
  voxcore::offline::test::VoiceConfigSpec config = spec.tiny.config;
  config.hidden_channels = std::to_string(kChannels);
  config.hop_length = std::to_string(kHop);
  config.sample_rate = std::to_string(kVoiceRate);
  if (!voxcore::offline::test::WriteVoiceDirectory(dir, config, kVoiceRate))
    return false;

  const std::vector<std::string>& symbols = config.symbols;
  std::vector<float> latent(kChannels * symbols.size());
  std::vector<float> log_durations(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    const TokenSound sound = SoundOf(symbols[i]);
    latent[i * kChannels + kVoiced] = sound.voiced;
    latent[i * kChannels + kVoiceless] = sound.voiceless;
    log_durations[i] = logf(static_cast<float>(sound.frames) - 0.5f);
  }
  qvex::testing::WeightWriter encdp;
  encdp.AddFloat32(latent);
  encdp.AddFloat32(log_durations);
  qvex::testing::WeightWriter flowdec;
  flowdec.AddFloat32(Kernels());

  auto path = [&dir](const char* name) {
    return voxcore::offline::JoinResourcePath(
        dir, voxcore::offline::AppendModelSampleRateSuffix(name, kVoiceRate));
  };
  using qvex::testing::EncryptModel;
  return WriteBytes(path(voxcore::offline::kEncdpParamFile),
                    EncryptModel(EncdpText(symbols.size()), 0)) &&
         WriteBytes(path(voxcore::offline::kEncdpWeightFile),
                    EncryptModel(encdp.Bytes(), 1, true)) &&
         WriteBytes(path(voxcore::offline::kFlowdecParamFile),
                    EncryptModel(FlowdecText(), 0)) &&
         WriteBytes(path(voxcore::offline::kFlowdecWeightFile),
                    EncryptModel(flowdec.Bytes(), 1, true));
}
// The highest code point IsCjkIdeograph() accepts.
constexpr uint32_t kLastIdeograph = 0x2A6DF;

int Fail(const std::string& message) {
  fprintf(stderr, "offline_voice_tool: %s\n", message.c_str());
  return 1;
}

// Gives each ideograph the lexicon lacks one of the lexicon's own
// readings, so that the voice, which knows exactly those syllables, can
// speak it. The choice cycles by code point, which keeps neighbours apart.
void AddIdeographReadings(voxcore::offline::test::ChineseResourceData* data) {
  std::set<uint32_t> known;
  std::set<std::string> syllables;
  for (const auto& [code_point, readings] : data->characters) {
    known.insert(code_point);
    syllables.insert(readings.begin(), readings.end());
  }
  const std::vector<std::string> pool(syllables.begin(), syllables.end());
  for (uint32_t cp = 0; cp <= kLastIdeograph; ++cp) {
    if (voxcore::offline::IsCjkIdeograph(cp) && known.count(cp) == 0)
      data->characters.push_back({cp, {pool[cp % pool.size()]}});
  }
}

// The test resources leave two letters out; a spelled word may hold any.
void AddMissingLetters(voxcore::offline::test::EnglishResourceData* data) {
  const std::pair<const char*, const char*> kLetterNames[] = {
      {"q", "K Y UW1"}, {"x", "EH1 K S"}};
  for (const auto& [letter, name] : kLetterNames) {
    bool present = false;
    for (const auto& entry : data->base_dictionary)
      present = present || entry.word == letter;
    if (!present) {
      data->base_dictionary.push_back(
          {letter, {voxcore::offline::test::Arpabet(name)}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string& common = args[0];
  const std::string& voice = args[1];
  std::string key;
  if (!base::ReadFileToString(base::FilePath(args[2]), &key))
    return Fail("cannot read " + args[2]);
  if (!nuvela::ModelSigningPointOfKey(key))
    return Fail("not a P-256 private key: " + args[2]);

  voxcore::offline::test::CommonResourceData data;
  AddIdeographReadings(&data.chinese);
  AddMissingLetters(&data.english);
  if (!voxcore::offline::test::WriteCommonResources(common, data))
    return Fail("cannot write the common resources into " + common);
  if (!WriteVoice(voice))
    return Fail("cannot write the voice into " + voice);
  // Each signed for the version the registry expects of its id.
  nuvela::ModelFileRegistry* registry = nuvela::ModelFileRegistry::GetInstance();
  const std::pair<std::string, int32_t> kSigned[] = {
      {common, nuvela::kModelOfflineTtsCommonResources},
      {voice, nuvela::kModelOfflineTtsVoiceAurela}};
  std::string error;
  for (const auto& [dir, id] : kSigned) {
    const std::string version = registry->GetModelFileInfo(id, 0).version;
    if (!nuvela::SignModelDirectory(base::FilePath(dir), version, key,
                                    &error)) {
      return Fail(dir + ": " + error);
    }
  }
  return 0;
}
