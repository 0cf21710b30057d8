/*
 * Checks the weight readers against blobs written by WeightWriter and against hand-made byte
 * strings. The tests compare decoded values, the number of bytes consumed and the logged message,
 * because a blob that is decoded correctly but leaves the reader at the wrong offset would spoil
 * the blob after it.
 */
#include "qvex/model_bin.h"

#include <string>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/half.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

// The members are initialised in declaration order and depend on it: cursor points into this
// object's own copy of the bytes, dr advances that same cursor, and mb reads through dr. That
// shared cursor is what lets consumed() count the bytes taken so far.
struct Image {
  explicit Image(const std::string& b) : bytes(b), cursor(reinterpret_cast<const unsigned char*>(bytes.data())), dr(cursor, bytes.size()), mb(dr) {}
  size_t consumed() const { return cursor - reinterpret_cast<const unsigned char*>(bytes.data()); }
  std::string bytes;
  const unsigned char* cursor;
  DataReaderFromMemory dr;
  ModelBinFromDataReader mb;
};

TEST(ModelBinTest, BlobFormats) {
  testing::WeightWriter w;
  w.AddInt8({1, -2, 3, -4, 5});
  w.AddFloat16({float32_to_float16(1.5f), float32_to_float16(-2.f), float32_to_float16(0.25f)});
  w.AddTable({0.5f, 7.f}, {1, 0, 1});
  w.AddFloat32({9.f, 8.f}, 0);
  w.AddRaw({3.f});
  Image image(w.Bytes());

  // Five int8 values take the 4-byte flag plus 5 bytes padded to 8.
  Tensor i8 = image.mb.load(5, 0);
  EXPECT_EQ(image.consumed(), 4u + 8u);
  ASSERT_EQ(i8.elemsize, 1u);
  EXPECT_EQ(i8.ptr<signed char>()[3], -4);
  // Referenced in place, not copied.
  EXPECT_EQ(i8.ptr<unsigned char>(), reinterpret_cast<const unsigned char*>(image.bytes.data()) + 4);
  EXPECT_EQ(i8.refcount, nullptr);

  // Three halves are 6 bytes, padded to 8, after another flag: 12 + 4 + 8 = 24 bytes so far.
  Tensor f16 = image.mb.load(3, 0);
  EXPECT_EQ(image.consumed(), 12u + 4u + 8u);
  ASSERT_EQ(f16.elemsize, 4u);
  EXPECT_EQ(f16.ptr<float>()[1], -2.f);
  EXPECT_EQ(f16.ptr<float>()[2], 0.25f);

  // The indexes 1, 0, 1 pick 7, 0.5 and 7 from the table.
  Tensor table = image.mb.load(3, 0);
  ASSERT_EQ(table.w, 3);
  EXPECT_EQ(table.ptr<float>()[0], 7.f);
  EXPECT_EQ(table.ptr<float>()[1], 0.5f);

  Tensor zero_flag = image.mb.load(2, 0);
  EXPECT_EQ(zero_flag.ptr<float>()[1], 8.f);
  Tensor raw = image.mb.load(1, 1);
  EXPECT_EQ(raw.ptr<float>()[0], 3.f);
  EXPECT_EQ(image.consumed(), image.bytes.size());
}

TEST(ModelBinTest, ReshapedLoads) {
  testing::WeightWriter w;
  std::vector<float> v(32);
  for (int i = 0; i < 32; i++)
    v[i] = static_cast<float>(i);
  w.AddRaw(v);
  Image image(w.Bytes());
  // Takes the first 24 floats. A channel of 2 * 3 = 6 floats is spaced out to 8, a multiple of 16
  // bytes, yet element 5 of channel 3 is still value 3 * 6 + 5 = 23.
  Tensor copy = image.mb.load_3d(2, 3, 4, 1);
  EXPECT_EQ(copy.cstep, 8u);
  EXPECT_EQ(copy.channel_ptr<float>(3)[5], 23.f);
  // Takes values 24 to 31. Four floats already fill 16 bytes, so the step stays 4 and channel 1
  // starts at 24 + 4 = 28.
  Tensor view = image.mb.load_3d(4, 1, 2, 1);
  EXPECT_EQ(view.cstep, 4u);
  EXPECT_EQ(view.channel_ptr<float>(1)[0], 28.f);
}

TEST(ModelBinTest, ShortAndUnknownBlobsFailWithTheirMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    int w, type;
    const char* message;
  } cases[] = {
      {"type 2", "", 1, 2, "ModelBin load type 2 not implemented"},
      {"no flag", std::string("\x38\x4b", 2), 4, 0, "ModelBin read flag_struct failed 2"},
      {"short int8", std::string("\x38\x4b\x0d\x00\x01", 5), 4, 0, "ModelBin read int8_weights failed 1"},
      {"short half", std::string("\x47\x6b\x30\x01\x01\x02", 6), 4, 0, "ModelBin read float16_weights failed 2"},
      {"short table", std::string("\x01\x00\x00\x00", 4) + std::string(100, 'x'), 4, 0,
       "ModelBin read quantization_value failed 100"},
      {"short indexes", std::string("\x01\x00\x00\x00", 4) + std::string(1024, '\0') + "ab", 4, 0,
       "ModelBin read index_array failed 2"},
      {"short floats", std::string(6, '\0'), 2, 1, "ModelBin read weight_data failed 6"},
      {"huge count", std::string(16, '\0'), 1 << 30, 1, "ModelBin read weight_data failed 16"},
  };
  // The number in a message is the count of bytes that did arrive. The huge count asks for 4 GiB
  // but stops after the first piece, which yields 16 bytes.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::LogCapture log;
    Image image(tc.bytes);
    EXPECT_TRUE(image.mb.load(tc.w, tc.type).empty());
    EXPECT_TRUE(log.Contains(tc.message)) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
}

TEST(ModelBinTest, TensorArrayHandsOutInOrderThenNothing) {
  Tensor a, b;
  a.create_1d(2, 4u, nullptr);
  b.create_1d(5, 4u, nullptr);
  const Tensor array[2] = {a, b};
  ModelBinFromTensorArray mb(array, 2);
  // The size and type passed here do not match the tensor on purpose: the array reader ignores
  // both and hands out the same data pointer.
  EXPECT_EQ(mb.load(99, 0).data, a.data);
  EXPECT_EQ(mb.load(1, 1).data, b.data);
  EXPECT_TRUE(mb.load(2, 1).empty());
  // A null array with a nonzero count must act as an empty one.
  ModelBinFromTensorArray none(nullptr, 3);
  EXPECT_TRUE(none.load(1, 1).empty());
}

}  // namespace
}  // namespace qvex
