#include "sdk/voxcore/asr/asr_session_seams.h"

#include <mutex>

namespace nuvela {
namespace voxcore {
namespace {

std::mutex& SeamsLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

AsrSessionSeams& Seams() {
  static AsrSessionSeams* seams = new AsrSessionSeams();
  return *seams;
}

}  // namespace

AsrSessionSeams GetAsrSessionSeams() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  return Seams();
}

void SetAsrSessionSeamsForTesting(const AsrSessionSeams& seams) {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = seams;
}

void ResetAsrSessionSeamsForTesting() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = AsrSessionSeams();
}

}  // namespace voxcore
}  // namespace nuvela
