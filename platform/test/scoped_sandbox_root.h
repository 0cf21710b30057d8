// ScopedSandboxRoot: a fresh temporary directory made the process's sandbox
// root (ns_path_utilities.h) for the life of the object, then removed with
// everything in it and the default layout restored. For tests; one at a
// time per process.
//
//   ScopedSandboxRoot sandbox;            // sandbox.path(): "/tmp/sandboxXXXXXX"
//   NSHomeDirectory();                    // sandbox.path()
//
// SandboxEnvironment does the same for a whole test process:
//   testing::AddGlobalTestEnvironment(new SandboxEnvironment);
#ifndef PLATFORM_TEST_SCOPED_SANDBOX_ROOT_H_
#define PLATFORM_TEST_SCOPED_SANDBOX_ROOT_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/ns_path_utilities.h"

class ScopedSandboxRoot {
 public:
  ScopedSandboxRoot() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/sandboxXXXXXX";
    if (mkdtemp(&pattern[0]) && NuvelaSetSandboxRoot(pattern.c_str()))
      path_ = pattern;
  }
  ScopedSandboxRoot(const ScopedSandboxRoot&) = delete;
  ScopedSandboxRoot& operator=(const ScopedSandboxRoot&) = delete;
  ~ScopedSandboxRoot() {
    if (path_.empty())
      return;
    NuvelaSetSandboxRoot(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  bool IsValid() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SandboxEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    sandbox_ = std::make_unique<ScopedSandboxRoot>();
    ASSERT_TRUE(sandbox_->IsValid());
  }
  void TearDown() override { sandbox_.reset(); }

 private:
  std::unique_ptr<ScopedSandboxRoot> sandbox_;
};

#endif  // PLATFORM_TEST_SCOPED_SANDBOX_ROOT_H_
