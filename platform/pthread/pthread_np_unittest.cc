/*
 * Checks the thread calls against what the system reports: ports against gettid, kernel names
 * against pthread_getname_np, and stack size against the size requested. Apart from the fork case,
 * the tests start short-lived threads, since the answers belong to the calling thread, and copy
 * results into locals that are checked after the join.
 */
#include "platform/pthread/pthread_np.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(PthreadNpTest, OwnPortIsTheThreadIdAndOthersHaveNone) {
  EXPECT_EQ(pthread_mach_thread_np(pthread_self()),
            static_cast<mach_port_t>(gettid()));
  const pthread_t main_thread = pthread_self();
  // The starting values of both variables would fail the checks below, so a call that stored
  // nothing is noticed.
  mach_port_t seen_from_other = 1;
  mach_port_t other_own = 0;
  std::thread([&] {
    seen_from_other = pthread_mach_thread_np(main_thread);
    other_own = pthread_mach_thread_np(pthread_self());
  }).join();
  EXPECT_EQ(seen_from_other, MACH_PORT_NULL);
  EXPECT_NE(other_own, MACH_PORT_NULL);
  EXPECT_NE(other_own, pthread_mach_thread_np(pthread_self()));
}

TEST(PthreadNpTest, AForkedChildHasItsOwnPort) {
  // Asking before the fork fills the cached id that the child inherits; the child's answer is
  // right only if the fork handler cleared it.
  const mach_port_t parent = pthread_mach_thread_np(pthread_self());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const mach_port_t ports[2] = {pthread_mach_thread_np(pthread_self()),
                                  static_cast<mach_port_t>(gettid())};
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    _exit(write(pipe_fds[1], ports, sizeof(ports)) == sizeof(ports) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives end of file instead
  // of a read that blocks.
  close(pipe_fds[1]);
  mach_port_t ports[2] = {};
  EXPECT_EQ(read(pipe_fds[0], ports, sizeof(ports)),
            static_cast<ssize_t>(sizeof(ports)));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[0], parent);
}

TEST(PthreadNpTest, KernelGetsFifteenBytesAndTheFullNameIsKept) {
  // The 16-byte name loses its last byte in the kernel only; the 64-byte one is cut to 15 there
  // and to 63 in the kept copy.
  const struct {
    std::string name;
    std::string kernel_name;
    std::string kept_name;
  } kCases[] = {
      {"", "", ""},
      {"io", "io", "io"},
      {"exactly15_bytes", "exactly15_bytes", "exactly15_bytes"},
      {"sixteen_bytes_xx", "sixteen_bytes_x", "sixteen_bytes_xx"},
      {std::string(63, 'a'), std::string(15, 'a'), std::string(63, 'a')},
      {std::string(64, 'b'), std::string(15, 'b'), std::string(63, 'b')},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    std::string kernel_name;
    std::string kept_name;
    int result = -1;
    // A fresh thread per case starts with no kept name and leaves the test runner's own name
    // alone. The empty case still tests something, as a new Linux thread inherits its creator's
    // kernel name.
    std::thread([&] {
      result = pthread_setname_np(test_case.name.c_str());
      char name[64] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      kernel_name = name;
      // Copied to a string here because the thread-local buffer ends with the thread.
      kept_name = pthread_testing::CurrentThreadName();
    }).join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(kernel_name, test_case.kernel_name);
    EXPECT_EQ(kept_name, test_case.kept_name);
  }
}

TEST(PthreadNpTest, NamesArePerThread) {
  std::string other_before;
  std::thread([&] {
    pthread_setname_np("first");
  }).join();
  // Starts after the first thread has ended, so a name left behind in reused thread storage would
  // show up here.
  std::thread([&] {
    other_before = pthread_testing::CurrentThreadName();
  }).join();
  EXPECT_EQ(other_before, "");
}

TEST(PthreadNpTest, StackSizeOfTheCallingThread) {
  constexpr size_t kStackSize = 2 * 1024 * 1024;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  size_t seen = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* out) -> void* {
                  *static_cast<size_t*>(out) =
                      pthread_get_stacksize_np(pthread_self());
                  return nullptr;
                },
                &seen),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  // At least, not exactly, the requested size, which leaves room for the library to round up.
  EXPECT_GE(seen, kStackSize);
}

}  // namespace
