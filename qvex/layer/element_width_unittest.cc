// A model can hand any tensor to any layer (an int8 result to an activation,
// say): every layer of this family refuses lanes of a width it does not read
// with -1 and leaves the tensor as it was, instead of reading past its end.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"

namespace qvex {
namespace {

Tensor Ones(int n) {
  Tensor t;
  t.create_1d(n, 4u, nullptr);
  for (int i = 0; i < n; i++)
    t.ptr<float>()[i] = 1.f;
  return t;
}

TEST(ElementWidthTest, LanesOfTheWrongWidthAreRefused) {
  const char* types[] = {"TanH",   "Threshold",    "Clip",      "HardSigmoid", "SELU",
                         "HardSwish", "Mish",     "Swish",     "Softplus",    "GELU",
                         "Erf",    "CELU",         "Shrink",    "Normalize",   "InstanceNorm",
                         "GroupNorm", "LayerNorm", "GLU",       "Quantize",    "Dequantize",
                         "Requantize"};
  struct Input {
    const char* what;
    size_t elemsize;
    int elempack;
  } inputs[] = {{"int8", 1, 1}, {"int8 packed by 8", 8, 8}, {"16-bit, no 16-bit option", 2, 1}};
  for (const char* type : types) {
    const LayerRegistryEntry& entry = layer_registry()[layer_to_index(type)];
    for (bool optimised : {false, true}) {
      if (optimised && !entry.optimised_creator)
        continue;
      for (const Input& input : inputs) {
        SCOPED_TRACE(::testing::Message() << type << (optimised ? " optimised " : " generic ")
                                          << input.what);
        std::unique_ptr<Layer> layer(
            (optimised ? entry.optimised_creator : entry.creator)(nullptr));
        ParamDict pd;
        pd.set_int(0, 1);  // counts of one where a layer has them
        pd.set_int(1, 1);
        layer->load_param(pd);
        std::vector<Tensor> weights(4, Ones(64));
        ModelBinFromTensorArray mb(weights.data(), weights.size());
        layer->load_model(mb);
        Option opt;
        opt.use_fp16_storage = false;
        opt.use_bf16_storage = false;
        Tensor in;
        in.create_3d_packed(3, 2, 2, input.elemsize, input.elempack, nullptr);
        memset(in.data, 0x5A, in.total() * in.elemsize);
        Tensor out;
        EXPECT_EQ(layer->forward(in, out, opt), -1);
        for (size_t i = 0; i < in.total() * in.elemsize; i++)
          ASSERT_EQ(in.ptr<unsigned char>()[i], 0x5A) << i;
      }
    }
  }
}

}  // namespace
}  // namespace qvex
