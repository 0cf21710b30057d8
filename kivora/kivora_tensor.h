// KivoraTensor: the small runtime's value, a float vector with three
// extents. Every tensor of the runtime is made as (1, 1, count).
//
//   KivoraTensor t(1, 1, 70);   // 70 zeros
//   t.size();                   // 70
#ifndef KIVORA_KIVORA_TENSOR_H_
#define KIVORA_KIVORA_TENSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kivora {

struct KivoraTensor {
  KivoraTensor() = default;
  // Extents given outer first; stored inner first.
  KivoraTensor(int32_t outer, int32_t middle, int32_t inner)
      : inner(inner),
        middle(middle),
        outer(outer),
        data(static_cast<size_t>(inner) * middle * outer, 0.0f) {}

  size_t size() const { return data.size(); }

  int32_t inner = 0;
  int32_t middle = 0;
  int32_t outer = 0;
  std::vector<float> data;
};

}  // namespace kivora

#endif  // KIVORA_KIVORA_TENSOR_H_
