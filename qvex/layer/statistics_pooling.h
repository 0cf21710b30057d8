// StatisticsPooling (registry index 72): each channel's mean and, on
// request, its population standard deviation, as one flat vector (means of
// every channel, then deviations).
//
//   a 2x2 channel 1 2 3 4  ->  mean 2.5, deviation sqrt(1.25)
//
// Parameter 0 with_deviation. The sums are divided by w, then by h.
#ifndef QVEX_LAYER_STATISTICS_POOLING_H_
#define QVEX_LAYER_STATISTICS_POOLING_H_

#include "qvex/layer.h"

namespace qvex {

class StatisticsPooling : public Layer {
 public:
  StatisticsPooling();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int with_deviation;
};

}  // namespace qvex

#endif  // QVEX_LAYER_STATISTICS_POOLING_H_
