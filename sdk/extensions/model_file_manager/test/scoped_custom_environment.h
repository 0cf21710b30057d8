// ScopedCustomEnvironment (tests only): a custom service environment for the
// life of the object, and the "default" one after it. A custom environment
// has no model-files base.
//
//   ScopedCustomEnvironment custom;
//   ASSERT_TRUE(custom.IsValid());
//   ModelFileRegistry::GetInstance()->GetModelFileInfo(9, 0).url;   // ""
//
// One at a time; the test thread only.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_CUSTOM_ENVIRONMENT_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_CUSTOM_ENVIRONMENT_H_

namespace nuvela {
namespace test {

class ScopedCustomEnvironment {
 public:
  ScopedCustomEnvironment();
  ScopedCustomEnvironment(const ScopedCustomEnvironment&) = delete;
  ScopedCustomEnvironment& operator=(const ScopedCustomEnvironment&) = delete;
  ~ScopedCustomEnvironment();

  // Whether the environment was switched.
  bool IsValid() const { return valid_; }

 private:
  bool valid_ = false;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCOPED_CUSTOM_ENVIRONMENT_H_
