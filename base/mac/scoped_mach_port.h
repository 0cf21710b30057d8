// Owners of Mach port rights: each holds one port name (MACH_PORT_NULL when
// empty) and gives its right back when destroyed or reset.
//
//   mach_port_t name;
//   mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
//   base::mac::ScopedMachReceiveRight port(name);
//   ...                    // port.get() == name
//   port.reset();          // the receive right is destroyed
//
// ScopedMachSendRight releases a send right (mach_port_deallocate),
// ScopedMachReceiveRight a receive right and ScopedMachPortSet a port set
// (mach_port_mod_refs by -1). A release the kernel refuses is logged at error
// severity and the holder is cleared anyway. Resetting a holder to the name
// it already holds is a programming error and stops the process.
//
// A holder is used by one thread at a time; holders may move between threads.
#ifndef BASE_MAC_SCOPED_MACH_PORT_H_
#define BASE_MAC_SCOPED_MACH_PORT_H_

#include "base/logging.h"
#include "platform/mach/mach.h"

namespace base {
namespace mac {

namespace internal {

struct SendRightTraits {
  static void Free(mach_port_t port);
};
struct ReceiveRightTraits {
  static void Free(mach_port_t port);
};
struct PortSetTraits {
  static void Free(mach_port_t port);
};

// Owns one port name and frees it through Traits::Free.
template <typename Traits>
class ScopedMachPort {
 public:
  ScopedMachPort() = default;
  explicit ScopedMachPort(mach_port_t port) : port_(port) {}
  ScopedMachPort(ScopedMachPort&& other) : port_(other.release()) {}
  ScopedMachPort& operator=(ScopedMachPort&& other) {
    reset(other.release());
    return *this;
  }
  ScopedMachPort(const ScopedMachPort&) = delete;
  ScopedMachPort& operator=(const ScopedMachPort&) = delete;
  ~ScopedMachPort() { reset(); }

  // Frees the held name, if any, then holds |port|.
  void reset(mach_port_t port = MACH_PORT_NULL) {
    CHECK(port == MACH_PORT_NULL || port != port_)
        << "resetting a port holder to its own name";
    if (port_ != MACH_PORT_NULL)
      Traits::Free(port_);
    port_ = port;
  }

  // Gives up ownership without freeing; returns the name.
  mach_port_t release() {
    mach_port_t port = port_;
    port_ = MACH_PORT_NULL;
    return port;
  }

  mach_port_t get() const { return port_; }
  bool is_valid() const { return port_ != MACH_PORT_NULL; }

 private:
  mach_port_t port_ = MACH_PORT_NULL;
};

}  // namespace internal

// Owns a send right.
using ScopedMachSendRight = internal::ScopedMachPort<internal::SendRightTraits>;
// Owns a receive right.
using ScopedMachReceiveRight =
    internal::ScopedMachPort<internal::ReceiveRightTraits>;
// Owns a port set.
using ScopedMachPortSet = internal::ScopedMachPort<internal::PortSetTraits>;

}  // namespace mac
}  // namespace base

#endif  // BASE_MAC_SCOPED_MACH_PORT_H_
