// Loading the library does nothing by itself: no thread starts and nothing
// is written under the home, working or temporary directory.
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

// The Objective-C runtime registers the library's classes while it loads;
// that registration lives until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:libobjc.so\n";
}

namespace {

int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return -1;
  while (dirent* entry = readdir(dir))
    count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Every path under |root|.
void List(const std::string& root, std::set<std::string>* paths) {
  DIR* dir = opendir(root.c_str());
  if (!dir)
    return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string path = root + "/" + name;
    paths->insert(path);
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      List(path, paths);
  }
  closedir(dir);
}

TEST(VoxCoreDlopenTest, LoadingStartsNoThreadAndWritesNothing) {
  char root[] = "/tmp/voxcore-dlopen-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(root));
  const std::string home = std::string(root) + "/home";
  const std::string tmp = std::string(root) + "/tmp";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_EQ(0, chdir(root));

  std::set<std::string> before;
  List(root, &before);
  const int threads = ThreadCount();
  void* library = dlopen(NUVELA_VOXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  EXPECT_NE(nullptr, dlsym(library, "ZRRealtimeASRCreate"));
  EXPECT_NE(nullptr, dlsym(library, "__objc_class_name_ZRRealtimeASR"));
  // Not public. A build that links the library's own dependencies as shared
  // objects loads them beside it, and dlsym searches those too: there the
  // runtime helper may only come from one of them.
  void* const weak = dlsym(library, "objc_storeWeak");
  if (NUVELA_VOXCORE_SELF_CONTAINED) {
    EXPECT_EQ(nullptr, weak);
  } else if (weak) {
    Dl_info info = {};
    ASSERT_NE(0, dladdr(weak, &info));
    ASSERT_NE(nullptr, info.dli_fname);
    EXPECT_NE(std::filesystem::canonical(info.dli_fname),
              std::filesystem::canonical(NUVELA_VOXCORE_LIBRARY));
  }
  EXPECT_EQ(threads, ThreadCount());
  std::set<std::string> after;
  List(root, &after);
  EXPECT_EQ(before, after);
  ASSERT_EQ(0, chdir("/"));
  std::filesystem::remove_all(root);
}

}  // namespace
