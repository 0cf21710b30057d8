/*
 * Checks the registry's numbering, its choice of class and the wrapper's two-way copying. Packing
 * (62) stands for types with an optimised class and Input (16) for those without one.
 */
#include "qvex/layer_registry.h"

#include <string.h>

#include "gtest/gtest.h"
#include "qvex/layer/arm/packing_arm.h"
#include "qvex/layer/input.h"

namespace qvex {
namespace {

// Fixing the last index at 103 catches a row added or dropped anywhere in the table, which would
// shift "Shrink".
TEST(LayerRegistryTest, NamesAndIndexes) {
  EXPECT_EQ(layer_to_index("Shrink"), 103);
  EXPECT_EQ(layer_to_index("Crop"), 7);
  EXPECT_EQ(layer_to_index("crop"), -1);
  EXPECT_EQ(layer_to_index("MyLayer"), -1);
  const LayerRegistryEntry* table = layer_registry();
  EXPECT_STREQ(table[62].name, "Packing");
  EXPECT_NE(table[62].optimised_creator, nullptr);
  EXPECT_EQ(table[16].optimised_creator, nullptr);
}

// The dynamic casts prove the concrete class, which typeindex alone would not.
TEST(LayerRegistryTest, CreationPrefersTheOptimisedClass) {
  Layer* packing = create_layer_by_name("Packing");
  ASSERT_NE(packing, nullptr);
  EXPECT_NE(dynamic_cast<PackingArm*>(packing), nullptr);
  EXPECT_EQ(packing->typeindex, 62);
  delete packing;
  Layer* input = create_layer_by_index(16);
  ASSERT_NE(input, nullptr);
  EXPECT_NE(dynamic_cast<Input*>(input), nullptr);
  delete input;
  // 104 is one past the last valid index; -1 covers the negative side.
  EXPECT_EQ(create_layer_by_index(104), nullptr);
  EXPECT_EQ(create_layer_by_index(-1), nullptr);
  EXPECT_EQ(create_layer_by_name("convolution"), nullptr);
}

TEST(LayerRegistryTest, WrappedLayerMirrorsInnerFlagsButNotDeviceCompute) {
  Layer* wrapped = create_wrapped_layer(16);  // Input sets device compute
  ASSERT_NE(wrapped, nullptr);
  ForwardingLayer* forwarding = dynamic_cast<ForwardingLayer*>(wrapped);
  ASSERT_NE(forwarding, nullptr);
  EXPECT_TRUE(forwarding->inner->support_device_compute);
  EXPECT_FALSE(wrapped->support_device_compute);
  EXPECT_TRUE(wrapped->support_inplace);
  EXPECT_TRUE(wrapped->support_packing);
  EXPECT_EQ(wrapped->typeindex, 16);
  // Configuration reaches the inner layer.
  wrapped->featmask = 0x20;
  // Set after construction, so only the sync inside load_param can carry these values to the inner
  // layer.
  wrapped->tops = {3};
  ParamDict pd;
  pd.set_int(0, 7);
  ASSERT_EQ(wrapped->load_param(pd), 0);
  EXPECT_EQ(static_cast<Input*>(forwarding->inner)->w, 7);
  EXPECT_EQ(forwarding->inner->featmask, 0x20);
  EXPECT_EQ(forwarding->inner->tops, std::vector<int>({3}));
  delete wrapped;
  EXPECT_EQ(create_wrapped_layer(200), nullptr);
}

}  // namespace
}  // namespace qvex
