// The socket options of Apple systems that Linux lacks: no SIGPIPE for a
// write to a closed peer (SO_NOSIGPIPE) and the idle time before TCP
// keep-alive probes (TCP_KEEPALIVE, seconds).
//
//   int on = 1;
//   setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));   // 0
//   int idle = 30;
//   setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof(idle));
//   // write() to a peer that closed: -1 with EPIPE, the process lives on
//
// How the stand-in differs from Apple's calls. Linux has no per-socket
// switch for SIGPIPE: the first SO_NOSIGPIPE request sets SIGPIPE to be
// ignored for the whole process, unless the application installed a handler
// of its own (which is then left alone and sees the signal); a value of 0
// changes nothing. TCP_KEEPALIVE is Linux's TCP_KEEPIDLE. Both are taken
// through an overload for int values, which the socket code passes; every
// other option goes to the C library unchanged. Any thread may call it;
// after the first SO_NOSIGPIPE request a call takes no lock.
//
// Send timestamps, the other way round: Linux stamps a sent datagram as it
// leaves for the network device (SO_TIMESTAMPING, read back from the
// socket's error queue); Apple's systems have no such stamp, and there
// EnableSendTimestamps fails with ENOPROTOOPT and callers keep their own
// clock readings. A datagram can take tens of µs from the sendto call to
// the device when the send path is cold, which a clock read before the call
// counts as time on the network.
//
//   EnableSendTimestamps(fd);            // 0
//   sendto(fd, ...);
//   int64_t sent_us = 0;
//   TakeSendTimestamp(fd, &sent_us);     // 1: wall-clock µs since 1970
#ifndef PLATFORM_SYS_SOCKET_H_
#define PLATFORM_SYS_SOCKET_H_

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/socket.h>

// Apple's option numbers; Linux uses neither at these levels.
#ifndef SO_NOSIGPIPE
#define SO_NOSIGPIPE 0x1022
#endif
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 0x10
#endif

// setsockopt for int values: SO_NOSIGPIPE and TCP_KEEPALIVE as above, any
// other option passed on. 0, or -1 with errno set.
int setsockopt(int fd, int level, int name, const int* value, socklen_t length);

// Asks the kernel to stamp every datagram |fd| sends. 0, or -1 with errno.
int EnableSendTimestamps(int fd);

// Takes every send stamp waiting on |fd| (so that none is left to report the
// socket readable) and stores the latest, in wall-clock µs since 1970, in
// |*wall_us|. 1 when one was taken, 0 when none waits, -1 with errno.
int TakeSendTimestamp(int fd, int64_t* wall_us);

#endif  // PLATFORM_SYS_SOCKET_H_
