/*
 * Encrypts small models with the test writer and loads them through the memory, FILE and path
 * entry points. A good pair must load and extract its weights; wrong keys, bad padding, short
 * images and unreadable files must return -1.
 */
#include "qvex/model_cipher.h"

#include <stdio.h>

#include <string>

#include "gtest/gtest.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

// An input layer plus a MemoryData layer that reads four floats, so a model of four raw values is
// enough to fill it.
std::string TinyParam() {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("MemoryData", "m", {}, {"weights"}, "0=4");
  return p.Text();
}

TEST(ModelCipherTest, EncryptedFilesLoadAsTheirPlainText) {
  testing::WeightWriter w;
  w.AddRaw({1, 2, 3, 4});
  const std::string param = testing::EncryptModel(TinyParam(), 0);
  const std::string model = testing::EncryptModel(w.Bytes(), 1, true);
  Net net;
  ASSERT_EQ(net.load_param_from_memory(param.data(), static_cast<int>(param.size())), 0);
  ASSERT_EQ(net.load_model_from_memory(model.data(), static_cast<int>(model.size())), 0);
  // The weights point into the decrypted image the net keeps.
  Extractor ex = net.create_extractor();
  Tensor out;
  ASSERT_EQ(ex.extract("weights", out, 0), 0);
  EXPECT_EQ(out.ptr<float>()[3], 4.f);
  // Four floats are 16 bytes: the 32 bytes in front of the weights have been removed from the kept
  // image.
  EXPECT_EQ(net.weight_image.size(), 16u);
}

TEST(ModelCipherTest, BadInputFails) {
  const std::string param = testing::EncryptModel(TinyParam(), 0);
  // Forty plain bytes would pass the 32-byte minimum, so the failure must come from the padding.
  std::string corrupt = testing::EncryptModel(std::string(40, 'x'), 1);
  corrupt.back() ^= 0x5A;  // the padding no longer checks out
  struct Case {
    const char* name;
    std::string bytes;
    bool weights;
  } cases[] = {
      {"param under the weight key", testing::EncryptModel(TinyParam(), 1), false},
      {"weights with bad padding", corrupt, true},
      {"weight image under 32 bytes", testing::EncryptModel(std::string(20, 'x'), 1), true},
      {"truncated", param.substr(0, param.size() - 5), false},
      {"empty", std::string(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net;
    // Good parameters go in first, so that a weight case cannot fail merely because the net has no
    // layers.
    ASSERT_EQ(net.load_param_from_memory(param.data(), static_cast<int>(param.size())), 0);
    const int ret = tc.weights
                        ? net.load_model_from_memory(tc.bytes.data(), static_cast<int>(tc.bytes.size()))
                        : net.load_param_from_memory(tc.bytes.data(), static_cast<int>(tc.bytes.size()));
    EXPECT_EQ(ret, -1);
  }
}

TEST(ModelCipherTest, PathsAndOpenFiles) {
  testing::LogCapture log;
  Net net;
  EXPECT_EQ(net.load_param_from_path("/nonexistent/qvex.param"), -1);
  EXPECT_EQ(net.load_model_from_path("/nonexistent/qvex.bin"), -1);
  // One logged line for each of the two missing paths.
  EXPECT_EQ(log.Count("fopen /nonexistent/qvex"), 2);

  const std::string param = testing::EncryptModel(TinyParam(), 0);
  testing::WeightWriter w;
  w.AddRaw({5, 6, 7, 8});
  const std::string model = testing::EncryptModel(w.Bytes(), 1, true);
  FILE* pf = tmpfile();
  FILE* mf = tmpfile();
  ASSERT_NE(pf, nullptr);
  ASSERT_NE(mf, nullptr);
  fwrite(param.data(), 1, param.size(), pf);
  fwrite(model.data(), 1, model.size(), mf);
  // No rewind is needed after the writes: the loader seeks to the end for the length and back to
  // the start.
  EXPECT_EQ(net.load_param_from_file(pf), 0);
  EXPECT_EQ(net.load_model_from_file(mf), 0);
  fclose(pf);
  fclose(mf);
  // A pipe cannot tell its length: the loader fails before decrypting.
  FILE* pipe = popen("true", "r");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(net.load_param_from_file(pipe), -1);
  pclose(pipe);
}

}  // namespace
}  // namespace qvex
