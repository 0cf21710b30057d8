/*
 * Spreads each group of r * r channels over one plane that is r times as wide and high. forward
 * uses the direct kernels for 3-D input with factor 2, mode 0 and a served pair of packs; other
 * input is unpacked if needed and goes to PixelShuffle or depth_to_space. The direct kernels read
 * the input pack and write the output pack in one pass, without an unpacked copy in between.
 */
#include "qvex/layer/arm/pixel_shuffle_arm.h"

#include <stdint.h>
#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Edge 2, mode 0: scalar output channel o at (2i + dy, 2j + dx) is scalar
// input channel 4o + 2dy + dx at (i, j).
template <typename Lane, int P, int OP>
void ShuffleBlocks(const Tensor& bottom, Tensor& top) {
  // Handles one scalar channel at a time by pointing at its first lane and stepping a whole pack.
  // With P and OP both 4, o = 6 writes lane 2 of output channel 1, and pos 1 reads scalar channel
  // 25, which is lane 1 of input channel 6.
  const int w = bottom.w, h = bottom.h, outw = top.w;
  const int n_out = top.c * OP;
  for (int o = 0; o < n_out; o++) {
    Lane* out = top.channel_ptr<Lane>(o / OP) + o % OP;
    for (int pos = 0; pos < 4; pos++) {
      const int from = 4 * o + pos;
      const Lane* in = bottom.channel_ptr<const Lane>(from / P) + from % P;
      const int dy = pos / 2, dx = pos % 2;
      for (int i = 0; i < h; i++) {
        // Targets of neighbouring pixels are two elements apart; the gaps and the other row of
        // each block are filled by the other values of pos.
        Lane* row = out + (static_cast<size_t>(2 * i + dy) * outw + dx) * OP;
        const Lane* src = in + static_cast<size_t>(i) * w * P;
        for (int j = 0; j < w; j++)
          row[static_cast<size_t>(2 * j) * OP] = src[static_cast<size_t>(j) * P];
      }
    }
  }
}

// 32-bit pack 4 to pack 4: four input elements of a pixel, transposed, are
// the four block positions of one output element.
void ShuffleBlocks4To4(const Tensor& bottom, Tensor& top) {
  const int w = bottom.w, h = bottom.h, outw = top.w;
  for (int q = 0; q < top.c; q++) {
    // Lane k of output channel q is fed by scalar channels 16q + 4k to 16q + 4k + 3, which are
    // exactly packed input channel 4q + k. Before the transpose v[k] holds the four block
    // positions of lane k; after it v[pos] holds position pos for all four lanes.
    const float* in[4];
    for (int k = 0; k < 4; k++)
      in[k] = bottom.channel_ptr<const float>(4 * q + k);
    float* out = top.channel_ptr<float>(q);
    for (int i = 0; i < h; i++) {
      float* row0 = out + static_cast<size_t>(2 * i) * outw * 4;
      float* row1 = row0 + static_cast<size_t>(outw) * 4;
      const size_t base = static_cast<size_t>(i) * w * 4;
      for (int j = 0; j < w; j++) {
        float32x4_t v[4];
        for (int k = 0; k < 4; k++)
          v[k] = vld1q_f32(in[k] + base + 4 * j);
        shape_arm::transpose4x4(v);
        vst1q_f32(row0 + 8 * j, v[0]);
        vst1q_f32(row0 + 8 * j + 4, v[1]);
        vst1q_f32(row1 + 8 * j, v[2]);
        vst1q_f32(row1 + 8 * j + 4, v[3]);
      }
    }
  }
}

}  // namespace

PixelShuffleArm::PixelShuffleArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int PixelShuffleArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                             const Option& opt) const {
  const int r = upscale_factor;
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  // 46340 is the largest value whose square fits a 32-bit int, so r * r below cannot overflow.
  if (r < 1 || r > 46340)
    return -1;
  const int p = bottom_blob.elempack;
  const int w = bottom_blob.w, h = bottom_blob.h;
  if (static_cast<long long>(w) * r > 0x7fffffffLL ||
      static_cast<long long>(h) * r > 0x7fffffffLL)
    return -100;
  // Lanes move by their stored size, whatever the storage switches say.
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt) ||
                      bottom_blob.elembits() == 16;
  if (!path16 && bottom_blob.elembits() != 32)
    return -1;
  // Output channels counted in lanes: 8 channels packed by 4 are 32, and factor 2 leaves 8.
  const int n_out = (dims == 3 ? bottom_blob.c * p : bottom_blob.c) / (r * r);
  const int out_pack = shape_arm::output_pack(path16, *this, opt, n_out);
  // Only channels of 3-D tensors are blocks of a plane.
  const bool direct =
      dims == 3 && r == 2 && mode == 0 &&
      (path16 ? (p == 8 || (p == 4 && out_pack <= 4) || (p == 1 && out_pack == 1))
              : p == 4);
  // Pairs without a kernel below, such as 16-bit 4 to 8 or 1 to 4, are unpacked first.
  if (!direct) {
    if (!path16 && p == 1)
      return PixelShuffle::forward(bottom_blob, top_blob, opt);
    Tensor unpacked;
    convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
    if (unpacked.empty())
      return -100;
    if (!path16)
      return PixelShuffle::forward(unpacked, top_blob, opt);
    top_blob.create_3d(unpacked.w * r, unpacked.h * r, unpacked.c / (r * r), 2u,
                       opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    internal::depth_to_space(unpacked, top_blob, r, mode, 2);
    return 0;
  }

  const size_t lane = path16 ? 2 : 4;
  top_blob.create_3d_packed(2 * w, 2 * h, n_out / out_pack, lane * out_pack,
                            out_pack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // 32-bit input gets here only with packs of 4, so P is fixed.
  if (!path16) {
    if (out_pack == 4)
      ShuffleBlocks4To4(bottom_blob, top_blob);
    else
      ShuffleBlocks<uint32_t, 4, 1>(bottom_blob, top_blob);
    return 0;
  }
  // Packs are template arguments, so each runtime pair is spelled out. OP has to match the
  // out_pack that top_blob was created with, because it sets the write stride.
  if (p == 8) {
    if (out_pack == 8)
      ShuffleBlocks<uint16_t, 8, 8>(bottom_blob, top_blob);
    else if (out_pack == 4)
      ShuffleBlocks<uint16_t, 8, 4>(bottom_blob, top_blob);
    else
      ShuffleBlocks<uint16_t, 8, 1>(bottom_blob, top_blob);
  } else if (p == 4) {
    if (out_pack == 4)
      ShuffleBlocks<uint16_t, 4, 4>(bottom_blob, top_blob);
    else
      ShuffleBlocks<uint16_t, 4, 1>(bottom_blob, top_blob);
  } else {
    ShuffleBlocks<uint16_t, 1, 1>(bottom_blob, top_blob);
  }
  return 0;
}

}  // namespace qvex
