/*
 * Wires a manager, its controller and one manual clock together so that they agree on the time,
 * and tears the manager down while the clock still exists.
 */
#include "base/task/sequence_manager/test/test_sequence_manager.h"

#include <utility>

namespace base {
namespace sequence_manager {

TestSequenceManager::TestSequenceManager(SequenceManagerSettings settings,
                                         bool bind) {
  settings.clock = &clock_;
  auto controller = std::make_unique<internal::TestThreadController>(&clock_);
  // Taken before the move below, which hands ownership to the manager.
  controller_ = controller.get();
  manager_ = internal::SequenceManagerImpl::CreateUnbound(std::move(controller),
                                                          settings);
  if (bind)
    manager_->BindToCurrentThread();
}

TestSequenceManager::~TestSequenceManager() {
  DestroyManager();
}

RefPtr<TaskQueue> TestSequenceManager::CreateTaskQueue(const char* name) {
  return manager_->CreateTaskQueue(TaskQueue::Spec(name));
}

void TestSequenceManager::DestroyManager() {
  // Cleared first because the manager owns the controller; a repeated call does nothing.
  controller_ = nullptr;
  manager_.reset();
}

}  // namespace sequence_manager
}  // namespace base
