// IoTaskEnvironment: binds the calling test thread to an I/O pump so that
// sockets can watch their descriptors, and runs it until a condition holds.
//
//   net::test::IoTaskEnvironment io;
//   socket.RecvFrom(buffer.get(), 512, &from, BindOnce(&Got, &result));
//   ASSERT_TRUE(io.RunUntil([&] { return result != 0; }));
//
// Threading: the creating thread only; one per thread.
#ifndef NET_TEST_IO_TASK_ENVIRONMENT_H_
#define NET_TEST_IO_TASK_ENVIRONMENT_H_

#include <functional>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/single_thread_task_runner.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/time/time.h"

namespace net {
namespace test {

class IoTaskEnvironment {
 public:
  IoTaskEnvironment();
  IoTaskEnvironment(const IoTaskEnvironment&) = delete;
  IoTaskEnvironment& operator=(const IoTaskEnvironment&) = delete;
  ~IoTaskEnvironment();

  // Runs tasks and descriptor events until |done| answers true (checked
  // every 5 ms) or |timeout| passes; returns |done|'s last answer.
  bool RunUntil(const std::function<bool()>& done,
                base::TimeDelta timeout = base::TimeDelta::FromSeconds(20));
  // Runs until nothing is left to do right now.
  void RunUntilIdle();

  base::RefPtr<base::SingleThreadTaskRunner> task_runner() const;

 private:
  base::RefPtr<base::sequence_manager::TaskQueue> queue_;
  std::unique_ptr<base::sequence_manager::SequenceManager> manager_;
};

}  // namespace test
}  // namespace net

#endif  // NET_TEST_IO_TASK_ENVIRONMENT_H_
