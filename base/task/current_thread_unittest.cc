/*
 * Checks that the lookup follows the manager's life on its own thread, from binding to
 * destruction, and that the option reaches that manager.
 */
#include "base/task/current_thread.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_type.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::SequenceManagerSettings;
using sequence_manager::internal::SequenceManagerImpl;
using sequence_manager::internal::ThreadControllerWithMessagePumpImpl;

TEST(CurrentThreadTest, NullWithoutAManager) {
  EXPECT_EQ(nullptr, CurrentThread::Get());
}

TEST(CurrentThreadTest, FindsTheBoundManagerAndSetsItsOption) {
  SequenceManagerSettings settings;
  auto manager = SequenceManagerImpl::CreateUnbound(
      ThreadControllerWithMessagePumpImpl::CreateUnbound(settings), settings);
  // Binding is what ties the manager to this thread, so it has to come before the lookup.
  manager->BindToMessagePump(MessagePump::Create(MessagePumpType::DEFAULT));
  EXPECT_EQ(manager.get(), CurrentThread::Get());

  // Starts as the manager, so that a null afterwards can only have been written by the other
  // thread.
  SequenceManagerImpl* seen_elsewhere = manager.get();
  // The join finishes the write before the next line reads the variable.
  std::thread([&] { seen_elsewhere = CurrentThread::Get(); }).join();
  EXPECT_EQ(nullptr, seen_elsewhere);

  EXPECT_FALSE(manager->add_queue_time_to_tasks());
  CurrentThread::SetTaskQueueOption(true);
  EXPECT_TRUE(manager->add_queue_time_to_tasks());
  CurrentThread::SetTaskQueueOption(false);
  EXPECT_FALSE(manager->add_queue_time_to_tasks());

  manager.reset();
  EXPECT_EQ(nullptr, CurrentThread::Get());
}

TEST(CurrentThreadDeathTest, OptionNeedsAManager) {
  // This style runs the death test in a freshly started process rather than only a fork of this
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CurrentThread::SetTaskQueueOption(true),
               "without a sequence manager");
}

}  // namespace
}  // namespace base
