#include "qvex/layer/arm/reshape_arm.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "qvex/cpu.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Where the input keeps flat scalar f: flat channel c = f / m (a row of a
// 2-D tensor), position f % m, lane c % pack of packed channel c / pack,
// packed channels |step| scalars apart.
struct FlatSource {
  size_t m, step;
  int pack;
};

// Whether output lanes 0 and 2 take two adjacent lanes of one run of packed
// float32 elements and lanes 1 and 3 those of another (a zip of whole
// elements); |lane| receives the first lane.
template <typename T>
bool Zips(const T* in, const T* const* src, int p, size_t pk, size_t* lane) {
  if (p != 4 || pk != 4 || sizeof(T) != 4 || src[2] != src[0] + 1 ||
      src[3] != src[1] + 1)
    return false;
  const size_t lane0 = static_cast<size_t>(src[0] - in) % pk;
  *lane = lane0;
  return lane0 % 2 == 0 && static_cast<size_t>(src[1] - in) % pk == lane0;
}

// Output element i of packed row (or channel) q, lane k, takes flat scalar
// (q * p + k) * n + i, read where the input keeps it: each scalar moves
// once. Rows go in pairs, so that two rows zipping the low and high lanes of
// the same elements read them once; runs are cut where a lane's source
// crosses a flat channel.
template <typename T>
void Regroup(const T* in, const FlatSource& s, T* out, size_t out_step, int rows,
             int p, size_t n) {
  const size_t pk = static_cast<size_t>(s.pack);
  for (int q0 = 0; q0 < rows; q0 += 2) {
    const int g = std::min(2, rows - q0);
    for (size_t i = 0; i < n;) {
      const T* src[2][8];
      size_t run = n - i;
      for (int r = 0; r < g; r++)
        for (int k = 0; k < p; k++) {
          const size_t f = (static_cast<size_t>(q0 + r) * p + k) * n + i;
          const size_t c = f / s.m, at = f % s.m;
          src[r][k] = in + c / pk * s.step + at * pk + c % pk;
          run = std::min(run, s.m - at);
        }
      size_t lanes[2] = {0, 0};
      bool zips[2] = {false, false};
      for (int r = 0; r < g; r++)
        zips[r] = Zips(in, src[r], p, pk, &lanes[r]);
      const bool pair = g == 2 && zips[0] && zips[1] && lanes[0] == 0 &&
                        src[1][0] == src[0][0] + 2 && src[1][1] == src[0][1] + 2;
      for (int r = 0; r < g; r++) {
        T* d = out + ((q0 + r) * out_step + i) * p;
        if (zips[r]) {
          const float* a = reinterpret_cast<const float*>(src[r][0] - lanes[r]);
          const float* b = reinterpret_cast<const float*>(src[r][1] - lanes[r]);
          float* o = reinterpret_cast<float*>(d);
          if (pair) {
            float* o2 = reinterpret_cast<float*>(d + out_step * p);
            for (size_t t = 0; t < run; t++) {
              const float32x4_t va = vld1q_f32(a + t * 4), vb = vld1q_f32(b + t * 4);
              vst1q_f32(o + t * 4, vzip1q_f32(va, vb));
              vst1q_f32(o2 + t * 4, vzip2q_f32(va, vb));
            }
            break;
          }
          for (size_t t = 0; t < run; t++) {
            const float32x4_t va = vld1q_f32(a + t * 4), vb = vld1q_f32(b + t * 4);
            vst1q_f32(o + t * 4, lanes[r] == 2 ? vzip2q_f32(va, vb) : vzip1q_f32(va, vb));
          }
          continue;
        }
        for (size_t t = 0; t < run; t++)
          for (int k = 0; k < p; k++)
            d[t * p + k] = src[r][k][t * pk];
      }
      i += run;
    }
  }
}

void RegroupLanes(const Tensor& in, Tensor& out, int rows, int p, size_t n,
                  size_t lane) {
  const size_t step = out.dims == 2 ? out.w : out.cstep;
  FlatSource s;
  s.pack = in.elempack;
  if (in.dims == 1) {
    // Packed along the flat axis itself: scalars are in flat order.
    s.pack = 1;
    s.m = s.step = static_cast<size_t>(in.w) * in.elempack;
  } else if (in.dims == 2) {
    s.m = in.w;
    s.step = static_cast<size_t>(in.w) * in.elempack;
  } else {
    s.m = static_cast<size_t>(in.w) * in.h * in.d;
    s.step = in.cstep * in.elempack;
  }
  if (lane == 4)
    Regroup(in.ptr<const uint32_t>(), s, out.ptr<uint32_t>(), step, rows, p, n);
  else
    Regroup(in.ptr<const uint16_t>(), s, out.ptr<uint16_t>(), step, rows, p, n);
}

}  // namespace

ReshapeArm::ReshapeArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int ReshapeArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  if (target_dims == 0)
    return -100;
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int elembits = bottom_blob.elembits();
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt);
  const int pack = bottom_blob.elempack;
  if (!path16 && elembits != 32) {
    Tensor unpacked = bottom_blob;
    if (pack != 1) {
      convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
      if (unpacked.empty() || unpacked.elempack != 1)
        return -100;
    }
    return Reshape::forward(unpacked, top_blob, opt);
  }
  if (permute == 1)
    return forward_channel_last(bottom_blob, top_blob, path16, opt);

  const long long total = static_cast<long long>(bottom_blob.w) * bottom_blob.h *
                          bottom_blob.d * bottom_blob.c * pack;
  const int outer = (dims == 1 ? bottom_blob.w : dims == 2 ? bottom_blob.h : bottom_blob.c) * pack;
  int outw, outh, outd, outc;
  if (!resolve_shape(bottom_blob, outer, total, &outw, &outh, &outd, &outc))
    return -100;
  const size_t lane = bottom_blob.elemsize / pack;
  if (target_dims == 1) {
    flatten(bottom_blob, top_blob, opt);
    return top_blob.empty() ? -100 : 0;
  }
  const int x = target_dims == 2 ? outh : outc;
  const int p = shape_arm::output_pack(path16, *this, opt, x % 8 == 0 ? 8 : x % 8);
  if (target_dims == 2) {
    if (dims == 2 && bottom_blob.h * pack == outh && pack == p) {
      top_blob = bottom_blob;
      return 0;
    }
    if (p == 1) {
      flatten(bottom_blob, top_blob, opt);
      if (top_blob.empty())
        return -100;
      top_blob.dims = 2;
      top_blob.w = outw;
      top_blob.h = outh;
      top_blob.d = 1;
      top_blob.c = 1;
      top_blob.cstep = static_cast<size_t>(outw) * outh;
      top_blob.elemsize = lane;
      top_blob.elempack = 1;
      return 0;
    }
  } else if (dims >= 3 && bottom_blob.c * pack == outc && pack == p) {
    top_blob = bottom_blob;
    top_blob.dims = target_dims;
    top_blob.w = outw;
    top_blob.h = outh;
    top_blob.d = outd;
    return 0;
  }
  if (target_dims == 2)
    top_blob.create_2d_packed(outw, outh / p, lane * p, p, opt.blob_allocator);
  else
    top_blob.create_nd_packed(target_dims, outw, outh, outd, outc / p, lane * p, p,
                              opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  if (target_dims == 2)
    RegroupLanes(bottom_blob, top_blob, outh / p, p, outw, lane);
  else
    RegroupLanes(bottom_blob, top_blob, outc / p, p,
                    static_cast<size_t>(outw) * outh * outd, lane);
  return 0;
}

int ReshapeArm::forward_channel_last(const Tensor& bottom, Tensor& top,
                                     bool path16, const Option& opt) const {
  const Option scratch = shape_arm::scratch_option(opt);
  Tensor unpacked;
  convert_packing(bottom, unpacked, 1, scratch);
  if (unpacked.empty() || unpacked.elempack != 1)
    return -100;
  Tensor words = unpacked;
  if (path16) {
    // Each 16-bit scalar in the upper half of a 32-bit word, whatever its
    // format; Reshape moves words, so narrowing gives the bits back.
    cast_bfloat16_to_float32(unpacked, words, scratch);
    if (words.empty())
      return -100;
  }
  Tensor result;
  const int ret = Reshape::forward(words, result, scratch);
  if (ret != 0)
    return ret;
  Tensor narrowed = result;
  if (path16) {
    cast_float32_to_bfloat16(result, narrowed, scratch);
    if (narrowed.empty())
      return -100;
  }
  const int x = narrowed.dims == 1 ? narrowed.w : narrowed.dims == 2 ? narrowed.h : narrowed.c;
  const int p = shape_arm::output_pack(path16, *this, opt, x % 8 == 0 ? 8 : x % 8);
  convert_packing(narrowed, top, p, opt);
  return top.empty() ? -100 : 0;
}

}  // namespace qvex
