/*
 * Builds small network descriptions as text, enciphers them and writes them with a weights file
 * for tests to load. The graph writers choose a text and a file stem and pass them to WriteGraph,
 * which applies the requested damage to the enciphered bytes in memory and then writes both files.
 * A file that cannot be written ends the process, so a returned pair of paths names files whose
 * writes were accepted.
 */
#include "sdk/common/qvex_inference/test/inference_graphs.h"

#include <stdio.h>
#include <stdlib.h>

#include "qvex/testing/model_writer.h"

namespace nuvela {
namespace test {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    abort();
  }
  fclose(f);
}

}  // namespace

std::string LayersGraphText() {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Input", "in_b", {}, {"b"});
  // "data" has two readers and "spec" has three, so each goes through a Split with one output per
  // reader.
  p.AddLayer("Split", "split_data", {"data"}, {"data_0", "data_1"});
  p.AddLayer("torch.fft.rfft", "rfft", {"data_0"}, {"spec"});
  p.AddLayer("Split", "split_spec", {"spec"}, {"spec_0", "spec_1", "spec_2"});
  p.AddLayer("torch.fft.irfft", "irfft", {"spec_0", "b"}, {"wave"});
  p.AddLayer("torch.real", "real", {"spec_1"}, {"re"});
  p.AddLayer("torch.imag", "imag", {"spec_2"}, {"im"});
  p.AddLayer("torch.std", "std", {"data_1"}, {"std"});
  return p.Text();
}

std::string SpeakerGraphText(int outputs) {
  qvex::testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"fbank"});
  p.AddLayer("torch.std", "pool", {"fbank"}, {"stats"});
  // The input is 80 wide and torch.std keeps the width, so the padding supplies the rest: 192
  // outputs need 112 more values.
  p.AddLayer("Padding", "pad", {"stats"}, {"embedding"},
             "3=" + std::to_string(outputs - 80));
  return p.Text();
}

std::string EncipheredParam(const std::string& text) {
  return qvex::testing::EncryptModel(text, 0);
}

std::string EncipheredWeights() {
  return qvex::testing::EncryptModel(std::string(), 1, true);
}

InferenceGraphFiles WriteGraph(const std::string& dir, const std::string& stem,
                               const std::string& param_text,
                               GraphFault fault) {
  InferenceGraphFiles files{dir + "/" + stem + ".nuvelaparams",
                            dir + "/" + stem + ".nuvelabin"};
  std::string param = EncipheredParam(param_text);
  std::string weights = EncipheredWeights();
  switch (fault) {
    case GraphFault::kNone:
      break;
    case GraphFault::kTruncatedParam:
      // The size is unsigned, so the enciphered text has to be at least 5 bytes long here.
      param.resize(param.size() - 5);
      break;
    case GraphFault::kTruncatedWeights:
      weights.resize(weights.size() - 5);
      break;
    case GraphFault::kWrongKey:
      param = qvex::testing::EncryptModel(param_text, 1);
      break;
    case GraphFault::kGarbageParam:
      param.assign(64, '\x5a');
      break;
  }
  WriteFile(files.param, param);
  WriteFile(files.weights, weights);
  return files;
}

InferenceGraphFiles WriteLayersGraph(const std::string& dir, GraphFault fault) {
  return WriteGraph(dir, "layers", LayersGraphText(), fault);
}

InferenceGraphFiles WriteSpeakerGraph(const std::string& dir, int outputs,
                                      GraphFault fault) {
  // The output count is part of the stem, so speaker graphs of different sizes can share a
  // directory: 192 gives "speaker192".
  return WriteGraph(dir, "speaker" + std::to_string(outputs),
                    SpeakerGraphText(outputs), fault);
}

}  // namespace test
}  // namespace nuvela
