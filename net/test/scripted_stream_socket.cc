/*
 * Plays the far end of a stream from memory: reads hand out the scripted pieces in order and
 * writes are appended to a string. Read and Write do their work at once through TakeRead and
 * TakeWrite. In synchronous mode they return the byte count; in async mode they return
 * ERR_IO_PENDING and post Finish, which gives the same count to the callback. The connected flag
 * is only reported, and reads and writes do not consult it.
 */
#include "net/test/scripted_stream_socket.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/threading/thread_task_runner_handle.h"
#include "net/base/net_errors.h"

namespace net {
namespace test {

ScriptedStreamSocket::ScriptedStreamSocket(std::vector<std::string> pieces,
                                           bool async,
                                           size_t write_limit)
    : pieces_(std::move(pieces)), async_(async), write_limit_(write_limit) {}

ScriptedStreamSocket::~ScriptedStreamSocket() = default;

// Succeeds at once even in async mode, so the callback is never run.
int32_t ScriptedStreamSocket::Connect(CompletionOnceCallback /*callback*/) {
  connected_ = true;
  return OK;
}

void ScriptedStreamSocket::Disconnect() {
  connected_ = false;
}

bool ScriptedStreamSocket::IsConnected() const {
  return connected_;
}

int32_t ScriptedStreamSocket::TakeRead(IoBuffer* buffer, int32_t length) {
  // A loop, not a single step, because a piece may be empty; otherwise an empty piece would return
  // 0 and look like the end of the stream.
  while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
    ++piece_;
    offset_ = 0;
  }
  if (piece_ == pieces_.size())
    return 0;
  // A read never spans two pieces: for a piece of 5 bytes and a length of 3, the first read gives
  // 3 and the next gives 2.
  const size_t n =
      std::min(static_cast<size_t>(length), pieces_[piece_].size() - offset_);
  memcpy(buffer->data(), pieces_[piece_].data() + offset_, n);
  offset_ += n;
  bytes_read_ += n;
  return static_cast<int32_t>(n);
}

int32_t ScriptedStreamSocket::TakeWrite(IoBuffer* buffer, int32_t length) {
  // With a limit of 4 and a length of 10, only 4 bytes are recorded and 4 is returned, so the
  // caller must write the other 6 itself.
  const size_t n = std::min(static_cast<size_t>(length), write_limit_);
  written_.append(buffer->data(), n);
  return static_cast<int32_t>(n);
}

// Reached through a weak pointer, so if the socket is destroyed before the task runs, the callback
// is dropped.
void ScriptedStreamSocket::Finish(CompletionOnceCallback callback,
                                  int32_t result) {
  std::move(callback).RunOnce(result);
}

int32_t ScriptedStreamSocket::Read(IoBuffer* buffer,
                                   int32_t length,
                                   CompletionOnceCallback callback) {
  ++read_calls_;
  // The buffer is filled and bytes_read_ advanced here, before an async caller's callback runs.
  const int32_t rv = TakeRead(buffer, length);
  if (!async_)
    return rv;
  (void)base::ThreadTaskRunnerHandle::Get()->PostTask(
      FROM_HERE,
      base::BindOnce(&ScriptedStreamSocket::Finish, weak_factory_.GetWeakPtr(),
                     std::move(callback), rv));
  return ERR_IO_PENDING;
}

int32_t ScriptedStreamSocket::ReadIfReady(IoBuffer* buffer,
                                          int32_t length,
                                          CompletionOnceCallback callback) {
  // Fills the buffer and counts as a read call like Read; an async completion carries the byte
  // count, not just a readiness signal.
  return Read(buffer, length, std::move(callback));
}

int32_t ScriptedStreamSocket::Write(IoBuffer* buffer,
                                    int32_t length,
                                    CompletionOnceCallback callback) {
  const int32_t rv = TakeWrite(buffer, length);
  if (!async_)
    return rv;
  (void)base::ThreadTaskRunnerHandle::Get()->PostTask(
      FROM_HERE,
      base::BindOnce(&ScriptedStreamSocket::Finish, weak_factory_.GetWeakPtr(),
                     std::move(callback), rv));
  return ERR_IO_PENDING;
}

int32_t ScriptedStreamSocket::GetPeerAddress(IpEndpoint* address) const {
  // Fails until set_peer has supplied an address, and leaves the output untouched then.
  if (peer_.empty())
    return ERR_SOCKET_NOT_CONNECTED;
  *address = peer_;
  return OK;
}

int32_t ScriptedStreamSocket::GetLocalAddress(IpEndpoint* /*address*/) const {
  return ERR_SOCKET_NOT_CONNECTED;
}

int32_t ScriptedStreamSocket::SetReceiveBufferSize(int32_t /*size*/) {
  return OK;
}

int32_t ScriptedStreamSocket::SetSendBufferSize(int32_t /*size*/) {
  return OK;
}

bool ScriptedStreamSocket::SetKeepAlive(bool /*enable*/, int32_t /*delay*/) {
  return true;
}

bool ScriptedStreamSocket::SetNoDelay(bool /*no_delay*/) {
  return true;
}

}  // namespace test
}  // namespace net
