#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/extensions/model_file_manager/internal/model_signing_key.h"
#include "sdk/extensions/model_file_manager/model_file_verifier.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

// How many of 4 threads x 20 calls of |check| pass.
int PassesOnFourThreads(const std::function<bool()>& check) {
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        passed.fetch_add(check() ? 1 : 0);
    });
  }
  for (std::thread& t : threads)
    t.join();
  return passed.load();
}

// Verifiers on several threads share the key and nothing else; the first
// ones race to build the built-in key.
TEST(ModelFileVerifierThreadsTest, ConcurrentVerifications) {
  test::ScopedModelFileSandbox sandbox;
  ASSERT_TRUE(sandbox.IsValid());
  test::ScopedModelSigningKey key;
  const base::FilePath dir = sandbox.temp_dir().Append("model");
  test::WriteSignedModelDirectory(
      dir, {{"a.bin", std::string(5000, 'a')}, {"b/c.bin", "c"}}, "1.0",
      key.private_key_pem());
  ModelSignInfo info;
  ASSERT_TRUE(
      ModelFileVerifier().DecodeSignatureFile(dir.Append("sign.dat"), &info));

  internal::ResetModelSigningPointForTesting();
  // Signed by the test key, so the built-in key refuses it.
  EXPECT_EQ(PassesOnFourThreads(
                [&] { return ModelFileVerifier().VerifySignature(info); }),
            0);
  ASSERT_TRUE(internal::SetModelSigningPointForTesting(key.point()));
  EXPECT_EQ(PassesOnFourThreads(
                [&] { return ModelFileVerifier().Verify(dir, "1.0"); }),
            80);
}

}  // namespace
}  // namespace nuvela
