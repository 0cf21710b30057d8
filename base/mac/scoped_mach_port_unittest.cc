/*
 * Runs the three port holders against real kernel rights and asks the kernel afterwards what is
 * left under each name. Helpers make a port or port set and probe it without changing it. The
 * fixture tests hand every right they create to a holder in the end, including the rights that a
 * refused or released holder left behind. Refusals are checked through the captured log line, and
 * the fatal self-reset through a death test.
 */
#include "base/mac/scoped_mach_port.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/test/mach_name_leak_test.h"

namespace base {
namespace mac {
namespace {

// Returns one name that carries both a receive right and one send right, so the caller has two
// rights to give back.
mach_port_t NewPortWithSendRight() {
  mach_port_options_t options = {};
  options.flags = MPO_INSERT_SEND_RIGHT;
  mach_port_t port = MACH_PORT_NULL;
  EXPECT_EQ(KERN_SUCCESS,
            mach_port_construct(mach_task_self(), &options, 0, &port));
  return port;
}

mach_port_t NewAllocated(mach_port_right_t right) {
  mach_port_t port = MACH_PORT_NULL;
  EXPECT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), right, &port));
  return port;
}

// A delta of 0 changes nothing, but the kernel still verifies that the name holds this kind of
// right. False therefore covers both an unknown name and a name with other rights only.
bool HasReceiveRight(mach_port_t port) {
  return mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE,
                            0) == KERN_SUCCESS;
}

bool HasSendRight(mach_port_t port) {
  return mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, 0) ==
         KERN_SUCCESS;
}

// Every test must give back every name it made.
class ScopedMachPortTest : public MachNameLeakTest {};

TEST_F(ScopedMachPortTest, EachHolderReleasesItsOwnRight) {
  mach_port_t port = NewPortWithSendRight();
  {
    ScopedMachSendRight send(port);
    EXPECT_EQ(port, send.get());
    EXPECT_TRUE(send.is_valid());
  }
  // The only send reference is gone, while the name survives because the receive right still lives
  // under it.
  EXPECT_FALSE(HasSendRight(port));
  EXPECT_TRUE(HasReceiveRight(port));
  { ScopedMachReceiveRight receive(port); }
  // Comparing with KERN_INVALID_NAME is stricter than HasReceiveRight(): it shows that the name
  // itself is gone, not just the right.
  EXPECT_EQ(KERN_INVALID_NAME, mach_port_mod_refs(mach_task_self(), port,
                                                  MACH_PORT_RIGHT_RECEIVE, 0));

  mach_port_t set = NewAllocated(MACH_PORT_RIGHT_PORT_SET);
  { ScopedMachPortSet holder(set); }
  EXPECT_EQ(KERN_INVALID_NAME, mach_port_mod_refs(mach_task_self(), set,
                                                  MACH_PORT_RIGHT_PORT_SET, 0));
}

TEST_F(ScopedMachPortTest, ResetFreesTheOldNameFirst) {
  mach_port_t first = NewAllocated(MACH_PORT_RIGHT_RECEIVE);
  mach_port_t second = NewAllocated(MACH_PORT_RIGHT_RECEIVE);
  ScopedMachReceiveRight holder(first);
  // The names differ, so the check in reset() passes, first is freed and second is adopted.
  holder.reset(second);
  EXPECT_FALSE(HasReceiveRight(first));
  EXPECT_TRUE(HasReceiveRight(second));
  EXPECT_EQ(second, holder.get());
  holder.reset();
  EXPECT_FALSE(HasReceiveRight(second));
  EXPECT_EQ(MACH_PORT_NULL, holder.get());
  EXPECT_FALSE(holder.is_valid());
}

// Follows one receive right through move construction, move assignment and release(); it must stay
// alive throughout.
TEST_F(ScopedMachPortTest, ReleaseAndMoveHandOverOwnership) {
  mach_port_t port = NewAllocated(MACH_PORT_RIGHT_RECEIVE);
  ScopedMachReceiveRight holder(port);
  ScopedMachReceiveRight moved(std::move(holder));
  EXPECT_EQ(MACH_PORT_NULL, holder.get());
  EXPECT_EQ(port, moved.get());
  ScopedMachReceiveRight assigned;
  // The target is empty, so its reset() has nothing to free before it takes the name.
  assigned = std::move(moved);
  EXPECT_EQ(port, assigned.get());
  EXPECT_EQ(port, assigned.release());
  EXPECT_FALSE(assigned.is_valid());
  EXPECT_TRUE(HasReceiveRight(port));
  // After release() no holder owns the right, so this one adopts it and destroys it at the end of
  // the test.
  ScopedMachReceiveRight cleanup(port);
}

// Offers holders names that lack their kind of right, plus one unknown name. Each release must
// fail in the kernel, log one matching line and leave the real rights in place.
TEST_F(ScopedMachPortTest, RefusedReleaseIsLoggedAndClearsTheHolder) {
  mach_port_t receive_only = NewAllocated(MACH_PORT_RIGHT_RECEIVE);
  mach_port_t set = NewAllocated(MACH_PORT_RIGHT_PORT_SET);
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type, which lets each case use a different
    // holder type in the same loop.
    std::string (*release)(mach_port_t);
    mach_port_t port;
    const char* line;
  } cases[] = {
      {"send right of a receive-only name",
       [](mach_port_t port) {
         // Capturing starts before the holder exists, and the inner braces end the holder before
         // the text is read, because the destructor writes the line.
         testing::internal::CaptureStderr();
         { ScopedMachSendRight holder(port); }
         return testing::internal::GetCapturedStderr();
       },
       receive_only,
       "]ScopedMachSendRight mach_port_deallocate: (os/kern) invalid right "
       "(17)\n"},
      {"receive right of a port set",
       [](mach_port_t port) {
         testing::internal::CaptureStderr();
         ScopedMachReceiveRight holder(port);
         // An explicit reset() keeps the holder in scope so that its cleared state can be checked.
         // Its destructor then finds MACH_PORT_NULL and does not try to free the name again.
         holder.reset();
         EXPECT_FALSE(holder.is_valid());
         return testing::internal::GetCapturedStderr();
       },
       set,
       "]ScopedMachReceiveRight mach_port_mod_refs: (os/kern) invalid right "
       "(17)\n"},
      {"port set of a port",
       [](mach_port_t port) {
         testing::internal::CaptureStderr();
         { ScopedMachPortSet holder(port); }
         return testing::internal::GetCapturedStderr();
       },
       receive_only,
       "]ScopedMachPortSet mach_port_mod_refs: (os/kern) invalid right "
       "(17)\n"},
      {"unknown name",
       [](mach_port_t port) {
         testing::internal::CaptureStderr();
         { ScopedMachSendRight holder(port); }
         return testing::internal::GetCapturedStderr();
       },
       0x7ffffff3,
       "]ScopedMachSendRight mach_port_deallocate: (os/kern) invalid name "
       "(15)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written = c.release(c.port);
    EXPECT_EQ(0u, written.find("[E]")) << written;
    EXPECT_NE(std::string::npos, written.find(c.line)) << written;
  }
  // The refused releases left the rights alone.
  EXPECT_TRUE(HasReceiveRight(receive_only));
  // The refused releases did not consume these rights, so holders of the matching kinds give them
  // back now.
  ScopedMachReceiveRight cleanup_port(receive_only);
  ScopedMachPortSet cleanup_set(set);
}

TEST_F(ScopedMachPortTest, SuccessfulReleaseLogsNothing) {
  testing::internal::CaptureStderr();
  { ScopedMachReceiveRight holder(NewAllocated(MACH_PORT_RIGHT_RECEIVE)); }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The port is created inside the death test's child process and goes away with it, so the test
// needs neither the leak fixture nor any cleanup.
TEST(ScopedMachPortDeathTest, ResettingToTheHeldNameStops) {
  EXPECT_DEATH(
      {
        mach_port_t port = NewAllocated(MACH_PORT_RIGHT_RECEIVE);
        ScopedMachReceiveRight holder(port);
        holder.reset(port);
      },
      "Check failed");
}

}  // namespace
}  // namespace mac
}  // namespace base
