/*
 * Multiplies tensors of one to four dimensions, broadcasting batches. plan_matmul turns the two
 * shapes into one M x N x K product with batch extents and steps, and matmul_products expands that
 * into offsets for each matrix pair. The top tensor has to be created between the two, because
 * output offsets depend on its cstep. Forward then fills each result with dot products of A's rows
 * and rows of length K from B, transposing B into scratch when needed.
 */
#include "qvex/layer/matmul.h"

#include "qvex/allocator.h"

namespace qvex {
namespace matmul_internal {
namespace {

// Records which operand carries the batch. matmul_products uses it to place results, since a
// vector operand removes one axis from the output.
enum Kind { kSingle, kVectorBatch, kBatchVector, kBatch };

int Max(int a, int b) { return a > b ? a : b; }

// Batch extents of an operand: channels (|depth_from_channels| false) or,
// for a 3-D operand in a 4-D product, its channels as depth.
void BatchOf(const Tensor& t, bool depth_from_channels, int* d, int* c,
             size_t* dstep, size_t* cstep) {
  *d = 1;
  *c = 1;
  *dstep = 0;
  *cstep = 0;
  if (t.dims == 4) {
    *d = t.d;
    *c = t.c;
    *dstep = static_cast<size_t>(t.w) * t.h;
    *cstep = t.cstep;
  } else if (t.dims == 3) {
    // In a four-dimensional product, a 3-D operand with 5 channels pairs them with the other
    // operand's depth of 5 and is repeated over its channels.
    if (depth_from_channels) {
      *d = t.c;
      *dstep = t.cstep;
    } else {
      *c = t.c;
      *cstep = t.cstep;
    }
  }
}

// Once this holds, the larger extent is the output extent, which is why plan_matmul can take Max
// afterwards.
bool Broadcasts(int a, int b) { return a == b || a == 1 || b == 1; }

}  // namespace

int plan_matmul(const Tensor& A, const Tensor& B, int transB, Plan* plan) {
  // An empty tensor counts as 0 dimensions, matches no case below and is refused.
  const int ad = A.empty() ? 0 : A.dims;
  const int bd = B.empty() ? 0 : B.dims;
  Plan p;
  // K of B and N for a B of matrices.
  const int bk = transB ? B.w : B.h;
  // A plain B has K rows of N and a transposed one N rows of K. For w 5 and h 4, that means K = 4,
  // N = 5 without transB, and K = 5, N = 4 with it.
  const int bn = transB ? B.h : B.w;
  int b_k = 0;
  if (ad == 1 && bd == 1) {
    p.kind = kSingle;
    p.M = 1, p.N = 1, p.K = A.w, b_k = B.w;
    // A vector B is already one row of K values, so it counts as transposed whatever transB says,
    // and forward makes no copy.
    p.b_trans = true;
    p.dims = 1, p.w = 1;
  } else if (ad == 2 && bd == 2) {
    p.kind = kSingle;
    p.M = A.h, p.N = bn, p.K = A.w, b_k = bk;
    p.b_trans = transB != 0;
    p.dims = 2, p.w = p.N, p.h = p.M;
  } else if (ad == 1 && bd == 2) {
    p.kind = kSingle;
    p.M = 1, p.N = bn, p.K = A.w, b_k = bk;
    p.b_trans = transB != 0;
    p.dims = 1, p.w = p.N;
  } else if (ad == 2 && bd == 1) {
    p.kind = kSingle;
    p.M = A.h, p.N = 1, p.K = A.w, b_k = B.w;
    p.b_trans = true;
    p.dims = 1, p.w = p.M;
  } else if (ad == 1 && (bd == 3 || bd == 4)) {
    p.kind = kVectorBatch;
    p.M = 1, p.N = bn, p.K = A.w, b_k = bk;
    p.b_trans = transB != 0;
    BatchOf(B, false, &p.b_d, &p.b_c, &p.b_dstep, &p.b_cstep);
    p.out_d = p.b_d, p.out_c = p.b_c;
    // The vector's axis of length 1 is dropped: a B with 3 channels gives a 2-D result of N by 3.
    if (bd == 3)
      p.dims = 2, p.w = p.N, p.h = B.c;
    else
      p.dims = 3, p.w = p.N, p.h = B.d, p.c = B.c;
  } else if ((ad == 3 || ad == 4) && bd == 1) {
    p.kind = kBatchVector;
    p.M = A.h, p.N = 1, p.K = A.w, b_k = B.w;
    p.b_trans = true;
    BatchOf(A, false, &p.a_d, &p.a_c, &p.a_dstep, &p.a_cstep);
    p.out_d = p.a_d, p.out_c = p.a_c;
    if (ad == 3)
      p.dims = 2, p.w = p.M, p.h = A.c;
    else
      p.dims = 3, p.w = p.M, p.h = A.d, p.c = A.c;
  } else if (ad >= 2 && bd >= 2 && ad <= 4 && bd <= 4 && Max(ad, bd) >= 3) {
    p.kind = kBatch;
    p.M = A.h, p.N = bn, p.K = A.w, b_k = bk;
    p.b_trans = transB != 0;
    const bool four = Max(ad, bd) == 4;
    BatchOf(A, four, &p.a_d, &p.a_c, &p.a_dstep, &p.a_cstep);
    BatchOf(B, four, &p.b_d, &p.b_c, &p.b_dstep, &p.b_cstep);
    if (!Broadcasts(p.a_d, p.b_d) || !Broadcasts(p.a_c, p.b_c))
      return -1;
    p.out_d = Max(p.a_d, p.b_d);
    p.out_c = Max(p.a_c, p.b_c);
    if (four)
      p.dims = 4, p.w = p.N, p.h = p.M, p.d = p.out_d, p.c = p.out_c;
    else
      p.dims = 3, p.w = p.N, p.h = p.M, p.c = p.out_c;
  } else {
    qvex_log(2, "impossible matmul %d %d", ad, bd);
    return -1;
  }
  // The inner lengths must agree: an A of width 4 cannot meet a B with K = 5. The caller's plan is
  // written only after this check, so a failure leaves it untouched.
  if (b_k != p.K || p.M < 1 || p.N < 1 || p.K < 1)
    return -1;
  *plan = p;
  return 0;
}

std::vector<Product> matmul_products(const Plan& plan, const Tensor& top) {
  std::vector<Product> products;
  const size_t mn = static_cast<size_t>(plan.M) * plan.N;
  for (int q = 0; q < plan.out_c; q++)
    for (int z = 0; z < plan.out_d; z++) {
      Product pr;
      // An extent of 1 keeps its index at 0, so the same matrix is used again for each output
      // position along that axis.
      pr.a = (plan.a_d == 1 ? 0 : z) * plan.a_dstep +
             (plan.a_c == 1 ? 0 : q) * plan.a_cstep;
      pr.b = (plan.b_d == 1 ? 0 : z) * plan.b_dstep +
             (plan.b_c == 1 ? 0 : q) * plan.b_cstep;
      switch (plan.kind) {
        case kVectorBatch:
        case kBatchVector:
          // One output row per matrix: (len, c) or (len, d, c).
          pr.out = plan.dims == 2
                       ? static_cast<size_t>(q) * plan.w
                       : q * top.cstep + static_cast<size_t>(z) * plan.w;
          break;
        case kBatch:
          // Within a channel, depth slices follow each other every M * N values; channels are
          // cstep apart.
          pr.out = q * top.cstep + z * mn;
          break;
        default:
          pr.out = 0;
          break;
      }
      // Depth varies fastest, so when B has a depth of 1, its offset repeats in consecutive
      // products. Forward relies on this order to avoid repeated transposes.
      products.push_back(pr);
    }
  return products;
}

}  // namespace matmul_internal

MatMul::MatMul() : transB(0) {
  one_blob_only = false;
  support_inplace = false;
}

int MatMul::load_param(const ParamDict& pd) {
  transB = pd.get_int(0, 0);
  return 0;
}

int MatMul::forward(const std::vector<Tensor>& bottom_blobs,
                    std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& A = bottom_blobs[0];
  const Tensor& B = bottom_blobs[1];
  matmul_internal::Plan plan;
  if (matmul_internal::plan_matmul(A, B, transB, &plan) != 0)
    return -1;
  if (A.elemsize != 4u || A.elempack != 1 || B.elemsize != 4u ||
      B.elempack != 1)
    return -1;
  Tensor& top = top_blobs[0];
  top.create_nd_packed(plan.dims, plan.w, plan.h, plan.d, plan.c, 4u, 1,
                       opt.blob_allocator);
  if (top.empty())
    return -100;
  const int M = plan.M, N = plan.N, K = plan.K;
  // Each product runs over B in N x K form.
  Tensor bt_copy;
  if (!plan.b_trans) {
    bt_copy.create_2d(K, N, 4u, opt.workspace_allocator);
    if (bt_copy.empty())
      return -100;
  }
  // The largest size_t serves as "nothing copied yet", so the first product always fills the
  // scratch matrix.
  size_t copied = static_cast<size_t>(-1);
  for (const matmul_internal::Product& p :
       matmul_internal::matmul_products(plan, top)) {
    const float* a = A.ptr<const float>() + p.a;
    const float* bt = B.ptr<const float>() + p.b;
    if (!plan.b_trans) {
      // The copy is redone only when B's offset changes. One A batch of 8 against a single B
      // matrix transposes once.
      if (copied != p.b) {
        float* t = bt_copy.ptr<float>();
        for (int n = 0; n < N; n++)
          for (int k = 0; k < K; k++)
            t[static_cast<size_t>(n) * K + k] = bt[static_cast<size_t>(k) * N + n];
        copied = p.b;
      }
      bt = bt_copy.ptr<const float>();
    }
    float* out = top.ptr<float>() + p.out;
    for (int i = 0; i < M; i++)
      for (int j = 0; j < N; j++) {
        // Both operands are now walked along contiguous rows of K values: row i of A and row j of
        // B give output element i * N + j.
        const float* ar = a + static_cast<size_t>(i) * K;
        const float* br = bt + static_cast<size_t>(j) * K;
        float sum = 0.f;
        for (int k = 0; k < K; k++)
          sum += ar[k] * br[k];
        out[static_cast<size_t>(i) * N + j] = sum;
      }
  }
  return 0;
}

}  // namespace qvex
