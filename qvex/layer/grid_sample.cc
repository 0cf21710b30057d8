/*
 * Samples an image or a volume at positions given by a grid, with linear, nearest or, for images,
 * cubic interpolation. forward first converts the whole grid into source coordinates, one row per
 * axis in a workspace tensor, and then every channel reuses them. Volume coordinates are padded as
 * they are stored. Plane coordinates are stored raw and padded during sampling, because the cubic
 * path pads each neighbour it reads and not the position.
 */
#include "qvex/layer/grid_sample.h"

#include <math.h>

namespace qvex {
namespace {

// Maps -1..1 onto pixel positions. For length 4, g = 1 gives 3, the centre of the last pixel, with
// align_corners and 3.5, its outer edge, without; g = 0 gives 1.5 either way.
float Unnormalise(float g, int length, int align_corners) {
  if (align_corners)
    return ((g + 1.f) * 0.5f) * static_cast<float>(length - 1);
  return ((g + 1.f) * static_cast<float>(length) - 1.f) * 0.5f;
}

// NaN fails both comparisons and comes back unchanged; Floor deals with it later.
float Clamp(float p, int length) {
  p = p < 0.f ? 0.f : p;
  const float last = static_cast<float>(length - 1);
  return p > last ? last : p;
}

// Integer part of a coordinate for indexing; NaN and far-away positions land
// outside every axis.
int Floor(float p) {
  // Written as a negated range so that NaN is caught too, and so that the cast only sees values an
  // int can hold. The substitute is far enough from the int limits that callers can add or
  // subtract a few pixels without overflow.
  if (!(p > -1e9f && p < 1e9f))
    return -0x40000000;
  return static_cast<int>(floorf(p));
}

// Anything outside the plane reads as zero, which is all the padding that mode 1 gets.
inline float At2(const float* plane, int w, int h, int x, int y) {
  return x >= 0 && x < w && y >= 0 && y < h ? plane[static_cast<size_t>(y) * w + x] : 0.f;
}

// Weights of the four neighbours at -1, 0, 1 and 2 for a fraction |t|. t = 0 gives 0, 1, 0, 0; t =
// 0.5 gives -0.09375, 0.59375, 0.59375, -0.09375. The last is the remainder, so the four add up to
// 1 apart from rounding.
void CubicWeights(float t, float* c) {
  const float s = t + 1.f;
  c[0] = -0.75f * s * s * s + 3.75f * s * s - 6.f * s + 3.f;
  c[1] = 1.25f * t * t * t - 2.25f * t * t + 1.f;
  const float u = 1.f - t;
  c[2] = 1.25f * u * u * u - 2.25f * u * u + 1.f;
  c[3] = 1.f - c[0] - c[1] - c[2];
}

}  // namespace

// Mode 2 clamps to the first or last pixel, mode 3 mirrors, and mode 1 returns the position as it
// is.
float apply_padding_mode(int length, int padding_mode, int align_corners,
                         float p) {
  if (padding_mode == 2)
    return Clamp(p, length);
  if (padding_mode == 3) {
    // With align_corners the mirror lies on the centre of the border pixel: for length 4, position
    // 4 becomes 3 - |4 - 3| = 2.
    const float l = static_cast<float>(length);
    if (align_corners)
      return (l - 1.f) - fabsf(fabsf(p) - (l - 1.f));
    // Here the mirror lies on the pixel's outer edge, so for length 4 position 4 becomes 3 and -1
    // becomes 0. The clamp catches the half pixel next to each edge: -0.25 mirrors to itself and
    // is moved to 0.
    return Clamp(l - fabsf(fabsf(p + 0.5f) - l) - 0.5f, length);
  }
  return p;
}

float fetch_bounded_sample(const float* plane, int w, int h, int ix, int iy,
                           int padding_mode, int align_corners) {
  // Pads one neighbour of the cubic kernel, given by its whole-pixel position, so each of the 16
  // reads is mirrored or clamped by itself.
  const float x = apply_padding_mode(w, padding_mode, align_corners, static_cast<float>(ix));
  const float y = apply_padding_mode(h, padding_mode, align_corners, static_cast<float>(iy));
  if (!(x > -1.f && x < static_cast<float>(w)) || !(y > -1.f && y < static_cast<float>(h)))
    return 0.f;
  const int sx = static_cast<int>(x), sy = static_cast<int>(y);  // toward zero
  return At2(plane, w, h, sx, sy);
}

GridSample::GridSample()
    : sample_type(1), padding_mode(1), align_corners(0), planar_grid(0) {
  one_blob_only = false;
  support_inplace = false;
}

int GridSample::load_param(const ParamDict& pd) {
  sample_type = pd.get_int(0, 1);
  padding_mode = pd.get_int(1, 1);
  align_corners = pd.get_int(2, 0);
  planar_grid = pd.get_int(3, 0);
  // Refusing other values here lets forward treat its final plane branch as type 3 without a
  // further test.
  if (sample_type < 1 || sample_type > 3) {
    qvex_log(2, "unsupported sample type %d", sample_type);
    return -1;
  }
  if (padding_mode < 1 || padding_mode > 3) {
    qvex_log(2, "unsupported padding mode %d", padding_mode);
    return -1;
  }
  return 0;
}

int GridSample::forward(const std::vector<Tensor>& bottom_blobs,
                        std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& image = bottom_blobs[0];
  const Tensor& grid = bottom_blobs[1];
  Tensor& top = top_blobs[0];
  const int dims = image.dims;
  if (dims != 3 && dims != 4)
    return 0;
  if (image.elemsize != 4 || image.elempack != 1 || grid.elemsize != 4 ||
      grid.elempack != 1)
    return -1;
  const int w = image.w, h = image.h, d = image.d, c = image.c;
  const bool volume = dims == 4;
  const int axes = volume ? 3 : 2;
  int out_w, out_h, out_d = 1;
  // A planar grid has one channel per axis. Otherwise the axis values sit side by side along w,
  // which moves each output extent one dimension up: for a plane, out_w is grid.h and out_h is
  // grid.c.
  if (planar_grid) {
    if (grid.dims != dims || grid.c != axes)
      return -1;
    out_w = grid.w, out_h = grid.h, out_d = volume ? grid.d : 1;
  } else {
    if (grid.dims != dims || grid.w != axes)
      return -1;
    out_w = grid.h;
    out_h = volume ? grid.d : grid.c;
    out_d = volume ? grid.c : 1;
  }
  if (volume)
    top.create_4d(out_w, out_h, out_d, c, image.elemsize, opt.blob_allocator);
  else
    top.create_3d(out_w, out_h, c, image.elemsize, opt.blob_allocator);
  if (top.empty())
    return -100;
  if (volume && sample_type == 3) {
    qvex_log(2, "unsupported bicubic when dims == 4");
    // The output was created above, so it is given back before the refusal.
    top.release();
    return -1;
  }
  const size_t positions = static_cast<size_t>(out_w) * out_h * out_d;
  Tensor coords;
  coords.create_2d(static_cast<int>(positions), axes, 4u, opt.workspace_allocator);
  if (coords.empty())
    return -100;
  float* X = coords.ptr<float>();
  float* Y = X + positions;
  // For a plane this points just past the buffer; it is never used, since the loops stop at
  // |axes|.
  float* Z = Y + positions;
  const int extents[3] = {w, h, d};
  // Counts positions in output order, x fastest, the same order in which |k| walks the output
  // below.
  size_t i = 0;
  for (int z = 0; z < out_d; z++)
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++, i++) {
        float g[3];
        for (int a = 0; a < axes; a++) {
          if (planar_grid) {
            g[a] = grid.channel_ptr<const float>(a)[i];
          } else {
            // Channel z (volume) or y (plane) holds out_w entries of axes
            // values per row.
            const float* ch = grid.channel_ptr<const float>(volume ? z : y);
            // In a volume with out_w 4, the entry at y = 1, x = 2 is number 6 and its three values
            // start at 18.
            const size_t row = volume ? static_cast<size_t>(y) * out_w + x : x;
            g[a] = ch[row * axes + a];
          }
        }
        float* dst[3] = {X, Y, Z};
        for (int a = 0; a < axes; a++) {
          const float u = Unnormalise(g[a], extents[a], align_corners);
          dst[a][i] = volume ? apply_padding_mode(extents[a], padding_mode, align_corners, u) : u;
        }
      }

  for (int q = 0; q < c; q++) {
    const float* src = image.channel_ptr<const float>(q);
    float* out = top.channel_ptr<float>(q);
    for (size_t k = 0; k < positions; k++) {
      if (!volume) {
        if (sample_type == 1) {
          const float px = apply_padding_mode(w, padding_mode, align_corners, X[k]);
          const float py = apply_padding_mode(h, padding_mode, align_corners, Y[k]);
          const int x0 = Floor(px), y0 = Floor(py);
          // Weights of the right and lower neighbours. In mode 1, px = -0.25 gives x0 = -1 and a =
          // 0.75, so the result is 0.75 of column 0 and fades to zero outside.
          const float a = px - floorf(px), b = py - floorf(py);
          const float v00 = At2(src, w, h, x0, y0), v01 = At2(src, w, h, x0 + 1, y0);
          const float v10 = At2(src, w, h, x0, y0 + 1), v11 = At2(src, w, h, x0 + 1, y0 + 1);
          out[k] = (1.f - b) * ((1.f - a) * v00 + a * v01) + b * ((1.f - a) * v10 + a * v11);
        } else if (sample_type == 2) {
          // Adding 0.5 before the floor rounds to the nearest pixel with halves going up: 1.5
          // picks 2 and -0.5 picks 0.
          const int ix = Floor(apply_padding_mode(w, padding_mode, align_corners, X[k]) + 0.5f);
          const int iy = Floor(apply_padding_mode(h, padding_mode, align_corners, Y[k]) + 0.5f);
          out[k] = At2(src, w, h, ix, iy);
        } else {
          // The unpadded position fixes both the weights and the neighbours: X = 2.5 reads columns
          // 1 to 4, and padding is applied to each of them.
          const int x0 = Floor(X[k]), y0 = Floor(Y[k]);
          float cx[4], cy[4];
          CubicWeights(X[k] - floorf(X[k]), cx);
          CubicWeights(Y[k] - floorf(Y[k]), cy);
          float rows[4];
          for (int r = 0; r < 4; r++) {
            float acc = 0.f;
            for (int s = 0; s < 4; s++)
              acc = acc + cx[s] * fetch_bounded_sample(src, w, h, x0 - 1 + s, y0 - 1 + r,
                                                       padding_mode, align_corners);
            rows[r] = acc;
          }
          out[k] = ((cy[0] * rows[0] + cy[1] * rows[1]) + cy[2] * rows[2]) + cy[3] * rows[3];
        }
        continue;
      }
      // The d slices of a channel follow each other, w * h values apart.
      const size_t plane = static_cast<size_t>(w) * h;
      auto at3 = [&](int x, int y, int z) {
        return z >= 0 && z < d ? At2(src + plane * z, w, h, x, y) : 0.f;
      };
      if (sample_type == 2) {
        // The stored coordinates are padded already, so they are only rounded here.
        out[k] = at3(Floor(X[k] + 0.5f), Floor(Y[k] + 0.5f), Floor(Z[k] + 0.5f));
        continue;
      }
      const int x0 = Floor(X[k]), y0 = Floor(Y[k]), z0 = Floor(Z[k]);
      const float a = X[k] - floorf(X[k]), b = Y[k] - floorf(Y[k]), g = Z[k] - floorf(Z[k]);
      float planes[2];
      // Blends two neighbouring slices in x and y, then mixes them by |g|. At the last slice z0 +
      // 1 lies outside and reads as zero, but a position clamped to it has g = 0, so that slice
      // counts in full.
      for (int dz = 0; dz < 2; dz++) {
        const float r0 = (1.f - a) * at3(x0, y0, z0 + dz) + a * at3(x0 + 1, y0, z0 + dz);
        const float r1 = (1.f - a) * at3(x0, y0 + 1, z0 + dz) + a * at3(x0 + 1, y0 + 1, z0 + dz);
        planes[dz] = (1.f - b) * r0 + b * r1;
      }
      out[k] = (1.f - g) * planes[0] + g * planes[1];
    }
  }
  return 0;
}

}  // namespace qvex
