// Start-up: a process that dlopens libnuvela_voxcore.so and makes its first
// ZRRealtimeASR, against the same program linked statically. Each iteration
// runs one fresh process to its exit.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

bool RunToExit(const char* program, const char* argument) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
    return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_DlopenAndFirstASR(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunToExit(NUVELA_FIRST_ASR_DLOPEN, NUVELA_VOXCORE_LIBRARY)) {
      state.SkipWithError("the dlopen program failed");
      break;
    }
  }
}
BENCHMARK(BM_DlopenAndFirstASR)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StaticFirstASR(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunToExit(NUVELA_FIRST_ASR_STATIC, nullptr)) {
      state.SkipWithError("the static program failed");
      break;
    }
  }
}
BENCHMARK(BM_StaticFirstASR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
