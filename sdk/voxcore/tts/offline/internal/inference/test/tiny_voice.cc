/*
 * Builds a complete miniature voice on disk: a configuration and two graphs, each with a parameter
 * text and a weight file. The text builders turn a TinyVoiceSpec into layer lists, and
 * WriteTinyVoice enciphers them and writes them under rate-suffixed names. Faults enter at three
 * points: in the graph text, in the enciphered bytes, or by deleting a finished file.
 */
#include "sdk/voxcore/tts/offline/internal/inference/test/tiny_voice.h"

#include <stdio.h>
#include <unistd.h>

#include "qvex/testing/model_writer.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_model.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"

namespace voxcore {
namespace offline {
namespace test {

namespace {

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  // A short write is remembered rather than returned at once, so the file is closed either way.
  // The close counts too, because buffered bytes may fail to reach the disk only then.
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

std::string GraphPath(const std::string& dir, const char* name, int32_t rate) {
  return JoinResourcePath(dir, AppendModelSampleRateSuffix(name, rate));
}

}  // namespace

TinyVoiceSpec::TinyVoiceSpec() {
  config.hidden_channels = "2";
  config.hop_length = "2";
  config.sample_rate = "16000";
  config.noise_scale = "0.0";
  config.length_scale = "1.0";
  config.noise_w = "1.0";
}

std::string TinyEncdpText(const TinyVoiceSpec& spec) {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in_tokens", {}, {"tokens"});
  p.AddLayer("Input", "in_noise", {}, {"noise"});
  if (spec.fault == TinyVoiceFault::kEncdpThreeInputs)
    p.AddLayer("Input", "in_extra", {}, {"extra"});
  p.AddLayer("Split", "split_noise", {"noise"}, {"mean", "log_scale"});
  char power[96];
  // Scale 0 removes the token values and leaves the shift, so each token gets log_duration. Ten
  // significant digits are enough to read the same float back.
  snprintf(power, sizeof(power), "0=1.0 1=0.0 2=%.9e", spec.log_duration);
  p.AddLayer("Power", "durations", {"tokens"}, {"log_durations"}, power);
  return p.Text();
}

std::string TinyFlowdecText(const TinyVoiceSpec& spec) {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in_latent", {}, {"latent"});
  std::string axes;
  if (!spec.flip_axes.empty()) {
    // An array is written as key, length, elements: axes {0} give "-23300=1,0". An empty list
    // leaves the parameter out, and Flip then passes its input through.
    axes = "-23300=" + std::to_string(spec.flip_axes.size());
    for (int a : spec.flip_axes)
      axes += "," + std::to_string(a);
  }
  if (spec.fault == TinyVoiceFault::kFlowdecTwoOutputs) {
    p.AddLayer("Split", "split_latent", {"latent"}, {"latent_a", "latent_b"});
    p.AddLayer("Flip", "flip", {"latent_a"}, {"flipped"}, axes);
  } else {
    p.AddLayer("Flip", "flip", {"latent"}, {"flipped"}, axes);
  }
  p.AddLayer("TanH", "tanh", {"flipped"}, {"pcm"});
  return p.Text();
}

bool WriteTinyVoice(const std::string& dir,
                    const TinyVoiceSpec& spec,
                    int32_t model_rate) {
  if (!WriteVoiceDirectory(dir, spec.config, model_rate))
    return false;
  const std::string weights =
      qvex::testing::EncryptModel(std::string(), 1, true);
  std::string encdp = qvex::testing::EncryptModel(TinyEncdpText(spec), 0);
  // The file still exists and can be opened; only its content is wrong.
  if (spec.fault == TinyVoiceFault::kGarbageEncdpParam)
    encdp.assign(64, '\x5a');
  if (!WriteFile(GraphPath(dir, kEncdpParamFile, model_rate), encdp) ||
      !WriteFile(GraphPath(dir, kEncdpWeightFile, model_rate), weights) ||
      !WriteFile(GraphPath(dir, kFlowdecParamFile, model_rate),
                 qvex::testing::EncryptModel(TinyFlowdecText(spec), 0)) ||
      !WriteFile(GraphPath(dir, kFlowdecWeightFile, model_rate), weights))
    return false;
  // A failed unlink is reported like a failed write.
  if (spec.fault == TinyVoiceFault::kMissingFlowdecWeights)
    return unlink(GraphPath(dir, kFlowdecWeightFile, model_rate).c_str()) == 0;
  return true;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
