// Create under allocation failure: each allocation Create makes is failed in
// turn, and Create must return null having freed everything it made.
//
// The program wraps glibc's allocator, so it is built without the
// sanitizers' (the test skips itself when one is in use).
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "src/vek_audio_enhance.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEK_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_SANITIZED_ALLOCATOR 1
#endif

namespace {

// Single-threaded by construction: only the test's thread allocates while
// the plan is armed.
struct FailurePlan {
  bool armed = false;
  int64_t countdown = -1;  // allocations to let through before failing
  int64_t seen = 0;
  // Blocks handed out while armed and not yet freed.
  static constexpr int kSlots = 8192;
  void* live[kSlots] = {};
  int live_count = 0;
  bool overflow = false;
};
FailurePlan g_plan;

#if !defined(VEK_SANITIZED_ALLOCATOR)
// Debian's WebRTC audio-processing library (under the classic voice
// detector) writes through what malloc returned without checking it, so its
// allocations are let through: known by its shared object, or, where it is
// linked in from its static archive (the arm64 build), by its symbols, which
// the program exports for this.
bool FromUncheckedLibrary(void* caller) {
  Dl_info info;
  if (dladdr(caller, &info) == 0)
    return false;
  return (info.dli_fname &&
          strstr(info.dli_fname, "libwebrtc_audio_processing") != nullptr) ||
         (info.dli_sname && (strstr(info.dli_sname, "WebRtc") != nullptr ||
                             strstr(info.dli_sname, "webrtc") != nullptr));
}

// True when this allocation must fail.
bool ShouldFail(void* caller) {
  if (!g_plan.armed || FromUncheckedLibrary(caller))
    return false;
  ++g_plan.seen;
  return g_plan.countdown-- == 0;
}

void Track(void* p) {
  if (!g_plan.armed || !p)
    return;
  for (void*& slot : g_plan.live) {
    if (!slot) {
      slot = p;
      ++g_plan.live_count;
      return;
    }
  }
  g_plan.overflow = true;
}

void Untrack(void* p) {
  if (!p || g_plan.live_count == 0)
    return;
  for (void*& slot : g_plan.live) {
    if (slot == p) {
      slot = nullptr;
      --g_plan.live_count;
      return;
    }
  }
}
#endif  // !defined(VEK_SANITIZED_ALLOCATOR)

}  // namespace

#if !defined(VEK_SANITIZED_ALLOCATOR)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void* p);

extern "C" void* malloc(size_t size) {
  if (ShouldFail(__builtin_return_address(0)))
    return nullptr;
  void* p = __libc_malloc(size);
  Track(p);
  return p;
}

extern "C" void* calloc(size_t count, size_t size) {
  if (ShouldFail(__builtin_return_address(0)))
    return nullptr;
  void* p = __libc_calloc(count, size);
  Track(p);
  return p;
}

extern "C" void* realloc(void* old, size_t size) {
  if (ShouldFail(__builtin_return_address(0)))
    return nullptr;
  void* p = __libc_realloc(old, size);
  if (p) {
    Untrack(old);
    Track(p);
  }
  return p;
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  if (ShouldFail(__builtin_return_address(0)))
    return 12;  // ENOMEM
  void* p = __libc_memalign(alignment, size);
  if (!p)
    return 12;
  Track(p);
  *out = p;
  return 0;
}

extern "C" void free(void* p) {
  Untrack(p);
  __libc_free(p);
}
#endif

namespace {

TEST(AudioEnhanceAllocationTest, CreateFreesEverythingWhenAnyAllocationFails) {
#if defined(VEK_SANITIZED_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator is in use";
#else
  // Creation logs; a delegate that allocates nothing keeps the count exact.
  VekLog_SetDelegate([](void*, int32_t, const char*) {}, nullptr);
  // FFT plans are made once per transform size and kept for the life of the
  // process (and FFTW's planner ends the process when its own allocations
  // fail): a first pair of handles plans every size before failures start.
  for (int variant = 0; variant < 2; ++variant)
    VekAudioEnhance_Free(VekAudioEnhance_Create(0, 0, variant));
  int64_t failures = 0;
  int survived = 0;
  for (int64_t n = 0;; ++n) {
    g_plan.countdown = n;
    g_plan.seen = 0;
    g_plan.armed = true;
    VekAudioEnhance* h = VekAudioEnhance_Create(0, 0, n % 2);
    g_plan.armed = false;
    if (g_plan.seen <= n) {
      // Every allocation went through: the plan has run past the end.
      ASSERT_NE(nullptr, h);
      VekAudioEnhance_Free(h);
      break;
    }
    ++failures;
    // A part that makes something ahead of its first use (a log line's
    // buffer, a band-splitter bank, a resampler) may let that fail and make
    // it again when needed; the handle must then work and free everything.
    if (h) {
      ++survived;
      const VekAecConfig aec = {1, 1, -1, 0, 0, 0, nullptr, nullptr, 0};
      VekAudioEnhance_SetConfig(h, kVekRequestAec, &aec);
      const VekAnsConfig ans = {2, 1, nullptr, nullptr, 0.0f, 0};
      VekAudioEnhance_SetConfig(h, kVekRequestAns, &ans);
      static int16_t frame[2 * 960];
      for (int f = 0; f < 3; ++f) {
        VekAudioEnhance_PushFarend(h, frame, 48000, 2, 960);
        VekAudioEnhance_Process(h, frame, 48000, 2, 960);
      }
      VekAudioEnhance_Free(h);
      EXPECT_EQ(0, g_plan.live_count) << "allocation " << n;
      continue;
    }
    ASSERT_FALSE(g_plan.overflow);
    ASSERT_EQ(0, g_plan.live_count) << "allocation " << n << " leaks";
  }
  VekLog_SetDelegate(nullptr, nullptr);
  printf("Create failed cleanly at each of %lld allocations\n",
         static_cast<long long>(failures));
  EXPECT_GT(failures, 20);
  printf("of which %d left a working handle\n", survived);
#endif
}

}  // namespace
