/*
 * Single-precision convolution and transposed convolution over one to three spatial axes, with
 * channel groups. gathering_forward checks its arguments, pads the input, sizes the output from
 * the padded extents and calls grouped_convolution_direct. transposed_forward takes the input
 * unpadded, scatters it into a full-size output and crops that afterwards. Both describe the work
 * to the raw-pointer loops in a ConvolutionShape, and per-axis arrays run width, height, depth. An
 * input of an unsupported form returns -1, other failures -100.
 */
#include "qvex/layer/convolution_shared.h"

#include <limits.h>
#include <string.h>

#include "qvex/layer/int8.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Both sides of every axis must carry the code. input_padding relies on this, so a code on only
// some sides adds no padding there.
bool AllEqual(int axes, const int* starts, const int* ends, int code) {
  for (int a = 0; a < axes; a++) {
    if (starts[a] != code || ends[a] != code)
      return false;
  }
  return true;
}

// One side carrying the code is enough, which is the looser test the crop uses.
bool AnyEqual(int axes, const int* starts, const int* ends, int code) {
  for (int a = 0; a < axes; a++) {
    if (starts[a] == code || ends[a] == code)
      return true;
  }
  return false;
}

// One positive amount anywhere makes the callers read all entries as explicit amounts, with the
// negative ones taken as zero.
bool AnyPositive(int axes, const int* starts, const int* ends) {
  for (int a = 0; a < axes; a++) {
    if (starts[a] > 0 || ends[a] > 0)
      return true;
  }
  return false;
}

int NonNegative(int v) { return v > 0 ? v : 0; }

// Type 0 returns before |params| is touched, so the pointer matters only for the other types.
void Activate(float* p, size_t n, int activation_type, const float* params) {
  if (activation_type == 0)
    return;
  for (size_t i = 0; i < n; i++)
    p[i] = apply_fused_activation(activation_type, params, p[i]);
}

}  // namespace

// Tensors that are not flat, unpacked and four bytes an element count as 0, so a caller comparing
// against a needed count refuses them without a check of its own.
size_t float_count(const Tensor& t) {
  if (t.empty() || t.dims != 1 || t.elemsize != 4 || t.elempack != 1)
    return 0;
  return static_cast<size_t>(t.w);
}

// One-dimensional and empty tensors pass through. A packed tensor, or one with more elements than
// an int can index, gives an empty tensor, which float_count then reports as 0.
Tensor as_flat(const Tensor& t) {
  if (t.empty() || t.dims == 1)
    return t;
  const long long n = static_cast<long long>(t.w) * t.h * t.d * t.c;
  if (t.elempack != 1 || n > INT_MAX)
    return Tensor();
  return t.reshape_1d(static_cast<int>(n), nullptr);
}

// The input entries a dilated kernel spans: kernel 3 with dilation 2 covers 2 * 2 + 1 = 5. An
// extent beyond int gives -1, which callers catch by testing for less than 1.
long long kernel_extent(int kernel, int dilation) {
  const long long e = static_cast<long long>(dilation) * (kernel - 1LL) + 1;
  return e > INT_MAX ? -1 : e;
}

bool SpatialPads::any() const {
  for (int a = 0; a < 3; a++) {
    if (start[a] != 0 || end[a] != 0)
      return true;
  }
  return false;
}

// Explicit amounts win over the codes. Without either, or with the codes mixed, the pads are
// returned as constructed.
SpatialPads input_padding(int axes, const int* starts, const int* ends,
                          const int* sizes, const int* kernels,
                          const int* dilations, const int* strides) {
  SpatialPads pads;
  if (AnyPositive(axes, starts, ends)) {
    for (int a = 0; a < axes; a++) {
      pads.start[a] = NonNegative(starts[a]);
      pads.end[a] = NonNegative(ends[a]);
    }
    return pads;
  }
  const bool upper = AllEqual(axes, starts, ends, kPadSameUpper);
  const bool lower = AllEqual(axes, starts, ends, kPadSameLower);
  if (!upper && !lower)
    return pads;
  for (int a = 0; a < axes; a++) {
    // What the last window lacks when the output is to have size / stride entries, rounded up.
    // Size 4, kernel 3, stride 2 gives 2 - 3 % 2 = 1, and the padded 5 entries hold two windows.
    // Strides must be at least 1, since they divide here.
    const long long total =
        static_cast<long long>(dilations[a]) * (kernels[a] - 1LL) -
        (sizes[a] - 1LL) % strides[a];
    // A negative total would take entries away; such an axis stays as it is.
    if (total < 1 || total > INT_MAX)
      continue;
    // An odd total leaves one entry over; the upper form puts it at the end, the lower form at the
    // start. A total of 3 splits into 1 and 2, or 2 and 1.
    const int half = static_cast<int>(total / 2);
    const int rest = static_cast<int>(total - total / 2);
    pads.start[a] = upper ? half : rest;
    pads.end[a] = upper ? rest : half;
  }
  return pads;
}

int pad_input_by(const Tensor& in, Tensor& padded, int axes,
                 const SpatialPads& pads, float value, const Option& opt) {
  // Without padding the input is passed on as it is, but an empty one is still reported as a
  // failure.
  if (!pads.any()) {
    padded = in;
    return padded.empty() ? -100 : 0;
  }
  // The padded input is an intermediate, so a local copy of the options puts the workspace
  // allocator where the border functions look for the blob allocator. The caller's options stay
  // unchanged.
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  if (axes == 3) {
    // The border functions take height before width, while the pads are indexed with width first;
    // hence index 1 before index 0.
    copy_make_border_3d(in, padded, pads.start[1], pads.end[1], pads.start[0],
                        pads.end[0], pads.start[2], pads.end[2], 0, value,
                        scratch);
  } else {
    copy_make_border(in, padded, pads.start[1], pads.end[1], pads.start[0],
                     pads.end[0], 0, value, scratch);
  }
  return padded.empty() ? -100 : 0;
}

// The number of window positions, or 0 when none fits. Padded size 7, kernel 3, dilation 2 and
// stride 2 give (7 - 5) / 2 + 1 = 2.
int convolution_out_size(int padded, int kernel, int dilation, int stride) {
  const long long extent = kernel_extent(kernel, dilation);
  // An extent too large for int arrives as -1 and must be caught first, since each padded size
  // would pass the comparison with it.
  if (extent < 1 || padded < extent || stride < 1)
    return 0;
  return static_cast<int>((padded - extent) / stride + 1);
}

// The size before cropping: 3 inputs, kernel 3, stride 2 and output pad 1 give 2 * 2 + 3 + 1 = 8.
// An empty axis or a result beyond int gives -1.
long long deconvolution_out_size(int size, int kernel, int dilation,
                                 int stride, int output_pad) {
  const long long extent = kernel_extent(kernel, dilation);
  if (extent < 1 || size < 1)
    return -1;
  const long long n = (size - 1LL) * stride + extent + output_pad;
  return n > INT_MAX ? -1 : n;
}

// True for a positive cut or a requested size on every axis. transposed_forward uses the answer to
// choose where it computes, and crop_transposed_output must reach the same answer, so both call
// this.
bool output_may_be_cropped(int axes, const int* starts, const int* ends,
                           const int* requested) {
  if (AnyPositive(axes, starts, ends))
    return true;
  for (int a = 0; a < axes; a++) {
    if (requested[a] < 1)
      return false;
  }
  return true;
}

int crop_transposed_output(const Tensor& full, Tensor& out, int axes,
                           const int* starts, const int* ends,
                           const int* requested, const Option& opt) {
  if (!output_may_be_cropped(axes, starts, ends, requested)) {
    out = full;
    return out.empty() ? -100 : 0;
  }
  // A refused crop must not leave what the caller passed in.
  out.release();
  // Width, height, depth, the order of |starts|, |ends| and |requested|.
  const int sizes[3] = {full.w, full.h, full.d};
  SpatialPads cut;
  if (AnyPositive(axes, starts, ends)) {
    for (int a = 0; a < axes; a++) {
      cut.start[a] = NonNegative(starts[a]);
      cut.end[a] = NonNegative(ends[a]);
    }
  } else {
    // Here a requested size is known but not how to divide the surplus; a code on one side is
    // enough to tell, and upper wins when both occur. Without a code the crop is refused.
    const bool upper = AnyEqual(axes, starts, ends, kPadSameUpper);
    const bool lower = AnyEqual(axes, starts, ends, kPadSameLower);
    if (!upper && !lower)
      return -100;
    for (int a = 0; a < axes; a++) {
      // A full size of 8 with 5 requested leaves 3 to cut: 1 at the start and 2 at the end for
      // upper, the reverse for lower. A crop cannot enlarge, so a negative surplus is refused.
      const int excess = sizes[a] - requested[a];
      if (excess < 0)
        return -100;
      cut.start[a] = upper ? excess / 2 : excess - excess / 2;
      cut.end[a] = upper ? excess - excess / 2 : excess / 2;
    }
  }
  if (axes == 3) {
    copy_cut_border_3d(full, out, cut.start[1], cut.end[1], cut.start[0],
                       cut.end[0], cut.start[2], cut.end[2], opt);
  } else {
    copy_cut_border(full, out, cut.start[1], cut.end[1], cut.start[0],
                    cut.end[0], opt);
  }
  return out.empty() ? -100 : 0;
}

// Element offsets from a window's first entry, with x running fastest as in the stored weights. A
// 2x2 kernel without dilation over rows of 5 gives 0, 1, 5, 6. |w| and |h| must be those of the
// tensor that is read, padding included.
void kernel_offsets(int* table, const ConvolutionShape& s, int w, int h) {
  int k = 0;
  for (int z = 0; z < s.kernel_d; z++) {
    for (int y = 0; y < s.kernel_h; y++) {
      for (int x = 0; x < s.kernel_w; x++)
        table[k++] = (z * s.dilation_d * h + y * s.dilation_h) * w +
                     x * s.dilation_w;
    }
  }
}

namespace {

// Output columns gathered side by side: independent sums, each in its own
// order, kept in registers over every input channel and kernel position.
constexpr int kGatherBlock = 16;

// Adds to the N sums already in |out|, which the caller has started from the bias. The block size
// and the unit stride are template arguments, so the innermost loop has a fixed length and, for
// stride 1, reads neighbouring entries.
template <int N, bool kUnitStride>
void GatherBlock(float* out, const float* in, size_t in_cstep,
                 const int* table, const float* weights, int channels_g,
                 int maxk, int stride) {
  // A local copy, so that the sums stay in registers.
  float acc[N];
  for (int i = 0; i < N; i++)
    acc[i] = out[i];
  for (int l = 0; l < channels_g; l++) {
    // Channels lie |in_cstep| elements apart, which may be more than their extents multiplied.
    const float* ic = in + l * in_cstep;
    const float* wl = weights + static_cast<size_t>(l) * maxk;
    for (int k = 0; k < maxk; k++) {
      const float* src = ic + table[k];
      const float wv = wl[k];
      // The column loop is innermost, so each column still adds by channel and then kernel
      // position. Floating-point sums depend on that order.
      for (int i = 0; i < N; i++)
        acc[i] = acc[i] +
                 src[kUnitStride ? i : static_cast<size_t>(i) * stride] * wv;
    }
  }
  for (int i = 0; i < N; i++)
    out[i] = acc[i];
}

// The columns left after the full blocks. It adds in the same order as GatherBlock, so a column's
// sum does not depend on which of the two computed it.
void GatherTail(float* acc, int n, const float* in, size_t in_cstep,
                const int* table, const float* weights, int channels_g,
                int maxk, int stride) {
  for (int l = 0; l < channels_g; l++) {
    const float* ic = in + l * in_cstep;
    const float* wl = weights + static_cast<size_t>(l) * maxk;
    for (int k = 0; k < maxk; k++) {
      const float* src = ic + table[k];
      const float wv = wl[k];
      for (int i = 0; i < n; i++)
        acc[i] = acc[i] + src[static_cast<size_t>(i) * stride] * wv;
    }
  }
}

}  // namespace

// Nothing is checked here: extents, strides and weight counts must already fit each other, as
// gathering_forward ensures. Within a group every output reads all |channels_g| inputs.
void grouped_convolution_direct(const float* in, float* out,
                                const float* weight, const float* bias,
                                int group, int channels_g, int num_output_g,
                                const ConvolutionShape& s, int activation_type,
                                const float* activation_params) {
  const int maxk = s.kernel_w * s.kernel_h * s.kernel_d;
  // Small kernels keep their table on the stack.
  int stack_table[64];
  // Kernels over 64 positions take the table from the heap. It is freed only at the end of the
  // function, so a return added in between would leak it.
  int* table = maxk <= 64 ? stack_table : new int[maxk];
  kernel_offsets(table, s, s.w, s.h);
  const size_t plane = static_cast<size_t>(s.w) * s.h;
  const int sw = s.stride_w;
  for (int g = 0; g < group; g++) {
    const float* ig = in + static_cast<size_t>(g) * channels_g * s.in_cstep;
    for (int j = 0; j < num_output_g; j++) {
      const int o = g * num_output_g + j;
      // Weights lie by output, input channel, kernel position: output 4 with 2 channels a group
      // and 9 positions starts at 4 * 2 * 9 = 72.
      const float* wo = weight + static_cast<size_t>(o) * channels_g * maxk;
      float* oc = out + o * s.out_cstep;
      const float b = bias ? bias[o] : 0.f;
      for (int z = 0; z < s.outd; z++) {
        for (int y = 0; y < s.outh; y++) {
          float* row = oc + (static_cast<size_t>(z) * s.outh + y) * s.outw;
          // The first input entry under the window of this output row's first column; the kernel
          // table and the column stride count from here.
          const float* origin = ig +
                                static_cast<size_t>(z) * s.stride_d * plane +
                                static_cast<size_t>(y) * s.stride_h * s.w;
          // A row of 37 columns is done as 16, 16 and a tail of 5.
          for (int x0 = 0; x0 < s.outw; x0 += kGatherBlock) {
            const int n =
                s.outw - x0 < kGatherBlock ? s.outw - x0 : kGatherBlock;
            float acc[kGatherBlock];
            // The bias opens each sum rather than being added last, which fixes the order of the
            // additions.
            for (int i = 0; i < kGatherBlock; i++)
              acc[i] = b;
            const float* start = origin + static_cast<size_t>(x0) * sw;
            if (n == kGatherBlock && sw == 1)
              GatherBlock<kGatherBlock, true>(acc, start, s.in_cstep, table,
                                              wo, channels_g, maxk, sw);
            else if (n == kGatherBlock)
              GatherBlock<kGatherBlock, false>(acc, start, s.in_cstep, table,
                                               wo, channels_g, maxk, sw);
            else
              GatherTail(acc, n, start, s.in_cstep, table, wo, channels_g,
                         maxk, sw);
            for (int i = 0; i < n; i++)
              row[x0 + i] = acc[i];
          }
          // A row is activated once, after its sums hold every channel and kernel position.
          Activate(row, s.outw, activation_type, activation_params);
        }
      }
    }
  }
  if (table != stack_table)
    delete[] table;
}

namespace {

// A run of one kernel row's output elements, summed over the group's input
// channels in registers: each element of the run gets one kernel position,
// so its order (input position, then channel) is kept.
constexpr int kScatterBlock = 8;

// Loads N output elements, adds every channel's contribution and stores them back. This needs a
// dilation of at least 1: with 0 the elements would coincide and all but one sum would be lost.
// |weight_step| separates the kernels of neighbouring input channels.
template <int N>
void ScatterRun(float* dst, int dilation, const float* in, size_t in_cstep,
                const float* weights, size_t weight_step, int channels_g) {
  float acc[N];
  for (int i = 0; i < N; i++)
    acc[i] = dst[static_cast<size_t>(i) * dilation];
  for (int l = 0; l < channels_g; l++) {
    const float v = in[l * in_cstep];
    const float* wr = weights + l * weight_step;
    for (int i = 0; i < N; i++)
      acc[i] = acc[i] + v * wr[i];
  }
  for (int i = 0; i < N; i++)
    dst[static_cast<size_t>(i) * dilation] = acc[i];
}

// As ScatterRun for a count known only at run time. |n| must not exceed kScatterBlock, the size of
// the local sums.
void ScatterTail(float* dst, int n, int dilation, const float* in,
                 size_t in_cstep, const float* weights, size_t weight_step,
                 int channels_g) {
  float acc[kScatterBlock];
  for (int i = 0; i < n; i++)
    acc[i] = dst[static_cast<size_t>(i) * dilation];
  for (int l = 0; l < channels_g; l++) {
    const float v = in[l * in_cstep];
    const float* wr = weights + l * weight_step;
    for (int i = 0; i < n; i++)
      acc[i] = acc[i] + v * wr[i];
  }
  for (int i = 0; i < n; i++)
    dst[static_cast<size_t>(i) * dilation] = acc[i];
}

}  // namespace

// Every input element adds its scaled kernel to the output, and neighbouring kernels may overlap
// there. So a channel is filled with its bias first, collects all input positions next and is
// activated last.
void grouped_deconvolution_direct(const float* in, float* out,
                                  const float* weight, const float* bias,
                                  int group, int channels_g, int num_output_g,
                                  const ConvolutionShape& s,
                                  int activation_type,
                                  const float* activation_params) {
  const int maxk = s.kernel_w * s.kernel_h * s.kernel_d;
  const size_t out_plane = static_cast<size_t>(s.outw) * s.outh;
  const size_t out_count = out_plane * s.outd;
  const int dw = s.dilation_w;
  for (int g = 0; g < group; g++) {
    const float* ig = in + static_cast<size_t>(g) * channels_g * s.in_cstep;
    for (int j = 0; j < num_output_g; j++) {
      const int o = g * num_output_g + j;
      const float* wo = weight + static_cast<size_t>(o) * channels_g * maxk;
      float* oc = out + o * s.out_cstep;
      const float b = bias ? bias[o] : 0.f;
      for (size_t i = 0; i < out_count; i++)
        oc[i] = b;
      for (int z = 0; z < s.d; z++) {
        for (int y = 0; y < s.h; y++) {
          for (int x = 0; x < s.w; x++) {
            // Where the kernel's first entry lands: with a width stride of 2, input column 3
            // starts at output column 6.
            const size_t base =
                static_cast<size_t>(z) * s.stride_d * out_plane +
                static_cast<size_t>(y) * s.stride_h * s.outw +
                static_cast<size_t>(x) * s.stride_w;
            const float* iv = ig + (static_cast<size_t>(z) * s.h + y) * s.w + x;
            for (int kz = 0; kz < s.kernel_d; kz++) {
              for (int ky = 0; ky < s.kernel_h; ky++) {
                // Start of one kernel row in the output. The kernel is applied unflipped, with
                // entry kx landing kx * dilation further on.
                float* dst =
                    oc + base +
                    static_cast<size_t>(kz) * s.dilation_d * out_plane +
                    static_cast<size_t>(ky) * s.dilation_h * s.outw;
                const float* wr = wo + (kz * s.kernel_h + ky) * s.kernel_w;
                int kx = 0;
                // A kernel row of 11 is done as one run of 8 and a tail of 3.
                for (; kx + kScatterBlock <= s.kernel_w; kx += kScatterBlock)
                  ScatterRun<kScatterBlock>(dst + static_cast<size_t>(kx) * dw,
                                            dw, iv, s.in_cstep, wr + kx, maxk,
                                            channels_g);
                if (kx < s.kernel_w)
                  ScatterTail(dst + static_cast<size_t>(kx) * dw,
                              s.kernel_w - kx, dw, iv, s.in_cstep, wr + kx,
                              maxk, channels_g);
              }
            }
          }
        }
      }
      // Activating earlier would change partial sums to which later input positions still add.
      Activate(oc, out_count, activation_type, activation_params);
    }
  }
}

// One-axis layers take one- or two-dimensional tensors; for more axes there must be exactly one
// dimension for the channels besides the spatial ones.
bool takes_input(const Tensor& in, int axes) {
  if (!is_float32_unpacked(in))
    return false;
  switch (axes) {
    case 1:
      return in.dims == 1 || in.dims == 2;
    case 2:
      return in.dims == 3;
    case 3:
      return in.dims == 4;
    default:
      return false;
  }
}

// With one spatial axis the rows are the channels.
int input_channels(const Tensor& in, int axes) {
  return axes == 1 ? in.h : in.c;
}

namespace {

// The kernel shape of |geo| with the input's extents and channel step.
ConvolutionShape ShapeOf(const Tensor& in, const LayerGeometry& geo) {
  ConvolutionShape s;
  s.w = in.w;
  // For one axis the tensor's height is the channel count, so it must not become a spatial extent,
  // and channels follow each other at the row width.
  if (geo.axes == 1) {
    s.in_cstep = in.w;
  } else {
    s.h = in.h;
    s.d = geo.axes == 3 ? in.d : 1;
    s.in_cstep = in.cstep;
  }
  s.kernel_w = geo.kernel[0];
  s.kernel_h = geo.kernel[1];
  s.kernel_d = geo.kernel[2];
  s.dilation_w = geo.dilation[0];
  s.dilation_h = geo.dilation[1];
  s.dilation_d = geo.dilation[2];
  s.stride_w = geo.stride[0];
  s.stride_h = geo.stride[1];
  s.stride_d = geo.stride[2];
  return s;
}

// Sizes of axes the layer does not have are ignored. Callers learn of a failed allocation by
// testing for an empty tensor.
void CreateOutput(Tensor& t, int axes, int w, int h, int d, int outputs,
                  Allocator* allocator) {
  if (axes == 1)
    t.create_2d(w, outputs, 4u, allocator);
  else if (axes == 2)
    t.create_3d(w, h, outputs, 4u, allocator);
  else
    t.create_4d(w, h, d, outputs, 4u, allocator);
}

// Extents and channel step come from the tensor just created, because its channels may be spaced
// wider than their elements need.
void SetOutputShape(ConvolutionShape& s, const Tensor& out, int axes) {
  s.outw = out.w;
  s.outh = axes >= 2 ? out.h : 1;
  s.outd = axes == 3 ? out.d : 1;
  s.out_cstep = axes == 1 ? static_cast<size_t>(out.w) : out.cstep;
}

// Whether the weight and bias counts serve |outputs| outputs of
// |channels_g| inputs each.
bool WeightsServe(const Tensor& weights, const Tensor& bias, int outputs,
                  int channels_g, const LayerGeometry& geo) {
  // 6 outputs of 2 inputs each with a 2x3 kernel need 6 * 2 * 2 * 3 = 72 weights. More than needed
  // is accepted, and an empty bias means none.
  size_t needed = static_cast<size_t>(outputs) * channels_g;
  for (int a = 0; a < geo.axes; a++)
    needed *= static_cast<size_t>(geo.kernel[a]);
  if (float_count(weights) < needed)
    return false;
  return bias.empty() || float_count(bias) >= static_cast<size_t>(outputs);
}

// Bounds the kernel before anything is computed from it: the loops multiply its sides as int, so
// the product is first formed in 64 bits and tested after each axis.
bool KernelValid(const LayerGeometry& geo) {
  long long maxk = 1;
  for (int a = 0; a < geo.axes; a++) {
    if (geo.kernel[a] < 1 || geo.dilation[a] < 1 || geo.stride[a] < 1 ||
        kernel_extent(geo.kernel[a], geo.dilation[a]) < 1)
      return false;
    maxk *= geo.kernel[a];
    if (maxk > INT_MAX)
      return false;
  }
  return true;
}

}  // namespace

int gathering_forward(const Tensor& in, Tensor& out, const Tensor& weights,
                      const Tensor& bias, int group, int outputs,
                      const LayerGeometry& geo, int activation_type,
                      const Tensor& activation_params, const Option& opt) {
  if (!takes_input(in, geo.axes))
    return -1;
  // This has to come before the padding, which takes a remainder by the stride, and before the
  // division by |group|.
  if (group < 1 || outputs < 1 || outputs % group != 0 || !KernelValid(geo))
    return -100;
  // The division rounds down, so channels beyond group * channels_g are not read.
  const int channels_g = input_channels(in, geo.axes) / group;
  if (!WeightsServe(weights, bias, outputs, channels_g, geo))
    return -100;
  const int sizes[3] = {in.w, in.h, in.d};
  // The padding follows from the unpadded sizes, while the output sizes below need the padded
  // ones.
  const SpatialPads pads =
      input_padding(geo.axes, geo.pad_start, geo.pad_end, sizes, geo.kernel,
                    geo.dilation, geo.stride);
  Tensor padded;
  if (pad_input_by(in, padded, geo.axes, pads, geo.pad_value, opt) != 0)
    return -100;
  const int padded_sizes[3] = {padded.w, padded.h, padded.d};
  int out_sizes[3] = {1, 1, 1};
  for (int a = 0; a < geo.axes; a++) {
    out_sizes[a] = convolution_out_size(padded_sizes[a], geo.kernel[a],
                                        geo.dilation[a], geo.stride[a]);
    if (out_sizes[a] < 1)
      return -100;  // the window does not fit
  }
  CreateOutput(out, geo.axes, out_sizes[0], out_sizes[1], out_sizes[2],
               outputs, opt.blob_allocator);
  if (out.empty())
    return -100;
  // The shape describes |padded|, whose extents and channel step the loops walk, not |in|.
  ConvolutionShape s = ShapeOf(padded, geo);
  SetOutputShape(s, out, geo.axes);
  grouped_convolution_direct(
      padded.ptr<const float>(), out.ptr<float>(), weights.ptr<const float>(),
      bias.empty() ? nullptr : bias.ptr<const float>(), group, channels_g,
      outputs / group, s, activation_type,
      activation_params.ptr<const float>());
  return 0;
}

int transposed_forward(const Tensor& in, Tensor& out, const Tensor& weights,
                       const Tensor& bias, int group, int outputs,
                       const LayerGeometry& geo, int activation_type,
                       const Tensor& activation_params, const Option& opt) {
  if (!takes_input(in, geo.axes))
    return -1;
  if (group < 1 || outputs < 1 || outputs % group != 0 || !KernelValid(geo))
    return -100;
  const int channels_g = input_channels(in, geo.axes) / group;
  if (!WeightsServe(weights, bias, outputs, channels_g, geo))
    return -100;
  const int sizes[3] = {in.w, in.h, in.d};
  int full_sizes[3] = {1, 1, 1};
  for (int a = 0; a < geo.axes; a++) {
    // The last kernel reaches exactly to the end of an output without extra entries, so a negative
    // amount would let the scatter write past it.
    if (geo.output_pad[a] < 0)
      return -100;
    const long long n = deconvolution_out_size(
        sizes[a], geo.kernel[a], geo.dilation[a], geo.stride[a],
        geo.output_pad[a]);
    if (n < 1)
      return -100;
    full_sizes[a] = static_cast<int>(n);
  }
  // Decided before allocating: a result that is still to be cropped is an intermediate and comes
  // from the workspace allocator, while an uncropped one is allocated as the output itself.
  const bool may_crop = output_may_be_cropped(geo.axes, geo.pad_start,
                                              geo.pad_end, geo.requested);
  Tensor full;
  if (may_crop) {
    CreateOutput(full, geo.axes, full_sizes[0], full_sizes[1], full_sizes[2],
                 outputs, opt.workspace_allocator);
  } else {
    CreateOutput(out, geo.axes, full_sizes[0], full_sizes[1], full_sizes[2],
                 outputs, opt.blob_allocator);
    full = out;
  }
  if (full.empty())
    return -100;
  // Here the input is walked unpadded; the pads only say what is cut from the output.
  ConvolutionShape s = ShapeOf(in, geo);
  SetOutputShape(s, full, geo.axes);
  grouped_deconvolution_direct(
      in.ptr<const float>(), full.ptr<float>(), weights.ptr<const float>(),
      bias.empty() ? nullptr : bias.ptr<const float>(), group, channels_g,
      outputs / group, s, activation_type,
      activation_params.ptr<const float>());
  // Also called when nothing is to be cut, where it hands |full| on unchanged.
  return crop_transposed_output(full, out, geo.axes, geo.pad_start,
                                geo.pad_end, geo.requested, opt);
}

// Turns weights stored by input channel and then output into the order the loops read, output and
// then input channel, within each group. With one group, 2 inputs and 3 outputs, the kernel of
// input 1 and output 0 moves from block 3 to block 1.
Tensor reorder_input_major(const Tensor& flat, int group, int channels_g,
                           int outputs_g, int maxk, const Option& opt) {
  Tensor t;
  const size_t block = static_cast<size_t>(maxk);
  const size_t count =
      static_cast<size_t>(group) * channels_g * outputs_g * block;
  // An empty result covers a zero count, one beyond int, and too few or unsuitable source values.
  if (count == 0 || count > INT_MAX || float_count(flat) < count)
    return t;
  t.create_1d(static_cast<int>(count), 4u, opt.workspace_allocator);
  if (t.empty())
    return t;
  const float* src = flat.ptr<const float>();
  float* dst = t.ptr<float>();
  for (int g = 0; g < group; g++) {
    for (int q = 0; q < channels_g; q++) {
      for (int p = 0; p < outputs_g; p++) {
        const size_t from =
            ((static_cast<size_t>(g) * channels_g + q) * outputs_g + p) * block;
        const size_t to =
            ((static_cast<size_t>(g) * outputs_g + p) * channels_g + q) * block;
        // Each kernel moves as one block, so the order of its positions stays.
        memcpy(dst + to, src + from, block * sizeof(float));
      }
    }
  }
  return t;
}

// The flat copy is drawn from the workspace allocator. Other element types or packed tensors give
// an empty tensor, which float_count reports as 0.
Tensor flatten_blob(const Tensor& src, const Option& opt) {
  Tensor t;
  if (!is_float32_unpacked(src))
    return t;
  Option scratch = opt;
  scratch.blob_allocator = opt.workspace_allocator;
  flatten(src, t, scratch);
  return t;
}

}  // namespace qvex
