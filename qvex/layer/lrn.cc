/*
 * Scales each value by a power of the squared values around it. The squares go into a scratch
 * tensor before anything is changed, because neighbouring windows overlap and must all see the
 * input values. The region then selects sums over channels, held in a second scratch tensor, or
 * sums over a square within the channel, formed while scaling. Scratch comes from the workspace
 * allocator.
 */
#include "qvex/layer/lrn.h"

#include <math.h>
#include <string.h>

namespace qvex {

int LRN::load_param(const ParamDict& pd) {
  region = pd.get_int(0, 0);
  local_size = pd.get_int(1, 5);
  alpha = pd.get_float(2, 1.f);
  beta = pd.get_float(3, 0.75f);
  bias = pd.get_float(4, 1.f);
  // An empty window has no normalisation and divides by zero.
  return local_size < 1 ? -1 : 0;
}

int LRN::make_square(const Tensor& t, Tensor& square, const Option& opt) const {
  square.create_3d(t.w, t.h, t.c, t.elemsize, opt.workspace_allocator);
  if (square.empty())
    return -100;
  const size_t size = static_cast<size_t>(t.w) * t.h;
  for (int q = 0; q < t.c; q++) {
    const float* p = t.channel_ptr<const float>(q);
    float* s = square.channel_ptr<float>(q);
    for (size_t i = 0; i < size; i++)
      s[i] = p[i] * p[i];
  }
  return 0;
}

int LRN::sum_across_channels(const Tensor& square, Tensor& sum,
                             const Option& opt) const {
  sum.create_3d(square.w, square.h, square.c, square.elemsize,
                opt.workspace_allocator);
  if (sum.empty())
    return -100;
  const size_t size = static_cast<size_t>(square.w) * square.h;
  // The window reaches equally far both ways, so local_size 4 gives half 2 and a window of 5
  // channels, while forward_inplace divides alpha by 4.
  const int half = local_size / 2;
  for (int q = 0; q < square.c; q++) {
    float* acc = sum.channel_ptr<float>(q);
    // The sums accumulate, so they must start at zero; all-zero bytes are 0.f.
    memset(acc, 0, size * sizeof(float));
    for (int p = q - half; p <= q + half; p++) {
      if (p < 0 || p >= square.c)
        continue;
      const float* s = square.channel_ptr<const float>(p);
      for (size_t i = 0; i < size; i++)
        acc[i] += s[i];
    }
  }
  return 0;
}

int LRN::forward_within_channel(Tensor& t, const Tensor& square) const {
  const float factor = alpha / static_cast<float>(local_size * local_size);
  // An even window leans up and left: with local_size 4, offsets run from -2 to +1.
  const int before = local_size / 2;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    const float* s = square.channel_ptr<const float>(q);
    for (int i = 0; i < t.h; i++) {
      for (int j = 0; j < t.w; j++) {
        // Outside the image the squares count as 0: sum only what lies in.
        float ss = 0.f;
        for (int di = 0; di < local_size; di++) {
          const int y = i - before + di;
          if (y < 0 || y >= t.h)
            continue;
          for (int dj = 0; dj < local_size; dj++) {
            const int x = j - before + dj;
            if (x >= 0 && x < t.w)
              ss += s[y * t.w + x];
          }
        }
        // Only t is overwritten here. Later windows read the squares from s and are not affected.
        p[i * t.w + j] *= powf(bias + factor * ss, -beta);
      }
    }
  }
  return 0;
}

int LRN::forward_inplace(Tensor& t, const Option& opt) const {
  Tensor square;
  if (int r = make_square(t, square, opt))
    return r;
  if (region == 1)
    return forward_within_channel(t, square);
  // The squares have already been made by now, so even an unchanged tensor can end in -100.
  if (region != 0)
    return 0;
  Tensor sum;
  if (int r = sum_across_channels(square, sum, opt))
    return r;
  const float factor = alpha / static_cast<float>(local_size);
  const size_t size = static_cast<size_t>(t.w) * t.h;
  for (int q = 0; q < t.c; q++) {
    float* p = t.channel_ptr<float>(q);
    const float* ss = sum.channel_ptr<const float>(q);
    for (size_t i = 0; i < size; i++)
      p[i] *= powf(bias + factor * ss[i], -beta);
  }
  return 0;
}

}  // namespace qvex
