/*
 * Multiplies two matrices, adds a scaled third and scales the result. load_param checks the stored
 * sizes before load_model uses them as load extents, and forward then takes each operand from the
 * stored tensors or from the input blobs. Operands are reduced to Matrix views, and a transposed
 * one is first copied into workspace memory, so the kernel knows one layout: A as M x K, B as K x
 * N. Sums build up in a stack buffer, block by block, and reach the output once a block has seen
 * every k.
 */
#include "qvex/layer/gemm.h"

#include "qvex/allocator.h"

namespace qvex {
namespace {

// A matrix view of a 2-D tensor (h rows of w) or a 3-D one (c rows).
struct Matrix {
  // Borrowed from the tensor: the view owns nothing, so the tensor must outlive it.
  const float* data;
  int rows;
  int cols;
  // Distance in floats between row starts. It can exceed cols when rows are channels, since cstep
  // may include padding.
  size_t step;
  float at(int r, int c) const { return data[r * step + c]; }
};

// Fills |m| and returns true for unpacked 4-byte elements in a supported shape; on false, |m| may
// be partly set and must not be read. A 1-D tensor is one row, so 5 values given as B are 1 x 5
// and need K == 1, while with transB they become 5 x 1.
bool AsMatrix(const Tensor& t, Matrix* m) {
  if (t.empty() || t.elemsize != 4u || t.elempack != 1)
    return false;
  m->data = t.ptr<const float>();
  if (t.dims == 3 && t.h == 1 && t.d == 1) {
    m->rows = t.c;
    m->cols = t.w;
    m->step = t.cstep;
  } else if (t.dims == 2) {
    m->rows = t.h;
    m->cols = t.w;
    m->step = static_cast<size_t>(t.w);
  } else if (t.dims == 1) {
    m->rows = 1;
    m->cols = t.w;
    m->step = static_cast<size_t>(t.w);
  } else {
    return false;
  }
  return true;
}

// |src| transposed into a new 2-D tensor; empty on allocation failure.
Tensor Transposed(const Matrix& src, Allocator* allocator) {
  Tensor t;
  // Width comes first, so the copy has src.cols rows of src.rows values. [1 2 3 | 4 5 6] becomes
  // [1 4 | 2 5 | 3 6], written front to back.
  t.create_2d(src.rows, src.cols, 4u, allocator);
  if (t.empty())
    return t;
  float* out = t.ptr<float>();
  for (int i = 0; i < src.cols; i++)
    for (int j = 0; j < src.rows; j++)
      *out++ = src.at(j, i);
  return t;
}

size_t CountScalars(const Tensor& t) {
  // Widening the first factor keeps the whole product in size_t, where int could overflow.
  return static_cast<size_t>(t.w) * t.h * t.d * t.c * t.elempack;
}

}  // namespace

Gemm::Gemm()
    : alpha(1.f),
      beta(1.f),
      transA(0),
      transB(0),
      constantA(0),
      constantB(0),
      constantC(0),
      constantM(0),
      constantN(0),
      constantK(0),
      constant_broadcast_type_C(0),
      output_N1M(0),
      output_elempack(0),
      output_elemtype(0),
      output_transpose(0),
      constant_TILE_M(0),
      constant_TILE_N(0),
      constant_TILE_K(0) {
  one_blob_only = false;
  // The output has its own shape, and the operands are read again after the first block of results
  // has been stored.
  support_inplace = false;
}

int Gemm::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 1.f);
  beta = pd.get_float(1, 1.f);
  transA = pd.get_int(2, 0);
  transB = pd.get_int(3, 0);
  constantA = pd.get_int(4, 0);
  constantB = pd.get_int(5, 0);
  constantC = pd.get_int(6, 0);
  constantM = pd.get_int(7, 0);
  constantN = pd.get_int(8, 0);
  constantK = pd.get_int(9, 0);
  constant_broadcast_type_C = pd.get_int(10, 0);
  output_N1M = pd.get_int(11, 0);
  output_elempack = pd.get_int(12, 0);
  output_elemtype = pd.get_int(13, 0);
  output_transpose = pd.get_int(14, 0);
  constant_TILE_M = pd.get_int(20, 0);
  constant_TILE_N = pd.get_int(21, 0);
  constant_TILE_K = pd.get_int(22, 0);

  // Sizes of stored constants must be positive: they size the loads.
  if (constantA == 1 && (constantM <= 0 || constantK <= 0)) {
    qvex_log(2, "constantM and constantK must be non-zero when constantA enabled");
    return -1;
  }
  if (constantB == 1 && (constantN <= 0 || constantK <= 0)) {
    qvex_log(2, "constantN and constantK must be non-zero when constantB enabled");
    return -1;
  }
  // Type -1 is valid here: it means a constant C that is left out of the sum, with nothing loaded
  // for it.
  if (constantC == 1 &&
      (constant_broadcast_type_C < -1 || constant_broadcast_type_C > 4)) {
    qvex_log(2, "constant_broadcast_type_C must be -1 or 0~4 when constantC enabled");
    return -1;
  }
  // The single-blob form serves exactly one input operand.
  one_blob_only = (constantA == 0 && constantB == 1 && constantC == 1) ||
                  (constantA == 1 && constantB == 0 && constantC == 1) ||
                  (constantA == 1 && constantB == 1 && constantC == 0);
  return 0;
}

int Gemm::load_model(const ModelBin& mb) {
  if (constantA == 1) {
    // load_2d takes width before height. A plain A is M rows of K values; a transposed one is
    // stored as K rows of M and is turned round in forward.
    A_data = transA ? mb.load_2d(constantM, constantK, 0)
                    : mb.load_2d(constantK, constantM, 0);
    if (A_data.empty())
      return -100;
  }
  if (constantB == 1) {
    B_data = transB ? mb.load_2d(constantK, constantN, 0)
                    : mb.load_2d(constantN, constantK, 0);
    if (B_data.empty())
      return -100;
  }
  if (constantC == 1 && constant_broadcast_type_C != -1) {
    // Types 1 and 2 hold the same M values, as a 1-D tensor or as a single column, and forward
    // indexes them alike.
    switch (constant_broadcast_type_C) {
      case 0: C_data = mb.load(1, 0); break;
      case 1: C_data = mb.load(constantM, 0); break;
      case 2: C_data = mb.load_2d(1, constantM, 0); break;
      case 3: C_data = mb.load_2d(constantN, constantM, 0); break;
      case 4: C_data = mb.load_2d(constantN, 1, 0); break;
    }
    if (C_data.empty())
      return -100;
  }
  return 0;
}

int Gemm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  // The list form does the work and its size check refuses a layer that needs two input operands.
  // |top_blob| is replaced on failure too.
  std::vector<Tensor> bottoms(1, bottom_blob);
  std::vector<Tensor> tops(1);
  const int ret = forward(bottoms, tops, opt);
  top_blob = tops[0];
  return ret;
}

int Gemm::forward(const std::vector<Tensor>& bottom_blobs,
                  std::vector<Tensor>& top_blobs, const Option& opt) const {
  // Counts A and B only. C is optional and is recognised by exactly one further blob, at index
  // |inputs|.
  const size_t inputs = (constantA ? 0 : 1) + (constantB ? 0 : 1);
  if (bottom_blobs.size() < inputs || top_blobs.empty())
    return -1;
  // Input operands are counted from the front, so B is blob 0 when A is constant and blob 1
  // otherwise.
  const Tensor& A0 = constantA ? A_data : bottom_blobs[0];
  const Tensor& B0 = constantB ? B_data : constantA ? bottom_blobs[0]
                                                    : bottom_blobs[1];
  Matrix a0, b0;
  if (!AsMatrix(A0, &a0) || !AsMatrix(B0, &b0))
    return -1;

  // Declared at function scope because |a| and |b| point into these copies until the last block is
  // done.
  Tensor a_copy, b_copy;
  Matrix a = a0;
  if (transA) {
    a_copy = Transposed(a0, opt.workspace_allocator);
    if (a_copy.empty())
      return -100;
    AsMatrix(a_copy, &a);
  }
  // B as K x N rows, so that a row of outputs accumulates along contiguous
  // memory; each output still sums its products with k in order.
  Matrix b = b0;
  if (transB) {
    b_copy = Transposed(b0, opt.workspace_allocator);
    if (b_copy.empty())
      return -100;
    AsMatrix(b_copy, &b);
  }
  const int M = a.rows;
  const int K = a.cols;
  const int N = b.cols;
  if (b.rows != K)
    return -1;

  // C and its broadcast type.
  const Tensor* C = nullptr;
  int broadcast = -1;
  if (constantC) {
    if (constant_broadcast_type_C != -1) {
      C = &C_data;
      broadcast = constant_broadcast_type_C;
    }
  } else if (bottom_blobs.size() == inputs + 1) {
    // The order of the tests settles ambiguous shapes: N is tried before M. A 1-D C of one value
    // ends as a scalar or, when M or N is 1, as a type that reads the same c[0].
    C = &bottom_blobs[inputs];
    if (C->dims == 1 && C->w == N)
      broadcast = 4;
    else if (C->dims == 1 && C->w == M)
      broadcast = 1;
    else if (C->dims == 2 && C->w == N && C->h == 1)
      broadcast = 4;
    else if (C->dims == 2 && C->w == N && C->h == M)
      broadcast = 3;
    else if (C->dims == 2 && C->w == 1 && C->h == M)
      broadcast = 2;
    else
      broadcast = 0;
  }
  const float* c = nullptr;
  if (C) {
    if (C->empty() || C->elemsize != 4u || C->elempack != 1 ||
        (C->dims != 1 && C->dims != 2))
      return -1;
    // M and N come from the operands, while a stored C was sized by constantM and constantN, so
    // its length is checked before indexing. A 1 x 1 C of type 3 against M 2 and N 4 holds 1
    // value, needs 8, and is refused.
    const size_t needed = broadcast == 0   ? 1
                          : broadcast == 3 ? static_cast<size_t>(M) * N
                          : broadcast == 4 ? static_cast<size_t>(N)
                                           : static_cast<size_t>(M);
    if (CountScalars(*C) < needed)
      return -1;
    c = C->ptr<const float>();
  }

  const int outw = output_transpose ? M : N;
  const int outh = output_transpose ? N : M;
  Tensor& top_blob = top_blobs[0];
  if (output_N1M)
    top_blob.create_3d(outw, 1, outh, A0.elemsize, opt.blob_allocator);
  else
    top_blob.create_2d(outw, outh, A0.elemsize, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // In the N1M form each output row is a channel, so rows lie cstep apart rather than outw.
  const size_t out_step = output_N1M ? top_blob.cstep : static_cast<size_t>(outw);
  float* out = top_blob.ptr<float>();

  // Four rows of A and a run of columns at a time, so that every value of
  // B read serves four sums and the sums stay in the first-level cache.
  constexpr int kRows = 4;
  constexpr int kColumns = 256;
  // 4 x 256 floats, 4 KiB of stack.
  float sums[kRows][kColumns];
  for (int i0 = 0; i0 < M; i0 += kRows) {
    // M = 6 gives blocks of 4 and 2 rows; N = 300 gives runs of 256 and 44 columns.
    const int rows = M - i0 < kRows ? M - i0 : kRows;
    for (int j0 = 0; j0 < N; j0 += kColumns) {
      const int cols = N - j0 < kColumns ? N - j0 : kColumns;
      for (int r = 0; r < kRows; r++)
        for (int j = 0; j < cols; j++) {
          // All four sums get a start value because the kernel below always updates four. Falling
          // back to i0 keeps c[i] inside C.
          const int i = r < rows ? i0 + r : i0;
          float cv = 0.f;
          switch (broadcast) {
            case 0: cv = c[0]; break;
            case 1:
            case 2: cv = c[i]; break;
            case 3: cv = c[static_cast<size_t>(i) * N + j0 + j]; break;
            case 4: cv = c[j0 + j]; break;
            default: break;
          }
          // The sum starts at beta * C and alpha is applied on storing, which gives alpha * (beta
          // * C + A B).
          sums[r][j] = c ? beta * cv : 0.f;
        }
      // Distinct rows of the stack buffer; B is never among them.
      float* __restrict s0 = sums[0];
      float* __restrict s1 = sums[1];
      float* __restrict s2 = sums[2];
      float* __restrict s3 = sums[3];
      for (int k = 0; k < K; k++) {
        // Rows past M repeat the last real one; they are not stored.
        const float a0 = a.at(i0, k);
        const float a1 = a.at(rows > 1 ? i0 + 1 : i0, k);
        const float a2 = a.at(rows > 2 ? i0 + 2 : i0, k);
        const float a3 = a.at(rows > 3 ? i0 + 3 : i0, k);
        // Row k of B from column j0 on; b.step skips channel padding when B is 3-D.
        const float* __restrict bk = b.data + k * b.step + j0;
        for (int j = 0; j < cols; j++) {
          const float bv = bk[j];
          // One product per k is added in rising k, so the block sizes do not affect the order of
          // additions.
          s0[j] += a0 * bv;
          s1[j] += a1 * bv;
          s2[j] += a2 * bv;
          s3[j] += a3 * bv;
        }
      }
      // Bounded by |rows|, not kRows, so the repeated rows never reach the output.
      for (int r = 0; r < rows; r++)
        for (int j = 0; j < cols; j++) {
          // With M 2 and N 3, element (0, 2) goes to index 0 * 3 + 2 = 2, or to 2 * 2 + 0 = 4 when
          // the output is transposed.
          const size_t i = static_cast<size_t>(i0 + r);
          const size_t jj = static_cast<size_t>(j0 + j);
          if (output_transpose)
            out[jj * out_step + i] = sums[r][j] * alpha;
          else
            out[i * out_step + jj] = sums[r][j] * alpha;
        }
    }
  }
  return 0;
}

}  // namespace qvex
