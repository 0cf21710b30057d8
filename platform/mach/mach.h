// Mach ports and messages for Linux: the calls, types and result codes that
// the base library makes on Apple systems, implemented inside the process.
//
//   mach_port_t port;
//   mach_port_options_t options = {};
//   options.flags = MPO_INSERT_SEND_RIGHT | MPO_QLIMIT;
//   options.mpl.mpl_qlimit = 1;
//   mach_port_construct(mach_task_self(), &options, 0, &port);
//   mach_msg_header_t message = {};
//   message.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
//   message.msgh_remote_port = port;
//   mach_msg_option_t send = MACH_SEND_MSG | MACH_SEND_TIMEOUT;
//   mach_msg(&message, send, sizeof(message), 0, MACH_PORT_NULL, 0,
//            MACH_PORT_NULL);  // KERN_SUCCESS
//   mach_msg(&message, send, sizeof(message), 0, MACH_PORT_NULL, 0,
//            MACH_PORT_NULL);  // MACH_SEND_TIMED_OUT: the queue is full
//
// Model. The process has one port name space (mach_task_self()). A name
// denotes a port together with the rights the process holds for it (at most
// one receive right and a count of send rights), or a port set, or, after the
// port's receive right was destroyed, a dead name with the former send-right
// count. A name is freed when it holds no rights.
// Each port keeps a queue of messages limited to its queue limit
// (MACH_PORT_QLIMIT_DEFAULT unless MPO_QLIMIT sets one); messages sent
// through send-once rights are not held back by the limit.
//
// Messages carry a header and inline bytes only: no port rights, out-of-line
// memory or reply ports travel with them. Receivers get the header with
// msgh_local_port = the receiving port, msgh_remote_port = MACH_PORT_NULL, and
// an 8-byte trailer of type 0 after the message.
//
// A port set groups receive rights so that one watcher learns when any of
// them has a message: a port belongs to at most one set. The kqueue stand-in
// watches a set through mach_port_set_watch.h.
//
// Time-outs are in milliseconds. Every call may be made on any thread;
// receives and sends block on the calling thread until they can complete,
// their time-out passes, or (MACH_RCV_INTERRUPT) the receive is interrupted.
//
// Differences from the real interface: ports exist only inside this process
// (no other task, no bootstrap server) and messages carry no rights, so a
// right never changes hands; names are handed out from 0x1003 upward in
// steps of 4, never 0x103 (mach_task_self()). Time-outs run on the monotonic
// clock, rounded to whole milliseconds like the real ones. Each port keeps
// its messages in order, but there are no message priorities and no
// importance donation. A blocked receive is interrupted only through
// mach_testing.h, never by a signal. No lock covers the whole name space:
// names are found in a table split into shards with a lock each, and each
// port and port set has a lock of its own, so threads that send to and
// receive from ports of their own do not contend; threads sharing a port
// meet on its lock, as they would on the real port's.
#ifndef PLATFORM_MACH_MACH_H_
#define PLATFORM_MACH_MACH_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef kern_return_t mach_error_t;
typedef kern_return_t mach_msg_return_t;
typedef uint32_t mach_port_name_t;
typedef mach_port_name_t mach_port_t;
typedef mach_port_t ipc_space_t;
typedef uint32_t mach_port_right_t;
typedef int32_t mach_port_delta_t;
typedef uint32_t mach_port_seqno_t;
typedef uint32_t mach_port_msgcount_t;
typedef uint64_t mach_port_context_t;
typedef uint32_t mach_msg_bits_t;
typedef uint32_t mach_msg_size_t;
typedef int32_t mach_msg_id_t;
typedef int32_t mach_msg_option_t;
typedef uint32_t mach_msg_timeout_t;
typedef uint32_t mach_msg_type_name_t;
typedef uint32_t mach_msg_type_number_t;
typedef uint32_t mach_msg_trailer_type_t;
typedef uint32_t mach_msg_trailer_size_t;
typedef char* mach_msg_trailer_info_t;

// --- Results ---------------------------------------------------------------

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_ALREADY_IN_SET 11
#define KERN_NOT_IN_SET 12
#define KERN_INVALID_NAME 15
#define KERN_INVALID_TASK 16
#define KERN_INVALID_RIGHT 17
#define KERN_INVALID_VALUE 18
#define KERN_UREFS_OVERFLOW 19

#define MACH_MSG_SUCCESS 0x00000000
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_SEND_INVALID_REPLY 0x10000009
#define MACH_SEND_INVALID_TYPE 0x1000000f
#define MACH_SEND_INVALID_HEADER 0x10000010
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_INTERRUPTED 0x10004005
#define MACH_RCV_PORT_DIED 0x10004009

// --- Names and rights ------------------------------------------------------

#define MACH_PORT_NULL ((mach_port_name_t)0)
#define MACH_PORT_DEAD ((mach_port_name_t)~0u)
#define MACH_PORT_VALID(name) \
  ((name) != MACH_PORT_NULL && (name) != MACH_PORT_DEAD)

#define MACH_PORT_RIGHT_SEND ((mach_port_right_t)0)
#define MACH_PORT_RIGHT_RECEIVE ((mach_port_right_t)1)
#define MACH_PORT_RIGHT_SEND_ONCE ((mach_port_right_t)2)
#define MACH_PORT_RIGHT_PORT_SET ((mach_port_right_t)3)
#define MACH_PORT_RIGHT_DEAD_NAME ((mach_port_right_t)4)

// Queue limits, in messages.
#define MACH_PORT_QLIMIT_DEFAULT 5
#define MACH_PORT_QLIMIT_MAX 1024

typedef struct mach_port_limits {
  mach_port_msgcount_t mpl_qlimit;
} mach_port_limits_t;

// Options of mach_port_construct.
typedef struct mach_port_options {
  uint32_t flags;          // MPO_* bits.
  mach_port_limits_t mpl;  // Read when MPO_QLIMIT is set.
  uint64_t reserved[2];    // Must be 0.
} mach_port_options_t;

// Apply mpl.mpl_qlimit as the port's queue limit.
#define MPO_QLIMIT 0x02
// Also give the caller a send right under the port's name.
#define MPO_INSERT_SEND_RIGHT 0x10

// --- Messages --------------------------------------------------------------

// Dispositions: how a right named in a message header is used when sending.
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
// What a receiver finds in the header bits.
#define MACH_MSG_TYPE_PORT_SEND MACH_MSG_TYPE_MOVE_SEND
#define MACH_MSG_TYPE_PORT_SEND_ONCE MACH_MSG_TYPE_MOVE_SEND_ONCE

#define MACH_MSGH_BITS_REMOTE_MASK 0x0000001fu
#define MACH_MSGH_BITS_LOCAL_MASK 0x00001f00u
#define MACH_MSGH_BITS_COMPLEX 0x80000000u
#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits)&MACH_MSGH_BITS_REMOTE_MASK)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits)&MACH_MSGH_BITS_LOCAL_MASK) >> 8)

// The 24-byte header that starts every message.
typedef struct {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;  // Bytes, header included.
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
} mach_msg_header_t;

// The 8-byte trailer a receiver finds after the message.
typedef struct {
  mach_msg_trailer_type_t msgh_trailer_type;
  mach_msg_trailer_size_t msgh_trailer_size;
} mach_msg_trailer_t;

#define MACH_MSG_TRAILER_FORMAT_0 0

// mach_msg options.
#define MACH_SEND_MSG 0x00000001
#define MACH_RCV_MSG 0x00000002
// A receive buffer that is too small leaves the message queued.
#define MACH_RCV_LARGE 0x00000004
#define MACH_SEND_TIMEOUT 0x00000010
#define MACH_RCV_TIMEOUT 0x00000100
// An interrupted receive returns MACH_RCV_INTERRUPTED instead of resuming.
#define MACH_RCV_INTERRUPT 0x00000400

#define MACH_MSG_TIMEOUT_NONE ((mach_msg_timeout_t)0)

// --- Calls -----------------------------------------------------------------

// The name of the process's own port name space.
mach_port_t mach_task_self(void);

// Creates a port with its receive right, named in |*name|. |options| may ask
// for a send right under the same name and for a queue limit; |context| must
// be 0. KERN_INVALID_ARGUMENT for other flags or reserved fields, and
// KERN_INVALID_VALUE for a queue limit above MACH_PORT_QLIMIT_MAX.
kern_return_t mach_port_construct(ipc_space_t task,
                                  mach_port_options_t* options,
                                  mach_port_context_t context,
                                  mach_port_name_t* name);

// Creates a port with its receive right (MACH_PORT_RIGHT_RECEIVE) or an empty
// port set (MACH_PORT_RIGHT_PORT_SET), named in |*name|. Other rights give
// KERN_INVALID_VALUE.
kern_return_t mach_port_allocate(ipc_space_t task,
                                 mach_port_right_t right,
                                 mach_port_name_t* name);

// Releases one user reference of a send right, send-once right or dead name.
// KERN_INVALID_NAME for an unknown name, KERN_INVALID_RIGHT for a name that
// holds none of those (a bare receive right or a port set).
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

// Adds |delta| user references to the |right| of |name|. Receive rights and
// port sets have one reference: a delta of -1 destroys them, wakes every
// thread waiting on the port and turns its send rights into dead names.
// KERN_INVALID_NAME for an unknown name, KERN_INVALID_RIGHT when the name
// lacks the right, KERN_INVALID_VALUE for a count that would go below zero or
// a receive or port-set count that would exceed one.
kern_return_t mach_port_mod_refs(ipc_space_t task,
                                 mach_port_name_t name,
                                 mach_port_right_t right,
                                 mach_port_delta_t delta);

// Adds the port whose receive right is |name| to the port set |pset|.
// KERN_INVALID_NAME for an unknown name, KERN_INVALID_RIGHT when |name| holds
// no receive right or |pset| is not a port set, KERN_ALREADY_IN_SET when the
// port already belongs to a set.
kern_return_t mach_port_insert_member(ipc_space_t task,
                                      mach_port_name_t name,
                                      mach_port_name_t pset);

// Removes the port |name| from the port set |pset|. Errors as for
// mach_port_insert_member, and KERN_NOT_IN_SET when the port is not a member
// of |pset|. Destroying a port's receive right or the set itself also ends
// the membership.
kern_return_t mach_port_extract_member(ipc_space_t task,
                                       mach_port_name_t name,
                                       mach_port_name_t pset);

// Describes the first queued message of the port whose receive right is
// |name| without dequeuing it: its sequence number, size (header and body)
// and id; any of the out pointers may be null. |trailer_type| must be 0;
// the trailer info, when asked for, is a format-0 trailer. KERN_FAILURE when
// nothing is queued.
kern_return_t mach_port_peek(ipc_space_t task,
                             mach_port_name_t name,
                             mach_msg_trailer_type_t trailer_type,
                             mach_port_seqno_t* request_seqnop,
                             mach_msg_size_t* msg_sizep,
                             mach_msg_id_t* msg_idp,
                             mach_msg_trailer_info_t trailer_infop,
                             mach_msg_type_number_t* trailer_infop_count);

// Sends |msg| (MACH_SEND_MSG, |send_size| bytes) to msgh_remote_port, then
// receives (MACH_RCV_MSG) into |msg|, a buffer of |rcv_size| bytes, from the
// port whose receive right is |rcv_name|. With MACH_SEND_TIMEOUT a full queue
// is waited on for at most |timeout| ms, then MACH_SEND_TIMED_OUT; with
// MACH_RCV_TIMEOUT an empty queue is waited on for at most |timeout| ms, then
// MACH_RCV_TIMED_OUT. A message larger than the buffer is dequeued and
// dropped with MACH_RCV_TOO_LARGE, or, with MACH_RCV_LARGE, stays queued (its
// size, trailer included, goes to msgh_size when the buffer holds a header).
// The destination is named with MACH_MSG_TYPE_COPY_SEND (a send right),
// MACH_MSG_TYPE_MAKE_SEND or MACH_MSG_TYPE_MAKE_SEND_ONCE (the receive right);
// other dispositions give MACH_SEND_INVALID_HEADER. Receiving from a port set
// gives MACH_RCV_INVALID_NAME. A null |msg|, an unknown option or a |notify|
// other than MACH_PORT_NULL gives KERN_INVALID_ARGUMENT.
mach_msg_return_t mach_msg(mach_msg_header_t* msg,
                           mach_msg_option_t option,
                           mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size,
                           mach_port_name_t rcv_name,
                           mach_msg_timeout_t timeout,
                           mach_port_name_t notify);

// mach_msg with MACH_SEND_MSG only: sends msg->msgh_size bytes and waits
// for room in a full queue without a time-out.
mach_msg_return_t mach_msg_send(mach_msg_header_t* msg);

// mach_msg with MACH_RCV_MSG only: waits without a time-out for a message on
// msg->msgh_local_port, received into a buffer of msg->msgh_size bytes.
mach_msg_return_t mach_msg_receive(mach_msg_header_t* msg);

// Releases the port rights a message carries. Messages here carry none (see
// above), so this only accepts the message; it exists so that code which
// cleans up after a failed send is the same as on the real platform.
void mach_msg_destroy(mach_msg_header_t* msg);

// A short text for a result code, "(os/kern) invalid name" style; unknown
// codes give "unknown error code".
const char* mach_error_string(mach_error_t error_value);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_MACH_MACH_H_
