// An allocator for tests of allocation failures: it serves the first
// |succeeding| requests from the aligned heap and refuses every later one,
// counting what it was asked for.
//
//   qvex::testing::FailingAllocator none;       // refuses everything
//   qvex::testing::FailingAllocator second(1);  // first request served
//   opt.blob_allocator = &second;
//
// Requests may come from several threads; the count is atomic.
#ifndef QVEX_TESTING_FAILING_ALLOCATOR_H_
#define QVEX_TESTING_FAILING_ALLOCATOR_H_

#include <atomic>

#include "qvex/allocator.h"

namespace qvex {
namespace testing {

class FailingAllocator : public Allocator {
 public:
  explicit FailingAllocator(int succeeding = 0) : succeeding_(succeeding) {}

  void* fast_malloc(size_t size) override {
    if (requests_.fetch_add(1) >= succeeding_)
      return nullptr;
    return aligned_malloc(size);
  }
  void fast_free(void* ptr) override { aligned_free(ptr); }

  // Requests so far, served or refused.
  int requests() const { return requests_.load(); }

 private:
  const int succeeding_;
  std::atomic<int> requests_{0};
};

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_FAILING_ALLOCATOR_H_
