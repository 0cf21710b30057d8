/*
 * Multiplies matrices A and B tile by tile, with an optional C, in one of four number formats
 * called paths. create_pipeline packs constant operands once for a path and a thread count and
 * then drops the originals. forward derives its path from the operand's width and must arrive at
 * the same one, or it refuses. It then packs the remaining operands into workspaces as the loops
 * first reach them, runs the kernels over M, N and K, and scales by alpha. Tile sizes link both
 * phases, since packed tiles are found by their tile index.
 */
#include "qvex/layer/arm/gemm_arm.h"

#include <stdint.h>
#include <string.h>

#include "qvex/allocator.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/gemm_kernels.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

using Path = GemmArm::Path;

using Chooser = void (*)(int, int, int, int, int, int, int&, int&, int&, int);

// Each path has its own tile chooser with the same signature, so packing and multiplying can share
// one call. The default is the single-precision one.
Chooser ChooserOf(Path path) {
  switch (path) {
    case Path::kBf16: return choose_gemm_tiles_bf16;
    case Path::kFp16s: return choose_gemm_tiles_fp16s;
    case Path::kFp16sa: return choose_gemm_tiles_fp16sa;
    default: return choose_gemm_tiles;
  }
}

using Packer = void (*)(const Tensor&, Tensor&, int, int, int, int);

// Number of tiles of size b that cover a, the last perhaps partial: 10 in tiles of 4 gives 3.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }
int Min(int a, int b) { return a < b ? a : b; }

// A one-row header over row |q| of channel |p| of a packed tensor.
Tensor RowOf(const Tensor& t, int p, int q) {
  // The header points into the tensor, so packing into it fills the workspace itself. The tensor
  // must outlive the header.
  unsigned char* row = t.channel_ptr<unsigned char>(p) +
                       static_cast<size_t>(q) * t.w * t.elemsize;
  return Tensor::create_external(row, 2, t.w, 1, 1, 1, t.elemsize, 1);
}

// Rounds four floats to half, nearest even.
void NarrowNearest4(const float* in, uint16_t* out) {
  vst1_u16(out, vreinterpret_u16_f16(vcvt_f16_f32(vld1q_f32(in))));
}
uint16_t NarrowNearest(float v) {
  // Goes through the vector conversion so that a single value rounds exactly as one in a group of
  // four.
  float in[4] = {v, v, v, v};
  uint16_t out[4];
  NarrowNearest4(in, out);
  return out[0];
}

// A float matrix (2-D) narrowed to 16 bits row by row: half rounds runs of
// 4 to nearest and truncates the row's tail; bfloat16 truncates.
Tensor Narrowed(const Tensor& src, bool half) {
  Tensor out;
  out.create_2d(src.w, src.h, 2u, nullptr);
  if (out.empty())
    return out;
  // Groups of four restart at each row, so the rounding a value gets depends on its column. The
  // source must be 2-D with rows directly after one another. A failed allocation comes back as an
  // empty tensor, which the callers test for.
  for (int y = 0; y < src.h; y++) {
    const float* in = src.ptr<const float>() + static_cast<size_t>(y) * src.w;
    uint16_t* o = out.ptr<uint16_t>() + static_cast<size_t>(y) * src.w;
    int x = 0;
    if (half) {
      for (; x + 3 < src.w; x += 4)
        NarrowNearest4(in + x, o + x);
      for (; x < src.w; x++)
        o[x] = float32_to_float16(in[x]);
    } else {
      for (; x < src.w; x++)
        o[x] = float32_to_bfloat16(in[x]);
    }
  }
  return out;
}

// Rows and columns of a stored operand; false when it is no matrix.
bool StoredExtents(const Tensor& t, int* rows, int* cols) {
  if (t.empty() || t.elempack < 1)
    return false;
  // Lanes group rows, so h 3 with elempack 4 is 12 rows. A 1-D operand counts as one row, which
  // cannot be split into lanes, hence the refusal when it is packed.
  if (t.dims == 1 || t.dims == 2) {
    *rows = (t.dims == 1 ? 1 : t.h) * t.elempack;
    *cols = t.w;
    return t.dims == 2 || t.elempack == 1;
  }
  // A matrix stored with its rows as channels, the shape forward itself writes when output_N1M is
  // set.
  if (t.dims == 3 && t.h == 1 && t.d == 1) {
    *rows = t.c * t.elempack;
    *cols = t.w;
    return true;
  }
  return false;
}

// Scalars in the whole storage, including any gap between channels. It suits loops that scale
// everything in place, not counts of matrix values.
size_t Lanes(const Tensor& t) { return t.cstep * t.c * t.elempack; }

// The broadcast type of an input C with M rows and N columns of output.
int BroadcastTypeOf(const Tensor& C, int M, int N) {
  // No C gives -1. As forward sizes them, type 0 reads one value, types 1 and 2 read M values,
  // type 3 reads M * N and type 4 reads N.
  if (C.empty())
    return -1;
  const int ep = C.elempack;
  if (C.dims == 1) {
    // N is tested first, so with M equal to N a 1-D C is taken as a row of N values.
    if (C.w * ep == N)
      return 4;
    if (C.w * ep == M)
      return 1;
    return 0;
  }
  if (C.dims == 2) {
    // The later test can override the column type. With M 6, N 1 and a C of w 1, h 6, the type
    // starts as 2 and ends as 3, because C is then also a full matrix.
    int type = C.w == 1 && C.h * ep == M ? 2 : 0;
    if (C.w == N) {
      if (C.h * ep == 1)
        type = 4;
      else if (C.h * ep == M)
        type = 3;
    }
    return type;
  }
  return 0;
}

}  // namespace

// nT of 0 means that no thread count has been fixed, so forward uses the one in its options.
GemmArm::GemmArm() : nT(0), prepared_path_(Path::kFp32), prepared_(false) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_fp16_storage() != 0;
}

GemmArm::~GemmArm() {
  CT_data.release();
  BT_data.release();
  AT_data.release();
}

GemmArm::Path GemmArm::pipeline_path(const Option& opt) const {
  // On a processor with half arithmetic, half storage comes before bfloat16. Otherwise bfloat16 is
  // tried first and half storage last. kFp16sa also needs gemm_half_kernels() to return a table.
  if (cpu_support_arm_fp16() && opt.use_fp16_storage)
    return opt.use_fp16_arithmetic && gemm_half_kernels() ? Path::kFp16sa
                                                          : Path::kFp16s;
  if (opt.use_bf16_storage)
    return Path::kBf16;
  if (support_fp16_storage && opt.use_fp16_storage)
    return Path::kFp16s;
  return Path::kFp32;
}

bool GemmArm::forward_path(int elembits, const Option& opt, Path* path) const {
  // Follows the order of pipeline_path for 16-bit input, but the data decides: 32-bit input takes
  // kFp32 even when the options allow 16 bits. 16-bit input with no matching option, and other
  // widths, return false.
  if (elembits == 16) {
    if (cpu_support_arm_fp16() && opt.use_fp16_storage) {
      *path = opt.use_fp16_arithmetic && gemm_half_kernels() ? Path::kFp16sa
                                                             : Path::kFp16s;
      return true;
    }
    if (opt.use_bf16_storage) {
      *path = Path::kBf16;
      return true;
    }
    if (support_fp16_storage && opt.use_fp16_storage) {
      *path = Path::kFp16s;
      return true;
    }
    return false;
  }
  *path = Path::kFp32;
  return elembits == 32;
}

int GemmArm::create_pipeline(const Option& opt) {
  const Path path = pipeline_path(opt);
  const bool any_constant = constantA || constantB || constantC;
  // The tiles depend on the thread count: keep the one the constants are
  // packed for.
  const int threads =
      opt.num_threads > 0 ? opt.num_threads : get_physical_big_cpu_count();
  // Must be set before pack_constants, which passes nT to the tile choosers.
  if (any_constant)
    nT = threads;
  int ret = pack_constants(path, opt);
  if (ret == 0)
    ret = prepare_c(path, opt);
  // The originals go on failure too, so a layer with constant operands cannot be prepared a second
  // time without loading them again.
  A_data.release();
  B_data.release();
  C_data.release();
  if (ret != 0) {
    AT_data.release();
    BT_data.release();
    CT_data.release();
    return ret;
  }
  prepared_path_ = path;
  // Covers A and B only. A constant C is checked in forward by its element width.
  prepared_ = !AT_data.empty() || !BT_data.empty();
  return 0;
}

int GemmArm::pack_constants(Path path, const Option& opt) {
  (void)opt;
  const Chooser choose = ChooserOf(path);
  const bool sixteen = path != Path::kFp32;
  const size_t elemsize = sixteen ? 2u : 4u;
  if (constantA) {
    if (A_data.empty() || A_data.elembits() != 32)
      return -100;
    Tensor A = sixteen ? Narrowed(A_data, path != Path::kBf16) : A_data;
    if (A.empty())
      return -100;
    // N is passed as 0 because it is not known from A alone. forward chooses again with all three
    // extents and looks tiles up with its own sizes, so TILE_M and TILE_K must come out the same
    // there.
    const int M = constantM, K = constantK;
    int TILE_M, TILE_N, TILE_K;
    choose(M, 0, K, constant_TILE_M, constant_TILE_N, constant_TILE_K, TILE_M,
           TILE_N, TILE_K, nT);
    // One channel per tile of M and one row per tile of K, each row sized for a full tile. With M
    // 10, K 20, TILE_M 4 and TILE_K 8 that is 3 channels of 3 rows of 32 scalars. The tile at i 8,
    // k 16 goes to channel 2, row 2, and covers only 2 by 4 values.
    AT_data.create_3d(TILE_K * TILE_M, CeilDiv(K, TILE_K), CeilDiv(M, TILE_M),
                      elemsize, nullptr);
    if (AT_data.empty())
      return -100;
    const Packer pack = sixteen ? (transA ? transpose_pack_A_tile_16bit
                                          : pack_A_tile_16bit)
                                : (transA ? transpose_pack_A_tile : pack_A_tile);
    for (int i = 0; i < M; i += TILE_M)
      for (int k = 0; k < K; k += TILE_K) {
        Tensor tile = RowOf(AT_data, i / TILE_M, k / TILE_K);
        pack(A, tile, i, Min(TILE_M, M - i), k, Min(TILE_K, K - k));
      }
  }
  if (constantB) {
    if (B_data.empty() || B_data.elembits() != 32)
      return -100;
    Tensor B = sixteen ? Narrowed(B_data, path != Path::kBf16) : B_data;
    if (B.empty())
      return -100;
    const int N = constantN, K = constantK;
    int TILE_M, TILE_N, TILE_K;
    choose(0, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K, TILE_M,
           TILE_N, TILE_K, nT);
    BT_data.create_3d(TILE_K * TILE_N, CeilDiv(K, TILE_K), CeilDiv(N, TILE_N),
                      elemsize, nullptr);
    if (BT_data.empty())
      return -100;
    // The choice is the reverse of A's. Tiles of B run over N, which is the columns of B as
    // stored, or its rows when transB is set, so the plain packer belongs to transB.
    const Packer pack = sixteen ? (transB ? pack_B_tile_16bit
                                          : transpose_pack_B_tile_16bit)
                                : (transB ? pack_B_tile : transpose_pack_B_tile);
    for (int j = 0; j < N; j += TILE_N)
      for (int k = 0; k < K; k += TILE_K) {
        Tensor tile = RowOf(BT_data, j / TILE_N, k / TILE_K);
        pack(B, tile, j, Min(TILE_N, N - j), k, Min(TILE_K, K - k));
      }
  }
  return 0;
}

int GemmArm::prepare_c(Path path, const Option& opt) {
  // Type -1 stands for a constant C that is absent, which leaves CT_data empty.
  if (!constantC || constant_broadcast_type_C == -1)
    return 0;
  if (C_data.empty() || C_data.elembits() != 32)
    return -100;
  // Pipeline tensors live as long as the layer: the default allocator.
  Option keep = opt;
  keep.blob_allocator = nullptr;
  keep.workspace_allocator = nullptr;
  // Only a full M by N matrix gains from packing by rows; the other types are single values or
  // vectors.
  const bool full = constant_broadcast_type_C == 3;
  // Outside half arithmetic C stays in single precision, even on the 16-bit storage paths. A full
  // C gets 4 lanes when M divides by 4: M 12 is packed, M 10 is not.
  if (path != Path::kFp16sa) {
    CT_data = C_data;
    if (full && opt.use_packing_layout) {
      Tensor packed;
      convert_packing(C_data, packed, constantM % 4 == 0 ? 4 : 1, keep);
      if (packed.empty())
        return -100;
      CT_data = packed;
    }
    if (beta != 1.f) {
      // CT_data may still be C_data itself here, so the scaled values go to a tensor of their own.
      Tensor scaled;
      scaled.create_like(CT_data, nullptr);
      if (scaled.empty())
        return -100;
      const float* in = CT_data.ptr<const float>();
      float* out = scaled.ptr<float>();
      for (size_t x = 0; x < Lanes(CT_data); x++)
        out[x] = in[x] * beta;
      CT_data = scaled;
    }
    return 0;
  }
  Tensor half;
  cast_float32_to_float16(C_data, half, keep);
  if (half.empty())
    return -100;
  CT_data = half;
  if (full && opt.use_packing_layout) {
    // The widest pack that divides M: 16 rows give 8 lanes, 12 give 4, 10 give 1.
    const int pack = constantM % 8 == 0 ? 8 : constantM % 4 == 0 ? 4 : 1;
    Tensor packed;
    convert_packing(CT_data, packed, pack, keep);
    if (packed.empty())
      return -100;
    CT_data = packed;
  }
  // The cast above already made a separate tensor, so scaling in place is fine. Each product is
  // formed in single precision and rounded back to half.
  if (beta != 1.f) {
    uint16_t* v = CT_data.ptr<uint16_t>();
    for (size_t x = 0; x < Lanes(CT_data); x++)
      v[x] = NarrowNearest(float16_to_float32(v[x]) * beta);
  }
  return 0;
}

int GemmArm::forward(const std::vector<Tensor>& bottom_blobs,
                     std::vector<Tensor>& top_blobs, const Option& opt) const {
  // Inputs come in the order A, B, C with constant operands left out. With a constant A, B is
  // therefore input 0.
  const size_t inputs = (constantA ? 0 : 1) + (constantB ? 0 : 1);
  if (bottom_blobs.size() < inputs || top_blobs.empty())
    return -1;
  // The width of A, packed or as input, decides the path. A constant A that was not prepared is
  // empty and is refused here.
  const Tensor& A0 = constantA ? AT_data : bottom_blobs[0];
  if (A0.empty())
    return -1;
  Path path;
  if (!forward_path(A0.elembits(), opt, &path))
    return -1;
  // Constants are packed for one path only; a constant C is half in half
  // arithmetic and single precision otherwise.
  if (prepared_ && path != prepared_path_)
    return -1;
  const int opbits = path == Path::kFp32 ? 32 : 16;
  if (!CT_data.empty() &&
      CT_data.elembits() != (path == Path::kFp16sa ? 16 : 32))
    return -1;

  // Extents.
  int M, N, K;
  // Stays null when A is constant. Further down, a non-null pointer means the operand must be
  // packed during this call; B works the same way.
  const Tensor* A = nullptr;
  if (constantA) {
    M = constantM;
    K = constantK;
  } else {
    int rows, cols;
    if (!StoredExtents(A0, &rows, &cols))
      return -1;
    M = transA ? cols : rows;
    K = transA ? rows : cols;
    A = &A0;
  }
  const Tensor* B = nullptr;
  if (constantB) {
    N = constantN;
    // K comes from A by now, and a constant B was packed for constantK, so the two must agree.
    if (K != constantK)
      return -1;
  } else {
    B = &bottom_blobs[constantA ? 0 : 1];
    int rows, cols;
    if (!StoredExtents(*B, &rows, &cols) || B->elembits() != opbits)
      return -1;
    N = transB ? rows : cols;
    if ((transB ? cols : rows) != K)
      return -1;
  }
  if (M < 1 || N < 1 || K < 1)
    return -1;

  // C: constant (already scaled by beta), or the input after the operands.
  Tensor C;
  int broadcast = -1;
  bool scale_c = false;
  if (constantC) {
    if (!CT_data.empty()) {
      C = CT_data;
      broadcast = constant_broadcast_type_C;
    }
  } else if (bottom_blobs.size() == inputs + 1) {
    // An extra input counts as C only when it is exactly the one after the operands. If it is
    // empty, its type is -1 and the product runs without C.
    const Tensor& Cin = bottom_blobs[inputs];
    broadcast = BroadcastTypeOf(Cin, M, N);
    if (broadcast >= 0) {
      if (Cin.elembits() != opbits)
        return -1;
      C = Cin;
      scale_c = beta != 1.f;
    }
  }
  if (broadcast >= 0) {
    // What the kernels will read must be there.
    const size_t needed = broadcast == 3   ? static_cast<size_t>(M) * N
                          : broadcast == 4 ? static_cast<size_t>(N)
                          : broadcast == 0 ? 1
                                           : static_cast<size_t>(M);
    // Compares stored values, lanes included, with what the type reads. For M 3 and N 5 that is 15
    // for type 3, 5 for type 4, 1 for type 0 and 3 for types 1 and 2.
    if (static_cast<size_t>(C.w) * C.h * C.d * C.c * C.elempack < needed)
      return -1;
    // The kernels of both storage paths take C in single precision. A constant C already is, so
    // only a 16-bit input is widened.
    if (path == Path::kBf16 || path == Path::kFp16s) {
      if (C.elembits() == 16) {
        Tensor wide;
        if (path == Path::kBf16)
          cast_bfloat16_to_float32(C, wide, Option());
        else
          cast_float16_to_float32(C, wide, Option());
        if (wide.empty())
          return -100;
        C = wide;
      }
    }
    if (scale_c) {
      // Scaled into a workspace tensor because C may share the caller's input, which must not
      // change.
      Tensor scaled;
      scaled.create_like(C, opt.workspace_allocator);
      if (scaled.empty())
        return -100;
      const size_t n = Lanes(C);
      if (path == Path::kFp16sa) {
        // In half arithmetic beta is itself rounded to half before the products are formed and
        // rounded.
        const float b = float16_to_float32(NarrowNearest(beta));
        const uint16_t* in = C.ptr<const uint16_t>();
        uint16_t* out = scaled.ptr<uint16_t>();
        for (size_t x = 0; x < n; x++)
          out[x] = NarrowNearest(float16_to_float32(in[x]) * b);
      } else {
        const float* in = C.ptr<const float>();
        float* out = scaled.ptr<float>();
        for (size_t x = 0; x < n; x++)
          out[x] = in[x] * beta;
      }
      C = scaled;
    }
  }

  // Output.
  const int P = output_transpose ? N : M;
  int out_elempack = 1;
  if (output_elempack != 0) {
    out_elempack = output_elempack;
    // Eight lanes exist only in half arithmetic. A requested pack must also divide the rows, or
    // the call is refused.
    const bool writable = out_elempack == 1 || out_elempack == 4 ||
                          (out_elempack == 8 && path == Path::kFp16sa);
    if (!writable || P % out_elempack != 0)
      return -1;
  } else if (opt.use_packing_layout) {
    // With 16 rows, half arithmetic gives 8 lanes and the other paths 4. With 6 rows each path
    // gives 1.
    out_elempack = path == Path::kFp16sa && P % 8 == 0 ? 8
                   : P % 4 == 0                       ? 4
                                                      : 1;
  }
  const size_t out_elemsize = static_cast<size_t>(out_elempack) * (opbits / 8);
  const int outw = output_transpose ? M : N;
  const int outh = P / out_elempack;
  Tensor& top = top_blobs[0];
  if (output_N1M)
    top.create_3d_packed(outw, 1, outh, out_elemsize, out_elempack,
                         opt.blob_allocator);
  else
    top.create_2d_packed(outw, outh, out_elemsize, out_elempack,
                         opt.blob_allocator);
  if (top.empty())
    return -100;

  // Thread count: the load-time one when constants were packed for it.
  int threads = nT != 0 ? nT : opt.num_threads;
  if (nT != 0 && nT != opt.num_threads)
    qvex_log(2, "opt.num_threads %d changed, gemm will use load-time value %d",
             opt.num_threads, nT);
  if (threads < 1)
    threads = get_physical_big_cpu_count();

  int TILE_M, TILE_N, TILE_K;
  // Uses the thread count settled above. Another count could change the tile sizes, and the packed
  // constants would then be looked up in the wrong places.
  ChooserOf(path)(M, N, K, constant_TILE_M, constant_TILE_N, constant_TILE_K,
                  TILE_M, TILE_N, TILE_K, threads);
  const int nn_M = CeilDiv(M, TILE_M);
  const int nn_N = CeilDiv(N, TILE_N);
  const int nn_K = CeilDiv(K, TILE_K);
  (void)nn_M;
  const size_t opsize = opbits / 8;
  const bool sixteen = opbits == 16;

  // B tiles are packed as the first row of tiles meets them, while the
  // multiplication can still find them in the cache.
  Tensor B_workspace;
  if (B) {
    // One slot for each pair of N and K tiles, kept for the whole call because every row of tiles
    // reads the same B.
    B_workspace.create_3d(TILE_K * TILE_N, nn_K, nn_N, opsize,
                          opt.workspace_allocator);
    if (B_workspace.empty())
      return -100;
  }
  const Tensor& BT = B ? B_workspace : BT_data;
  const Packer pack_b = sixteen ? (transB ? pack_B_tile_16bit
                                          : transpose_pack_B_tile_16bit)
                                : (transB ? pack_B_tile : transpose_pack_B_tile);

  Tensor A_workspace;
  if (A) {
    // One channel per thread with a slot for each K tile. The slots are overwritten when the next
    // row of tiles begins.
    A_workspace.create_3d(TILE_K * TILE_M, nn_K, threads, opsize,
                          opt.workspace_allocator);
    if (A_workspace.empty())
      return -100;
  }
  Tensor sum_workspace;
  // Needed when partial sums must carry over from one K tile to the next, when a full C is packed
  // into it, or when a transposed output is written from it. Half arithmetic keeps its sums in
  // half, the other paths in single precision.
  if (K > TILE_K || broadcast == 3 || output_transpose) {
    sum_workspace.create_3d(TILE_N * TILE_M, 1, threads,
                            path == Path::kFp16sa ? 2u : 4u,
                            opt.workspace_allocator);
    if (sum_workspace.empty())
      return -100;
  }

  // May be null. It is used only under kFp16sa, a path that is chosen only when the table exists.
  const GemmHalfKernels* half = gemm_half_kernels();
  const Packer pack_a = sixteen ? (transA ? transpose_pack_A_tile_16bit
                                          : pack_A_tile_16bit)
                                : (transA ? transpose_pack_A_tile : pack_A_tile);
  // A tile of C is packed like a tile of A, with the columns j in the place of k.
  const Packer pack_c = path == Path::kFp16sa ? pack_A_tile_16bit : pack_A_tile;
  // Selects the channel of the workspaces, so it must be below the thread count they were created
  // with.
  const int thread = get_worker_thread_index();
  for (int i = 0; i < M; i += TILE_M) {
    const int max_ii = Min(TILE_M, M - i);
    Tensor sum_tile;
    if (!sum_workspace.empty())
      sum_tile = RowOf(sum_workspace, thread, 0);
    for (int j = 0; j < N; j += TILE_N) {
      const int max_jj = Min(TILE_N, N - j);
      Tensor c_arg = C;
      if (broadcast == 3) {
        // The packed C doubles as the starting value of the sum: c_arg and sum_tile are then the
        // same memory.
        pack_c(C, sum_tile, i, max_ii, j, max_jj);
        c_arg = sum_tile;
      }
      for (int k = 0; k < K; k += TILE_K) {
        const int max_kk = Min(TILE_K, K - k);
        Tensor A_tile = A ? RowOf(A_workspace, thread, k / TILE_K)
                          : RowOf(AT_data, i / TILE_M, k / TILE_K);
        // Packed at the first column tile and reused for the others in this row of tiles, so j = 0
        // has to come first.
        if (A && j == 0)
          pack_a(*A, A_tile, i, max_ii, k, max_kk);
        Tensor B_tile = RowOf(BT, j / TILE_N, k / TILE_K);
        // Packed during the first row of tiles and only read afterwards. That row must finish
        // before any later i uses these slots.
        if (B && i == 0)
          pack_b(*B, B_tile, j, max_jj, k, max_kk);
        // With K 20 and TILE_K 8, k takes 0, 8 and 16, and 16 is last. The 16-bit storage kernels
        // get the real alpha only then, since scaling earlier would multiply partial sums more
        // than once.
        const bool last = k + TILE_K >= K;
        // A transposed output is held back from the kernel: the finished sums stay in sum_tile for
        // the step after the K loop.
        const bool k_end = last && !output_transpose;
        switch (path) {
          case Path::kFp32:
            gemm_packed_tile(A_tile, B_tile, c_arg, sum_tile, top, broadcast,
                             i, max_ii, j, max_jj, k, max_kk, k_end);
            break;
          case Path::kBf16:
            gemm_packed_tile_bf16s(A_tile, B_tile, c_arg, sum_tile, top,
                                   broadcast, i, max_ii, last ? alpha : 1.f, j,
                                   max_jj, k, max_kk, k_end);
            break;
          case Path::kFp16s:
            gemm_packed_tile_fp16s(A_tile, B_tile, c_arg, sum_tile, top,
                                   broadcast, i, max_ii, last ? alpha : 1.f, j,
                                   max_jj, k, max_kk, k_end);
            break;
          case Path::kFp16sa:
            half->gemm_packed_tile_fp16sa(A_tile, B_tile, c_arg, sum_tile, top,
                                          broadcast, i, max_ii, j, max_jj, k,
                                          max_kk, k_end);
            break;
        }
      }
      // Runs once per pair of M and N tiles, after the last K tile, when sum_tile holds complete
      // sums.
      if (output_transpose) {
        switch (path) {
          case Path::kFp32:
            transpose_unpack_output_tile(sum_tile, top, i, max_ii, j, max_jj);
            break;
          case Path::kBf16:
            transpose_unpack_output_tile_bf16s(sum_tile, top, i, max_ii, j,
                                               max_jj);
            break;
          case Path::kFp16s:
            transpose_unpack_output_tile_fp16s(sum_tile, top, i, max_ii, j,
                                               max_jj);
            break;
          case Path::kFp16sa:
            half->transpose_unpack_output_tile_fp16sa(sum_tile, top, i, max_ii,
                                                      j, max_jj);
            break;
        }
      }
    }
  }

  // Single precision and half arithmetic scale the finished output here. The two storage paths
  // gave alpha to their kernels, so they are left out to avoid applying it twice.
  if (alpha != 1.f) {
    const size_t n = Lanes(top);
    if (path == Path::kFp32) {
      float* v = top.ptr<float>();
      for (size_t x = 0; x < n; x++)
        v[x] *= alpha;
    } else if (path == Path::kFp16sa) {
      uint16_t* v = top.ptr<uint16_t>();
      for (size_t x = 0; x < n; x++)
        v[x] = NarrowNearest(float16_to_float32(v[x]) * alpha);
    }
  }
  return 0;
}

}  // namespace qvex
