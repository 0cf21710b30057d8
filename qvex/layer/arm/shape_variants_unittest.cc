// Differential harness of the data-movement layers: every optimised class
// against its generic twin with the same parameters, over dims 1-4, extents
// up to 19, packs 1/4/8 and lanes of 8, 16 and 32 bits. The generic class
// sees the input unpacked; the optimised result, unpacked, must carry the
// same scalars bit for bit.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu.h"
#include "qvex/cpu_testing.h"
#include "qvex/layer/arm/concat_arm.h"
#include "qvex/layer/arm/crop_arm.h"
#include "qvex/layer/arm/flatten_arm.h"
#include "qvex/layer/arm/padding_arm.h"
#include "qvex/layer/arm/reshape_arm.h"
#include "qvex/layer/arm/slice_arm.h"
#include "qvex/layer/concat.h"
#include "qvex/layer/crop.h"
#include "qvex/layer/flatten.h"
#include "qvex/layer/padding.h"
#include "qvex/layer/reshape.h"
#include "qvex/layer/slice.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

using testing::PositionCoded;
using testing::SameScalars;
using testing::Shape;
using testing::Unpacked;

// Wraps the values in a 1-D tensor of 4-byte elements, the form in which starts, ends and slice
// lengths are handed to set_array below. The bytes are copied, so |v| may go away on return.
Tensor Ints(std::vector<int> v) {
  Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

// Shapes whose packed axis holds 1, 3, 4, 8, 12 or 16 scalars, with odd
// and even inner extents up to 19.
std::vector<Shape> Shapes() {
  // Each entry reads {dims, w, h, d, c}. The packed extent sits in w for 1-D, in h for 2-D and in
  // c above that, so six outer values times six forms give 36 shapes.
  std::vector<Shape> shapes;
  for (int outer : {1, 3, 4, 8, 12, 16}) {
    shapes.push_back({1, outer, 1, 1, 1});
    shapes.push_back({2, 19, outer, 1, 1});
    shapes.push_back({2, 2, outer, 1, 1});
    shapes.push_back({3, 5, 3, 1, outer});
    shapes.push_back({3, 1, 1, 1, outer});
    shapes.push_back({4, 3, 2, 2, outer});
  }
  return shapes;
}

// Scalars on the packed axis of an unpacked shape. Sweep uses it to drop packs that do not divide
// the axis, Compare to check the packing of a result.
int Outer(const Shape& s) {
  return s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
}

// |lane| is bytes per scalar and |pack| scalars per element, so {2, 8} describes a 16-byte
// element.
struct Layout {
  size_t lane;
  int pack;
};

// Packs the runtime hands out for each lane width.
const Layout kLayouts[] = {{4, 1}, {4, 4}, {2, 1}, {2, 4}, {2, 8}, {1, 1}, {1, 8}};

// Only 2-byte lanes depend on |fp16|: true turns on half-precision storage and arithmetic, false
// bfloat16 storage, never both. Lanes of 4 and 1 bytes run under the same options either way.
Option OptionFor(size_t lane, bool fp16) {
  Option opt;
  opt.use_packing_layout = true;
  if (lane == 2) {
    opt.use_fp16_storage = fp16;
    opt.use_fp16_arithmetic = fp16;
    opt.use_bf16_storage = !fp16;
  }
  return opt;
}

using Factory = std::function<Layer*()>;

// Runs both classes with |pd| on |inputs| (|outputs| results) and compares.
void Compare(const Factory& make_generic, const Factory& make_optimised,
             const ParamDict& pd, const std::vector<Tensor>& inputs,
             int outputs, const Option& opt) {
  std::unique_ptr<Layer> generic(make_generic());
  std::unique_ptr<Layer> optimised(make_optimised());
  // The generic twin takes over the optimised layer's flag, so the two do not differ in the
  // half-precision support they declare.
  generic->support_fp16_storage = optimised->support_fp16_storage;
  ASSERT_EQ(generic->load_param(pd), 0);
  ASSERT_EQ(optimised->load_param(pd), 0);
  ASSERT_EQ(optimised->create_pipeline(opt), 0);
  std::vector<Tensor> unpacked;
  for (const Tensor& t : inputs)
    unpacked.push_back(Unpacked(t));
  std::vector<Tensor> expect(outputs), got(outputs);
  int ret_expect, ret_got;
  // The flag is read from the generic layer alone, which keeps both layers on the same forward
  // overload.
  if (generic->one_blob_only) {
    ret_expect = generic->forward(unpacked[0], expect[0], opt);
    ret_got = optimised->forward(inputs[0], got[0], opt);
  } else {
    ret_expect = generic->forward(unpacked, expect, opt);
    ret_got = optimised->forward(inputs, got, opt);
  }
  // Rejected cases count too: both classes must give the same return code, and with a nonzero one
  // the loop below does not run.
  ASSERT_EQ(ret_got, ret_expect);
  // After a failure the outputs are incomplete on both sides.
  for (int i = 0; ret_got == 0 && i < outputs; i++) {
    SCOPED_TRACE(i);
    // An empty expected output has no scalars to compare, so the optimised one must be empty as
    // well.
    if (expect[i].empty()) {
      EXPECT_TRUE(got[i].empty());
      continue;
    }
    // Results leave in the packing their extent allows, never wider.
    const int outer = Outer(testing::UnpackedShape(got[i]));
    // For example, 12 scalars on the packed axis may leave packed by 4 or 1, but not by 8.
    EXPECT_EQ(outer % got[i].elempack, 0);
    EXPECT_TRUE(SameScalars(expect[i], Unpacked(got[i])));
  }
  optimised->destroy_pipeline(opt);
}

// For each shape and layout |cases| fills |params| and |inputs| in step, entry i of one belonging
// to entry i of the other. Compare then runs each pair on a fresh G and a fresh O.
template <typename G, typename O>
void Sweep(const std::function<void(const Shape&, const Layout&,
                                    std::vector<ParamDict*>*,
                                    std::vector<std::vector<Tensor>>*, int*)>& cases,
           bool fp16) {
  for (const Shape& s : Shapes())
    for (const Layout& l : kLayouts) {
      // An outer extent of 12 cannot be packed by 8, so that pair is skipped; pack 1 fits each
      // extent, so no shape drops out entirely.
      if (Outer(s) % l.pack != 0)
        continue;
      SCOPED_TRACE(::testing::Message() << "dims " << s.dims << " w " << s.w << " h "
                                        << s.h << " d " << s.d << " c " << s.c
                                        << " lane " << l.lane << " pack " << l.pack);
      std::vector<ParamDict*> params;
      std::vector<std::vector<Tensor>> inputs;
      // The default for layers with a single result; SliceCases raises it to 3.
      int outputs = 1;
      cases(s, l, &params, &inputs, &outputs);
      for (size_t i = 0; i < params.size(); i++) {
        SCOPED_TRACE(i);
        Compare([] { return new G; }, [] { return new O; }, *params[i], inputs[i],
                outputs, OptionFor(l.lane, fp16));
        // |cases| hands over ownership of the dictionaries. A failing ASSERT inside Compare
        // returns from Compare only, so this delete still runs and the sweep goes on.
        delete params[i];
      }
    }
}

// On packed channels, front 4 and back 4 add whole elements at pack 4, whereas front 2 and back 1
// make the scalars change lanes.
void PaddingCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
                  std::vector<std::vector<Tensor>>* inputs, int*) {
  const Tensor in = PositionCoded(s, l.lane, l.pack);
  const int amounts[][7] = {
      // top bottom left right front back type
      {0, 0, 0, 0, 4, 4, 0}, {1, 2, 3, 0, 0, 0, 0}, {0, 0, 0, 0, 2, 1, 0},
      {4, 0, 1, 1, 8, 0, 0}, {1, 1, 1, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 0, 2},
      {0, 0, 0, 0, 4, 0, 1}};
  for (const auto& a : amounts) {
    ParamDict* pd = new ParamDict;
    // Ids 0 to 3 take the first four amounts in order. Id 4 takes the type, which is stored last
    // in the row, hence index 6.
    for (int id = 0; id < 5; id++)
      pd->set_int(id, a[id == 4 ? 6 : id]);
    pd->set_float(5, 3.f);
    pd->set_int(7, a[4]);
    pd->set_int(8, a[5]);
    params->push_back(pd);
    inputs->push_back({in});
  }
}

TEST(ShapeVariantsTest, PaddingArmMatchesPadding) {
  Sweep<Padding, PaddingArm>(PaddingCases, false);
}

// The same cases with 2-byte lanes under the half-precision switches; the test above runs them
// under bfloat16.
TEST_F(ForcedFp16Test, PaddingArmMatchesPaddingWithHalfArithmetic) {
  Sweep<Padding, PaddingArm>(PaddingCases, true);
}

void CropCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
               std::vector<std::vector<Tensor>>* inputs, int*) {
  const Tensor in = PositionCoded(s, l.lane, l.pack);
  // With an outer extent of 16 the second cut is 4 to 8: element 1 whole at pack 4, the upper half
  // of element 0 at pack 8. With 12 the third cut starts at 6, inside a pack-4 element.
  const int outer = Outer(s);
  // starts/ends on the packed axis (axis 0) and on w.
  const int cuts[][4] = {{0, outer, 0, -233}, {outer >= 8 ? 4 : 0, outer >= 8 ? 8 : 1, 0, -233},
                         {outer / 2, -233, 1, -233}, {0, -1, 0, 1}};
  for (const auto& k : cuts) {
    ParamDict* pd = new ParamDict;
    // A row of |cuts| holds start and end per axis, while the layer takes all starts and all ends
    // together, hence the indices 0, 2 and 1, 3. In a 1-D tensor both listed axes are w.
    pd->set_array(9, Ints({k[0], k[2]}));
    pd->set_array(10, Ints({k[1], k[3]}));
    pd->set_array(11, Ints({0, -1}));
    params->push_back(pd);
    inputs->push_back({in});
  }
}

TEST(ShapeVariantsTest, CropArmMatchesCrop) {
  Sweep<Crop, CropArm>(CropCases, false);
}

TEST_F(ForcedFp16Test, CropArmMatchesCropWithHalfArithmetic) {
  Sweep<Crop, CropArm>(CropCases, true);
}

void FlattenCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
                  std::vector<std::vector<Tensor>>* inputs, int*) {
  // An empty dictionary is still pushed, because Sweep counts its cases by |params|.
  params->push_back(new ParamDict);
  inputs->push_back({PositionCoded(s, l.lane, l.pack)});
}

TEST(ShapeVariantsTest, FlattenArmMatchesFlatten) {
  Sweep<Flatten, FlattenArm>(FlattenCases, false);
}

TEST_F(ForcedFp16Test, FlattenArmMatchesFlattenWithHalfArithmetic) {
  Sweep<Flatten, FlattenArm>(FlattenCases, true);
}

void ConcatCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
                 std::vector<std::vector<Tensor>>* inputs, int*) {
  const Tensor a = PositionCoded(s, l.lane, l.pack);
  for (int axis = 0; axis < s.dims; axis++) {
    // A second input one longer on the joined axis (same packing), or, on
    // the packed axis, 4 or 8 scalars more in another packing.
    Shape t = s;
    int* e[4] = {&t.w, &t.h, &t.d, &t.c};
    // Turns an axis counted from the outermost into an index into |e|, which counts from w. In
    // 2-D, axis 0 gives 1, the height. In 3-D, axis 0 gives 2, the unused depth, so it is moved on
    // to 3, the channels.
    int inner = s.dims == 1 ? 0 : s.dims - 1 - axis;
    if (s.dims == 3 && inner == 2)
      inner = 3;
    const bool packed_axis = s.dims == 1 || (s.dims == 2 && inner == 1) || inner == 3;
    *e[inner] += packed_axis ? 4 : 1;
    // Only a join along the packed axis mixes packings: 8 is paired with 4, and 4 with 1. On other
    // axes the second input keeps the packing of the first.
    const int other_pack = packed_axis ? (l.pack == 8 ? 4 : 1) : l.pack;
    for (int pack : {l.pack, other_pack}) {
      // At pack 8 a packed extent of 8 or 16 grows to 12 or 20, which 8 does not divide, so there
      // only the partner packed by 4 is run.
      if (Outer(t) % pack != 0)
        continue;
      ParamDict* pd = new ParamDict;
      pd->set_int(0, axis);
      params->push_back(pd);
      inputs->push_back({a, PositionCoded(t, l.lane, pack, 500)});
    }
  }
}

TEST(ShapeVariantsTest, ConcatArmMatchesConcat) {
  Sweep<Concat, ConcatArm>(ConcatCases, false);
}

TEST_F(ForcedFp16Test, ConcatArmMatchesConcatWithHalfArithmetic) {
  Sweep<Concat, ConcatArm>(ConcatCases, true);
}

void SliceCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
                std::vector<std::vector<Tensor>>* inputs, int* outputs) {
  const Tensor in = PositionCoded(s, l.lane, l.pack);
  *outputs = 3;
  for (int axis = 0; axis < s.dims; axis++) {
    ParamDict* pd = new ParamDict;
    pd->set_int(1, axis);
    pd->set_array(0, Ints({-233, -233, -233}));
    params->push_back(pd);
    inputs->push_back({in});
    // Fixed lengths let one input yield outputs of different packings: 16 scalars are cut into 4,
    // 8 and 4. With 8 scalars the middle length is 0, and both classes must still agree on the
    // return code.
    if (Outer(s) >= 8 && axis == 0) {
      ParamDict* fixed = new ParamDict;
      fixed->set_array(0, Ints({4, Outer(s) - 8, 4}));
      params->push_back(fixed);
      inputs->push_back({in});
    }
  }
}

TEST(ShapeVariantsTest, SliceArmMatchesSlice) {
  Sweep<Slice, SliceArm>(SliceCases, false);
}

TEST_F(ForcedFp16Test, SliceArmMatchesSliceWithHalfArithmetic) {
  Sweep<Slice, SliceArm>(SliceCases, true);
}

void ReshapeCases(const Shape& s, const Layout& l, std::vector<ParamDict*>* params,
                  std::vector<std::vector<Tensor>>* inputs, int*) {
  const Tensor in = PositionCoded(s, l.lane, l.pack);
  const int targets[][4] = {{-1, -233, -233, -233}, {-1, 4, -233, -233},
                            {2, -1, -233, -233},    {-1, 1, -233, 0},
                            {-1, 2, 2, 2},          {0, 0, 0, 0},
                            {-1, 1, -233, 4},       {-1, 1, -233, 8}};
  // The same eight targets are tried on each input, whether or not its scalar count fits them.
  // Where the generic class refuses a target, the optimised one must return the same code.
  for (const auto& t : targets) {
    ParamDict* pd = new ParamDict;
    pd->set_int(0, t[0]);
    pd->set_int(1, t[1]);
    pd->set_int(11, t[2]);
    pd->set_int(2, t[3]);
    params->push_back(pd);
    inputs->push_back({in});
  }
}

TEST(ShapeVariantsTest, ReshapeArmMatchesReshape) {
  Sweep<Reshape, ReshapeArm>(ReshapeCases, false);
}

TEST_F(ForcedFp16Test, ReshapeArmMatchesReshapeWithHalfArithmetic) {
  Sweep<Reshape, ReshapeArm>(ReshapeCases, true);
}

// A processor without half-precision arithmetic (under qemu -cpu max, which
// has it): the layers lose half-precision storage support, and 16-bit data
// under use_fp16_storage alone is moved by the generic classes.
class NoFp16Test : public ::testing::Test {
 protected:
  // The override has to be in place before detection runs again. SliceArm, for one, reads
  // cpu_support_arm_fp16() in its constructor, so layers built after this point see the change.
  void SetUp() override {
    fp16_ = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16", 0);
    redetect_cpu_for_testing();
  }
  void TearDown() override {
    // The override ends first; redetecting while it still held would leave later tests without
    // half precision.
    fp16_.reset();
    redetect_cpu_for_testing();
  }

 private:
  // Held by pointer so that TearDown can end the override before it redetects; a plain member
  // would live on until the fixture is destroyed.
  std::unique_ptr<ScopedSysctlOverride> fp16_;
};

TEST_F(NoFp16Test, EveryOptimisedClassMatchesItsGenericTwin) {
  // Without this check an override that had no effect would let the sweeps pass on the ordinary
  // half-precision paths.
  ASSERT_FALSE(cpu_support_arm_fp16());
  Sweep<Padding, PaddingArm>(PaddingCases, true);
  Sweep<Crop, CropArm>(CropCases, true);
  Sweep<Flatten, FlattenArm>(FlattenCases, true);
  Sweep<Concat, ConcatArm>(ConcatCases, true);
  Sweep<Slice, SliceArm>(SliceCases, true);
  Sweep<Reshape, ReshapeArm>(ReshapeCases, true);
}

}  // namespace
}  // namespace qvex
