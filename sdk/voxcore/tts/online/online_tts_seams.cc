/*
 * Keeps one process-wide settings record behind a mutex; readers get a copy, so a later set or
 * reset leaves it unchanged.
 */
#include "sdk/voxcore/tts/online/online_tts_seams.h"

#include <mutex>

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

std::mutex& SeamsLock() {
  // Not deleted, so it outlives other statics at exit.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

OnlineTtsSeams& Seams() {
  static OnlineTtsSeams* seams = new OnlineTtsSeams();
  return *seams;
}

}  // namespace

OnlineTtsSeams GetOnlineTtsSeams() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  return Seams();
}

void SetOnlineTtsSeamsForTesting(const OnlineTtsSeams& seams) {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = seams;
}

void ResetOnlineTtsSeamsForTesting() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = OnlineTtsSeams();
}

}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
