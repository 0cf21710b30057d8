// Test references for the convolution layers: straightforward loops over
// dense tensors, written apart from the layers, in two forms: single
// precision in the order the layers promise (bias, then input channel, then
// kernel position for a convolution; bias, then input position, channel,
// kernel position for a transposed one), to demand bit equality, and
// double precision, to check the arithmetic itself. Also the layer builder
// and an allocator that counts.
//
//   RefGeometry g;            // one axis: kernel 3, stride 2
//   g.axes = 1; g.kernel[0] = 3; g.stride[0] = 2;
//   g.pad_start[0] = 1; g.pad_end[0] = 1;   // resolved amounts
//   Dense out = ReferenceConvolution<float>(in, weights, bias, g);
//
// Dense tensors hold c x d x h x w values, channel outermost, with no
// channel padding. One test thread at a time per object.
#ifndef QVEX_TESTING_CONVOLUTION_REFERENCE_H_
#define QVEX_TESTING_CONVOLUTION_REFERENCE_H_

#include <stddef.h>

#include <memory>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/allocator.h"
#include "qvex/layer.h"
#include "qvex/option.h"
#include "qvex/tensor.h"
#include "qvex/testing/layer_fixture.h"

namespace qvex {
namespace testing {

struct Dense {
  int w = 1, h = 1, d = 1, c = 1;
  std::vector<float> v;
  float& at(int q, int z, int y, int x) {
    return v[((static_cast<size_t>(q) * d + z) * h + y) * w + x];
  }
  float at(int q, int z, int y, int x) const {
    return v[((static_cast<size_t>(q) * d + z) * h + y) * w + x];
  }
};

// Values in [-1, 1) from a fixed-seed generator.
std::vector<float> RandomValues(size_t n, unsigned seed);
Dense RandomDense(int w, int h, int d, int c, unsigned seed);

// A tensor of |dims| (1-D: w; 2-D: w x c rows; 3-D: w x h x c; 4-D: w x h x
// d x c) holding |t|.
Tensor ToTensor(const Dense& t, int dims);
// A 1-D tensor of |v|.
Tensor ToTensor(const std::vector<float>& v);
// The values of a tensor of dims 1 to 4 (rows of a 2-D tensor as channels).
Dense FromTensor(const Tensor& t);

// Geometry with resolved pad amounts (left, top, front first).
struct RefGeometry {
  int axes = 2;
  int kernel[3] = {1, 1, 1};
  int dilation[3] = {1, 1, 1};
  int stride[3] = {1, 1, 1};
  int pad_start[3] = {0, 0, 0};
  int pad_end[3] = {0, 0, 0};
  float pad_value = 0.f;
  int output_pad[3] = {0, 0, 0};
  int group = 1;
  int outputs = 1;
  int activation_type = 0;
  std::vector<float> activation_params;
};

// Weight (o * Cg + l) * maxk + k, kernel positions depth, row, column.
// Float sums are the layers' order with each product rounded; double sums
// are exact up to double rounding. The fused activation applies last (in
// single precision to the rounded double sum).
template <typename T>
Dense ReferenceConvolution(const Dense& in,
                           const std::vector<float>& weights,
                           const std::vector<float>& bias,
                           const RefGeometry& g);
// The transposed convolution, full size, activated; |scatter| sums in the
// scatter order, otherwise each output gathers its inputs (double only).
template <typename T>
Dense ReferenceDeconvolution(const Dense& in, const std::vector<float>& weights,
                             const std::vector<float>& bias,
                             const RefGeometry& g, bool scatter);
// |t| without |start| and |end| entries along each axis (w, h, d).
Dense CutBorder(const Dense& t, const int* start, const int* end);

// Bit equality of every value, with the position of the first mismatch.
::testing::AssertionResult SameBits(const Dense& expected, const Dense& actual);
// |actual| within |tolerance| of |expected| (absolute).
::testing::AssertionResult Near(const Dense& expected, const Dense& actual,
                                double tolerance);

// A layer's parameters: integers, floats and float arrays by id.
struct LayerParams {
  std::vector<std::pair<int, int>> ints;
  std::vector<std::pair<int, float>> floats;
  std::vector<std::pair<int, std::vector<float>>> arrays;
};

// The layer of registry |index|, loaded with |params| and |weights| (handed
// out in order by a ModelBinFromTensorArray) and its pipeline created; the
// statuses of load_param and load_model go to the pointers when given.
// Null when the index has no class; a failing step stops the loading.
LayerPtr BuildLayer(int index, const LayerParams& params,
                    const std::vector<Tensor>& weights,
                    int* load_param_status = nullptr,
                    int* load_model_status = nullptr);
// BuildLayer of the generic class of |index|, where the registry would
// give the optimised one: the tests of the generic classes' own order.
LayerPtr BuildGenericLayer(int index, const LayerParams& params,
                           const std::vector<Tensor>& weights,
                           int* load_param_status = nullptr,
                           int* load_model_status = nullptr);
// Runs the single-blob forward of a one-blob layer, else the blob-vector
// form with |inputs| and one output.
int RunLayer(const Layer& layer, const std::vector<Tensor>& inputs, Tensor& out,
             const Option& opt);
// An option for plain single-precision runs (no packing, no half
// precision, one thread).
Option PlainOption();

// Serves aligned blocks and counts them and their release (the refusing
// allocator is qvex/testing/failing_allocator.h).
class CountingAllocator : public Allocator {
 public:
  CountingAllocator() = default;
  ~CountingAllocator() override;
  void* fast_malloc(size_t size) override;
  void fast_free(void* ptr) override;
  int allocations() const { return allocations_; }
  int frees() const { return frees_; }

 private:
  int allocations_ = 0;
  int frees_ = 0;
};

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_CONVOLUTION_REFERENCE_H_
