// Feeds arbitrary bytes to the model loader, and runs a model that loads on
// one frame. The loader must refuse bad input without reading outside the
// buffer or allocating more than the bytes justify (libFuzzer's malloc limit
// catches that), and a model it accepts must run without a fault.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "kivora/binary_reader.h"
#include "kivora/kivora_inference_engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal logs a line; keep the fuzzer's own output readable.
  if (!freopen("/dev/null", "w", stdout))
    return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivora::BinaryReader reader(data, size);
  kivora::KivoraInferenceEngine engine;
  if (!engine.LoadModelInternal(&reader))
    return 0;
  kivora::KivoraTensor input(1, 1, 64);
  for (size_t i = 0; i < input.size(); ++i)
    input.data[i] = static_cast<float>(i % 7) - 3.0f;
  std::vector<kivora::KivoraTensor> outputs;
  for (int frame = 0; frame < 2; ++frame)
    engine.Inference(input, &outputs);
  return 0;
}
