// Real-time factors of the AI paths through the library, each filter on a
// network that only hands back constant blobs (so the figure is the
// filter's own work) but PercepNet, which runs a model of the production
// size, and the wrapper's overhead over the bare library.
//
//   vek_wrapper_benchmark --benchmark_filter=Wrapper
//
// "rtf" is processing time over audio time (20 ms per frame).
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "kivora/test/model_writer.h"
#include "src/common/test/fake_inference_net.h"
#include "src/common/vek_log.h"
#include "vek_wrapper/vek_wrapper.h"

namespace {

// Drops every line given to it, so that logging writes nothing while a loop is timed.
void Quiet(void*, int32_t, const char*) {}

// A fixed seed gives the same samples in each run, so figures can be compared. With a deviation of
// 2000 the int16 limit lies over 16 deviations away, so the cast needs no clamp.
std::vector<int16_t> Noise(int n, int seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 2000.0f);
  std::vector<int16_t> s(n);
  for (int16_t& v : s) v = static_cast<int16_t>(d(rng));
  return s;
}

// kIsRate divides the audio seconds by the elapsed time and kInvert turns the quotient over. With
// 1000 frames in 0.5 s: 20 / 0.5 = 40, inverted 0.025. Call it after the loop, when iterations()
// holds the full count.
void SetRtf(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      0.02 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::shared_ptr<FakeNetScript> ConstantNetwork() {
  auto script = std::make_shared<FakeNetScript>();
  script->record = false;
  script->output = [](int32_t index, const FakeNetScript::Inputs&) {
    // Blobs 61 and 62 get 9 * 128 = 1152 values, the others 1024, all of them 0.5.
    return std::vector<float>(index == 62 || index == 61 ? 9 * 128 : 1024, 0.5f);
  };
  return script;
}

struct Path {
  int32_t model_id;
  bool echo;
  AiecFilterCreator aiec;
};

// The benchmark's first argument indexes this table without a bounds check, so the list 0 to 8 in
// ArgsProduct must change with it. Rows with echo false leave the creator null, as BM_AiPath picks
// their creator by model id.
const Path kPaths[] = {
    {3, true, &CreateAiecFilter95mAmdf},   {5, true, &CreateAiecFilter95mMdf},
    {6, true, &CreateAiecFilter105mMdf},   {10, true, &CreateAiecFilter80mSmdf},
    {11, true, &CreateAiecFilter80mMdf},   {15, true, &CreateAiecFilter140mMdf},
    {0, false, nullptr},                   {9, false, nullptr},
    {2, false, nullptr},
};

// PercepNet runs a real Kivora model of the production model's size:
// features 70, conv1d 128, GRU 256, two dense 34.
std::string PercepnetSizedModel() {
  namespace kt = kivora::test;
  kt::KivoraModelSpec spec;
  kt::KivoraLayerSpec conv;
  conv.type = 1;
  conv.activations = {3};
  conv.data = kt::Conv1dData(70, 128, 3, kt::RandomValues(70 * 128 * 3, 1, 0.05f),
                             kt::RandomValues(128, 2, 0.05f));
  spec.layers.push_back(conv);
  kt::KivoraLayerSpec gru;
  gru.type = 6;
  // Inputs and outputs name layers by their position in spec.layers: the GRU reads layer 0, both
  // dense layers read layer 1, and the model returns layers 2 and 3. Adding a layer in between
  // shifts these numbers.
  gru.inputs = {0};
  gru.activations = {2};
  gru.data = kt::GruData(128, 256, true, kt::RandomValues(128 * 768, 3, 0.05f),
                         kt::RandomValues(256 * 768, 4, 0.05f),
                         kt::RandomValues(6 * 256, 5, 0.05f));
  spec.layers.push_back(gru);
  for (unsigned k = 0; k < 2; ++k)
    spec.layers.push_back(kt::DenseLayerSpec({1}, 256, 34,
                                             kt::RandomValues(256 * 34, 6 + k, 0.05f),
                                             kt::RandomValues(34, 8 + k), {1}));
  spec.outputs = {2, 3};
  // The caller gets a path and has to remove the file itself.
  return kt::WriteTempFile(kt::WriteKivoraModel(spec));
}

// BM_AiPath clears this before each load, since an earlier success would otherwise hide a later
// failure.
bool g_percepnet_loaded = false;

// Recognises a load by the wording of its log line, so changing that text makes the PercepNet path
// end in an error.
void NoteLoads(void*, int32_t, const char* line) {
  if (strstr(line, "ains percepnet load model successful"))
    g_percepnet_loaded = true;
}

// Args: path index, rate.
void BM_AiPath(benchmark::State& state) {
  VekWrapper::SetLogCallback(&Quiet);
  const Path& p = kPaths[state.range(0)];
  const int rate = static_cast<int>(state.range(1));
  const int n = rate / 50;
  auto script = ConstantNetwork();
  // Declared before the wrapper and so destroyed after it: the script stays in place for the
  // wrapper's whole life.
  FakeNetFactoryScope scope(script);
  std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)> w(
      VekWrapper::Create(rate == 32000, 2, false, &FakeNetFactory), &VekWrapper::Destroy);
  w->SetModelInfo(p.model_id, "m", "p");
  if (p.echo) {
    w->SetAiecFilterCreator(p.model_id, p.aiec);
    w->SetAnsLevel(40);
    w->SetAecLevel(120);
  } else if (p.model_id == 2) {
    const std::string model = PercepnetSizedModel();
    // Listens just while the model is being configured; Quiet is back before the timed loop.
    VekWrapper::SetLogCallback(&NoteLoads);
    g_percepnet_loaded = false;
    w->SetModelInfo(p.model_id, model.c_str(), "");
    w->SetAinsPercepnetCreator(&CreateAinsFilterPercepnet);
    w->SetAnsLevel(120);
    VekWrapper::SetLogCallback(&Quiet);
    unlink(model.c_str());
    // After SkipWithError the loop below runs no iteration, so no figure is reported for a filter
    // without its model.
    if (!g_percepnet_loaded)
      state.SkipWithError("the PercepNet model did not load");
  } else if (p.model_id == 0) {
    w->SetAinsDccrnCreator(&CreateAinsFilterDccrn);
    w->SetAnsLevel(120);
  } else {
    w->SetAinsDf2AsrFriendlyCreator(&CreateAinsFilterDf2AsrFriendly);
    w->SetAnsLevel(120);
  }
  const std::vector<int16_t> far = Noise(n, 1), near = Noise(n, 2);
  std::vector<int16_t> frame(n);
  for (auto _ : state) {
    // Process works in place, so each iteration needs the input afresh; otherwise it would filter
    // its own output. The copy is part of the measured time.
    frame = near;
    w->PushFarend(far.data(), rate, 1, n);
    w->Process(frame.data(), rate, 1, n, true);
    benchmark::DoNotOptimize(frame.data());
  }
  SetRtf(state);
  state.SetLabel("model id " + std::to_string(p.model_id));
}
BENCHMARK(BM_AiPath)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {16000, 32000}});

// The wrapper against what it adds to the library per frame: the core
// selection, the snapshot and the delay read.
void BM_WrapperProcess(benchmark::State& state) {
  VekWrapper::SetLogCallback(&Quiet);
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 50;
  std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)> w(
      VekWrapper::Create(rate == 32000, 2, false, nullptr), &VekWrapper::Destroy);
  // Level 40 becomes noise code 2, the code BM_LibraryProcess sets directly, so both loops do the
  // same filtering.
  w->SetAnsLevel(40);
  const std::vector<int16_t> near = Noise(n, 2);
  std::vector<int16_t> frame(n);
  for (auto _ : state) {
    frame = near;
    w->Process(frame.data(), rate, 1, n, true);
    benchmark::DoNotOptimize(frame.data());
  }
  SetRtf(state);
}
BENCHMARK(BM_WrapperProcess)->Arg(16000)->Arg(32000);

void BM_LibraryProcess(benchmark::State& state) {
  VekLog_SetDelegate(&Quiet, nullptr);
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 50;
  VekAudioEnhance* h = VekAudioEnhance_Create(rate == 32000, 2, 0);
  const VekAnsConfig ans = {2, -1, "", "", -1.0f, 0};
  VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
  const VekAiVadConfig vad = {0, 0, nullptr, nullptr};
  VekAudioEnhance_SetConfig(h, kVekRequestAiVad, &vad);
  const std::vector<int16_t> near = Noise(n, 2);
  std::vector<int16_t> frame(n);
  VekStatusSnapshot snapshot;
  VekDelayConfig delay;
  for (auto _ : state) {
    frame = near;
    // Core selection, status and delay are requested on each frame here too, so the difference to
    // BM_WrapperProcess is the wrapper's own cost.
    const VekAiChannelConfig core = {0};
    VekAudioEnhance_SetConfig(h, kVekRequestAiChannel, &core);
    VekAudioEnhance_Process(h, frame.data(), rate, 1, n);
    VekAudioEnhance_GetConfig(h, kVekRequestStatus, &snapshot);
    VekAudioEnhance_GetConfig(h, kVekRequestDelay, &delay);
    benchmark::DoNotOptimize(frame.data());
    benchmark::DoNotOptimize(&snapshot);
  }
  VekAudioEnhance_Free(h);
  SetRtf(state);
}
BENCHMARK(BM_LibraryProcess)->Arg(16000)->Arg(32000);

}  // namespace
