/*
 * Checks what a queued task inherits from the running one, how the current task is tracked through
 * nested runs, and which durations are reported as slow. Parents are really run through RunTask,
 * because WillQueueTask finds a parent only while one is running on the thread. The report tests
 * replace the annotator's clock and the logging settings, which are shared by the whole process,
 * so their fixture has to put both back.
 */
#include "base/task/common/task_annotator.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A clock that moves only when a test or a task writes |now|, so durations are exact and no real
// time has to pass.
class ManualClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  int64_t NowMilliseconds() const override {
    // The internal value is in microseconds.
    return now.ToInternalValue() / 1000;
  }
  TimeTicks now = TimeTicks() + TimeDelta::FromSeconds(100);
};

// Turns a small number into a fake program counter. The tests only compare these pointers and do
// not dereference them.
const void* Pc(uintptr_t value) {
  return reinterpret_cast<const void*>(value);
}

Location LocationWithPc(uintptr_t pc) {
  return Location("task_annotator_unittest.cc", 1, Pc(pc));
}

TEST(TaskAnnotatorTest, TaskQueuedOutsideAnyTaskGetsNoBacktrace) {
  TaskAnnotator annotator;
  PendingTask task(LocationWithPc(0x10), BindOnce([] {}));
  annotator.WillQueueTask("test", &task);
  for (const void* pc : task.task_backtrace)
    EXPECT_EQ(nullptr, pc);
  EXPECT_FALSE(task.task_backtrace_overflow);
  EXPECT_EQ(0u, task.ipc_hash);
}

// Runs |parent| and, inside it, queues a child task; returns the child.
PendingTask QueueChildOf(PendingTask* parent) {
  TaskAnnotator annotator;
  PendingTask child(LocationWithPc(0x99), BindOnce([] {}));
  // Replaces whatever closure |parent| had, so callers can pass an empty one. Binding the address
  // of the local |child| works because RunTask runs the closure before it returns.
  parent->task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* child) {
        annotator->WillQueueTask("test", child);
      },
      &annotator, &child);
  annotator.RunTask("test", parent);
  return child;
}

// The parent is posted from 0xA, so that value comes first in each child's backtrace and the
// parent's entries move down by one. A full {0xB, 0xC, 0xD, 0xE} becomes {0xA, 0xB, 0xC, 0xD}, and
// losing 0xE sets the overflow flag. In the last case nothing is dropped, as the parent's fourth
// entry is null, so the flag can only come from the parent.
TEST(TaskAnnotatorTest, ChildInheritsParentContext) {
  struct Case {
    const char* name;
    std::vector<uintptr_t> parent_backtrace;
    bool parent_overflow;
    std::vector<uintptr_t> child_backtrace;
    bool child_overflow;
  } cases[] = {
      {"root parent", {0, 0, 0, 0}, false, {0xA, 0, 0, 0}, false},
      {"one ancestor", {0xB, 0, 0, 0}, false, {0xA, 0xB, 0, 0}, false},
      {"three ancestors",
       {0xB, 0xC, 0xD, 0},
       false,
       {0xA, 0xB, 0xC, 0xD},
       false},
      {"full parent overflows",
       {0xB, 0xC, 0xD, 0xE},
       false,
       {0xA, 0xB, 0xC, 0xD},
       true},
      {"overflow is inherited",
       {0xB, 0xC, 0xD, 0},
       true,
       {0xA, 0xB, 0xC, 0xD},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTask parent(LocationWithPc(0xA), OnceClosure());
    for (size_t i = 0; i < 4; ++i)
      parent.task_backtrace[i] = Pc(c.parent_backtrace[i]);
    parent.task_backtrace_overflow = c.parent_overflow;
    // Any value other than 0 works; 0 is what a child has when nothing was copied.
    parent.ipc_hash = 0x5EED;

    PendingTask child = QueueChildOf(&parent);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(Pc(c.child_backtrace[i]), child.task_backtrace[i]) << i;
    EXPECT_EQ(c.child_overflow, child.task_backtrace_overflow);
    EXPECT_EQ(0x5EEDu, child.ipc_hash);
  }
}

TEST(TaskAnnotatorTest, ExistingBacktraceIsKept) {
  PendingTask parent(LocationWithPc(0xA), OnceClosure());
  parent.ipc_hash = 7;
  TaskAnnotator annotator;
  PendingTask child(LocationWithPc(0x99), BindOnce([] {}));
  // Setting the first entry alone is enough to make WillQueueTask treat the child as stamped.
  child.task_backtrace[0] = Pc(0x42);
  parent.task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* child) {
        annotator->WillQueueTask("test", child);
      },
      &annotator, &child);
  annotator.RunTask("test", &parent);
  EXPECT_EQ(Pc(0x42), child.task_backtrace[0]);
  EXPECT_EQ(nullptr, child.task_backtrace[1]);
  // The parent's hash is 7, so a 0 here shows that the hash was skipped together with the
  // backtrace.
  EXPECT_EQ(0u, child.ipc_hash);
}

TEST(TaskAnnotatorTest, CurrentTaskIsTrackedThroughNesting) {
  TaskAnnotator annotator;
  PendingTask outer(LocationWithPc(1), OnceClosure());
  PendingTask inner(LocationWithPc(2), OnceClosure());
  std::vector<const PendingTask*> seen;
  inner.task = BindOnce(
      [](std::vector<const PendingTask*>* seen) {
        seen->push_back(TaskAnnotator::CurrentTaskForThread());
      },
      &seen);
  outer.task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* inner,
         std::vector<const PendingTask*>* seen) {
        seen->push_back(TaskAnnotator::CurrentTaskForThread());
        // The entry recorded after this nested run must be |outer| again; a RunTask that simply
        // cleared the slot would leave null there.
        annotator->RunTask("test", inner);
        seen->push_back(TaskAnnotator::CurrentTaskForThread());
      },
      &annotator, &inner, &seen);

  // Also shows that tests run earlier on this thread left no current task behind.
  EXPECT_EQ(nullptr, TaskAnnotator::CurrentTaskForThread());
  annotator.RunTask("test", &outer);
  EXPECT_EQ(nullptr, TaskAnnotator::CurrentTaskForThread());
  EXPECT_EQ((std::vector<const PendingTask*>{&outer, &inner, &outer}), seen);
  EXPECT_FALSE(outer.task);  // consumed
}

// Captures warning lines and drives the annotator's clock.
class SlowTaskReportTest : public testing::Test {
 protected:
  SlowTaskReportTest()
      : callback_(BindRepeating(
            [](std::vector<std::string>* lines,
               const std::string& line,
               int severity) {
              // Other severities are dropped, so the size of |lines_| is the number of warnings.
              if (severity == LOG_WARNING)
                lines->push_back(line);
            },
            &lines_)) {
    TaskAnnotator::SetTickClockForTesting(&clock_);
    BaseLoggingSettings settings;
    settings.logging_dest = LOG_NONE;
    // Logging gets a pointer to the member, not a copy, so |callback_| must outlive its use there.
    settings.log_callback = &callback_;
    InitBaseLogging(settings);
  }
  ~SlowTaskReportTest() override {
    // The destructor body runs before the members are destroyed, so logging and the annotator let
    // go of |callback_| and |clock_| while both still exist.
    InitBaseLogging(BaseLoggingSettings());
    TaskAnnotator::SetTickClockForTesting(nullptr);
  }

  // Runs a task that takes |duration| on the manual clock.
  void RunTaskTaking(const Location& posted_from, TimeDelta duration) {
    // The closure moves the clock between the two readings that RunTask takes, so the measured
    // time is exactly |duration|.
    PendingTask task(
        posted_from,
        BindOnce([](ManualClock* clock,
                    TimeDelta duration) { clock->now += duration; },
                 &clock_, duration));
    TaskAnnotator().RunTask("SequenceManager RunTask", &task);
  }

  ManualClock clock_;
  std::vector<std::string> lines_;
  LogCallback callback_;
};

TEST_F(SlowTaskReportTest, ReportsOnlyTasksOverOneSecond) {
  // The values sit on both sides of the limit: 1000000 is not above it, while 1000001 is, and
  // prints as 1000 because the division to milliseconds drops the rest. In the same way 61234567
  // prints as 61234.
  struct Case {
    int64_t duration_us;
    const char* expected_ms;  // null: no report
  } cases[] = {
      {0, nullptr},      {999999, nullptr}, {1000000, nullptr},
      {1000001, "1000"}, {1999999, "1999"}, {61234567, "61234"},
  };
  const Location posted_from("media/decoder.cc", 812, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_us);
    lines_.clear();
    RunTaskTaking(posted_from, TimeDelta::FromMicroseconds(c.duration_us));
    if (!c.expected_ms) {
      EXPECT_TRUE(lines_.empty());
      continue;
    }
    // An ASSERT, since the lines below read the first element and must not run on an empty vector.
    ASSERT_EQ(1u, lines_.size());
    const std::string expected =
        std::string("]posted_from: @media/decoder.cc:812") +
        " RunTask took(ms): " + c.expected_ms + "\n";
    EXPECT_NE(std::string::npos, lines_[0].find("[W]")) << lines_[0];
    EXPECT_NE(std::string::npos, lines_[0].find("[task_annotator.cc:"))
        << lines_[0];
    // Guards the subtraction below: for a shorter line it would wrap around to a huge offset and
    // substr() would throw. Only the end of the line is compared, because the prefix holds parts
    // that vary, such as the source line of the LOG statement.
    ASSERT_GE(lines_[0].size(), expected.size());
    EXPECT_EQ(expected, lines_[0].substr(lines_[0].size() - expected.size()));
  }
}

// A task that runs for good by design (a connection's event loop) says so
// and is not reported; the task that ran it, and the next one, still are.
TEST_F(SlowTaskReportTest, LongRunningTaskIsNotReported) {
  const TimeDelta minute = TimeDelta::FromSeconds(60);
  PendingTask inner(Location("loop.cc", 7, nullptr),
                    BindOnce(
                        [](ManualClock* clock, TimeDelta duration) {
                          // Sets the mark during the inner run only; RunTask puts the outer task's
                          // unset mark back afterwards.
                          TaskAnnotator::MarkCurrentTaskLongRunning();
                          clock->now += duration;
                        },
                        &clock_, minute));
  PendingTask outer(Location("outer.cc", 9, nullptr),
                    BindOnce(
                        [](ManualClock* clock, PendingTask* inner) {
                          TaskAnnotator().RunTask("nested", inner);
                          clock->now += TimeDelta::FromSeconds(2);
                        },
                        &clock_, &inner));
  // The inner task takes 60 s and the outer one adds 2 s, so the outer run lasts 62000 ms and
  // gives the single report. A mark that leaked out of the inner run would suppress it.
  TaskAnnotator().RunTask("SequenceManager RunTask", &outer);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_NE(std::string::npos, lines_[0].find("@outer.cc:9 RunTask took(ms): "
                                              "62000"))
      << lines_[0];
  lines_.clear();
  // Same posting site and duration as the inner task but without the mark, so the exemption
  // belongs to one run and not to the place or the thread.
  RunTaskTaking(Location("loop.cc", 7, nullptr), minute);
  ASSERT_EQ(1u, lines_.size());
  // Outside a task the mark changes nothing.
  TaskAnnotator::MarkCurrentTaskLongRunning();
  lines_.clear();
  RunTaskTaking(Location("loop.cc", 7, nullptr), minute);
  EXPECT_EQ(1u, lines_.size());
}

TEST_F(SlowTaskReportTest, LargestDurationPrintsAsItself) {
  // A clock jump to the end of time saturates the elapsed time.
  PendingTask task(
      Location("a.cc", 3, nullptr),
      BindOnce([](ManualClock* clock) { clock->now = TimeTicks::Max(); },
               &clock_));
  // Starting below zero makes the difference to TimeTicks::Max() 5 microseconds larger than an
  // int64_t can hold, so the subtraction has to saturate. The report then prints the int64_t
  // maximum itself, not that value divided by 1000.
  clock_.now = TimeTicks() + TimeDelta::FromMicroseconds(-5);
  TaskAnnotator().RunTask("SequenceManager RunTask", &task);
  ASSERT_EQ(1u, lines_.size());
  EXPECT_NE(std::string::npos,
            lines_[0].find("RunTask took(ms): 9223372036854775807\n"))
      << lines_[0];
}

}  // namespace
}  // namespace base
