// Test helpers for code that runs on dispatch queues.
//
//   nuvela::test::RunAndWait(queue.get(), base::BindOnce(&Check, &result));
//   // Check ran on the queue's thread; everything it wrote is visible here.
//
//   nuvela::test::WaitDelayed(queue.get(), 10);
//   // every task due on the queue within 10 ms has run
#ifndef NUVELA_BASE_CORE_TEST_RUN_AND_WAIT_H_
#define NUVELA_BASE_CORE_TEST_RUN_AND_WAIT_H_

#include <stdint.h>

#include "base/callback.h"

namespace nuvela {

class DispatchQueue;

namespace test {

// Posts |task| to |queue| and blocks until it has run.
void RunAndWait(DispatchQueue* queue, base::OnceClosure task);

// Posts a task delayed by |ms| milliseconds and blocks until it has run, so
// that tasks due earlier on the queue ran before.
void WaitDelayed(DispatchQueue* queue, int64_t ms);

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_TEST_RUN_AND_WAIT_H_
