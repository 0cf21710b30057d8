// Tiny enciphered graphs for the tests of the inference wrapper and of the
// code that loads networks through it.
//
//   InferenceGraphFiles files = WriteSpeakerGraph(dir, 192);
//   net->LoadModel(files.param.c_str(), files.weights.c_str());   // 0
//
// Graphs:
//   layers graph: inputs "data" (w, h, c) and "b" (a spectrum like rfft's
//     output); outputs "spec" = rfft(data), "wave" = irfft(spec, b),
//     "re" = real(spec), "im" = imag(spec), "std" = std(data).
//   speaker graph: input [w 80, h frames] -> torch.std -> Padding on the
//     right to |outputs| values (outputs >= 80).
//
// The test thread only.
#ifndef SDK_COMMON_QVEX_INFERENCE_TEST_INFERENCE_GRAPHS_H_
#define SDK_COMMON_QVEX_INFERENCE_TEST_INFERENCE_GRAPHS_H_

#include <string>

namespace nuvela {
namespace test {

struct InferenceGraphFiles {
  std::string param;
  std::string weights;
};

// How a written graph is damaged.
enum class GraphFault {
  kNone,
  kTruncatedParam,    // the enciphered param file loses its last 5 bytes
  kTruncatedWeights,  // the enciphered weights lose their last 5 bytes
  kWrongKey,          // the param text enciphered under the weights' key
  kGarbageParam,      // 64 bytes that are no cipher text
};

// The plain parameter texts.
std::string LayersGraphText();
std::string SpeakerGraphText(int outputs);

// Writes "<dir>/<stem>.nuvelaparams" and "<dir>/<stem>.nuvelabin".
InferenceGraphFiles WriteGraph(const std::string& dir, const std::string& stem,
                               const std::string& param_text,
                               GraphFault fault = GraphFault::kNone);
InferenceGraphFiles WriteLayersGraph(const std::string& dir,
                                     GraphFault fault = GraphFault::kNone);
InferenceGraphFiles WriteSpeakerGraph(const std::string& dir, int outputs,
                                      GraphFault fault = GraphFault::kNone);

// Enciphered contents as they are written to disk.
std::string EncipheredParam(const std::string& text);
std::string EncipheredWeights();

}  // namespace test
}  // namespace nuvela

#endif  // SDK_COMMON_QVEX_INFERENCE_TEST_INFERENCE_GRAPHS_H_
