/*
 * Pools 32-bit float and 16-bit tensors by maximum or average, over windows or whole channels.
 * PoolingArm::forward picks an arithmetic path from the element width and the options, repacks
 * where needed, and leaves adaptive pooling and unpacked floats, except stride-2 maxima, to the
 * base class. forward_path then reduces whole channels itself, hands float 2x2 and 3x3 stride-2
 * maxima of 2-D and 3-D input to forward_max_stride2, and otherwise pools a bordered tensor
 * channel by channel. The remaining float routines assume packs of 4, which holds only because
 * forward filters its input first.
 */
#include "qvex/layer/arm/pooling_arm.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// IEEE half of |x| rounded to nearest even, subnormals and infinity
// included. Sums, products and quotients of halves are exact or correctly
// rounded in double, so rounding them here gives what half-precision
// arithmetic gives.
uint16_t HalfNearest(double x) {
  // The sign is split off by signbit rather than a comparison so that negative zero survives: -0.0
  // gives 0x8000.
  uint16_t sign = signbit(x) ? 0x8000 : 0;
  const double a = fabs(x);
  if (isnan(a))
    return sign | 0x7E00;
  // The largest finite half is 65504. 65520 lies midway between it and 65536, and the tie goes to
  // even, which is infinity.
  if (a >= 65520.0)
    return sign | 0x7C00;
  // A value that rounds up to 1024 units gives the bits 0x0400, which is exactly the smallest
  // normal half, so no carry needs handling here.
  if (a < 6.103515625e-05)  // 2^-14: subnormal, units of 2^-24
    return sign | static_cast<uint16_t>(nearbyint(a * 16777216.0));
  // Example: 1.5 gives e = 1 and q = 1536, so the exponent field is 15, the fraction is 512 and
  // the result is 0x3E00.
  int e;
  frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  double q = nearbyint(ldexp(a, 11 - e));  // in [1024, 2048]
  // Rounding can reach the next power of two. 1.9998 gives q = 2048, which would overflow the ten
  // fraction bits, so it becomes 1024 with e = 2, and the result is 0x4000, or 2.0.
  if (q == 2048.0) {
    q = 1024.0;
    e++;
  }
  if (e - 1 > 15)
    return sign | 0x7C00;
  return sign | static_cast<uint16_t>(((e - 1 + 15) << 10) | (static_cast<int>(q) - 1024));
}

// Widening is exact. Returning double lets callers do one operation and round once with
// HalfNearest.
double HalfValue(uint16_t h) {
  return float16_to_float32(h);
}

// A bfloat16 is the upper half of a single, so shifting it into place and copying the bits loses
// nothing.
float Bf16Value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// Drops the low 16 bits without rounding, so magnitudes only shrink: the bits 0x3F80FFFF become
// 0x3F80, which is 1.0.
uint16_t Bf16Truncated(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

// Geometry shared by the routines that pool a bordered plane. Sizes are in elements, not lanes, so
// pointers must be scaled by the pack.
struct Window {
  int kw, kh, sw, sh, bw, outw, outh;
  // Counted cells: [x0, x1) x [y0, y1) of the bordered plane.
  int x0, x1, y0, y1;
  // With whole_window set, border cells count towards averages and the x0..y1 limits are ignored.
  // Maxima read the full window in either case.
  bool average, whole_window;
};

// Window pooling of one channel of |p| lanes stored as T, lane by lane in
// the path's arithmetic.
template <typename T>
void PoolLanes(const T* in, T* out, int p, const Window& s,
               const std::vector<int>& offsets, int path, bool from_window) {
  // Here path is 1 for half storage, 2 for half arithmetic and 3 for bfloat16, as numbered in
  // forward_path. Float data never comes through here.
  const int maxk = s.kw * s.kh;
  for (int i = 0; i < s.outh; i++)
    for (int j = 0; j < s.outw; j++) {
      const T* win = in + (static_cast<size_t>(i) * s.sh * s.bw + j * s.sw) * p;
      T* dst = out + (static_cast<size_t>(i) * s.outw + j) * p;
      for (int k = 0; k < p; k++) {
        // Offsets count elements, so they are scaled by p before lane k is picked.
        auto value = [&](int offset) -> double {
          const T v = win[static_cast<size_t>(offset) * p + k];
          if (path == 1 || path == 2)
            return HalfValue(static_cast<uint16_t>(v));
          return Bf16Value(static_cast<uint16_t>(v));
        };
        if (!s.average) {
          // Half: from -infinity; bfloat16: from the most negative float,
          // unless a dedicated kernel starts from the window.
          double m = from_window ? value(offsets[0])
                                 : (path == 3 ? -FLT_MAX : -INFINITY);
          // A cell replaces the maximum only if it compares greater, so a NaN cell is skipped,
          // while a NaN taken as the starting value stays. The start also shows when each cell is
          // -infinity: bfloat16 then yields the truncated -FLT_MAX, 0xFF7F, unless it starts from
          // the window.
          for (int n = from_window ? 1 : 0; n < maxk; n++) {
            const double v = value(offsets[n]);
            m = v > m ? v : m;
          }
          dst[k] = path == 3 ? Bf16Truncated(static_cast<float>(m))
                             : HalfNearest(m);
          continue;
        }
        int count = 0;
        float sum = 0.f;
        uint16_t half_sum = 0;
        for (int ky = 0; ky < s.kh; ky++) {
          const int y = i * s.sh + ky;
          if (!s.whole_window && (y < s.y0 || y >= s.y1))
            continue;
          for (int kx = 0; kx < s.kw; kx++) {
            const int x = j * s.sw + kx;
            if (!s.whole_window && (x < s.x0 || x >= s.x1))
              continue;
            const double v = value(ky * s.bw + kx);
            // Half arithmetic rounds after each addition, so the row by row order of the cells is
            // part of the result. The other paths add in single precision and round or truncate
            // once at the end.
            if (path == 2)
              half_sum = HalfNearest(HalfValue(half_sum) + v);
            else
              sum += static_cast<float>(v);
            count++;
          }
        }
        if (path == 2) {
          // Unpacked data divides, packed data multiplies by a rounded reciprocal, and the two can
          // differ. For a sum of 5 over 3 cells, division gives 1707/1024, but the half nearest
          // 1/3 is 1365/4096 and the product rounds to 1706/1024.
          const double r = p == 1 ? HalfValue(half_sum) / HalfValue(HalfNearest(count))
                                  : HalfValue(half_sum) *
                                        HalfValue(HalfNearest(1.f / count));
          dst[k] = HalfNearest(r);
        } else {
          // The same split between division and reciprocal, in single precision. Unifying the two
          // forms would change low bits of one packing.
          const float mean = p == 1 ? sum / count : sum * (1.f / count);
          dst[k] = path == 3 ? Bf16Truncated(mean) : HalfNearest(mean);
        }
      }
    }
}

// Float32 maxima packed by 4: one vector per element.
void MaxFloat4(const float* in, float* out, const Window& s,
               const std::vector<int>& offsets) {
  const int maxk = s.kw * s.kh;
  for (int i = 0; i < s.outh; i++)
    for (int j = 0; j < s.outw; j++) {
      const float* win = in + (static_cast<size_t>(i) * s.sh * s.bw + j * s.sw) * 4;
      // Starts from the first cell, not from a constant, so a window of -infinity stays -infinity.
      // Each lane is an independent channel.
      float32x4_t m = vld1q_f32(win + offsets[0] * 4);
      for (int n = 1; n < maxk; n++) {
        const float32x4_t v = vld1q_f32(win + offsets[n] * 4);
        m = vbslq_f32(vcgtq_f32(v, m), v, m);
      }
      vst1q_f32(out + (static_cast<size_t>(i) * s.outw + j) * 4, m);
    }
}

// The counted cells [begin, end) of each window along one axis: the
// window at output n starts at n * step of the bordered axis, and the
// counted cells form one run, so a window's count is the product of its
// two runs.
struct Runs {
  std::vector<int> begin, end;
};

// Clamps the counted range [first, last) to each window. With window 3, step 2 and counted cells
// [1, 6) of 7, the three outputs get [1, 3), [0, 3) and [0, 2).
Runs CountedRuns(int outputs, int window, int step, int first, int last, bool whole) {
  Runs r;
  r.begin.resize(outputs);
  r.end.resize(outputs);
  for (int n = 0; n < outputs; n++) {
    const int at = n * step;
    r.begin[n] = whole ? 0 : std::min(window, std::max(0, first - at));
    // The end never falls below the begin, so a window wholly outside the counted range has a run
    // of length zero, not a negative one.
    r.end[n] = whole ? window : std::max(r.begin[n], std::min(window, last - at));
  }
  return r;
}

// Float32 averages packed by 4. Each window adds its counted cells to
// zero row by row, left to right, then multiplies by the float reciprocal
// of their count; the runs only spare the per-cell tests. Square windows of
// side kSide take an unrolled loop where every cell counts.
template <int kSide>
void AverageFloat4(const float* in, float* out, const Window& s, const Runs& cols,
                   const Runs& rows, std::vector<float>& reciprocals) {
  const size_t row_stride = static_cast<size_t>(s.bw) * 4;
  const size_t step = static_cast<size_t>(s.sw) * 4;
  const int* const col_begin = cols.begin.data();
  const int* const col_end = cols.end.data();
  float* const recip = reciprocals.data();
  // Outputs [whole_begin, whole_end) count every column of their windows.
  int whole_begin = 0, whole_end = 0;
  // Begins fall to 0 and ends fall from the window size as outputs advance, so the whole windows
  // form one contiguous range. For the runs [1, 3), [0, 3), [0, 2) with side 3 it is [1, 2).
  if (kSide > 0) {
    while (whole_begin < s.outw &&
           !(col_begin[whole_begin] == 0 && col_end[whole_begin] == kSide))
      whole_begin++;
    whole_end = whole_begin;
    while (whole_end < s.outw && col_begin[whole_end] == 0 && col_end[whole_end] == kSide)
      whole_end++;
  }
  // No window has -1 rows, so the first row always fills the reciprocals. This matters because the
  // buffer is shared between channels and still holds values from the previous one.
  int counted_rows = -1;
  for (int i = 0; i < s.outh; i++) {
    const int ky0 = rows.begin[i], ky1 = rows.end[i];
    // The column runs are fixed, so the reciprocals change only when the number of counted rows
    // does. Interior rows reuse them.
    if (ky1 - ky0 != counted_rows) {
      counted_rows = ky1 - ky0;
      for (int j = 0; j < s.outw; j++)
        recip[j] = 1.f / (counted_rows * (col_end[j] - col_begin[j]));
    }
    // Starts at the first counted row of the window, so the loops below never touch skipped rows
    // above it.
    const float* top = in + (static_cast<size_t>(i) * s.sh + ky0) * row_stride;
    float* dst = out + static_cast<size_t>(i) * s.outw * 4;
    auto counted = [&](int j) {
      const float* cell = top + j * step;
      float32x4_t sum = vdupq_n_f32(0.f);
      for (int ky = ky0; ky < ky1; ky++, cell += row_stride)
        for (int kx = col_begin[j]; kx < col_end[j]; kx++)
          sum = vaddq_f32(sum, vld1q_f32(cell + kx * 4));
      vst1q_f32(dst + j * 4, vmulq_f32(sum, vdupq_n_f32(recip[j])));
    };
    // The unrolled loop needs full windows in both directions. A row of outputs cut by the top or
    // bottom border goes through the general path entirely.
    if (kSide == 0 || counted_rows != kSide || whole_begin == whole_end) {
      for (int j = 0; j < s.outw; j++)
        counted(j);
      continue;
    }
    for (int j = 0; j < whole_begin; j++)
      counted(j);
    // Outputs in the whole range share the same cell count, so one reciprocal serves them all.
    const float32x4_t r = vdupq_n_f32(recip[whole_begin]);
    const float* cell = top + whole_begin * step;
    for (int j = whole_begin; j < whole_end; j++, cell += step) {
      float32x4_t sum = vdupq_n_f32(0.f);
      // Adds cells in the same order as the general path. Float addition is not associative, so
      // another order could change the last bits.
      for (int ky = 0; ky < kSide; ky++)
        for (int kx = 0; kx < kSide; kx++)
          sum = vaddq_f32(sum, vld1q_f32(cell + ky * row_stride + kx * 4));
      vst1q_f32(dst + j * 4, vmulq_f32(sum, r));
    }
    for (int j = whole_end; j < s.outw; j++)
      counted(j);
  }
}

// The argument order matters: on a tie or a NaN in either operand the comparison fails and m is
// kept. New cells must therefore come first and the running maximum second.
inline float32x4_t Greater(float32x4_t v, float32x4_t m) {
  return vbslq_f32(vcgtq_f32(v, m), v, m);
}

// 2x2 and 3x3 stride-2 maxima over elements of |p| lanes (p 1 or 4) of one
// channel, cells visited row by row as the general loop does.
void MaxStride2Float(const float* in, float* out, int k, int p, const Window& s) {
  for (int i = 0; i < s.outh; i++) {
    // The step of 2 is built into the row and column arithmetic, so s.sw and s.sh are not
    // consulted.
    const float* r0 = in + static_cast<size_t>(2 * i) * s.bw * p;
    const float* r1 = r0 + static_cast<size_t>(s.bw) * p;
    const float* r2 = r1 + static_cast<size_t>(s.bw) * p;
    float* dst = out + static_cast<size_t>(i) * s.outw * p;
    int j = 0;
    if (p == 4) {
      for (; j < s.outw; j++) {
        const float* c0 = r0 + 2 * j * 4;
        const float* c1 = r1 + 2 * j * 4;
        float32x4_t m = vld1q_f32(c0);
        m = Greater(vld1q_f32(c0 + 4), m);
        if (k == 3)
          m = Greater(vld1q_f32(c0 + 8), m);
        m = Greater(vld1q_f32(c1), m);
        m = Greater(vld1q_f32(c1 + 4), m);
        if (k == 3) {
          const float* c2 = r2 + 2 * j * 4;
          m = Greater(vld1q_f32(c1 + 8), m);
          m = Greater(vld1q_f32(c2), m);
          m = Greater(vld1q_f32(c2 + 4), m);
          m = Greater(vld1q_f32(c2 + 8), m);
        }
        vst1q_f32(dst + j * 4, m);
      }
      continue;
    }
    // Four outputs per step while the loads stay inside the row.
    for (; j + 4 <= s.outw && 2 * j + 10 <= s.bw; j += 4) {
      const float* rows[3] = {r0, r1, r2};
      float32x4_t m = vdupq_n_f32(0.f);
      for (int ky = 0; ky < k; ky++) {
        // Splitting even and odd columns puts one window in each lane: a.val[0] holds columns 2j,
        // 2j+2, 2j+4 and 2j+6, a.val[1] their right neighbours, and b.val[0] the third columns.
        // The second load reads up to column 2j+9, hence the bound of 2j+10.
        const float32x4x2_t a = vld2q_f32(rows[ky] + 2 * j);
        const float32x4x2_t b = vld2q_f32(rows[ky] + 2 * j + 2);
        m = ky == 0 ? a.val[0] : Greater(a.val[0], m);
        m = Greater(a.val[1], m);
        if (k == 3)
          m = Greater(b.val[0], m);
      }
      vst1q_f32(dst + j, m);
    }
    for (; j < s.outw; j++) {
      const float* rows[3] = {r0, r1, r2};
      float m = rows[0][2 * j];
      for (int ky = 0; ky < k; ky++)
        for (int kx = ky == 0 ? 1 : 0; kx < k; kx++) {
          const float v = rows[ky][2 * j + kx];
          m = v > m ? v : m;
        }
      dst[j] = m;
    }
  }
}

// The same maxima read straight from the unbordered plane of |w| x |h|
// elements: border cells read |fill| (|w| elements of the border value), as
// they would from a bordered copy, and each window still visits its cells
// row by row, so the results are those of the bordered plane. Only outputs
// whose windows reach a border column take the per-cell path.
void MaxStride2Direct(const float* in, float* out, int w, int h, int k, int p,
                      int left, int top, int outw, int outh, const float* fill) {
  // Rows of the plane are taken as contiguous, w * p floats apart.
  const size_t row = static_cast<size_t>(w) * p;
  // Outputs [j0, j1) read columns inside the plane only.
  const int j0 = std::min(outw, (left + 1) / 2);
  // The last inner output is the largest j with 2j - left + k <= w. For w 5, k 3, left 1 and three
  // outputs, j0 is 1 and j1 is 2, so only output 1 is interior. The sign test is needed because a
  // negative numerator of -1 would divide to 0 and admit an output that does not fit.
  const int j1 = std::max(j0, std::min(outw, w - k + left >= 0 ? (w - k + left) / 2 + 1 : 0));
  for (int i = 0; i < outh; i++) {
    // Rows above or below the plane keep pointing at fill, so the interior loops need no row
    // tests. This is why fill must be as long as a full row.
    const float* rows[3] = {fill, fill, fill};
    for (int ky = 0; ky < k; ky++) {
      const int y = 2 * i + ky - top;
      if (y >= 0 && y < h)
        rows[ky] = in + static_cast<size_t>(y) * row;
    }
    float* dst = out + static_cast<size_t>(i) * outw * p;
    auto edge = [&](int j) {
      if (p == 4) {
        float32x4_t m = vdupq_n_f32(0.f);
        for (int ky = 0; ky < k; ky++)
          for (int kx = 0; kx < k; kx++) {
            const int x = 2 * j + kx - left;
            const float32x4_t v = x >= 0 && x < w
                                      ? vld1q_f32(rows[ky] + static_cast<size_t>(x) * 4)
                                      : vdupq_n_f32(fill[0]);
            // The first cell is taken unconditionally, so the zero that m starts with never
            // reaches the result.
            m = ky == 0 && kx == 0 ? v : Greater(v, m);
          }
        vst1q_f32(dst + static_cast<size_t>(j) * 4, m);
        return;
      }
      for (int lane = 0; lane < p; lane++) {
        float m = 0.f;
        for (int ky = 0; ky < k; ky++)
          for (int kx = 0; kx < k; kx++) {
            const int x = 2 * j + kx - left;
            const float v = x >= 0 && x < w ? rows[ky][static_cast<size_t>(x) * p + lane]
                                            : fill[0];
            m = (ky == 0 && kx == 0) || v > m ? v : m;
          }
        dst[static_cast<size_t>(j) * p + lane] = m;
      }
    };
    for (int j = 0; j < j0; j++)
      edge(j);
    int j = j0;
    if (p == 4) {
      const float* const r0 = rows[0];
      const float* const r1 = rows[1];
      const float* const r2 = rows[2];
      for (; j < j1; j++) {
        // Not negative, since j is at least j0, which makes 2j - left zero or more.
        const size_t x = static_cast<size_t>(2 * j - left) * 4;
        const float* c0 = r0 + x;
        const float* c1 = r1 + x;
        float32x4_t m = vld1q_f32(c0);
        m = Greater(vld1q_f32(c0 + 4), m);
        if (k == 3)
          m = Greater(vld1q_f32(c0 + 8), m);
        m = Greater(vld1q_f32(c1), m);
        m = Greater(vld1q_f32(c1 + 4), m);
        if (k == 3) {
          const float* c2 = r2 + x;
          m = Greater(vld1q_f32(c1 + 8), m);
          m = Greater(vld1q_f32(c2), m);
          m = Greater(vld1q_f32(c2 + 4), m);
          m = Greater(vld1q_f32(c2 + 8), m);
        }
        vst1q_f32(dst + j * 4, m);
      }
    } else {
      // Four outputs per step while the loads stay inside the row.
      for (; j + 4 <= j1 && 2 * j - left + 10 <= w; j += 4) {
        const size_t x = static_cast<size_t>(2 * j - left);
        float32x4_t m = vdupq_n_f32(0.f);
        for (int ky = 0; ky < k; ky++) {
          const float32x4x2_t a = vld2q_f32(rows[ky] + x);
          const float32x4x2_t b = vld2q_f32(rows[ky] + x + 2);
          m = ky == 0 ? a.val[0] : Greater(a.val[0], m);
          m = Greater(a.val[1], m);
          if (k == 3)
            m = Greater(b.val[0], m);
        }
        vst1q_f32(dst + j, m);
      }
      for (; j < j1; j++) {
        const size_t x = static_cast<size_t>(2 * j - left);
        float m = rows[0][x];
        for (int ky = 0; ky < k; ky++)
          for (int kx = ky == 0 ? 1 : 0; kx < k; kx++) {
            const float v = rows[ky][x + kx];
            m = v > m ? v : m;
          }
        dst[j] = m;
      }
    }
    // If no window fits between the borders, j1 equals j0 and the two edge loops cover the outputs
    // between them, each once.
    for (j = j1; j < outw; j++)
      edge(j);
  }
}

}  // namespace

// Half-precision storage is offered only when the processor supports it. The layer flag is tested
// again in forward.
PoolingArm::PoolingArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int PoolingArm::create_pipeline(const Option&) {
  // forward sends adaptive pooling to the base class before any repacking or path choice, so the
  // packed and 16-bit flags from the constructor are withdrawn.
  if (adaptive) {
    support_packing = false;
    support_bf16_storage = false;
    support_fp16_storage = false;
  }
  return 0;
}

int PoolingArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (adaptive)
    return Pooling::forward(bottom_blob, top_blob, opt);
  const int elembits = bottom_blob.elembits();
  // Half precision wins over bfloat16 when both options are on, as the bits alone cannot tell them
  // apart. 16-bit data with neither option usable is rejected with -1, as are other widths.
  Path path = Path::kFloat;
  if (elembits == 16 && support_fp16_storage && opt.use_fp16_storage)
    path = opt.use_fp16_arithmetic ? Path::kHalfArithmetic : Path::kHalfStorage;
  else if (elembits == 16 && opt.use_bf16_storage)
    path = Path::kBfloat16;
  else if (elembits != 32)
    return -1;
  Tensor in = bottom_blob;
  // The packed axis of 1-D and 2-D tensors is a pooled one; bfloat16 has
  // no path for packs of 8.
  const int want = dims <= 2 ? 1 : (path == Path::kBfloat16 && in.elempack == 8 ? 4 : in.elempack);
  // For example, a 3-D bfloat16 tensor in packs of 8 is converted to packs of 4, while a 2-D one
  // is unpacked because its rows are pooled over.
  if (in.elempack != want) {
    Tensor repacked;
    convert_packing(bottom_blob, repacked, want, shape_arm::scratch_option(opt));
    if (repacked.empty() || repacked.elempack != want)
      return -100;
    in = repacked;
  }
  if (path == Path::kFloat && in.elempack == 1) {
    // Must agree with the kernel test in forward_path. It keeps unpacked floats away from
    // MaxFloat4 and AverageFloat4, which read four lanes per element whatever the pack.
    const bool kernel = pool_op == 0 && !global_reduce &&
                        window_w == window_h && (window_w == 2 || window_w == 3) &&
                        step_w == 2 && step_h == 2;
    if (!kernel)
      return Pooling::forward(in, top_blob, opt);
  }
  if (in.elempack != 1 && in.elempack != 4 && in.elempack != 8)
    return -1;
  if (path == Path::kFloat && in.elempack == 8)
    return -1;
  return forward_path(in, top_blob, path, opt);
}

// Expects input already filtered by forward: packs of 1, 4 or 8, and for floats only 4, or 1 with
// a stride-2 maximum.
int PoolingArm::forward_path(const Tensor& in, Tensor& top, Path path,
                             const Option& opt) const {
  const int p = in.elempack;
  const int channels = in.dims >= 3 ? in.c : 1;
  const int lane_path = path == Path::kHalfStorage     ? 1
                        : path == Path::kHalfArithmetic ? 2
                        : path == Path::kBfloat16       ? 3
                                                        : 0;
  if (global_reduce) {
    top.create_1d_packed(channels, in.elemsize, p, opt.blob_allocator);
    if (top.empty())
      return -100;
    const size_t size = static_cast<size_t>(in.w) * in.h;
    for (int q = 0; q < channels; q++) {
      const unsigned char* base = in.channel_ptr<const unsigned char>(q);
      for (int k = 0; k < p; k++) {
        // The float start of 0 is only a placeholder, replaced by the first value below. Half and
        // bfloat16 start from the same constants as PoolLanes.
        double m = lane_path == 1 || lane_path == 2 ? -INFINITY
                   : lane_path == 3                  ? -FLT_MAX
                                                     : 0.0;
        float sum = 0.f;
        for (size_t i = 0; i < size; i++) {
          double v;
          if (lane_path == 0)
            v = reinterpret_cast<const float*>(base)[i * p + k];
          else if (lane_path == 3)
            v = Bf16Value(reinterpret_cast<const uint16_t*>(base)[i * p + k]);
          else
            v = HalfValue(reinterpret_cast<const uint16_t*>(base)[i * p + k]);
          if (lane_path == 0 && i == 0)
            m = v;
          m = v > m ? v : m;
          // The sum is single precision even for half arithmetic, unlike the windowed average,
          // which rounds at each step.
          sum += static_cast<float>(v);
        }
        const float mean = p == 1 ? sum / size : sum * (1.f / size);
        const double r = pool_op == 0 ? m : mean;
        // elemsize covers all p lanes, so this finds the packed element of channel q, and k then
        // selects the lane.
        unsigned char* dst = top.ptr<unsigned char>() + q * in.elemsize;
        if (lane_path == 0)
          reinterpret_cast<float*>(dst)[k] = static_cast<float>(r);
        else if (lane_path == 3)
          reinterpret_cast<uint16_t*>(dst)[k] = Bf16Truncated(static_cast<float>(r));
        else
          reinterpret_cast<uint16_t*>(dst)[k] = HalfNearest(r);
      }
    }
    return 0;
  }
  const bool kernel = pool_op == 0 && window_w == window_h &&
                      (window_w == 2 || window_w == 3) && step_w == 2 &&
                      step_h == 2;
  // This shortcut needs no bordered tensor. It must come before make_pooling_border to save that
  // work.
  if (lane_path == 0 && kernel && (in.dims == 2 || in.dims == 3))
    return forward_max_stride2(in, top, opt);
  Tensor bordered;
  int tail_w = 0, tail_h = 0;
  const int ret = make_pooling_border(*this, in, bordered, opt, &tail_w, &tail_h);
  if (ret != 0)
    return ret;
  Window s;
  s.kw = window_w, s.kh = window_h, s.sw = step_w, s.sh = step_h;
  s.bw = bordered.w;
  const int bh = bordered.h;
  // For a bordered width of 7, a window of 3 and a step of 2 this gives 3 outputs.
  s.outw = (s.bw - window_w) / step_w + 1;
  s.outh = (bh - window_h) / step_h + 1;
  // The tail is the extra width or height reported by make_pooling_border. It is excluded from the
  // counted cells along with the declared borders.
  s.x0 = border_left, s.x1 = s.bw - border_right - tail_w;
  s.y0 = border_top, s.y1 = bh - border_bottom - tail_h;
  s.average = pool_op == 1;
  s.whole_window = average_counts_border != 0;
  top.create_3d_packed(s.outw, s.outh, channels, in.elemsize, p, opt.blob_allocator);
  if (top.empty())
    return -100;
  // Cell positions relative to the top left of a window, row by row. A 3x3 window on a width of 7
  // gives 0, 1, 2, 7, 8, 9, 14, 15, 16.
  std::vector<int> offsets(static_cast<size_t>(window_w) * window_h);
  for (int ky = 0, n = 0; ky < window_h; ky++)
    for (int kx = 0; kx < window_w; kx++)
      offsets[n++] = ky * s.bw + kx;
  const bool float_average = lane_path == 0 && s.average;
  Runs cols, rows;
  std::vector<float> reciprocals;
  if (float_average) {
    cols = CountedRuns(s.outw, s.kw, s.sw, s.x0, s.x1, s.whole_window);
    rows = CountedRuns(s.outh, s.kh, s.sh, s.y0, s.y1, s.whole_window);
    // Only sized here; AverageFloat4 fills it for each channel.
    reciprocals.resize(s.outw);
  }
  for (int q = 0; q < channels; q++) {
    const void* src = bordered.dims >= 3 ? bordered.channel_ptr<const void>(q)
                                         : bordered.ptr<const void>();
    void* dst = top.channel_ptr<void>(q);
    if (lane_path == 0) {
      const float* from = static_cast<const float*>(src);
      float* to = static_cast<float*>(dst);
      if (kernel)
        MaxStride2Float(from, to, window_w, p, s);
      else if (!float_average)
        MaxFloat4(from, to, s, offsets);
      else if (window_w == 2 && window_h == 2)
        AverageFloat4<2>(from, to, s, cols, rows, reciprocals);
      else if (window_w == 3 && window_h == 3)
        AverageFloat4<3>(from, to, s, cols, rows, reciprocals);
      else
        AverageFloat4<0>(from, to, s, cols, rows, reciprocals);
    } else {
      // Only bfloat16 stride-2 maxima in packs of 4 start from the first cell of the window.
      PoolLanes(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), p,
                s, offsets, lane_path, lane_path == 3 && kernel && p == 4);
    }
  }
  return 0;
}

// Works on the unbordered input with border sizes from pooling_border. The callers' kernel test
// guarantees a square window of 2 or 3 and steps of 2, which MaxStride2Direct takes for granted.
int PoolingArm::forward_max_stride2(const Tensor& in, Tensor& top,
                                    const Option& opt) const {
  PoolingBorder b;
  if (pooling_border(*this, in, &b) != 0)
    return -1;
  const int p = in.elempack;
  const int channels = in.dims == 3 ? in.c : 1;
  const int w = in.w, h = in.h;
  const int bw = w + b.left + b.right, bh = h + b.top + b.bottom;
  // A window larger than the bordered plane has no output. Without this test the negative
  // difference would reach the size formula.
  if (bw < window_w || bh < window_h)
    return -1;
  const int outw = (bw - window_w) / step_w + 1;
  const int outh = (bh - window_h) / step_h + 1;
  top.create_3d_packed(outw, outh, channels, in.elemsize, p, opt.blob_allocator);
  if (top.empty())
    return -100;
  // One row of the border value, shared by all channels. At least one element is kept because edge
  // outputs read fill[0] for border columns.
  const std::vector<float> fill(std::max<size_t>(1, static_cast<size_t>(w) * p),
                                pooling_border_value(*this, in));
  for (int q = 0; q < channels; q++) {
    const float* src = in.dims == 3 ? in.channel_ptr<const float>(q) : in.ptr<const float>();
    MaxStride2Direct(src, top.channel_ptr<float>(q), w, h, window_w, p, b.left, b.top,
                     outw, outh, fill.data());
  }
  return 0;
}

}  // namespace qvex
