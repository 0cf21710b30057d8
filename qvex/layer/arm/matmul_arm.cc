#include "qvex/layer/arm/matmul_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"

namespace qvex {
namespace {

// A 2-D header of w x h elements at |data| with |allocator|, so that an
// inner layer creating its output with that shape writes into it.
Tensor View(void* data, int w, int h, size_t elemsize, Allocator* allocator) {
  Tensor t = Tensor::create_external(data, 2, w, h, 1, 1, elemsize, 1);
  t.allocator = allocator;
  return t;
}

}  // namespace

MatMulArm::MatMulArm() : gemm(nullptr) {
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

MatMulArm::~MatMulArm() {
  delete gemm;
}

int MatMulArm::create_pipeline(const Option& opt) {
  delete gemm;
  gemm = create_layer_by_index(kLayerGemm);
  if (!gemm)
    return -100;
  ParamDict pd;
  pd.set_int(2, 0);
  pd.set_int(3, transB);
  pd.set_int(4, 0);
  pd.set_int(5, 0);
  pd.set_int(6, 1);
  pd.set_int(7, 0);
  pd.set_int(8, 0);
  pd.set_int(9, 0);
  pd.set_int(10, -1);
  pd.set_int(11, 0);
  pd.set_int(12, 1);
  int ret = gemm->load_param(pd);
  if (ret == 0) {
    ModelBinFromTensorArray mb(nullptr, 0);
    ret = gemm->load_model(mb);
  }
  if (ret == 0)
    ret = gemm->create_pipeline(opt);
  return ret;
}

int MatMulArm::destroy_pipeline(const Option& opt) {
  if (gemm) {
    gemm->destroy_pipeline(opt);
    delete gemm;
    gemm = nullptr;
  }
  return 0;
}

int MatMulArm::forward(const std::vector<Tensor>& bottom_blobs,
                       std::vector<Tensor>& top_blobs,
                       const Option& opt) const {
  if (!gemm || bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& A = bottom_blobs[0];
  const Tensor& B = bottom_blobs[1];
  matmul_internal::Plan plan;
  if (matmul_internal::plan_matmul(A, B, transB, &plan) != 0)
    return -1;
  if (A.elempack != 1 || B.elempack != 1 || A.elemsize != B.elemsize)
    return -1;
  const size_t es = A.elemsize;
  Tensor& top = top_blobs[0];
  top.create_nd_packed(plan.dims, plan.w, plan.h, plan.d, plan.c, es, 1,
                       opt.blob_allocator);
  if (top.empty())
    return -100;
  const int M = plan.M, N = plan.N, K = plan.K;
  unsigned char* a0 = static_cast<unsigned char*>(A.data);
  unsigned char* b0 = static_cast<unsigned char*>(B.data);
  unsigned char* o0 = static_cast<unsigned char*>(top.data);
  for (const matmul_internal::Product& p :
       matmul_internal::matmul_products(plan, top)) {
    std::vector<Tensor> inputs(2);
    inputs[0] = View(a0 + p.a * es, K, M, es, nullptr);
    // B as the inner Gemm reads it: N x K with transB, else K x N; a vector
    // B is one column either way.
    if (transB)
      inputs[1] = View(b0 + p.b * es, K, N, es, nullptr);
    else if (plan.b_trans)
      inputs[1] = View(b0 + p.b * es, 1, K, es, nullptr);
    else
      inputs[1] = View(b0 + p.b * es, N, K, es, nullptr);
    unsigned char* out = o0 + p.out * es;
    std::vector<Tensor> outputs(1);
    outputs[0] = View(out, N, M, es, opt.blob_allocator);
    const int ret = gemm->forward(inputs, outputs, opt);
    if (ret != 0)
      return ret;
    // An inner layer that made its own output leaves the slice to fill.
    if (outputs[0].data != out) {
      if (outputs[0].elemsize != es || outputs[0].elempack != 1 ||
          static_cast<size_t>(outputs[0].w) * outputs[0].h != static_cast<size_t>(M) * N)
        return -1;
      memcpy(out, outputs[0].data, static_cast<size_t>(M) * N * es);
    }
  }
  return 0;
}

}  // namespace qvex
