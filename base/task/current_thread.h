// CurrentThread: the sequence manager that runs the calling thread's tasks.
//
//   // In the first task of a worker thread:
//   base::CurrentThread::SetTaskQueueOption(true);  // posts record queue_time
//   if (auto* manager = base::CurrentThread::Get()) ...
//
// Threading: answers for the calling thread only.
#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

namespace base {

namespace sequence_manager {
namespace internal {
class SequenceManagerImpl;
}  // namespace internal
}  // namespace sequence_manager

class CurrentThread {
 public:
  CurrentThread() = delete;
  CurrentThread(const CurrentThread&) = delete;
  CurrentThread& operator=(const CurrentThread&) = delete;

  // The sequence manager bound (with a message pump) to the calling thread,
  // or null.
  static sequence_manager::internal::SequenceManagerImpl* Get();

  // Makes tasks posted to the calling thread's manager record their post
  // time. The thread must have a manager.
  static void SetTaskQueueOption(bool add_queue_time);
};

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
