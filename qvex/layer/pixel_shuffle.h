// PixelShuffle (registry index 69, depth to space) and Reorg (index 55,
// space to depth): square blocks of a plane and runs of channels trade
// places; a Reorg followed by a PixelShuffle with the same edge and mode
// gives the input back.
//
//   PixelShuffle r 2, mode 0, c 8 of 3x3  ->  c 2 of 6x6; output channel 1
//       at (2i + 1, 2j) comes from input channel 6 at (i, j)
//   the same with mode 1                  ->  from input channel 5
//   Reorg stride 2 of c 1, 5x4            ->  c 4 of 2x2 (column 4 dropped)
//
// Index rule: element (i*b + dy, j*b + dx) of wide channel n is element
// (i, j) of deep channel n*b*b + dy*b + dx (mode 0) or (dy*b + dx)*N + n
// (mode non-zero), N the wide channel count. Channels beyond N*r*r and rows
// or columns beyond a whole block are dropped. Unpacked 32-bit data; an
// edge below 1 is refused (-1).
#ifndef QVEX_LAYER_PIXEL_SHUFFLE_H_
#define QVEX_LAYER_PIXEL_SHUFFLE_H_

#include <stddef.h>

#include "qvex/layer.h"

namespace qvex {

class PixelShuffle : public Layer {
 public:
  PixelShuffle();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int upscale_factor;
  int mode;
};

class Reorg : public Layer {
 public:
  Reorg();

  int load_param(const ParamDict& pd) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int stride;
  int mode;
};

namespace internal {

// Depth-to-space of unpacked |lane|-byte scalars into an allocated |top|
// of N channels (w*r by h*r).
void depth_to_space(const Tensor& bottom, Tensor& top, int r, int mode,
                    size_t lane);

}  // namespace internal
}  // namespace qvex

#endif  // QVEX_LAYER_PIXEL_SHUFFLE_H_
