#include "net/test/io_task_environment.h"

#include <memory>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"

namespace net {
namespace test {
namespace {

// One RunUntil call; a check still queued after the call returned finds
// |run_loop| null and ends.
struct Wait {
  std::function<bool()> done;
  base::TimeTicks deadline;
  base::RunLoop* run_loop = nullptr;
};

// Quits the wait's loop once |done| holds or the deadline passed; else checks
// again in 5 ms (descriptor events wake the loop sooner).
void Check(std::shared_ptr<Wait> wait,
           base::RefPtr<base::SingleThreadTaskRunner> runner) {
  if (!wait->run_loop)
    return;
  if (wait->done() || base::TimeTicks::Now() >= wait->deadline) {
    wait->run_loop->Quit();
    return;
  }
  (void)runner->PostDelayedTask(FROM_HERE, base::BindOnce(&Check, wait, runner),
                                base::TimeDelta::FromMilliseconds(5));
}

}  // namespace

IoTaskEnvironment::IoTaskEnvironment() {
  manager_ = base::sequence_manager::CreateUnboundSequenceManager(
      base::sequence_manager::SequenceManagerSettings::Builder()
          .SetMessagePumpType(base::MessagePumpType::IO)
          .Build());
  queue_ = manager_->CreateTaskQueue(
      base::sequence_manager::TaskQueue::Spec("net_test_io"));
  manager_->SetDefaultTaskRunner(queue_->task_runner());
  manager_->BindToMessagePump(
      base::MessagePump::Create(base::MessagePumpType::IO));
}

IoTaskEnvironment::~IoTaskEnvironment() {
  queue_->ShutdownTaskQueue();
}

bool IoTaskEnvironment::RunUntil(const std::function<bool()>& done,
                                 base::TimeDelta timeout) {
  if (done())
    return true;
  base::RunLoop run_loop;
  auto wait = std::make_shared<Wait>();
  wait->done = done;
  wait->deadline = base::TimeTicks::Now() + timeout;
  wait->run_loop = &run_loop;
  (void)queue_->task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&Check, wait, queue_->task_runner()));
  run_loop.Run();
  wait->run_loop = nullptr;
  return done();
}

void IoTaskEnvironment::RunUntilIdle() {
  base::RunLoop().RunUntilIdle();
}

base::RefPtr<base::SingleThreadTaskRunner> IoTaskEnvironment::task_runner()
    const {
  return queue_->task_runner();
}

}  // namespace test
}  // namespace net
